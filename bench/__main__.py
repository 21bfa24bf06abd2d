"""Runs the benchmarks: python -m bench [name ...] (all when no name is given)."""
import importlib
import pkgutil
import statistics
import sys
import time

import bench


class Report:
    """Times candidates against the reference of one comparison and prints the ratios."""

    def __init__(self, name):
        self.name = name

    @staticmethod
    def measure(fn, repeat=5, number=None):
        """Best time per call of `fn` over `repeat` rounds (the number of calls per round is chosen
        so that a round lasts about 0.2 s)."""
        if number is None:
            number, elapsed = 1, 0.0
            while True:
                start = time.perf_counter()
                for _ in range(number):
                    fn()
                elapsed = time.perf_counter() - start
                if elapsed > 0.2 or number >= 1 << 20:
                    break
                number *= 2
        times = []
        for _ in range(repeat):
            start = time.perf_counter()
            for _ in range(number):
                fn()
            times.append((time.perf_counter() - start) / number)
        return min(times), statistics.median(times)

    def compare(self, case, reference, candidates, repeat=5):
        """Prints one line per candidate: its time and the reference's time divided by it."""
        ref_best, _ = self.measure(reference, repeat)
        print(f"{self.name}/{case}: reference {ref_best * 1e3:.3f} ms")
        for label, fn in candidates.items():
            best, _ = self.measure(fn, repeat)
            print(f"  {label:<24} {best * 1e3:10.3f} ms   x{ref_best / best:8.2f} vs reference")


def main(argv):
    names = argv or sorted(m.name[len("bench_"):] for m in pkgutil.iter_modules(bench.__path__)
                           if m.name.startswith("bench_"))
    if not names:
        print("no benchmarks yet")
    for name in names:
        module = importlib.import_module(f"bench.bench_{name}")
        module.run(Report(name))


if __name__ == "__main__":
    main(sys.argv[1:])

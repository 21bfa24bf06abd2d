"""The cost of one call of a function written once (a signature text and a C++ body reading the
bound arguments by name), as the trees pay it at every node: 10^6 calls of each shape, the function
object binding the call and running the body itself, against the same function called through its
pybind11 target (how each call went before) and against a plain pybind11 function that declares the
same parameters with py::arg.

`python -m bench calls` (ORVA_BENCH_CALLS sets the number of calls per round, default 10^6).
"""
import os
import timeit

CASES = [
    ("positionals", "f(1, 2)"),
    ("positionals and a keyword", "f(1, 2, 3, d=4)"),
    ("keywords only", "f(a=1, b=2, d=4)"),
]


def per_call(stmt, f, number, repeat=5):
    """Best seconds per call of `stmt` with `f` bound, over `repeat` rounds of `number` calls."""
    return min(timeit.Timer(stmt, globals={"f": f}).repeat(repeat, number)) / number


def run(report):
    from orva import _toolkit_demo as demo

    number = int(os.environ.get("ORVA_BENCH_CALLS", "1000000"))
    reading = demo.Reading(1.0)
    shapes = [(label, stmt, demo.four, demo.dispatched(demo.four), demo.four_plain) for label, stmt in CASES]
    # A method bound to its instance, as a tree calls its own methods.
    shapes.append(("bound method", "f(1)", reading.echo, demo.dispatched(demo.Reading.echo).__get__(reading), None))
    print(f"calls/{number:,} calls per round, best of 5, ns per call "
          "(written once: direct | through pybind11's dispatch | plain pybind11)")
    for label, stmt, direct, dispatched, plain in shapes:
        assert eval(stmt, {"f": direct}) == eval(stmt, {"f": dispatched})
        ours = per_call(stmt, direct, number)
        before = per_call(stmt, dispatched, number)
        line = f"  {label:<28} {ours * 1e9:7.0f} | {before * 1e9:7.0f} | "
        if plain is not None:
            line += f"{per_call(stmt, plain, number) * 1e9:7.0f}"
        else:
            line += f"{'-':>7}"
        print(line + f"   x{before / ours:.2f} faster than through the dispatch")

"""Benchmarks: each module bench/bench_<name>.py defines `run(report)` and measures orva against a
reference (the plain-Python computation in bench/reference/, or a peer library) in the same run."""

"""Plain-Python references of the native kernels: the computations the kernels must equal."""

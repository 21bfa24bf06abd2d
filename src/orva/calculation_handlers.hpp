// orva.calculation_handlers as C++ modules call it: the registry lookups, and the histogram of two
// samples that `default_histogram_handler` computes (the drift measures bin with the same code).
#pragma once

#include "pykit/pykit.hpp"

namespace orva::calculation_handlers {

namespace py = pybind11;

// The histogram calculator registered for exactly `atype`, or `default_histogram_handler`.
py::object get_histogram_calculator(py::handle atype);

// The handler registered under `calculation_name` for exactly `atype`, or None.
py::object get_calculation_handler(py::handle calculation_name, py::handle atype);

// The pair (expected shares, new shares) of two samples over common buckets, exactly as
// `default_histogram_handler` returns it for these arguments.
py::tuple expected_new_histogram(py::handle expected_dist, py::handle new_dist, py::handle number_of_bins,
                                 py::handle bucket_type, py::handle is_categorical, py::handle breakpoints);

// Rescales the array `input` in place onto [min, max] and returns it.
py::object scale_range(py::handle input, py::handle min, py::handle max);

}  // namespace orva::calculation_handlers

// What orva.utils offers the other native modules: the row positions its split_dataset gives, for
// callers that hold only the number of rows.
#pragma once

#include "pykit/pykit.hpp"

namespace orva::utils {

namespace py = pybind11;

// The (training, validation, testing) positions split_dataset gives the table `df`, or any table of
// `rows` rows when `rows` is not negative (`df` is then not read), with its errors; each part a
// one-dimensional NumPy array of positions or a sequence of them.
py::tuple split_parts(py::handle df, Py_ssize_t rows, py::object splits, py::object random_seed);

// Positions as a tuple of Python ints, as split_dataset returns them. `ints`, when given, is a list
// of the ints 0, 1, ... whose objects the tuple takes for the positions it holds.
py::tuple as_tuple(py::object part, py::handle ints = py::handle());

}  // namespace orva::utils

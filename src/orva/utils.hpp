// What orva.utils offers the other native modules: the row positions its split_dataset gives, for
// callers that hold only the number of rows, and the return of the heap's free pages.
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

// Hands the heap's free pages back to the system once the heap holds more free memory than the
// allocator would keep by itself. Building a snapshot, running a scan or fitting a model over
// threads allocates and frees many column-sized buffers, and glibc keeps freed pages resident: a
// process would otherwise carry the garbage of its last scan (some 100 MB per snapshot at half a
// million rows) into the next one. Below that bound the pages stay, for the next scan to reuse
// without faulting them in again.
void release_free_heap() noexcept;

}  // namespace orva::utils

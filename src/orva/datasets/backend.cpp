// orva.datasets.backend: the storage technology behind a dataset.
#include "pykit/pykit.hpp"

namespace py = pybind11;

ORVA_MODULE("orva.datasets.backend", m) {
    pykit::make_enum(m, "DataBackend", {{"PANDAS", py::int_(0)}, {"SPARK", py::int_(1)}});
}

// orva.datasets.simple_dataset: the interface of a dataset without a protected attribute.
#include "pykit/pykit.hpp"

namespace py = pybind11;

// Builds a generic class that adds only a docstring to its imported base, which must be bound in
// the module before the class is built.
ORVA_MODULE("orva.datasets.simple_dataset", m) {
    pykit::import_names(m, "typing", {"TypeVar"});
    pykit::import_names(m, "orva.datasets.abstract_dataset", {"AbstractDataset"});
    py::object T = pykit::make_typevar(m, "T");
    py::object S = pykit::make_typevar(m, "S");

    // The tuple subscripts the base as `AbstractDataset[T, S]` would in Python, leaving both type
    // parameters open.
    pykit::ClassBuilder(m, "SimpleDataset")
        .base(m.attr("AbstractDataset")[py::make_tuple(T, S)])
        .doc("\n    Abstract simple dataset class\n    ")
        .build();
}

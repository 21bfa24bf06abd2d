// orva.datasets.bias_dataset: the interface of a dataset with a protected attribute, held per part
// beside the features, target and predictions.
#include "pykit/pykit.hpp"

namespace py = pybind11;

// The names are imported before the class is declared because the base class is read back from the
// module itself. That makes import_names for SimpleDataset a precondition of the builder call
// below.
ORVA_MODULE("orva.datasets.bias_dataset", m) {
    pykit::import_names(m, "abc", {"abstractmethod"});
    pykit::import_names(m, "typing", {"Any", "TypeVar"});
    pykit::import_names(m, "orva.datasets.simple_dataset", {"SimpleDataset"});
    py::object T = pykit::make_typevar(m, "T");
    py::object S = pykit::make_typevar(m, "S");

    // The base is SimpleDataset subscripted with both type variables, so the class stays generic;
    // the signatures here use S alone, as the type of the protected values.
    pykit::ClassBuilder(m, "BiasDataset")
        .base(m.attr("SimpleDataset")[py::make_tuple(T, S)])
        .doc("\n    Abstract bias dataset class\n    ")
        .abstract_stub_property("protected_name", "(self) -> str")
        .abstract_stub_property("protected_training", "(self) -> S")
        .abstract_stub_property("protected_validation", "(self) -> S")
        .abstract_stub_property("protected_testing", "(self) -> S")
        .abstract_stub_property("protected", "(self) -> S")
        .abstract_stub("get_protected_metric_calculation_params", "(self, mask: str = '') -> Any")
        .build();
}

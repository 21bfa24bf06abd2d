// orva.biasparams: which column is protected, its privileged and unprivileged values, and the
// favourable and unfavourable outcome labels.
#include "pykit/pykit.hpp"

namespace py = pybind11;

ORVA_MODULE("orva.biasparams", m) {
    py::object any = py::module_::import("typing").attr("Any");
    pykit::DataclassBuilder(m, "BiasParams")
        .field("protected", py::str("str"))
        .field("privileged", any)
        .field("unprivileged", any)
        .field("positive_outcome_label", any)
        .field("negative_outcome_label", any)
        .build();
}

// orva.pipelines.pipeline_steps: the leakage steps with measures chosen per kind of column pair.
#include "pykit/pykit.hpp"

namespace py = pybind11;

ORVA_MODULE("orva.pipelines.pipeline_steps", m) {
    pykit::import_names(m, "orva.pipelines.pipeline_steps.leakage_steps",
                        {"TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"});
    m.attr("__all__") = py::list(py::make_tuple("TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"));
}

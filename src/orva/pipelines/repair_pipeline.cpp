// orva.pipelines.repair_pipeline: repair of a bias dataset by resampling. By default one step evens
// out the positive and negative outcomes of the privileged and unprivileged groups inside the
// segments that were not flagged as biased, and appends the repaired dataset to the store.
#include "orva/pipelines/bias_pipelines.hpp"

namespace py = pybind11;
using namespace orva::bias_pipelines;

ORVA_MODULE("orva.pipelines.repair_pipeline", m) {
    pykit::import_names(m, "typing", {"List"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.store", {"Store"});
    pykit::import_names(m, "orva.pipelines.steps", {"ResampleUnbiasedSegmentsStep"});

    pykit::ClassBuilder b(m, "RepairResamplePipeline");
    b.base(m.attr("Pipeline")).attr("TYPE", py::str("repair"));
    b.define(
        "__init__",
        "(self, pipeline: Pipeline = None, steps: List[Step] = None, store: Store = None, "
        "debias_metrics=None, random_seed=4, **kwargs)",
        [m](const pykit::Args& a) {
            py::object self = a["self"], pipeline = a["pipeline"], steps = a["steps"];
            self.attr("debias_metrics") = a["debias_metrics"];
            self.attr("random_seed") = a["random_seed"];
            py::object chosen = store_for(a["store"], pipeline);
            default_metric_maps(chosen);
            if (!truthy(steps))
                steps = py::list(py::make_tuple(m.attr("ResampleUnbiasedSegmentsStep")(py::arg("ratio_resample") = 1)));
            m.attr("Pipeline").attr("__init__")(self, py::arg("steps") = steps, py::arg("store") = chosen,
                                                py::arg("parent_pipeline") = pipeline, **a.varkw());
        });
    entry_getter(b, "get_dataset", "dataset");
    b.define("get_debias_params_all", pykit::as_written("(self)"), [](const pykit::Args&) { return py::list(); },
             "used to return all bias params artefacts in project");
    b.define("get_debias_params_by_key", pykit::as_written("(self, key)"), [](const pykit::Args&) {},
             "used to return bias params artefacts logged by Name");
    no_op(b, "auto_debias");
    b.build();
}

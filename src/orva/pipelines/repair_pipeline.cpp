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
    b.method(
        "__init__",
        [m](py::object self, py::object pipeline, py::object steps, py::object store, py::object debias_metrics,
            py::object random_seed, py::kwargs kwargs) {
            self.attr("debias_metrics") = debias_metrics;
            self.attr("random_seed") = random_seed;
            py::object chosen = store_for(store, pipeline);
            default_metric_maps(chosen);
            if (!truthy(steps))
                steps = py::list(py::make_tuple(m.attr("ResampleUnbiasedSegmentsStep")(py::arg("ratio_resample") = 1)));
            m.attr("Pipeline").attr("__init__")(self, py::arg("steps") = steps, py::arg("store") = chosen,
                                                py::arg("parent_pipeline") = pipeline, **kwargs);
        },
        py::arg("pipeline"), py::arg("steps"), py::arg("store"),
        py::arg("debias_metrics"), py::arg("random_seed"));
    entry_getter(b, "get_dataset", "dataset");
    doc_method(b, "get_debias_params_all", "used to return all bias params artefacts in project",
               [](py::object) { return py::list(); });
    doc_method(b, "get_debias_params_by_key", "used to return bias params artefacts logged by Name",
               [](py::object, py::object) {}, py::arg("key"));
    no_op(b, "auto_debias");
    py::object cls = b.build();
    pykit::with_module_signature(cls.attr("__init__"),
                                 "(self, pipeline: Pipeline = None, steps: List[Step] = None, store: Store = None, "
                                 "debias_metrics=None, random_seed=4, **kwargs)",
                                 m.attr("__dict__"));
}

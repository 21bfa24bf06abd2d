// orva.pipelines.identify_pipeline_auto: the bias-source identification and the leakage search over
// segments that decision trees find in the training data (segments with proxy association,
// correlation differences or outcome skew) instead of clusters or feature levels.
#include "orva/pipelines/bias_pipelines.hpp"
#include "orva/pipelines/identify_pipelines.hpp"
#include "orva/pipelines/steps_segments.hpp"

namespace py = pybind11;
using namespace orva::bias_pipelines;

namespace {

// Follows the same sequence as the group-based identification pipeline (settings, steps, base
// constructor) but takes its segments from GetTreeSegmentLabelStep. There is no group_def,
// nr_groups or cluster_labels here, because the trees determine the segments.
void build_identify_bias_sources_auto(py::module_& m) {
    pykit::ClassBuilder b(m, "IdentifyBiasSourcesAuto");
    b.base(m.attr("Pipeline"))
        .doc("\n    Segment the training dataset automatically and evaluate each segment for bias.\n    ")
        .attr("TYPE", py::str("identify"));
    b.define(
        "__init__",
        "(self, pipeline: Pipeline = None, identify_model: Model = None, train_model_segment: bool = False, "
        "steps: List[Union[Step, Pipeline]] = None, store: Store = None, fit_metrics: List[Callable] = None, "
        "bias_metric: Callable = None, cutoff: float = 0.4, random_seed: int = 4, min_cluster_size: int = 1000, "
        "continuous_continuous_measure: MeasureCallback = pearsons, "
        "categorical_categorical_measure: MeasureCallback = cramersv, "
        "binary_continuous_measure: MeasureCallback = pointbiserial, "
        "categorical_continuous_measure: MeasureCallback = rankbiserial, **kwargs)",
        [m](const pykit::Args& a) {
            py::object self = a["self"], steps = a["steps"], min_cluster_size = a["min_cluster_size"];
            py::object cont_cont = a["continuous_continuous_measure"], cat_cat = a["categorical_categorical_measure"];
            py::object binary_cont = a["binary_continuous_measure"], cat_cont = a["categorical_continuous_measure"];
            self.attr("continuous_continuous_measure") = cont_cont;
            self.attr("categorical_continuous_measure") = cat_cont;
            self.attr("binary_continuous_measure") = binary_cont;
            self.attr("categorical_categorical_measure") = cat_cat;
            // Has to run before identify_steps, which reads the model and the metrics back from
            // self.
            set_identify_settings(self, m, a["identify_model"], a["fit_metrics"], a["bias_metric"], a["random_seed"]);
            if (!truthy(steps)) {
                // The limits 0.5, 0.2 and 0.2 equal the upper ends of the proxy, skew and
                // correlation intervals in issue_intervals. They are separate constants, so
                // changing one place does not change the other.
                py::object tree = m.attr("steps").attr("GetTreeSegmentLabelStep")(
                    py::arg("proxy_threshold") = 0.5, py::arg("skew_threshold") = 0.2,
                    py::arg("correlation_threshold") = 0.2, py::arg("group_threshold") = min_cluster_size,
                    py::arg("max_tree_depth") = 5, py::arg("continuous_continuous_measure") = cont_cont,
                    py::arg("categorical_categorical_measure") = cat_cat,
                    py::arg("categorical_continuous_measure") = cat_cont, py::arg("binary_continuous_measure") = binary_cont);
                // min_cluster_size serves as group threshold three times: for the tree step, the
                // profiler and the protected-group statistics. With 500, all three get 500. The
                // empty dict adds no measure keywords, so the caller's measures go to the tree
                // step and not to ProtectedStatsStep.
                steps = identify_steps(m, self, tree, a["train_model_segment"], a["cutoff"], min_cluster_size,
                                       min_cluster_size, py::dict());
            }
            finish_identify_pipeline(m, self, steps, a["store"], a["pipeline"], a.varkw());
        });
    // The classifier made here is shared by the pipelines that from_debias_pipeline builds without
    // an explicit identify_model; it is a different instance from the one the group-based class
    // uses.
    add_identify_members(b, m.attr("DefaultRandomForestClassifier")());
    // The parent's model becomes the pipeline's; the segment fitting keeps the model it was built with.
    b.define("run", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        adopt_parent_model(self, false);
        // Must be a named local: it then lives until the lambda ends, also when the run throws,
        // whereas an unnamed temporary would be destroyed before the run starts.
        orva::segment_steps::SegmentModelFittedAhead fitted_ahead(self);
        m.attr("Pipeline").attr("run")(self);
    });
    b.build();
}

// Defines neither run nor save_segments, so running it goes directly to the base class, without
// the model adoption and segment recording that add_leakage_run gives the group-based leakage
// pipelines.
void build_feature_leak_auto(py::module_& m) {
    pykit::ClassBuilder b(m, "IdentifyFeatureLeakPipelineAuto");
    b.base(m.attr("Pipeline")).attr("TYPE", py::str("identify-feature-leak-auto"));
    b.define(
        "__init__",
        "(self, pipeline: Pipeline = None, steps: List[Union[Step, Pipeline]] = None, store: Store = None, "
        "issue_metric: Callable = None, random_seed: int = 4, **kwargs)",
        [m](const pykit::Args& a) {
            py::object self = a["self"], steps = a["steps"], issue_metric = a["issue_metric"];
            // None or any other falsy value selects numpy's corrcoef; the same object is then
            // handed to both leakage steps.
            if (!truthy(issue_metric)) issue_metric = m.attr("np").attr("corrcoef");
            self.attr("issue_metric") = issue_metric;
            self.attr("random_seed") = a["random_seed"];
            if (!truthy(steps)) {
                py::object s = m.attr("steps");
                // The issue threshold 0.9 and the group threshold 1000 are fixed and not stored on
                // self. A caller who needs other values has to pass complete steps.
                auto leakage = [&](const char* cls) {
                    return s.attr(cls)(py::arg("issue_metric") = issue_metric, py::arg("issue_threshold") = 0.9,
                                       py::arg("group_threshold") = 1000);
                };
                // Segmentation is listed ahead of the two leakage steps that measure within its
                // segments. The proxy threshold is 0.6 here, against 0.5 in the bias-source
                // pipeline above; the skew and correlation limits and the tree depth are the same
                // in both.
                steps = py::list(py::make_tuple(
                    s.attr("GetTreeSegmentLabelStep")(py::arg("proxy_threshold") = 0.6,
                                                      py::arg("skew_threshold") = 0.2,
                                                      py::arg("correlation_threshold") = 0.2,
                                                      py::arg("group_threshold") = 1000,
                                                      py::arg("max_tree_depth") = 5),
                    leakage("TargetLeakageStep"), leakage("DemographicLeakageStep")));
            }
            py::object pipeline = a["pipeline"];
            // The store gets its metric maps before the base constructor receives it, and the tag
            // is added once that constructor has returned. A parent_pipeline among the extra
            // keywords would repeat a named one and raise TypeError.
            py::object chosen = store_for(a["store"], pipeline);
            default_metric_maps(chosen);
            m.attr("Pipeline").attr("__init__")(self, py::arg("steps") = steps, py::arg("parent_pipeline") = pipeline,
                                                py::arg("store") = chosen, **a.varkw());
            self.attr("add_tag")("IdentifyDataLeakageAuto");
        });
    // get_issues_all yields a tuple with the target data first and the demographic data second.
    add_leakage_getters(b, {"target_leakage_data", "demographic_leakage_data"});
    b.build();
}

}  // namespace

// The names must be bound before the two builders run, since both read Pipeline from `m` at once
// and the first also instantiates DefaultRandomForestClassifier. numpy and the steps module are
// needed later, when a pipeline is constructed.
ORVA_MODULE("orva.pipelines.identify_pipeline_auto", m) {
    pykit::import_names(m, "typing", {"Callable", "List", "Union"});
    m.attr("np") = py::module_::import("numpy");
    pykit::import_names(m, "orva.measures", {"MeasureCallback", "cramersv", "pearsons", "pointbiserial", "rankbiserial"});
    pykit::import_names(m, "orva.metrics", {"accuracy", "true_pos_rate"});
    pykit::import_names(m, "orva.model", {"DefaultRandomForestClassifier", "Model"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.store", {"Store"});
    m.attr("steps") = py::module_::import("orva.pipelines.steps");
    build_identify_bias_sources_auto(m);
    build_feature_leak_auto(m);
}

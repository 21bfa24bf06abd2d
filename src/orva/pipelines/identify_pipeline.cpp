// orva.pipelines.identify_pipeline: the bias-source identification pipeline and the leakage pipelines.
// The identification divides the training data into groups (clusters, feature levels or both), fits
// and scores a model per group, ranks the biased groups, profiles the groups and computes the
// protected-group statistics. The leakage pipelines measure, group by group, how strongly each feature
// carries the target or the protected attribute, and record every group as a segment.
#include "orva/pipelines/bias_pipelines.hpp"
#include "orva/pipelines/identify_pipelines.hpp"

namespace py = pybind11;
using namespace orva::bias_pipelines;

namespace {

// Settings go onto self first, the steps are built from them next, and the base constructor runs
// last, inside finish_identify_pipeline. That order matters because identify_steps reads the
// model, the fit metrics and the bias metric back from self instead of receiving them as
// arguments. The imports into `m` must be done before this is called, since Pipeline and
// DefaultRandomForestClassifier are looked up on it at once.
void build_identify_bias_sources(py::module_& m) {
    pykit::ClassBuilder b(m, "IdentifyBiasSources");
    b.base(m.attr("Pipeline"))
        .doc("\n    Segment the training dataset and evaluate each segment for bias.\n    ")
        .attr("TYPE", py::str("identify"));
    b.define(
        "__init__",
        "(self, pipeline: Pipeline = None, identify_model: Model = None, train_model_segment: bool = False, "
        "nr_groups: int = None, cluster_labels: List = None, group_def: List[str] = ['unsupervised', "
        "'feature_level'], steps: List[Union[Pipeline, Step]] = None, store: Store = None, "
        "fit_metrics: List[Callable] = None, bias_metric: Callable = None, cutoff: float = 0.4, random_seed: int = 4, "
        "continuous_continuous_measure: MeasureCallback = pearsons, "
        "categorical_categorical_measure: MeasureCallback = cramersv, "
        "binary_continuous_measure: MeasureCallback = pointbiserial, "
        "categorical_continuous_measure: MeasureCallback = rankbiserial, min_cluster_size: int = 1000, **kwargs)",
        [m](const pykit::Args& a) {
            py::object self = a["self"], steps = a["steps"];
            set_identify_settings(self, m, a["identify_model"], a["fit_metrics"], a["bias_metric"], a["random_seed"]);
            // The caller's measures reach the protected-group statistics as well.
            py::dict measures;
            for (const char* measure : {"continuous_continuous_measure", "categorical_categorical_measure",
                                        "binary_continuous_measure", "categorical_continuous_measure"})
            {
                // The keys are the parameter names themselves: identify_steps unpacks this dict
                // into keyword arguments of ProtectedStatsStep, so renaming one here changes the
                // keyword that step is called with.
                measures[measure] = a[measure];
                self.attr(measure) = a[measure];
            }
            // None and an empty list both select the default steps. When the caller passes steps,
            // then group_def, nr_groups, cluster_labels, train_model_segment, cutoff and
            // min_cluster_size are not used, and the measures are kept only as attributes of self.
            if (!truthy(steps)) {
                py::object labels = m.attr("steps").attr("GetGroupLabelStep")(
                    py::arg("group_def") = a["group_def"], py::arg("nr_groups") = a["nr_groups"],
                    py::arg("cluster_labels") = a["cluster_labels"]);
                // The profiler's group threshold is the constant 1000, while min_cluster_size goes
                // to the protected-group statistics. With min_cluster_size=200, ProfilerStep is
                // built with 1000 and ProtectedStatsStep with 200.
                steps = identify_steps(m, self, labels, a["train_model_segment"], a["cutoff"], py::int_(1000),
                                       a["min_cluster_size"], measures);
            }
            finish_identify_pipeline(m, self, steps, a["store"], a["pipeline"], a.varkw());
        });
    // The answer comes from the parent pipeline, looked up at call time, and is None when there is
    // no parent.
    b.define("get_algorithm_class_name", "(self) -> Optional[str]", [](const pykit::Args& a) -> py::object {
        py::object parent = a["self"].attr("parent");
        return truthy(parent) ? py::object(parent.attr("get_algorithm_class_name")()) : py::object(py::none());
    });
    // This default model is created once, while the module is being set up, and
    // from_debias_pipeline uses that same instance whenever its caller names no identify_model.
    // The constructor differs: with identify_model None, set_identify_settings creates a new
    // classifier for each pipeline.
    add_identify_members(b, m.attr("DefaultRandomForestClassifier")());
    b.define("run", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        adopt_parent_model(self, true);
        // The base method is called through the class with self passed by hand; self.run() would
        // come back to this override and recurse.
        m.attr("Pipeline").attr("run")(self);
    });
    // Creates no steps and only checks self.steps: None or an empty list raises
    // NotImplementedError.
    b.define("init_steps", pykit::as_written("(self)"), [](const pykit::Args& a) {
        py::object self = a["self"];
        if (!truthy(self.attr("steps"))) pykit::raise(PyExc_NotImplementedError, "Pipeline must define steps");
    });
    b.build();
}

// ---------------------------------------------------------------------------------------------
// Leakage pipelines

// Records one segment per group label of the store, tagged with `tags` (a function of nothing, read
// afresh for each label); a group whose rule equals one already recorded merges its tags there.
template <typename Tags>
void save_segments(const py::module_& m, py::object self, Tags tags) {
    // One builder is reused for the whole loop, which is why each round begins with reset().
    py::object builder = m.attr("SegmentBuilder")();
    py::object store = self.attr("store");
    py::object masks = store.attr("segment_masks");
    // Iterating over the masks yields their labels, and the same label then indexes both
    // segment_masks and segment_business_rules, so a group needs an entry in both. With no masks,
    // nothing is recorded and `tags` is not called.
    for (py::handle label : masks) {
        py::object segment = builder.attr("reset")()
                                 .attr("add_name")(label)
                                 .attr("add_tag")(tags())
                                 .attr("add_business_rule")(store.attr("segment_business_rules")[label])
                                 .attr("add_mask")(masks[label])
                                 .attr("build")();
        self.attr("add_segment")(segment);
    }
}

// The end of a leakage pipeline's construction (`a` the arguments of its __init__): its store, the
// metric maps, the framework's own construction with `steps` and the tag.
void finish_leakage_pipeline(const py::module_& m, const pykit::Args& a, py::object steps) {
    py::object self = a["self"], pipeline = a["pipeline"];
    py::object chosen = store_for(a["store"], pipeline);
    default_metric_maps(chosen);
    // The named keywords and the caller's extra ones are merged into one call, where a repeated
    // name raises TypeError. steps and store cannot repeat, being parameters of __init__
    // themselves, but a caller who passes parent_pipeline instead of pipeline meets that error.
    m.attr("Pipeline").attr("__init__")(self, py::arg("steps") = steps, py::arg("parent_pipeline") = pipeline,
                                        py::arg("store") = chosen, **a.varkw());
    self.attr("add_tag")("IdentifyDataLeakage");
}

// The parent's model is adopted before the base run, and the segments are recorded after it. An
// exception from the base run leaves save_segments uncalled, so a failed run records nothing at
// this point.
void add_leakage_run(pykit::ClassBuilder& b, const py::module_& m) {
    b.define("run", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        adopt_parent_model(self, true);
        m.attr("Pipeline").attr("run")(self);
        // Called as a Python attribute, so a subclass that overrides save_segments gets its own
        // version run.
        self.attr("save_segments")();
    });
}

void build_leakage_pipeline(py::module_& m) {
    pykit::ClassBuilder b(m, "IdentifyLeakagePipeline");
    b.base(m.attr("Pipeline")).attr("TYPE", py::str("identify-feature-leak"));
    b.define(
        "__init__",
        "(self, pipeline: Pipeline = None, nr_groups: int = None, cluster_labels: List = None, "
        "group_def: List[str] = ['cluster_level', 'feature_level'], steps: List[Union[Pipeline, Step]] = None, "
        "store: Store = None, issue_metric: Callable = None, random_seed: int = 4, issue_threshold: float = 0.9, "
        "group_threshold: int = 1000, **kwargs)",
        [m](const pykit::Args& a) {
            py::object self = a["self"], steps = a["steps"], issue_metric = a["issue_metric"];
            // The chosen metric is stored on self even when the caller brings steps, because
            // save_segments takes the tag from it.
            if (!truthy(issue_metric)) issue_metric = m.attr("np").attr("corrcoef");
            self.attr("issue_metric") = issue_metric;
            self.attr("random_seed") = a["random_seed"];
            self.attr("issue_threshold") = a["issue_threshold"];
            self.attr("group_threshold") = a["group_threshold"];
            if (!truthy(steps)) {
                py::object s = m.attr("steps");
                // Both leakage steps are built with the same three arguments. The thresholds are
                // read back from self, so the assignments above must come first.
                auto leakage = [&](const char* cls) {
                    return s.attr(cls)(py::arg("issue_metric") = issue_metric,
                                       py::arg("issue_threshold") = self.attr("issue_threshold"),
                                       py::arg("group_threshold") = self.attr("group_threshold"));
                };
                // The labelling step is listed first because the leakage steps measure within
                // groups.
                steps = py::list(py::make_tuple(
                    s.attr("GetGroupLabelStep")(py::arg("group_def") = a["group_def"],
                                                py::arg("nr_groups") = a["nr_groups"],
                                                py::arg("cluster_labels") = a["cluster_labels"]),
                    leakage("TargetLeakageStep"), leakage("DemographicLeakageStep")));
            }
            finish_leakage_pipeline(m, a, steps);
        });
    // get_issues_all returns these two entries as a tuple in this order, target before
    // demographic.
    add_leakage_getters(b, {"target_leakage_data", "demographic_leakage_data"});
    b.define("save_segments", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        save_segments(m, self, [&] {
            // A new set per call gives each segment its own tags, so changing one set cannot alter
            // another segment's.
            py::set tags;
            // The metric must have a __name__: numpy's corrcoef gives the tag "corrcoef", while a
            // functools.partial has none and raises AttributeError here, after the steps have
            // already run.
            tags.add(self.attr("issue_metric").attr("__name__"));
            return tags;
        });
    });
    add_leakage_run(b, m);
    b.build();
}

// Holds what separates one custom-metric leakage pipeline from another;
// build_custom_leakage_pipeline supplies the rest.
struct CustomLeakage {
    const char* cls;
    // Spliced into the signature of __init__ and used again to read the argument, so it must be a
    // valid Python parameter name that the signature does not already contain.
    const char* threshold_parameter;
    // Looked up as a module attribute when a pipeline is constructed, not when its class is built.
    const char* step;
    // The store attribute that get_issues_all returns.
    const char* data_entry;
};

void build_custom_leakage_pipeline(py::module_& m, const CustomLeakage& kind) {
    pykit::ClassBuilder b(m, kind.cls);
    b.base(m.attr("Pipeline")).attr("TYPE", py::str("identify-feature-leak"));
    // `kind` refers to a temporary at the call sites, whereas the constructor lambda lives as long
    // as the Python class. The lambda therefore captures string copies by value and must not hold
    // on to `kind`.
    std::string step_cls = kind.step, data_entry = kind.data_entry;
    std::string threshold = kind.threshold_parameter;
    // With leak_threshold as the name, the signature ends in "random_seed: int = 4,
    // leak_threshold: float = 0.9, group_threshold: int = 1000, **kwargs)".
    b.define(
        "__init__",
        "(self, pipeline: Pipeline = None, nr_groups: int = None, cluster_labels: List = None, "
        "group_def: List[str] = ['cluster_level', 'feature_level'], steps: List[Union[Pipeline, Step]] = None, "
        "store: Store = None, cont_cont_measure: MeasureCallback = pearsons, "
        "cat_cat_measure: MeasureCallback = cramersv, "
        "cat_cont_measure: MeasureCallback = rankbiserial, binary_cont_measure: MeasureCallback = pointbiserial, "
        "random_seed: int = 4, " + threshold + ": float = 0.9, group_threshold: int = 1000, **kwargs)",
        [m, step_cls, threshold](const pykit::Args& a) {
            py::object self = a["self"], steps = a["steps"];
            self.attr("random_seed") = a["random_seed"];
            // Whatever the keyword is called, its value is kept as issue_threshold:
            // leak_threshold=0.8 becomes self.issue_threshold and, with the default steps, reaches
            // the leakage step from there.
            self.attr("issue_threshold") = a[threshold];
            self.attr("group_threshold") = a["group_threshold"];
            if (!truthy(steps)) {
                py::object label_step = m.attr("steps").attr("GetGroupLabelStep")(
                    py::arg("group_def") = a["group_def"], py::arg("nr_groups") = a["nr_groups"],
                    py::arg("cluster_labels") = a["cluster_labels"]);
                py::object leakage_step = m.attr(step_cls.c_str())(
                    py::arg("cont_cont_measure") = a["cont_cont_measure"],
                    py::arg("cat_cat_measure") = a["cat_cat_measure"],
                    py::arg("cat_cont_measure") = a["cat_cont_measure"],
                    py::arg("binary_cont_measure") = a["binary_cont_measure"],
                    py::arg("issue_threshold") = self.attr("issue_threshold"),
                    py::arg("group_threshold") = self.attr("group_threshold"));
                // Both steps stay reachable on self; save_segments later reads leakage_step to
                // find the tag.
                self.attr("label_step") = label_step;
                self.attr("leakage_step") = leakage_step;
                steps = py::list(py::make_tuple(label_step, leakage_step));
            }
            finish_leakage_pipeline(m, a, steps);
        });
    // With a single entry, get_issues_all returns that entry itself and not a tuple.
    add_leakage_getters(b, {data_entry});
    b.define("save_segments", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        // A pipeline given its own steps has no leakage step of its own: its segments carry no tag.
        save_segments(m, self, [&] {
            py::set tags;
            py::object step = py::getattr(self, "leakage_step", py::none());
            // The measure is asked of the step at saving time, and None leaves the set empty, so a
            // segment is tagged only when the step reports a measure.
            py::object used = step.is_none() ? py::object(py::none()) : py::object(step.attr("issue_measure_used"));
            if (!used.is_none()) tags.add(used.attr("__name__"));
            return tags;
        });
    });
    add_leakage_run(b, m);
    b.build();
}

}  // namespace

// The imports must precede the builders, which read Pipeline and DefaultRandomForestClassifier
// from `m` straight away. Other names, such as accuracy, true_pos_rate and SegmentBuilder, are
// looked up on `m` later, when a pipeline is constructed or saves its segments, so removing one
// breaks only at that point.
ORVA_MODULE("orva.pipelines.identify_pipeline", m) {
    pykit::import_names(m, "typing", {"Callable", "List", "Optional", "Union"});
    m.attr("np") = py::module_::import("numpy");
    pykit::import_names(m, "orva.measures", {"MeasureCallback", "cramersv", "pearsons", "pointbiserial", "rankbiserial"});
    pykit::import_names(m, "orva.metrics", {"accuracy", "true_pos_rate"});
    pykit::import_names(m, "orva.model", {"DefaultRandomForestClassifier", "Model"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.pipeline_output", {"SegmentBuilder"});
    pykit::import_names(m, "orva.store", {"Store"});
    m.attr("steps") = py::module_::import("orva.pipelines.steps");
    // Bound directly in this module because the custom pipelines find their step class on `m` by
    // name; the remaining steps are reached through m.steps.
    pykit::import_names(m, "orva.pipelines.pipeline_steps",
                        {"TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"});
    build_identify_bias_sources(m);
    build_leakage_pipeline(m);
    build_custom_leakage_pipeline(m, {"IdentifyTargetLeakagePipeline", "leak_threshold", "TargetCustomMetricLeakageStep",
                                      "target_leakage_data"});
    build_custom_leakage_pipeline(m, {"IdentifyDemographicLeakagePipeline", "issue_threshold",
                                      "DemographicCustomMetricLeakageStep", "demographic_leakage_data"});
}

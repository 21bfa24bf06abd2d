// orva.pipelines.identify_metric_issues_rca_pipeline: the root-cause search for metric issues. For
// every accuracy metric, or every bias metric as a privileged-minus-unprivileged difference, and
// each searched side of its threshold interval, a step grows one metric segment tree over the
// validation part of the dataset and records the segments where the metric falls outside the
// interval. The two pipelines each hold one such step.
#include "orva/pipelines/labelled_fit.hpp"
#include "orva/pipelines/rca_search.hpp"
#include "orva/algorithms/coded_columns.hpp"
#include "orva/algorithms/metric_decision_tree.hpp"
#include "orva/consistency.hpp"

#include <optional>
#include <string_view>

namespace py = pybind11;
using namespace orva::rca;

namespace {

// The functions below look up tree classes, metric lists and `update_segments` by name through
// this object. The module initialiser binds it before it builds any class, because a lookup has no
// module to read until then.
pykit::ModuleGlobals module_globals("orva.pipelines.identify_metric_issues_rca_pipeline");

constexpr const char* kTag = "MetricsSegmentsStep - find metrics below or below a threshold";

// Python's builtin returns a new list, so the dataset's own collection keeps its order. The names
// must be comparable with one another, or the call raises.
py::list sorted(py::handle values) { return py::module_::import("builtins").attr("sorted")(values); }

// `pd.DataFrame(target, columns=[name])`. A Series of exactly that name (text), holding NumPy
// values and no attrs, becomes the same one-column frame through `to_frame`, its values copied as
// the constructor copies them.
py::object target_table(py::handle target, py::handle name) {
    py::module_ pd = py::module_::import("pandas");
    // `release` gives up the reference without dropping it, so the type stays alive for the raw
    // pointer and no destructor touches Python while the process shuts down.
    static PyObject* series_type = py::object(pd.attr("Series")).release().ptr();  // kept for the process
    // The exact type comparison sends Series subclasses to the constructor, since they may
    // override `to_frame` or carry state of their own.
    if (reinterpret_cast<PyObject*>(Py_TYPE(target.ptr())) == series_type && PyUnicode_CheckExact(name.ptr())) {
        py::object own_name = target.attr("name"), dtype = target.attr("dtype");
        // The kinds let through are bool, signed and unsigned integer, float and object. A pandas
        // extension dtype such as categorical is not a NumPy dtype and fails the `isinstance`
        // test, while a datetime column passes it but has kind `M`, which is not in the list. Both
        // go to the constructor, as does a Series whose name is missing or differs from `name`,
        // because the constructor then applies its own rules for matching columns.
        if (PyUnicode_CheckExact(own_name.ptr()) && own_name.equal(name) && py::isinstance<py::dtype>(dtype) &&
            std::string_view("biufO").find(py::reinterpret_borrow<py::dtype>(dtype).kind()) != std::string_view::npos &&
            !truthy(target.attr("attrs")) && truthy(target.attr("flags").attr("allows_duplicate_labels")))
            return target.attr("to_frame")(py::arg("name") = name).attr("copy")();
    }
    py::list columns;
    columns.append(name);
    return pd.attr("DataFrame")(target, py::arg("columns") = columns);
}

// The validation part of the dataset as the array trees of a search read it: made once, so that
// every tree of the search reads the same tables (and shares what it works out of them).
struct ValidationTables {
    // `predictions` starts as a null handle, which is not the same as Python's None, and
    // `pandas_metric_tree` tests for it before passing anything on.
    py::object x, y, predictions;

    ValidationTables(py::handle self, py::handle dataset) {
        x = feature_table(dataset.attr("features_validation"), dataset.attr("feature_names"));
        y = target_table(dataset.attr("target_validation"), dataset.attr("target_name"));
        // Stored predictions are read only when the step has no model. With a model present they
        // stay null, even if the dataset has some, and the model is what the tree is given to
        // score with.
        if (self.attr("model").is_none() && truthy(dataset.attr("has_predictions")))
            predictions = dataset.attr("prediction_validation").attr("to_numpy")();
    }
};

// The array tree over the validation tables, with the settings it takes on top of `config`.
py::object pandas_metric_tree(const ValidationTables& tables, py::dict config) {
    py::dict keywords;
    keywords["x"] = tables.x;
    keywords["y"] = tables.y;
    // The settings are copied after the tables, so a key `x` or `y` in `config` would replace a
    // table. `make_tree` uses neither name, and a setting added there must avoid them too.
    for (auto item : config) keywords[item.first] = item.second;
    // With no stored predictions the keyword is left out altogether, so the tree's constructor
    // falls back on its own default instead of receiving None.
    if (tables.predictions) keywords["predictions"] = tables.predictions;
    return call_with_keywords(module_globals.get("OrvaMetricDecisionTreePandas"), keywords, py::dict());
}

// The metric tree over the dataset itself, which reads its validation part through the interface.
py::object dataset_metric_tree(py::handle self, py::handle dataset, py::handle metric, const Side& side,
                               py::handle threshold) {
    py::dict keywords;
    keywords["x"] = dataset;
    keywords["model"] = self.attr("model");
    keywords["metric"] = metric;
    // The upper side searches for metric values that are too high, hence `maximize`; the lower
    // side searches for values that are too low.
    keywords["maximize"] = py::bool_(side.upper);
    keywords["threshold"] = threshold;
    keywords["min_samples"] = self.attr("group_threshold");
    keywords["max_depth"] = -1;
    keywords["use_metric_diff"] = self.attr("use_metric_diff");
    keywords["find_most_granular"] = self.attr("find_most_granular");
    keywords["bias_params"] = self.attr("bias_params");
    keywords["split_on_features"] = self.attr("split_on_features");
    // Encoders are optional in the same way for both kinds of tree: None means the keyword is not
    // passed.
    if (!self.attr("encoders").is_none()) keywords["encoders"] = self.attr("encoders");
    return call_with_keywords(module_globals.get("OrvaMetricDecisionTreeDataset"), keywords, py::dict());
}

// Runs the search in a fixed order: fit the model if needed, collect the settings common to all
// trees, then for each metric and side make a tree, grow it, number its segments and hand them to
// `update_segments`. Results reach the caller only through `pipeline`, since nothing is returned.
void execute(py::object self, py::object log, py::object pipeline) {
    py::object dataset = self.attr("dataset");
    pipeline.attr("add_tag")(kTag);
    // The trees predict with the model: a model wrapper that holds no fitted model yet is fitted on
    // the training part first, as the threshold scans do, rather than scoring without predictions.
    py::object model = self.attr("model");
    // A model without a `model_fitted` attribute counts as fitted, because the default is True, so
    // only a wrapper that reports a false value is trained here. This must come before any tree is
    // made, as the trees receive this same model object.
    if (!model.is_none() && !truthy(py::getattr(model, "model_fitted", py::bool_(true)))) {
        log.attr("info")("Fitting model");
        orva::pipelines::fit_labelled(log, model, dataset.attr("features_training"), dataset.attr("target_training"));
    }
    // Sorting gives every tree the same feature order, whatever order the dataset reports its
    // columns in.
    py::list cont_vars = sorted(dataset.attr("continuous_features"));
    py::list cat_vars = sorted(categorical_feature_names(dataset));
    // The ignore flags decide which sides are searched. If no side is left, the loops below still
    // log each metric but make no tree.
    auto sides = searched_sides(self.attr("ignore_lower"), self.attr("ignore_upper"));
    // The numbering and the aggregates are declared outside the loops, so what they hold carries
    // over from one metric and side to the next. Creating them per metric would start them afresh
    // each time.
    SegmentNumbers numbers;
    Aggregates aggregates("metric");
    bool pandas_backend =
        py::object(dataset.attr("data_backend")).equal(module_globals.get("DataBackend").attr("PANDAS"));
    // The trees of the search share the tables and what they work out of them (coded columns,
    // sorted orders).
    orva::trees::SharedTables shared;
    // Filled by the first pandas tree and reused by the later ones. With another backend it stays
    // empty, so the validation data is not copied into frames.
    std::optional<ValidationTables> tables;

    py::object metrics = self.attr("metrics_list");
    // A missing metrics list is treated as an empty one, and the search then records nothing.
    if (metrics.is_none()) metrics = py::list();
    py::object filter = self.attr("metric_filter");
    py::object params = self.attr("bias_params");
    // Without bias parameters each of these settings is None, so an accuracy search can use the
    // same configuration code as a bias search. The attribute is read only when the parameters
    // exist.
    auto bias_value = [&](const char* field) -> py::object {
        return params.is_none() ? py::object(py::none()) : py::object(params.attr(field));
    };

    // The tree of one metric and side.
    auto make_tree = [&](py::handle metric, const Side& side) {
        // The interval is looked up by the metric's `__name__`, with the step's own interval as
        // the fallback, and the side then selects one end of it. For an interval of (0.5, 1.0),
        // the lower side searches against 0.5 and the upper side against 1.0.
        py::object threshold = bound(interval_for(self.attr("threshold_lookup"), metric.attr("__name__"),
                                                  self.attr("threshold_interval")),
                                     side);
        // `protected_validation` is read only from a `BiasDataset`; for other datasets the tree
        // gets None, so they need not offer that attribute.
        py::object protected_ = py::isinstance(dataset, module_globals.get("BiasDataset"))
                                    ? py::object(dataset.attr("protected_validation"))
                                    : py::object(py::none());
        py::dict config;
        config["categorical"] = cat_vars;
        config["continuous"] = cont_vars;
        config["threshold"] = threshold;
        config["min_samples"] = self.attr("group_threshold");
        config["model"] = self.attr("model");
        config["metric"] = metric;
        config["maximize"] = py::bool_(side.upper);
        config["max_tree_depth"] = self.attr("max_tree_depth");
        config["protected"] = protected_;
        config["positive_outcome_label"] = bias_value("positive_outcome_label");
        config["negative_outcome_label"] = bias_value("negative_outcome_label");
        config["privileged"] = bias_value("privileged");
        config["find_most_granular"] = self.attr("find_most_granular");
        config["split_on_features"] = self.attr("split_on_features");
        config["use_metric_diff"] = self.attr("use_metric_diff");
        config["unprivileged"] = bias_value("unprivileged");
        if (!self.attr("encoders").is_none()) config["encoders"] = self.attr("encoders");
        // `emplace` returns a reference to the new tables, so both arms of the inner choice refer
        // to the one stored object and nothing is copied.
        return pandas_backend ? pandas_metric_tree(tables ? *tables : tables.emplace(self, dataset), config)
                              : dataset_metric_tree(self, dataset, metric, side, threshold);
    };
    // A filter of None admits every metric, while an empty filter admits none. Matching is by
    // `__name__`, the same key the threshold lookup uses.
    auto searched = [&](py::handle metric) { return filter.is_none() || filter.contains(metric.attr("__name__")); };

    // The first individual-fairness tree is made first, with its neighbour searches started: they
    // take the machine for a while, and the trees before it need little of it.
    std::optional<std::pair<py::object, py::object>> made_ahead;  // metric, tree
    // The early start relies on the project's own tree class, so it is skipped when the module's
    // name refers to something else. The check for an empty `sides` protects the call to `front()`
    // below.
    if (pandas_backend && !sides.empty() &&
        orva::trees::is_own_metric_tree(module_globals.get("OrvaMetricDecisionTreePandas")))
        for (py::handle metric : metrics)
            if (searched(metric) && orva::consistency::is_builtin(metric)) {
                // The metric object is kept beside its tree so that the main loop can recognise it
                // by identity. Only the first matching metric is started early, and only for the
                // first side.
                made_ahead.emplace(py::reinterpret_borrow<py::object>(metric), make_tree(metric, sides.front()));
                orva::trees::start_consistency_terms(made_ahead->second);
                break;
            }

    // Results are recorded in list order even though one tree may have been made early. For
    // metrics [A, B], with B the individual-fairness one, and two sides, the trees are made as
    // B/first, A/first, A/second, B/second, but grown as A/first, A/second, B/first, B/second.
    for (py::handle metric : metrics) {
        if (!searched(metric)) continue;
        py::object name = metric.attr("__name__");
        log.attr("info")(py::str("Metric = ") + py::str(name));
        // This is the same lookup `make_tree` does for its threshold. Here the whole interval is
        // kept, because the log, the aggregate and the recorded segments need it.
        py::object interval = interval_for(self.attr("threshold_lookup"), name, self.attr("threshold_interval"));
        // Declared inside the metric loop, so terms pass between the sides of one metric and not
        // from one metric to another.
        py::object grown;  // the metric's tree of the side before, whose terms the next one shares
        for (const Side& side : sides) {
            log_search(log, side, bound(interval, side));
            // The side is compared by address, which works because the loop takes references into
            // `sides` and nothing changes that container during the search. Iterating over copies
            // would make this test fail, and the early tree would not be used.
            const bool ahead = made_ahead && made_ahead->first.is(metric) && &side == &sides.front();
            py::object tree = ahead ? made_ahead->second : make_tree(metric, side);
            // Clearing the entry means the early tree is used once. If the same metric appears
            // twice in the list, its second turn makes a new tree instead of growing this one
            // again.
            if (ahead) made_ahead.reset();
            // The sharing has to happen before `grow`, which is where the new tree does its work.
            // On the first side `grown` is still null and there is nothing to share.
            if (grown) orva::trees::share_consistency_terms(grown, tree);
            Listing found = grow(tree);
            grown = tree;
            auto maps = numbers.number(found.all);
            // The suffix is added before the side is applied, so for a metric named `accuracy` the
            // base passed to `issue_name` is `accuracy_RCA`.
            py::str issue = issue_name(py::str(name) + py::str("_RCA"), side);
            py::object aggregate = aggregates.get(pipeline, metric, side, issue, interval);
            // Both listings are passed: `found.all` is the one that was numbered above, so the
            // masks and rules refer to it, and `found.critical` accompanies it.
            module_globals.get("update_segments")(
                py::arg("segment_masks") = maps.summaries, py::arg("segment_business_rules") = maps.rules,
                py::arg("all_segments") = found.all, py::arg("critical_segments") = found.critical,
                py::arg("pipeline") = pipeline, py::arg("issue_name") = issue,
                py::arg("athreshold_interval") = interval, py::arg("metric") = metric,
                py::arg("issue_aggregate") = aggregate);
        }
    }
}

// A metrics step's construction from the arguments `a` of its __init__, with the metrics it searches
// and whether each goes through `metric_diff`.
void init_step(const pykit::Args& a, py::object metrics_list, py::object use_metric_diff) {
    py::object self = a["self"], dataset = a["dataset"];
    py::object ignore_upper = a["ignore_upper"], ignore_lower = a["ignore_lower"];
    // The message takes its class name from the type of `self`, so a subclass is reported under
    // its own name.
    if (dataset.is_none())
        pykit::raise(PyExc_ValueError, "A " + py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
                                           " object needs a Dataset object to read data from.");
    // Both checks come before the first assignment, so arguments rejected here leave the step
    // without any of its attributes.
    orva::drift_scan::check_ignore_flags(ignore_upper, ignore_lower);
    self.attr("dataset") = dataset;
    // The order is (lower, upper), the same as for the entries of `threshold_lookup`, because
    // `execute` treats the two as interchangeable.
    self.attr("threshold_interval") = py::make_tuple(a["threshold_lower"], a["threshold_upper"]);
    self.attr("group_threshold") = a["min_segment_size"];
    self.attr("model") = a["model"];
    self.attr("bias_params") = a["bias_params"];
    self.attr("max_tree_depth") = a["max_tree_depth"];
    self.attr("threshold_lookup") = a["threshold_lookup"];
    self.attr("ignore_lower") = ignore_lower;
    self.attr("ignore_upper") = ignore_upper;
    self.attr("encoders") = a["encoders"];
    self.attr("metric_filter") = a["metric_filter"];
    // These two values come from the caller and not from `a`, since the signatures of the concrete
    // steps have no such parameters.
    self.attr("metrics_list") = metrics_list;
    self.attr("use_metric_diff") = use_metric_diff;
    self.attr("find_most_granular") = a["find_most_granular"];
    self.attr("split_on_features") = a["split_on_features"];
}

// The text stops after a comma and a space, inside the parameter list. Each user must append its
// remaining parameters and the closing parenthesis. Sharing it keeps the leading parameters and
// their defaults the same for all the steps.
const char* const kStepSignatureHead =
    "(self, model: Model, dataset: AbstractDataset[pd.DataFrame, pd.Series], bias_params: Optional[BiasParams] = "
    "None, min_segment_size: Optional[int] = None, max_tree_depth: int = 5, threshold_lower: float = 0.5, "
    "threshold_upper: float = 1.0, threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None, "
    "ignore_upper=False, ignore_lower=False, encoders: Dict = None, ";

// Creates the base step and derives the two concrete steps from it. They define only `__init__`
// and inherit `execute`, so a change to the search affects both. `m` must already hold `Step`.
void build_steps(py::module_& m) {
    pykit::ClassBuilder base(m, "AbstractMetricsSegmentsStep");
    base.base(m.attr("Step"));
    base.define("__init__",
                std::string(kStepSignatureHead) +
                    "metric_filter: List[str] = None, metrics_list: List[Callable] = None, use_metric_diff: bool = "
                    "False, find_most_granular: bool = False, split_on_features: Optional[Sequence[str]] = None, "
                    "**kwargs)",
                [](const pykit::Args& a) { init_step(a, a["metrics_list"], a["use_metric_diff"]); });
    base.define("execute", pykit::as_written("(self, log, pipeline)"),
                [](const pykit::Args& a) { execute(a["self"], a["log"], a["pipeline"]); });
    py::object base_cls = base.build();

    struct Concrete {
        const char* name;
        const char* doc;
        const char* metrics;
        bool use_metric_diff;
    };
    // The table is static because the `__init__` lambdas below capture references to its rows and
    // are called long after this function has returned. A local array would leave those references
    // dangling.
    static const Concrete kConcrete[] = {
        {"AccuracyMetricsSegmentsStep", "Step for finding segments with low accuracy metric values",
         "ACCURACY_METRICS", false},
        {"BiasMetricsSegmentsStep", "Step for finding segments with low bias metric values", "BIAS_METRICS", true},
    };
    for (const Concrete& kind : kConcrete) {
        pykit::ClassBuilder b(m, kind.name);
        b.base(base_cls).doc(kind.doc);
        b.define("__init__",
                 std::string(kStepSignatureHead) +
                     "metric_filter: Optional[List[str]] = None, find_most_granular: bool = False, "
                     "split_on_features: Optional[Sequence[str]] = None, **kwargs)",
                 [&kind](const pykit::Args& a) {
                     // The metric list is looked up by name each time a step is constructed, and
                     // that object is stored on the step without a copy being made here.
                     init_step(a, module_globals.get(kind.metrics), py::bool_(kind.use_metric_diff));
                 });
        b.build();
    }
}

// ---------------------------------------------------------------------------------------------
// The pipelines

struct PipelineKind {
    // `step` names the class the pipeline instantiates, and must match a name in `kConcrete`,
    // since it is looked up as text when a pipeline is constructed.
    const char* class_name;
    const char* doc;
    const char* type;
    const char* step;
};

// Kept at namespace scope so that the rows outlive the constructors that refer to them.
const PipelineKind kPipelines[] = {
    {"IdentifyAccuracyMetricIssuesRCA",
     "Pipeline automatically finds segments in the data with accuracy metric\n      values under a given threshold.\n"
     "    ",
     "accuracy-metrics-issue", "AccuracyMetricsSegmentsStep"},
    {"IdentifyBiasMetricIssuesRCA",
     "Pipeline automatically finds segments in the data with bias metric values under\n    a given threshold.\n    ",
     "bias-metrics-issue", "BiasMetricsSegmentsStep"},
};

// Builds one pipeline class whose constructor makes a single step, prepares the store and then
// runs the base `Pipeline` constructor.
void build_pipeline(py::module_& m, const PipelineKind& kind) {
    pykit::ClassBuilder b(m, kind.class_name);
    b.base(m.attr("Pipeline")).doc(kind.doc).attr("TYPE", py::str(kind.type));
    b.define(
        "__init__",
        "(self, pipeline: Pipeline = None, model: Model = None, store=None, dataset: BiasDataset = None, "
        "bias_params: BiasParams = None, threshold_lower: float = 0.5, threshold_upper: float = 1.0, "
        "ignore_lower_threshold: bool = False, ignore_upper_threshold: bool = True, "
        "threshold_lookup: Dict[str, Tuple[float, float]] = None, min_segment_size: int = None, "
        "encoders: Dict = None, metric_filter: List[str] = None, find_most_granular: bool = False, "
        "split_on_features: Optional[List[str]] = None, **kwargs)",
        [&kind](const pykit::Args& a) {
            py::object self = a["self"], model = a["model"], dataset = a["dataset"], bias_params = a["bias_params"];
            py::object min_segment_size = a["min_segment_size"], pipeline = a["pipeline"];
            self.attr("model") = model;
            self.attr("dataset") = dataset;
            self.attr("bias_params") = bias_params;
            // Only None selects the default, which is worked out from the number of validation
            // samples. An explicit value is kept as given, including 0.
            self.attr("min_segment_size") =
                min_segment_size.is_none() ? default_min_segment_size(dataset.attr("number_of_validation_samples"))
                                           : min_segment_size;
            py::list steps;
            // The pipeline's `ignore_upper_threshold` and `ignore_lower_threshold` become the
            // step's `ignore_upper` and `ignore_lower`. `max_tree_depth` is not passed, so the
            // step's default of 5 applies.
            steps.append(module_globals.get(kind.step)(
                py::arg("model") = self.attr("model"), py::arg("dataset") = self.attr("dataset"),
                py::arg("bias_params") = self.attr("bias_params"),
                py::arg("min_segment_size") = self.attr("min_segment_size"),
                py::arg("threshold_lower") = a["threshold_lower"], py::arg("threshold_upper") = a["threshold_upper"],
                py::arg("threshold_lookup") = a["threshold_lookup"],
                py::arg("ignore_upper") = a["ignore_upper_threshold"],
                py::arg("ignore_lower") = a["ignore_lower_threshold"], py::arg("encoders") = a["encoders"],
                py::arg("metric_filter") = a["metric_filter"], py::arg("find_most_granular") = a["find_most_granular"],
                py::arg("split_on_features") = a["split_on_features"]));
            py::object chosen = store_for(a["store"], pipeline);
            // A dataset that is false in Python terms leaves both the dataset and the bias
            // parameters of the chosen store as they were. The model below is written in either
            // case, even when it is None.
            if (truthy(dataset)) {
                chosen.attr("dataset") = dataset;
                chosen.attr("bias_params") = bias_params;
            }
            chosen.attr("model") = model;
            // The function found on the class is not bound to an instance, so `__get__` binds it
            // to `self` before the call. Extra keyword arguments of the pipeline are forwarded to
            // the base constructor here.
            call_with_keywords(module_globals.get("Pipeline").attr("__init__").attr("__get__")(self),
                               py::dict(py::arg("steps") = steps, py::arg("store") = chosen,
                                        py::arg("parent_pipeline") = pipeline),
                               a.varkw());
        });
    b.build();
}

}  // namespace

ORVA_MODULE("orva.pipelines.identify_metric_issues_rca_pipeline", m) {
    // Binding comes first, as the code that runs when steps and pipelines are constructed depends
    // on it.
    module_globals.bind(m);
    pykit::import_names(m, "typing", {"Callable", "Dict", "List", "Optional", "Sequence", "Tuple"});
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    // Both tree classes become attributes of this module, which is where `execute` looks them up;
    // the backend of the dataset then decides which one is used.
    pykit::import_names(m, "orva.algorithms", {"OrvaMetricDecisionTreeDataset", "OrvaMetricDecisionTreePandas"});
    pykit::import_names(m, "orva.biasparams", {"BiasParams"});
    pykit::import_names(m, "orva.datasets", {"AbstractDataset", "BiasDataset", "DataBackend"});
    // The names must match the `metrics` entries of the step table, as a step's constructor
    // fetches its list through them.
    pykit::import_names(m, "orva.metrics", {"ACCURACY_METRICS", "BIAS_METRICS"});
    pykit::import_names(m, "orva.model", {"Model"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.pipeline_output", {"IssueAggregate"});
    pykit::import_names(m, "orva.store", {"Store"});
    pykit::import_names(m, "orva.pipelines.pipeline_steps.utils", {"update_segments"});
    // The imports above must be complete by now, because the builders read `Step` and `Pipeline`
    // from the module as base classes.
    build_steps(m);
    for (const PipelineKind& kind : kPipelines) build_pipeline(m, kind);
}

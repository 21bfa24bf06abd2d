// orva.pipelines.identify_metric_issues_pipeline: the accuracy and bias metric scans. Each scan is a
// pipeline that (when the dataset carries no predictions) fits its model, computes every registered
// accuracy metric, or every bias metric as a privileged-minus-unprivileged difference, once on the
// validation data, and tests each value against a threshold interval. Every value covers the whole
// evaluation data, so every issue is reported on the global segment "all"; other segments found in
// the store are registered with the pipeline but not tested.
#include "pykit/idioms.hpp"
#include "pykit/pykit.hpp"
#include "orva/pipelines/coded_view.hpp"
#include "orva/pipelines/global_segment.hpp"

#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

pykit::ModuleGlobals module_globals("orva.pipelines.identify_metric_issues_pipeline");

using pykit::truthy;

using pykit::compare;

using pykit::unpack;

// ---------------------------------------------------------------------------------------------
// The metric calculation steps

// What tells the accuracy step and the bias step apart.
struct CalculationKind {
    const char* class_name;
    const char* registry;  // the module global holding the metric catalogue
    bool bias;             // each metric goes through `metric_diff`, privileged against unprivileged
    const char* missing_features;
    const char* missing_labels;
    const char* computed;
};

const CalculationKind kAccuracy{
    "CalculateAccuracyMetrics", "ACCURACY_METRICS", false,
    "Input feature(s) need to be specified in order to calculate accuracy metrics.",
    "Output labels/values need to be specified in order to  calculate accuracy metrics.",
    "Computed accuracy metrics for the dataset "};
const CalculationKind kBias{
    "CalculateBiasMetrics", "BIAS_METRICS", true,
    "Input feature(s) need to be specified in order to calculate bias metrics.",
    "Output labels/values need to be specified in order to calculate bias metrics.",
    "Computed bias metrics for the dataset "};

// The names of `typing` that the signatures of this module's classes use.
pykit::Signature typed(std::string text) {
    py::dict names;
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Callable", "List", "Optional", "Tuple"}) names[name] = typing.attr(name);
    return pykit::Signature(std::move(text), names);
}

void init_calculation(const CalculationKind& kind, const pykit::Args& a) {
    py::object self = a["self"], x = a["x"], label = a["label"], exclude_features = a["exclude_features"];
    self.attr("x") = x;
    self.attr("pred") = a["pred"];
    self.attr("label") = label;
    if (kind.bias) self.attr("protected") = a["protected"];
    self.attr("bias_params") = a["bias_params"];
    self.attr("metric_filter") = a["metric_filter"];
    self.attr("exclude_features") = exclude_features.is_none() ? py::object(py::list()) : exclude_features;
    if (x.is_none()) pykit::raise(PyExc_ValueError, kind.missing_features);
    if (label.is_none()) pykit::raise(PyExc_ValueError, kind.missing_labels);
}

// Fills in the step's predictions when it has none: through a prediction handler registered for the
// type of its features, else through the pipeline's model.
void fill_predictions(py::object self, py::handle pipeline) {
    if (!self.attr("pred").is_none()) return;
    py::object x = self.attr("x");
    py::object handler = module_globals.get("get_calculation_handler")("predictions", py::type::of(x));
    if (handler.is_none()) {
        self.attr("pred") = pipeline.attr("model").attr("predict")(x);
        return;
    }
    py::str column = py::str("predictions_") + py::str(py::module_::import("uuid").attr("uuid4")());
    self.attr("pred") = column;
    py::object result = handler(pipeline.attr("model"), x, py::arg("prediction_label") = column,
                                py::arg("target_label") = self.attr("label"),
                                py::arg("exclude_labels") = self.attr("exclude_features"));
    auto items = unpack(result, 2);
    self.attr("x") = items[0];
    self.attr("pred") = items[1];
}

// The registry's metrics, in registry order, narrowed to the names of the step's filter.
py::list selected_metrics(const CalculationKind& kind, py::handle self) {
    py::object registry = module_globals.get(kind.registry);
    py::object filter = self.attr("metric_filter");
    py::list selected;
    for (py::handle metric : registry) {
        if (!filter.is_none() && !filter.contains(metric.attr("__name__"))) continue;
        selected.append(metric);
    }
    return selected;
}

// Every bias metric of a protected attribute whose privileged or unprivileged group has no rows is
// not a number: said once, naming the attribute and the group.
void warn_of_empty_groups(py::handle log, py::handle params, py::handle protected_values) {
    py::object isin = py::module_::import("numpy").attr("isin");
    for (const char* group : {"privileged", "unprivileged"}) {
        py::object values = params.attr(group);
        if (truthy(isin(protected_values, values).attr("any")())) continue;
        log.attr("warning")(py::str("The protected attribute {!r} has no rows of the {} group {!r}: its bias metrics "
                                    "are not a number.")
                                .attr("format")(params.attr("protected"), group, values));
    }
}

void execute_calculation(const CalculationKind& kind, py::object self, py::object log, py::object pipeline) {
    fill_predictions(self, pipeline);
    py::object registry = module_globals.get(kind.registry);
    // Without a filter the field is the catalogue itself, as the pipeline hands it on.
    self.attr("metrics") = self.attr("metric_filter").is_none() ? registry : py::object(selected_metrics(kind, self));
    if (kind.bias && py::len(self.attr("metrics")) > 0)
        warn_of_empty_groups(log, self.attr("bias_params"), self.attr("protected"));

    // The library's own metrics read the features as the whole dataset codes them; a metric of the
    // user's gets the rows as the data holds them.
    std::optional<py::object> coded;
    auto data_for = [&](py::handle metric) -> py::object {
        bool own = py::str(py::getattr(metric, "__module__", py::str(""))).cast<std::string>() == "orva.metrics";
        if (!own) return self.attr("x");
        if (!coded)
            coded = orva::coded::part_of(self.attr("x"), py::getattr(pipeline.attr("store"), "dataset", py::none()));
        return coded->is_none() ? py::object(self.attr("x")) : *coded;
    };
    py::dict values;
    for (py::handle metric : self.attr("metrics")) {
        py::object name = metric.attr("__name__");
        py::object params = self.attr("bias_params");
        py::object protected_ = py::none(), privileged = py::none(), unprivileged = py::none();
        py::object positive = params.attr("positive_outcome_label");
        py::object negative = params.attr("negative_outcome_label");
        py::object result;
        if (kind.bias) {
            protected_ = self.attr("protected");
            privileged = params.attr("privileged");
            unprivileged = params.attr("unprivileged");
            result = module_globals.get("metric_diff")(
                py::arg("metric") = metric, py::arg("data") = data_for(metric), py::arg("pred") = self.attr("pred"),
                py::arg("label") = self.attr("label"), py::arg("positive_outcome_label") = positive,
                py::arg("negative_outcome_label") = negative, py::arg("protected") = protected_,
                py::arg("privileged") = privileged, py::arg("unprivileged") = unprivileged);
        } else {
            result = metric(py::arg("data") = data_for(metric), py::arg("pred") = self.attr("pred"),
                            py::arg("label") = self.attr("label"), py::arg("positive_outcome_label") = positive,
                            py::arg("negative_outcome_label") = negative, py::arg("protected") = protected_,
                            py::arg("privileged") = privileged, py::arg("unprivileged") = unprivileged);
        }
        values[name] = result[metric.attr("__name__")];
    }
    py::object store = pipeline.attr("store");
    store.attr("metrics") = values;
    log.attr("info")(py::str(kind.computed) + py::str(store.attr("metrics")));
}

pykit::ClassBuilder step_class(py::module_& m, const char* name) {
    pykit::ClassBuilder b(m, name);
    b.base(m.attr("Step"));
    return b;
}

void build_calculation_steps(py::module_& m) {
    for (const CalculationKind* kind : {&kAccuracy, &kBias}) {
        step_class(m, kind->class_name)
            .define("__init__",
                    typed(std::string("(self, metric_filter: List[str] = None, x=None, pred=None, label=None, ") +
                          (kind->bias ? "protected=None, " : "") +
                          "exclude_features: Optional[List[str]] = None, bias_params: BiasParams = None)"),
                    [kind](const pykit::Args& a) { init_calculation(*kind, a); })
            .define("execute", pykit::as_written("(self, log, pipeline, **kwargs)"),
                    [kind](const pykit::Args& a) { execute_calculation(*kind, a["self"], a["log"], a["pipeline"]); })
            .build();
    }
}

// ---------------------------------------------------------------------------------------------
// The threshold test

constexpr const char* kNoIssue = "no issue";

// Registers every segment of the store's masks with the pipeline, adding the global segment "all"
// (empty mask, rule "all") to the store's mappings first when it is missing.
void register_segments(py::handle pipeline, py::handle store, py::handle names) {
    orva::global_segment::ensure_global_entries(store);
    py::object masks = store.attr("segment_masks");
    py::object builder = module_globals.get("SegmentBuilder")();
    for (py::handle label : py::list(masks)) {
        py::set tags;
        for (py::handle name : names) tags.add(name);
        py::object segment = builder.attr("reset")()
                                 .attr("add_name")(label)
                                 .attr("add_tag")(tags)
                                 .attr("add_business_rule")(store.attr("segment_business_rules")[label])
                                 .attr("add_mask")(masks[label])
                                 .attr("build")();
        pipeline.attr("add_segment")(segment);
    }
}

void execute_threshold_test(py::object self, py::object log, py::object pipeline) {
    py::list rows;
    py::object issue_builder = module_globals.get("IssueBuilder")();
    py::dict by_name;
    for (py::handle metric : self.attr("metrics_list")) by_name[metric.attr("__name__")] = metric;

    py::object store = pipeline.attr("store");
    register_segments(pipeline, store, by_name);

    py::object aggregate_cls = module_globals.get("IssueAggregate");
    py::dict aggregates;
    py::object lookup = self.attr("threshold_lookup");
    bool ignore_lower = truthy(self.attr("ignore_lower_threshold"));
    bool ignore_upper = truthy(self.attr("ignore_upper_threshold"));
    py::object metrics = store.attr("metrics");
    for (py::handle name : py::list(metrics)) {
        py::object value = metrics[name];
        py::object interval =
            !lookup.is_none() && lookup.contains(name) ? py::object(lookup[name]) : py::object(self.attr("threshold_interval"));
        auto bounds = unpack(interval, 2);
        py::str below = py::str(name) + py::str("_below_threshold");
        py::str above = py::str(name) + py::str("_above_threshold");

        py::list directions;
        if (!ignore_lower) directions.append(below);
        if (!ignore_upper) directions.append(above);
        log.attr("info")(py::str("Threshold issues ") + py::str(directions));
        for (py::handle direction : directions)
            aggregates[direction] = aggregate_cls(py::arg("name") = direction, py::arg("metric") = by_name[name],
                                                  py::arg("threshold") = interval);

        // An ignored bound is moved out of the value's way.
        py::object low = bounds[0], high = bounds[1];
        if (ignore_lower) {
            py::object first = interval[py::int_(0)];
            low = compare(first, value, Py_LT) ? first : value;
            high = interval[py::int_(1)];
        }
        if (ignore_upper) {
            py::object second = interval[py::int_(1)];
            low = interval[py::int_(0)];
            high = compare(second, value, Py_GT) ? second : value;
        }
        log.attr("info")(py::str("Min threshold = ") + py::str(low) + py::str(", Max threshold = ") + py::str(high));

        auto tested = [&](py::handle direction) {
            if (aggregates.contains(direction)) aggregates[direction].attr("add_issue_tested")();
        };
        py::object issue_name;
        if (compare(low, value, Py_LE) && compare(value, high, Py_LE)) {
            issue_name = py::str(kNoIssue);
            tested(below);
            tested(above);
        } else if (compare(low, value, Py_GT)) {
            issue_name = below;
            tested(above);
        } else {
            issue_name = above;
            tested(below);
        }
        // A value can fall on a side whose bound is ignored (both flags set, or NaN with the upper
        // bound ignored): that side is not tested, so no issue is reported there.
        if (!aggregates.contains(issue_name)) issue_name = py::str(kNoIssue);

        py::dict row;
        row["issue"] = issue_name;
        row["feature"] = py::none();
        row["metric"] = name;
        py::list segment;
        segment.append("all");
        row["segment"] = segment;
        if (issue_name.equal(py::str(kNoIssue))) continue;
        rows.append(row);
        py::object aggregate = aggregates[issue_name];
        py::object issue = issue_builder.attr("reset")()
                               .attr("add_issue_name")(issue_name)
                               .attr("add_metric")(by_name[name], value)
                               .attr("add_segment")("all")
                               .attr("add_threshold")(aggregate.attr("threshold"))
                               .attr("build")();
        pipeline.attr("add_issue")(issue);
        aggregate.attr("add_issue_found")(issue);
    }
    for (auto item : aggregates) pipeline.attr("add_aggregate_issue")(item.second);

    py::object frame = py::module_::import("pandas").attr("DataFrame");
    if (py::len(rows) > 0) {
        store.attr("issues_summary") = frame(rows);
    } else {
        py::list columns;
        for (const char* column : {"issue", "feature", "metric", "segment"}) columns.append(column);
        store.attr("issues_summary") = frame(py::arg("columns") = columns);
    }
}

void build_threshold_test(py::module_& m) {
    step_class(m, "TestMetricIssue")
        .define("__init__",
                typed("(self, threshold_interval: Tuple[float, float], threshold_lookup: dict = None, "
                      "metrics_list: List[Callable] = None, ignore_lower_threshold: bool = False, "
                      "ignore_upper_threshold: bool = False)"),
                [](const pykit::Args& a) {
                    py::object self = a["self"], threshold_lookup = a["threshold_lookup"];
                    self.attr("threshold_interval") = a["threshold_interval"];
                    self.attr("metrics_list") = a["metrics_list"];
                    self.attr("threshold_lookup") = truthy(threshold_lookup) ? threshold_lookup : py::object(py::dict());
                    self.attr("ignore_lower_threshold") = a["ignore_lower_threshold"];
                    self.attr("ignore_upper_threshold") = a["ignore_upper_threshold"];
                })
        .define("execute", pykit::as_written("(self, log, pipeline, **kwargs)"),
                [](const pykit::Args& a) { execute_threshold_test(a["self"], a["log"], a["pipeline"]); })
        .build();
}

// ---------------------------------------------------------------------------------------------
// The scan pipelines

struct ScanKind {
    const char* class_name;
    const char* type;
    const char* dataset_type;  // the declared type of `dataset`
    const char* tag;
    bool dataset_check_first;
    const CalculationKind& calculation;
    const char* protected_warning;
};

const ScanKind kAccuracyScan{
    "AccuracyMetricsScanPipeline", "accuracy-metrics-issue", "AbstractDataset", "scan accuracy metrics pipeline",
    false, kAccuracy,
    "Orva removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset"};
const ScanKind kBiasScan{
    "BiasMetricsScanPipeline", "bias-metrics-issue", "BiasDataset", "scan bias metrics pipeline", true, kBias,
    "Orva removed the column encoding the protected attribute values from the dataset. The models are fitted  and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the  protected_train or protected_valid fields of each dataset"};

constexpr const char* kDataLeakWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results";

void check_scan_arguments(const ScanKind& kind, py::handle self, py::handle dataset, py::handle ignore_lower,
                          py::handle ignore_upper) {
    auto check_flags = [&] {
        if (truthy(ignore_lower) && truthy(ignore_upper))
            pykit::raise(PyExc_ValueError, "Both the upper and lower threshold cannot be ignored.");
    };
    auto check_dataset = [&] {
        if (!truthy(dataset))
            pykit::raise(PyExc_ValueError, "A " + py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
                                               " object needs a Dataset object to read data from.");
    };
    if (kind.dataset_check_first) {
        check_dataset();
        check_flags();
    } else {
        check_flags();
        check_dataset();
    }
}

void init_scan(const ScanKind& kind, const pykit::Args& a) {
    py::object self = a["self"], dataset = a["dataset"], model = a["model"], bias_params = a["bias_params"];
    py::object ignore_lower = a["ignore_lower_threshold"], ignore_upper = a["ignore_upper_threshold"];
    check_scan_arguments(kind, self, dataset, ignore_lower, ignore_upper);
    self.attr("model") = model;
    self.attr("metric_filter") = a["metric_filter"];
    py::object store = module_globals.get("Store")();
    self.attr("threshold_lookup") = a["threshold_lookup"];
    if (truthy(dataset)) {
        store.attr("dataset") = dataset;
        store.attr("bias_params") = bias_params;
    }
    self.attr("refit") = a["refit"];
    self.attr("threshold_interval") = py::make_tuple(a["threshold_lower"], a["threshold_upper"]);
    self.attr("ignore_lower_threshold") = ignore_lower;
    self.attr("ignore_upper_threshold") = ignore_upper;
    store.attr("model") = model;

    pykit::call_with_keywords(module_globals.get("Pipeline").attr("__init__"), py::dict(py::arg("store") = store),
                              a.varkw(), py::make_tuple(self));
    self.attr("add_tag")(kind.tag);

    py::object log = self.attr("log");
    if (!model.is_none() && truthy(model.attr("model_fitted"))) log.attr("warning")(kDataLeakWarning);
    // A missing bias-parameter record names no protected attribute, as a record without one does.
    py::object protected_ = bias_params.is_none() ? py::object(py::none()) : py::object(bias_params.attr("protected"));
    if (!dataset.attr("feature_names").contains(protected_)) log.attr("warning")(kind.protected_warning);
}

void init_scan_steps(const ScanKind& kind, py::object self) {
    if (truthy(self.attr("steps"))) return;
    py::object store = self.attr("store");
    py::object dataset = store.attr("dataset");
    auto params = unpack(dataset.attr("get_metric_calculation_params")(), 4);
    py::object x = params[0], pred = params[1], label = params[2], exclude = params[3];
    py::object protected_ = py::none();
    if (kind.calculation.bias) protected_ = dataset.attr("get_protected_metric_calculation_params")();

    py::list steps;
    if (!self.attr("model").is_none() && pred.is_none())
        // The step reads the dataset's own table and fits the model on a copy of it.
        steps.append(module_globals.get("FitModelStep")(orva::coded::held_features(dataset, "features_training"),
                                                         dataset.attr("target_training"),
                                                         py::arg("refit") = self.attr("refit")));
    self.attr("steps") = steps;

    py::dict calculation_args;
    calculation_args["x"] = x;
    calculation_args["metric_filter"] = self.attr("metric_filter");
    calculation_args["pred"] = pred;
    calculation_args["label"] = label;
    if (kind.calculation.bias) calculation_args["protected"] = protected_;
    calculation_args["exclude_features"] = exclude;
    calculation_args["bias_params"] = store.attr("bias_params");
    steps.append(module_globals.get(kind.calculation.class_name)(**calculation_args));
    steps.append(module_globals.get("TestMetricIssue")(
        py::arg("threshold_interval") = self.attr("threshold_interval"),
        py::arg("threshold_lookup") = self.attr("threshold_lookup"),
        py::arg("ignore_lower_threshold") = self.attr("ignore_lower_threshold"),
        py::arg("ignore_upper_threshold") = self.attr("ignore_upper_threshold"),
        py::arg("metrics_list") = module_globals.get(kind.calculation.registry)));
}

void build_scan_pipeline(py::module_& m, const ScanKind& kind) {
    pykit::ClassBuilder b(m, kind.class_name);
    b.base(m.attr("Pipeline"));
    b.doc("The Data Pipeline");
    b.attr("TYPE", py::str(kind.type));
    b.define("__init__",
             typed(std::string("(self, dataset: ") + kind.dataset_type +
                   " = None, model: Model = None, refit: bool = False, bias_params: BiasParams = None, "
                   "threshold_lower: float = 0.5, threshold_upper: float = 1.0, ignore_lower_threshold: bool = True, "
                   "ignore_upper_threshold: bool = False, metric_filter: List[str] = None, "
                   "threshold_lookup: dict = None, **kwargs)"),
             [&kind](const pykit::Args& a) { init_scan(kind, a); });
    b.define("init_steps", pykit::as_written("(self)"),
             [&kind](const pykit::Args& a) { init_scan_steps(kind, a["self"]); });
    b.define("get_model_architecture", pykit::as_written("(self)"),
             [](const pykit::Args& a) { return a["self"].attr("model").attr("model_architecture"); },
             "Return the model\"s architecture");
    b.define("get_model_fit", pykit::as_written("(self)"),
             [](const pykit::Args& a) { return a["self"].attr("model").attr("model_fitted"); },
             "Return the model\"s fit");
    b.define("get_model", "(self) -> Model", [](const pykit::Args& a) { return a["self"].attr("model"); },
             "Get the model from the pipeline");
    b.define("get_issues_summary", pykit::as_written("(self)"),
             [](const pykit::Args& a) { return a["self"].attr("store").attr("issues_summary"); });
    b.build();
}

}  // namespace

ORVA_MODULE("orva.pipelines.identify_metric_issues_pipeline", m) {
    module_globals.bind(m);
    pykit::import_names(m, "orva.biasparams", {"BiasParams"});
    pykit::import_names(m, "orva.calculation_handlers", {"get_calculation_handler"});
    pykit::import_names(m, "orva.datasets.abstract_dataset", {"AbstractDataset"});
    pykit::import_names(m, "orva.datasets.bias_dataset", {"BiasDataset"});
    pykit::import_names(m, "orva.metrics", {"ACCURACY_METRICS", "BIAS_METRICS", "metric_diff"});
    pykit::import_names(m, "orva.model", {"Model"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.pipeline_output", {"IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    pykit::import_names(m, "orva.pipelines.steps", {"FitModelStep"});
    pykit::import_names(m, "orva.store", {"Store"});
    build_calculation_steps(m);
    build_threshold_test(m);
    build_scan_pipeline(m, kAccuracyScan);
    build_scan_pipeline(m, kBiasScan);
}

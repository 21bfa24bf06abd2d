// orva.snapshots, the scans of model metrics and of drift: the accuracy and bias metric scans
// (plain and root cause), the feature and target drift scans and the concept-drift scans. Each runs
// one pipeline in the scan frame of snapshots.hpp.
#include "orva/snapshots.hpp"
#include "pykit/idioms.hpp"
#include "orva/pipelines/coded_view.hpp"

namespace py = pybind11;
using namespace orva::snapshots;

namespace {

// The module paths and the class names in the tables below are plain strings that pipeline_class
// resolves when a scan runs. The compiler cannot check them, so renaming a pipeline means changing
// its string here too.
const char* const kMetricModule = "orva.pipelines.identify_metric_issues_pipeline";
const char* const kMetricRcaModule = "orva.pipelines.identify_metric_issues_rca_pipeline";
const char* const kDriftModule = "orva.pipelines.identify_drift_pipeline";
const char* const kDriftRcaModule = "orva.pipelines.identify_rca_drift_pipeline";
const char* const kConceptModule = "orva.pipelines.identify_concept_drift_pipeline";
const char* const kConceptRcaModule = "orva.pipelines.identify_rca_concept_drift_pipeline";

// Builds the pipeline `module.name` from `kwargs` (and `extra` keyword arguments), runs it and
// finishes the scan.
py::object run_one(py::object self, py::object record, const char* module, const char* name, py::dict kwargs,
                   const char* method, py::handle extra = py::none()) {
    // The class is looked up first because merged_keywords needs it to combine the scan's own
    // keywords with `extra`, which is None for the methods that take no **kwargs.
    py::object cls = pipeline_class(module, name);
    // The merged set replaces `kwargs`, so the constructor and the storage limit set below read
    // the same values. Callers must put issue_storage_limit into `kwargs`, since it is read back
    // by key.
    kwargs = pykit::merged_keywords(cls, kwargs, extra);
    py::object pipeline = cls(**kwargs);
    // Some pipelines hand the limit to a step rather than to the pipeline base: keep it all the same.
    pipeline.attr("issue_storage_limit") = kwargs["issue_storage_limit"];
    // An error from the constructor or from run() propagates from here, so finish_scan receives a
    // pipeline whose run has returned.
    pipeline.attr("run")();
    // finish_scan takes a list of pipelines and, separately, one pipeline; a scan of this file has
    // a single pipeline, which fills both places.
    py::list pipelines;
    pipelines.append(pipeline);
    return finish_scan(self, record, pipelines, pipeline, method);
}

// -----------------------------------------------------------------------------------------------
// Metric scans

struct MetricScan {
    // Name of the Python method, handed to the argument check and to finish_scan. It repeats the
    // name given to add_method, so the two must be changed together.
    const char* method;
    const char* scan_type;
    const char* module;
    const char* pipeline;
    // Selects the bias registry and the bias dataset check, and keeps metric_scan from reading the
    // outcome label arguments, which the bias signatures do not declare.
    bool bias;
    // Tells metric_scan that the signature has the root-cause arguments (encoders, segment size,
    // granularity, search features) and that the outcome labels are called `..._class` rather than
    // `..._label`.
    bool rca;
    // Message of the ValueError raised when the snapshot has no model and the dataset carries no
    // predictions either.
    const char* no_predictions;
};

// The initialisers are positional: the two booleans are `bias` and then `rca`. Swapping them would
// still compile, yet would choose the wrong registry and read arguments that the signature lacks.
const MetricScan kAccuracy{"scan_accuracy_metrics", "ACCURACY_METRICS", kMetricModule, "AccuracyMetricsScanPipeline",
                           false, false,
                           "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset does "
                           "not provide predictions."};
const MetricScan kAccuracyRca{"scan_accuracy_metrics_rca", "ACCURACY_METRICS_RCA", kMetricRcaModule,
                              "IdentifyAccuracyMetricIssuesRCA", false, true,
                              "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset "
                              "has no predictions."};
const MetricScan kBias{"scan_bias_metrics", "BIAS_METRICS", kMetricModule, "BiasMetricsScanPipeline", true, false,
                       "Unable to scan for bias issues on this snapshot as it has no model and the dataset does not "
                       "provide predictions."};
const MetricScan kBiasRca{"scan_bias_metrics_rca", "BIAS_METRICS_RCA", kMetricRcaModule, "IdentifyBiasMetricIssuesRCA",
                          true, true,
                          "Unable to scan for bias issues on this snapshot as it has no model and the dataset has no "
                          "predictions."};

// A metric scan with the arguments `a` of its method (the root-cause scans take more).
py::object metric_scan(const MetricScan& scan, const pykit::Args& a) {
    // The scan goes through three stages: check the arguments and the data, record the scan with
    // start_scan, then build the pipeline's keywords and hand over to run_one.
    py::object self = a["self"], metric_filter = a["metric_filter"];
    // The plain signatures have no `encoders` argument, so it is read for root-cause scans alone
    // and is None otherwise.
    py::object encoders = scan.rca ? a["encoders"] : py::none();
    py::object dataset = self.attr("dataset");
    if (scan.bias) require_bias_dataset(dataset);
    // True when the model has to produce the predictions because the dataset has none. With
    // has_predictions false a model is required; with it true, a snapshot without a model passes
    // the next check.
    bool predicts = !truthy(dataset.attr("has_predictions"));
    if (self.attr("model").is_none() && predicts) pykit::raise(PyExc_ValueError, scan.no_predictions);
    ScanArguments args{scan.method};
    args.thresholds = a["thresholds"];
    args.registry = py::module_::import("orva.metrics").attr(scan.bias ? "BIAS_METRICS" : "ACCURACY_METRICS");
    // The name under which the caller passed the list, given along with the list because the drift
    // scans use other argument names for theirs.
    args.names_argument = "metric_filter";
    args.names = metric_filter;
    args.encoders = encoders;
    // The model and the validation features go into the argument check just when the model must
    // predict. With predictions in the dataset, both fields keep the defaults of ScanArguments.
    if (predicts) {
        args.model = self.attr("model");
        args.rows = dataset.attr("features_validation");
    }
    // The check returns the thresholds to use, and the pipeline receives this result rather than
    // the caller's own argument.
    py::object thresholds = check_scan_arguments(args);
    py::object bias_params = self.attr("bias_params");
    // Bias parameters set on the snapshot win over the label arguments, which are then not read.
    // Without them an accuracy scan builds its own: a call with default labels gets positive 1,
    // negative 0 and None for the groups. A bias scan has no label arguments to build from.
    if (!scan.bias && bias_params.is_none())
        bias_params = global("BiasParams")(
            py::arg("positive_outcome_label") = a[scan.rca ? "positive_outcome_class" : "positive_outcome_label"],
            py::arg("negative_outcome_label") = a[scan.rca ? "negative_outcome_class" : "negative_outcome_label"],
            py::arg("privileged") = py::none(), py::arg("unprivileged") = py::none(), py::arg("protected") = py::none());
    // The order matters: held_labels may replace the parameters, and `require` has to judge the
    // ones that the pipeline will get. Both come before start_scan, so a refusal here leaves no
    // scan recorded.
    bias_params = orva::coded::held_labels(dataset, bias_params);
    orva::coded::require(dataset, bias_params, scan.bias);
    py::object record = start_scan(self, scan.scan_type);
    py::dict kwargs;
    kwargs["dataset"] = dataset;
    kwargs["model"] = self.attr("model");
    kwargs["bias_params"] = bias_params;
    kwargs["threshold_lookup"] = thresholds;
    kwargs["ignore_lower_threshold"] = a["ignore_lower_threshold"];
    kwargs["ignore_upper_threshold"] = a["ignore_upper_threshold"];
    // The metric names are passed on as given, None included; the drift scans, by contrast, turn
    // their names into measure objects first.
    kwargs["metric_filter"] = metric_filter;
    kwargs["issue_storage_limit"] = a["issue_storage_limit"];
    // Three of these arguments change their name on the way: minimum_segment_size becomes
    // min_segment_size, rca_search_features becomes split_on_features, and the outcome classes
    // were already folded into bias_params above.
    if (scan.rca) {
        kwargs["min_segment_size"] = a["minimum_segment_size"];
        kwargs["encoders"] = encoders;
        kwargs["find_most_granular"] = a["find_most_granular"];
        kwargs["split_on_features"] = a["rca_search_features"];
    }
    return run_one(self, record, scan.module, scan.pipeline, kwargs, scan.method);
}

void add_metric_scans(py::module_& m) {
    // The signature text declares the names and defaults that metric_scan looks up with a["..."].
    // A name changed in one place but not in the other shows up at call time, not when compiling.
    add_method(m, "scan_accuracy_metrics",
               "(self, thresholds: Dict[str, Tuple[float, float]], ignore_lower_threshold: bool = False, "
               "ignore_upper_threshold: bool = True, metric_filter: Optional[List[str]] = None, "
               "positive_outcome_label: int = 1, negative_outcome_label: int = 0, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult",
               [](const pykit::Args& a) { return metric_scan(kAccuracy, a); });
    // Here `thresholds` may be left out, whereas the plain scan demands it; the None then goes to
    // check_scan_arguments, which supplies what the pipeline gets.
    add_method(m, "scan_accuracy_metrics_rca",
               "(self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
               "ignore_lower_threshold: bool = False, ignore_upper_threshold: bool = True, "
               "metric_filter: Optional[List[str]] = None, minimum_segment_size: Optional[int] = None, "
               "positive_outcome_class: int = 1, negative_outcome_class: int = 0, "
               "encoders: Optional[Dict[str, LabelEncoder]] = None, find_most_granular: bool = False, "
               "rca_search_features: Optional[List[str]] = None, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult",
               [](const pykit::Args& a) { return metric_scan(kAccuracyRca, a); });
    // The default flags are the reverse of the accuracy scans: the lower threshold is ignored and
    // the upper one is not. There are no label arguments, since the labels come from the
    // snapshot's bias_params.
    add_method(m, "scan_bias_metrics",
               "(self, thresholds: Dict[str, Tuple[float, float]], ignore_lower_threshold: bool = True, "
               "ignore_upper_threshold: bool = False, metric_filter: Optional[List[str]] = None, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult",
               [](const pykit::Args& a) { return metric_scan(kBias, a); });
    add_method(m, "scan_bias_metrics_rca",
               "(self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
               "ignore_lower_threshold: bool = True, ignore_upper_threshold: bool = False, "
               "metric_filter: Optional[List[str]] = None, minimum_segment_size: Optional[int] = None, "
               "encoders: Optional[Dict[str, LabelEncoder]] = None, find_most_granular: bool = False, "
               "rca_search_features: Optional[List[str]] = None, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult",
               [](const pykit::Args& a) { return metric_scan(kBiasRca, a); });
}

// -----------------------------------------------------------------------------------------------
// Drift scans

// The registered measures whose name is in `names` (all of them when `names` is false), in
// registration order.
py::object select_measures(py::object registry, py::object names) {
    // None and an empty list both mean no selection. The registry itself is returned, not a copy,
    // so callers must not modify the result.
    if (!truthy(names)) return registry;
    py::list chosen;
    // Walking the registry rather than `names` fixes the order and removes duplicates: with
    // measures a, b, c registered, the names ["b", "a", "a"] give [a, b]. A name that matches no
    // measure adds nothing, so the result can be empty.
    for (py::handle measure : registry) {
        int found = PySequence_Contains(names.ptr(), py::object(measure.attr("__name__")).ptr());
        // PySequence_Contains returns -1 with a Python error set, for example when `names` is not
        // a container. Without this test the -1 would count as a match.
        if (found < 0) throw py::error_already_set();
        if (found) chosen.append(measure);
    }
    return chosen;
}

// `features`, or the snapshot's significant features when none are given and it has some.
py::object default_features(py::object self, py::object features) {
    // The test is for None, not for emptiness, so an empty list from the caller is kept and does
    // not bring in the significant features.
    if (!features.is_none()) return features;
    py::object significant = self.attr("significant_features");
    // With no significant features the result is the None that came in, which leaves the choice of
    // features to the pipeline.
    return py::len(significant) > 0 ? significant : features;
}

// One constant of this type describes one drift method. drift_scan branches on the two flags:
// `rca` picks the root-cause keywords and arguments, and `target` leaves out the features, which
// the target signatures do not declare.
struct DriftScan {
    const char* method;
    const char* scan_type;
    const char* module;
    const char* pipeline;
    bool rca;
    bool target;
};

const DriftScan kFeatureDrift{"scan_drift_metrics", "DRIFT_METRICS", kDriftModule, "IdentifyFeatureDriftPipeline",
                              false, false};
const DriftScan kFeatureDriftRca{"scan_drift_metrics_rca", "DRIFT_METRICS_RCA", kDriftRcaModule,
                                 "IdentifyFeatureDriftIssuesRCA", true, false};
// The target scans share their scan_type with the feature scans, so a recorded type of
// DRIFT_METRICS does not tell which of the two ran.
const DriftScan kTargetDrift{"scan_target_drift_metrics", "DRIFT_METRICS", kDriftModule, "IdentifyTargetDriftPipeline",
                             false, true};
const DriftScan kTargetDriftRca{"scan_target_drift_metrics_rca", "DRIFT_METRICS_RCA", kDriftRcaModule,
                                "IdentifyTargetDriftIssuesRCA", true, true};

// Refuses, before the scan is recorded, a pair of targets that the root-cause searches cannot code alike.
void require_coded_targets(py::object self) {
    py::object base = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    // With a dataset missing there is no pair to compare, and the refusal is left to other checks:
    // the concept-drift scan makes its own before this call.
    if (base.is_none() || comparison.is_none()) return;
    // Called for the error it raises on an unsuitable pair; the result is dropped.
    orva::coded::reference_pair(base.attr("target"), comparison.attr("target"), base.attr("target_name"));
}

// The caller's arguments of a drift or concept-drift scan that are checked before it is recorded.
ScanArguments drift_arguments(const char* method, const char* names_argument, py::object registry,
                              const pykit::Args& a, bool rca) {
    ScanArguments args{method};
    args.thresholds = a["thresholds"];
    args.registry = registry;
    args.names_argument = names_argument;
    // One string serves both as the argument's name for the check and as the key to look it up, so
    // it must match the signature: drift_measures or concept_drift_measures.
    args.names = a[names_argument];
    // Only the root-cause signatures declare `encoders`. The model and rows fields stay unset for
    // these scans.
    if (rca) args.encoders = a["encoders"];
    return args;
}

// Keyword arguments that the plain and root-cause drift pipelines name differently.
void add_datasets_and_flags(py::dict& kwargs, const pykit::Args& a, bool rca) {
    py::object self = a["self"], lower = a["ignore_lower_threshold"], upper = a["ignore_upper_threshold"];
    if (rca) {
        kwargs["base_dataset"] = self.attr("dataset");
        kwargs["comparison_dataset"] = self.attr("comparison_dataset");
        kwargs["ignore_lower_threshold"] = lower;
        kwargs["ignore_upper_threshold"] = upper;
    } else {
        py::list datasets;
        // The position in the list is all that tells the two apart here: the base dataset comes
        // first, the comparison dataset second.
        datasets.append(self.attr("dataset"));
        datasets.append(self.attr("comparison_dataset"));
        kwargs["datasets"] = datasets;
        kwargs["ignore_lower"] = lower;
        kwargs["ignore_upper"] = upper;
    }
}

// A drift scan with the arguments `a` of its method; `extra` are keyword arguments for the pipeline.
py::object drift_scan(const DriftScan& scan, const pykit::Args& a, py::handle extra) {
    py::object self = a["self"];
    // The root-cause pipelines refuse a missing dataset themselves; the plain ones would fail only
    // once running, after the scan's row was stored.
    if (!scan.rca && (self.attr("dataset").is_none() || self.attr("comparison_dataset").is_none()))
        pykit::raise(PyExc_ValueError, std::string("A ") + scan.pipeline +
                                           " object needs base and comparison dataset object to read data from.");
    // This has to stay ahead of start_scan. A feature scan skips it, as does a plain target scan.
    if (scan.rca && scan.target) require_coded_targets(self);
    py::object thresholds = check_scan_arguments(
        drift_arguments(scan.method, "drift_measures", global("DRIFT_MEASURES"), a, scan.rca));
    py::object record = start_scan(self, scan.scan_type);
    py::object measures = select_measures(global("DRIFT_MEASURES"), a["drift_measures"]);
    // The target signatures have no `features` argument, so it must not be looked up for them.
    py::object features = scan.target ? py::none() : default_features(self, a["features"]);
    if (py::len(measures) == 0) pykit::raise(PyExc_ValueError, "No appplicable drift measures available.");
    py::dict kwargs;
    add_datasets_and_flags(kwargs, a, scan.rca);
    kwargs["drift_measures"] = measures;
    // These two bounds are fixed and passed beside the per-measure lookup; the caller's own bounds
    // travel in threshold_lookup.
    kwargs["threshold_lower"] = 0.0;
    kwargs["threshold_upper"] = 0.2;
    kwargs["threshold_lookup"] = thresholds;
    // For a target scan the keyword is left out altogether rather than passed as None.
    if (!scan.target) kwargs["features"] = features;
    if (scan.rca) {
        kwargs["min_segment_size"] = a["minimum_segment_size"];
        kwargs["find_most_granular"] = a["find_most_granular"];
        kwargs["encoders"] = a["encoders"];
    }
    kwargs["issue_storage_limit"] = a["issue_storage_limit"];
    // `extra` holds the caller's **kwargs; run_one merges them with the keywords built here before
    // it creates the pipeline.
    return run_one(self, record, scan.module, scan.pipeline, kwargs, scan.method, extra);
}

void add_drift_scans(py::module_& m) {
    // All drift and concept-drift methods ignore the lower threshold by default and apply the
    // upper one. Unknown keywords are collected by **kwargs and reach the pipeline through
    // a.varkw().
    add_method(m, "scan_drift_metrics",
               "(self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
               "drift_measures: Optional[List[str]] = None, ignore_lower_threshold: bool = True, "
               "ignore_upper_threshold: bool = False, features: Optional[List[str]] = None, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs) -> ScanResult",
               [](const pykit::Args& a) { return drift_scan(kFeatureDrift, a, a.varkw()); });
    add_method(m, "scan_drift_metrics_rca",
               "(self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
               "drift_measures: Optional[List[str]] = None, ignore_lower_threshold: bool = True, "
               "ignore_upper_threshold: bool = False, features: Optional[List[str]] = None, "
               "minimum_segment_size: Optional[int] = None, find_most_granular: bool = False, "
               "encoders: Optional[Dict[str, LabelEncoder]] = None, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs) -> ScanResult",
               [](const pykit::Args& a) { return drift_scan(kFeatureDriftRca, a, a.varkw()); });
    add_method(m, "scan_target_drift_metrics",
               "(self, thresholds: Dict[str, Tuple[float, float]], drift_measures: Optional[List[str]] = None, "
               "ignore_lower_threshold: bool = True, ignore_upper_threshold: bool = False, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs) -> ScanResult",
               [](const pykit::Args& a) { return drift_scan(kTargetDrift, a, a.varkw()); });
    // This signature has no **kwargs, hence the None for `extra`: a misspelt keyword fails at the
    // call instead of travelling on to the pipeline.
    add_method(m, "scan_target_drift_metrics_rca",
               "(self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
               "drift_measures: Optional[List[str]] = None, ignore_lower_threshold: bool = True, "
               "ignore_upper_threshold: bool = False, minimum_segment_size: Optional[int] = None, "
               "find_most_granular: bool = False, encoders: Optional[Dict[str, LabelEncoder]] = None, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult",
               [](const pykit::Args& a) { return drift_scan(kTargetDriftRca, a, py::none()); });
}

// -----------------------------------------------------------------------------------------------
// Concept-drift scans

// A concept-drift scan with the arguments `a` of its method; `extra` are keyword arguments for the
// pipeline.
py::object concept_drift_scan(bool rca_scan, const pykit::Args& a, py::handle extra) {
    // The flag alone separates the two variants, so there is no table as for the other scans.
    // These names must equal the ones registered in add_concept_drift_scans.
    const char* method = rca_scan ? "scan_concept_drift_metrics_rca" : "scan_concept_drift_metrics";
    py::object self = a["self"];
    py::object dataset = self.attr("dataset");
    // A missing dataset skips this check so that the caller gets the message about two datasets
    // below.
    if (!dataset.is_none()) require_pandas(method, dataset);
    if (dataset.is_none() || self.attr("comparison_dataset").is_none())
        pykit::raise(PyExc_ValueError,
                     "Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets");
    if (rca_scan) require_coded_targets(self);
    py::object thresholds = check_scan_arguments(
        drift_arguments(method, "concept_drift_measures", global("CONCEPT_DRIFT_MEASURES"), a, rca_scan));
    py::object record = start_scan(self, rca_scan ? "CONCEPT_DRIFT_METRICS_RCA" : "CONCEPT_DRIFT_METRICS");
    py::object measures = select_measures(global("CONCEPT_DRIFT_MEASURES"), a["concept_drift_measures"]);
    // Just the root-cause variant can be limited to features; the plain signature has no such
    // argument.
    py::object features = rca_scan ? default_features(self, a["features"]) : py::none();
    if (py::len(measures) == 0) pykit::raise(PyExc_ValueError, "No appplicable concept drift measures available.");
    py::dict kwargs;
    add_datasets_and_flags(kwargs, a, rca_scan);
    // The same list of measures goes under a different keyword, because the root-cause pipeline
    // calls it drift_measures as in the other drift scans.
    kwargs[rca_scan ? "drift_measures" : "concept_drift_measures"] = measures;
    kwargs["threshold_lower"] = 0.0;
    kwargs["threshold_upper"] = 0.2;
    kwargs["threshold_lookup"] = thresholds;
    if (rca_scan) {
        kwargs["features"] = features;
        kwargs["min_segment_size"] = a["minimum_segment_size"];
        kwargs["find_most_granular"] = a["find_most_granular"];
        kwargs["encoders"] = a["encoders"];
    } else {
        // The bin count (10 unless the caller changes it) belongs to the plain scan; the
        // root-cause signature does not offer it.
        kwargs["number_of_bins"] = a["number_of_bins"];
    }
    kwargs["issue_storage_limit"] = a["issue_storage_limit"];
    return rca_scan ? run_one(self, record, kConceptRcaModule, "IdentifyConceptDriftIssuesRCA", kwargs, method, extra)
                    : run_one(self, record, kConceptModule, "IdentifyConceptDriftPipeline", kwargs, method, extra);
}

void add_concept_drift_scans(py::module_& m) {
    add_method(m, "scan_concept_drift_metrics",
               "(self, thresholds, concept_drift_measures: Optional[List[str]] = None, "
               "ignore_lower_threshold: bool = True, ignore_upper_threshold: bool = False, number_of_bins: int = 10, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult",
               [](const pykit::Args& a) { return concept_drift_scan(false, a, py::none()); });
    add_method(m, "scan_concept_drift_metrics_rca",
               "(self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
               "concept_drift_measures: Optional[List[str]] = None, ignore_lower_threshold: bool = True, "
               "ignore_upper_threshold: bool = False, features: Optional[List[str]] = None, "
               "minimum_segment_size: Optional[int] = None, find_most_granular: bool = False, "
               "encoders: Optional[Dict[str, LabelEncoder]] = None, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs) -> ScanResult",
               [](const pykit::Args& a) { return concept_drift_scan(true, a, a.varkw()); });
}

}  // namespace

// "metric_scans" names this part, while the methods land in orva.snapshots. A new scan needs a
// signature in one of these three functions and a matching branch or table entry in the scan it
// calls.
ORVA_MODULE_PART("orva.snapshots", "metric_scans", m) {
    add_metric_scans(m);
    add_drift_scans(m);
    add_concept_drift_scans(m);
}

// orva.snapshots, the scans of model metrics and of drift: the accuracy and bias metric scans
// (plain and root cause), the feature and target drift scans and the concept-drift scans. Each runs
// one pipeline in the scan frame of snapshots.hpp.
#include "orva/snapshots.hpp"
#include "pykit/idioms.hpp"
#include "orva/pipelines/coded_view.hpp"

namespace py = pybind11;
using namespace orva::snapshots;

namespace {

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
    py::object cls = pipeline_class(module, name);
    kwargs = pykit::merged_keywords(cls, kwargs, extra);
    py::object pipeline = cls(**kwargs);
    // Some pipelines hand the limit to a step rather than to the pipeline base: keep it all the same.
    pipeline.attr("issue_storage_limit") = kwargs["issue_storage_limit"];
    pipeline.attr("run")();
    py::list pipelines;
    pipelines.append(pipeline);
    return finish_scan(self, record, pipelines, pipeline, method);
}

// -----------------------------------------------------------------------------------------------
// Metric scans

struct MetricScan {
    const char* method;
    const char* scan_type;
    const char* module;
    const char* pipeline;
    bool bias;
    bool rca;
    const char* no_predictions;
};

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

// The arguments particular to the root-cause metric scans.
struct RcaArgs {
    py::object minimum_segment_size, encoders, find_most_granular, rca_search_features;
};

py::object metric_scan(const MetricScan& scan, py::object self, py::object thresholds, py::object ignore_lower,
                       py::object ignore_upper, py::object metric_filter, py::object positive, py::object negative,
                       py::object issue_storage_limit, const RcaArgs* rca) {
    py::object dataset = self.attr("dataset");
    if (scan.bias) require_bias_dataset(dataset);
    bool predicts = !truthy(dataset.attr("has_predictions"));
    if (self.attr("model").is_none() && predicts) pykit::raise(PyExc_ValueError, scan.no_predictions);
    ScanArguments args{scan.method};
    args.thresholds = thresholds;
    args.registry = py::module_::import("orva.metrics").attr(scan.bias ? "BIAS_METRICS" : "ACCURACY_METRICS");
    args.names_argument = "metric_filter";
    args.names = metric_filter;
    if (rca) args.encoders = rca->encoders;
    if (predicts) {
        args.model = self.attr("model");
        args.rows = dataset.attr("features_validation");
    }
    thresholds = check_scan_arguments(args);
    py::object bias_params = self.attr("bias_params");
    if (!scan.bias && bias_params.is_none())
        bias_params = global("BiasParams")(py::arg("positive_outcome_label") = positive,
                                           py::arg("negative_outcome_label") = negative,
                                           py::arg("privileged") = py::none(), py::arg("unprivileged") = py::none(),
                                           py::arg("protected") = py::none());
    orva::coded::require(dataset, bias_params, scan.bias);
    py::object record = start_scan(self, scan.scan_type);
    py::dict kwargs;
    kwargs["dataset"] = dataset;
    kwargs["model"] = self.attr("model");
    kwargs["bias_params"] = bias_params;
    kwargs["threshold_lookup"] = thresholds;
    kwargs["ignore_lower_threshold"] = ignore_lower;
    kwargs["ignore_upper_threshold"] = ignore_upper;
    kwargs["metric_filter"] = metric_filter;
    kwargs["issue_storage_limit"] = issue_storage_limit;
    if (rca) {
        kwargs["min_segment_size"] = rca->minimum_segment_size;
        kwargs["encoders"] = rca->encoders;
        kwargs["find_most_granular"] = rca->find_most_granular;
        kwargs["split_on_features"] = rca->rca_search_features;
    }
    return run_one(self, record, scan.module, scan.pipeline, kwargs, scan.method);
}

void add_metric_scans(py::module_& m) {
    add_method(m, "scan_accuracy_metrics",
               method_body(
                   "scan_accuracy_metrics",
                   [](py::object self, py::object thresholds, py::object lower, py::object upper, py::object filter,
                      py::object positive, py::object negative, py::object limit) {
                       return metric_scan(kAccuracy, self, thresholds, lower, upper, filter, positive, negative, limit,
                                          nullptr);
                   },
                   py::arg("thresholds"), py::arg("ignore_lower_threshold"),
                   py::arg("ignore_upper_threshold"), py::arg("metric_filter"),
                   py::arg("positive_outcome_label"), py::arg("negative_outcome_label"),
                   py::arg("issue_storage_limit")),
               "(self, thresholds: Dict[str, Tuple[float, float]], ignore_lower_threshold: bool = False, "
               "ignore_upper_threshold: bool = True, metric_filter: Optional[List[str]] = None, "
               "positive_outcome_label: int = 1, negative_outcome_label: int = 0, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult");
    add_method(m, "scan_accuracy_metrics_rca",
               method_body(
                   "scan_accuracy_metrics_rca",
                   [](py::object self, py::object thresholds, py::object lower, py::object upper, py::object filter,
                      py::object min_size, py::object positive, py::object negative, py::object encoders,
                      py::object granular, py::object features, py::object limit) {
                       RcaArgs rca{min_size, encoders, granular, features};
                       return metric_scan(kAccuracyRca, self, thresholds, lower, upper, filter, positive, negative,
                                          limit, &rca);
                   },
                   py::arg("thresholds"), py::arg("ignore_lower_threshold"),
                   py::arg("ignore_upper_threshold"), py::arg("metric_filter"),
                   py::arg("minimum_segment_size"), py::arg("positive_outcome_class"),
                   py::arg("negative_outcome_class"), py::arg("encoders"),
                   py::arg("find_most_granular"), py::arg("rca_search_features"),
                   py::arg("issue_storage_limit")),
               "(self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
               "ignore_lower_threshold: bool = False, ignore_upper_threshold: bool = True, "
               "metric_filter: Optional[List[str]] = None, minimum_segment_size: Optional[int] = None, "
               "positive_outcome_class: int = 1, negative_outcome_class: int = 0, "
               "encoders: Optional[Dict[str, LabelEncoder]] = None, find_most_granular: bool = False, "
               "rca_search_features: Optional[List[str]] = None, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult");
    add_method(m, "scan_bias_metrics",
               method_body(
                   "scan_bias_metrics",
                   [](py::object self, py::object thresholds, py::object lower, py::object upper, py::object filter,
                      py::object limit) {
                       return metric_scan(kBias, self, thresholds, lower, upper, filter, py::none(), py::none(), limit,
                                          nullptr);
                   },
                   py::arg("thresholds"), py::arg("ignore_lower_threshold"),
                   py::arg("ignore_upper_threshold"), py::arg("metric_filter"),
                   py::arg("issue_storage_limit")),
               "(self, thresholds: Dict[str, Tuple[float, float]], ignore_lower_threshold: bool = True, "
               "ignore_upper_threshold: bool = False, metric_filter: Optional[List[str]] = None, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult");
    add_method(m, "scan_bias_metrics_rca",
               method_body(
                   "scan_bias_metrics_rca",
                   [](py::object self, py::object thresholds, py::object lower, py::object upper, py::object filter,
                      py::object min_size, py::object encoders, py::object granular, py::object features,
                      py::object limit) {
                       RcaArgs rca{min_size, encoders, granular, features};
                       return metric_scan(kBiasRca, self, thresholds, lower, upper, filter, py::none(), py::none(),
                                          limit, &rca);
                   },
                   py::arg("thresholds"), py::arg("ignore_lower_threshold"),
                   py::arg("ignore_upper_threshold"), py::arg("metric_filter"),
                   py::arg("minimum_segment_size"), py::arg("encoders"),
                   py::arg("find_most_granular"), py::arg("rca_search_features"),
                   py::arg("issue_storage_limit")),
               "(self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
               "ignore_lower_threshold: bool = True, ignore_upper_threshold: bool = False, "
               "metric_filter: Optional[List[str]] = None, minimum_segment_size: Optional[int] = None, "
               "encoders: Optional[Dict[str, LabelEncoder]] = None, find_most_granular: bool = False, "
               "rca_search_features: Optional[List[str]] = None, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult");
}

// -----------------------------------------------------------------------------------------------
// Drift scans

// The registered measures whose name is in `names` (all of them when `names` is false), in
// registration order.
py::object select_measures(py::object registry, py::object names) {
    if (!truthy(names)) return registry;
    py::list chosen;
    for (py::handle measure : registry) {
        int found = PySequence_Contains(names.ptr(), py::object(measure.attr("__name__")).ptr());
        if (found < 0) throw py::error_already_set();
        if (found) chosen.append(measure);
    }
    return chosen;
}

// `features`, or the snapshot's significant features when none are given and it has some.
py::object default_features(py::object self, py::object features) {
    if (!features.is_none()) return features;
    py::object significant = self.attr("significant_features");
    return py::len(significant) > 0 ? significant : features;
}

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
const DriftScan kTargetDrift{"scan_target_drift_metrics", "DRIFT_METRICS", kDriftModule, "IdentifyTargetDriftPipeline",
                             false, true};
const DriftScan kTargetDriftRca{"scan_target_drift_metrics_rca", "DRIFT_METRICS_RCA", kDriftRcaModule,
                                "IdentifyTargetDriftIssuesRCA", true, true};

// Refuses, before the scan is recorded, a pair of targets that the root-cause searches cannot code alike.
void require_coded_targets(py::object self) {
    py::object base = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    if (base.is_none() || comparison.is_none()) return;
    orva::coded::reference_pair(base.attr("target"), comparison.attr("target"), base.attr("target_name"));
}

// The caller's arguments of a drift or concept-drift scan that are checked before it is recorded.
ScanArguments drift_arguments(const char* method, const char* names_argument, py::object registry,
                              py::object thresholds, py::object names, const RcaArgs* rca) {
    ScanArguments args{method};
    args.thresholds = thresholds;
    args.registry = registry;
    args.names_argument = names_argument;
    args.names = names;
    if (rca) args.encoders = rca->encoders;
    return args;
}

// Keyword arguments that the plain and root-cause drift pipelines name differently.
void add_datasets_and_flags(py::dict& kwargs, py::object self, bool rca, py::object lower, py::object upper) {
    if (rca) {
        kwargs["base_dataset"] = self.attr("dataset");
        kwargs["comparison_dataset"] = self.attr("comparison_dataset");
        kwargs["ignore_lower_threshold"] = lower;
        kwargs["ignore_upper_threshold"] = upper;
    } else {
        py::list datasets;
        datasets.append(self.attr("dataset"));
        datasets.append(self.attr("comparison_dataset"));
        kwargs["datasets"] = datasets;
        kwargs["ignore_lower"] = lower;
        kwargs["ignore_upper"] = upper;
    }
}

py::object drift_scan(const DriftScan& scan, py::object self, py::object thresholds, py::object names,
                      py::object lower, py::object upper, py::object features, const RcaArgs* rca,
                      py::object issue_storage_limit, py::handle extra) {
    // The root-cause pipelines refuse a missing dataset themselves; the plain ones would fail only
    // once running, after the scan's row was stored.
    if (!scan.rca && (self.attr("dataset").is_none() || self.attr("comparison_dataset").is_none()))
        pykit::raise(PyExc_ValueError, std::string("A ") + scan.pipeline +
                                           " object needs base and comparison dataset object to read data from.");
    if (scan.rca && scan.target) require_coded_targets(self);
    thresholds = check_scan_arguments(drift_arguments(scan.method, "drift_measures", global("DRIFT_MEASURES"),
                                                      thresholds, names, rca));
    py::object record = start_scan(self, scan.scan_type);
    py::object measures = select_measures(global("DRIFT_MEASURES"), names);
    if (!scan.target) features = default_features(self, features);
    if (py::len(measures) == 0) pykit::raise(PyExc_ValueError, "No appplicable drift measures available.");
    py::dict kwargs;
    add_datasets_and_flags(kwargs, self, scan.rca, lower, upper);
    kwargs["drift_measures"] = measures;
    kwargs["threshold_lower"] = 0.0;
    kwargs["threshold_upper"] = 0.2;
    kwargs["threshold_lookup"] = thresholds;
    if (!scan.target) kwargs["features"] = features;
    if (rca) {
        kwargs["min_segment_size"] = rca->minimum_segment_size;
        kwargs["find_most_granular"] = rca->find_most_granular;
        kwargs["encoders"] = rca->encoders;
    }
    kwargs["issue_storage_limit"] = issue_storage_limit;
    return run_one(self, record, scan.module, scan.pipeline, kwargs, scan.method, extra);
}

void add_drift_scans(py::module_& m) {
    add_method(m, "scan_drift_metrics",
               method_body(
                   "scan_drift_metrics",
                   [](py::object self, py::object thresholds, py::object names, py::object lower, py::object upper,
                      py::object features, py::object limit, py::kwargs kwargs) {
                       return drift_scan(kFeatureDrift, self, thresholds, names, lower, upper, features, nullptr,
                                         limit, kwargs);
                   },
                   py::arg("thresholds"), py::arg("drift_measures"),
                   py::arg("ignore_lower_threshold"), py::arg("ignore_upper_threshold"),
                   py::arg("features"), py::arg("issue_storage_limit")),
               "(self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
               "drift_measures: Optional[List[str]] = None, ignore_lower_threshold: bool = True, "
               "ignore_upper_threshold: bool = False, features: Optional[List[str]] = None, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs) -> ScanResult");
    add_method(m, "scan_drift_metrics_rca",
               method_body(
                   "scan_drift_metrics_rca",
                   [](py::object self, py::object thresholds, py::object names, py::object lower, py::object upper,
                      py::object features, py::object min_size, py::object granular, py::object encoders,
                      py::object limit, py::kwargs kwargs) {
                       RcaArgs rca{min_size, encoders, granular, py::none()};
                       return drift_scan(kFeatureDriftRca, self, thresholds, names, lower, upper, features, &rca,
                                         limit, kwargs);
                   },
                   py::arg("thresholds"), py::arg("drift_measures"),
                   py::arg("ignore_lower_threshold"), py::arg("ignore_upper_threshold"),
                   py::arg("features"), py::arg("minimum_segment_size"),
                   py::arg("find_most_granular"), py::arg("encoders"),
                   py::arg("issue_storage_limit")),
               "(self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
               "drift_measures: Optional[List[str]] = None, ignore_lower_threshold: bool = True, "
               "ignore_upper_threshold: bool = False, features: Optional[List[str]] = None, "
               "minimum_segment_size: Optional[int] = None, find_most_granular: bool = False, "
               "encoders: Optional[Dict[str, LabelEncoder]] = None, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs) -> ScanResult");
    add_method(m, "scan_target_drift_metrics",
               method_body(
                   "scan_target_drift_metrics",
                   [](py::object self, py::object thresholds, py::object names, py::object lower, py::object upper,
                      py::object limit, py::kwargs kwargs) {
                       return drift_scan(kTargetDrift, self, thresholds, names, lower, upper, py::none(), nullptr,
                                         limit, kwargs);
                   },
                   py::arg("thresholds"), py::arg("drift_measures"),
                   py::arg("ignore_lower_threshold"), py::arg("ignore_upper_threshold"),
                   py::arg("issue_storage_limit")),
               "(self, thresholds: Dict[str, Tuple[float, float]], drift_measures: Optional[List[str]] = None, "
               "ignore_lower_threshold: bool = True, ignore_upper_threshold: bool = False, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs) -> ScanResult");
    add_method(m, "scan_target_drift_metrics_rca",
               method_body(
                   "scan_target_drift_metrics_rca",
                   [](py::object self, py::object thresholds, py::object names, py::object lower, py::object upper,
                      py::object min_size, py::object granular, py::object encoders, py::object limit) {
                       RcaArgs rca{min_size, encoders, granular, py::none()};
                       return drift_scan(kTargetDriftRca, self, thresholds, names, lower, upper, py::none(), &rca,
                                         limit, py::none());
                   },
                   py::arg("thresholds"), py::arg("drift_measures"),
                   py::arg("ignore_lower_threshold"), py::arg("ignore_upper_threshold"),
                   py::arg("minimum_segment_size"), py::arg("find_most_granular"),
                   py::arg("encoders"), py::arg("issue_storage_limit")),
               "(self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
               "drift_measures: Optional[List[str]] = None, ignore_lower_threshold: bool = True, "
               "ignore_upper_threshold: bool = False, minimum_segment_size: Optional[int] = None, "
               "find_most_granular: bool = False, encoders: Optional[Dict[str, LabelEncoder]] = None, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult");
}

// -----------------------------------------------------------------------------------------------
// Concept-drift scans

py::object concept_drift_scan(bool rca_scan, py::object self, py::object thresholds, py::object names,
                              py::object lower, py::object upper, py::object number_of_bins, py::object features,
                              const RcaArgs* rca, py::object issue_storage_limit, py::handle extra) {
    const char* method = rca_scan ? "scan_concept_drift_metrics_rca" : "scan_concept_drift_metrics";
    py::object dataset = self.attr("dataset");
    if (!dataset.is_none()) require_pandas(method, dataset);
    if (dataset.is_none() || self.attr("comparison_dataset").is_none())
        pykit::raise(PyExc_ValueError,
                     "Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets");
    if (rca_scan) require_coded_targets(self);
    thresholds = check_scan_arguments(drift_arguments(method, "concept_drift_measures",
                                                      global("CONCEPT_DRIFT_MEASURES"), thresholds, names, rca));
    py::object record = start_scan(self, rca_scan ? "CONCEPT_DRIFT_METRICS_RCA" : "CONCEPT_DRIFT_METRICS");
    py::object measures = select_measures(global("CONCEPT_DRIFT_MEASURES"), names);
    if (rca_scan) features = default_features(self, features);
    if (py::len(measures) == 0) pykit::raise(PyExc_ValueError, "No appplicable concept drift measures available.");
    py::dict kwargs;
    add_datasets_and_flags(kwargs, self, rca_scan, lower, upper);
    kwargs[rca_scan ? "drift_measures" : "concept_drift_measures"] = measures;
    kwargs["threshold_lower"] = 0.0;
    kwargs["threshold_upper"] = 0.2;
    kwargs["threshold_lookup"] = thresholds;
    if (rca_scan) {
        kwargs["features"] = features;
        kwargs["min_segment_size"] = rca->minimum_segment_size;
        kwargs["find_most_granular"] = rca->find_most_granular;
        kwargs["encoders"] = rca->encoders;
    } else {
        kwargs["number_of_bins"] = number_of_bins;
    }
    kwargs["issue_storage_limit"] = issue_storage_limit;
    return rca_scan ? run_one(self, record, kConceptRcaModule, "IdentifyConceptDriftIssuesRCA", kwargs, method, extra)
                    : run_one(self, record, kConceptModule, "IdentifyConceptDriftPipeline", kwargs, method, extra);
}

void add_concept_drift_scans(py::module_& m) {
    add_method(m, "scan_concept_drift_metrics",
               method_body(
                   "scan_concept_drift_metrics",
                   [](py::object self, py::object thresholds, py::object names, py::object lower, py::object upper,
                      py::object bins, py::object limit) {
                       return concept_drift_scan(false, self, thresholds, names, lower, upper, bins, py::none(),
                                                 nullptr, limit, py::none());
                   },
                   py::arg("thresholds"), py::arg("concept_drift_measures"),
                   py::arg("ignore_lower_threshold"), py::arg("ignore_upper_threshold"),
                   py::arg("number_of_bins"), py::arg("issue_storage_limit")),
               "(self, thresholds, concept_drift_measures: Optional[List[str]] = None, "
               "ignore_lower_threshold: bool = True, ignore_upper_threshold: bool = False, number_of_bins: int = 10, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult");
    add_method(m, "scan_concept_drift_metrics_rca",
               method_body(
                   "scan_concept_drift_metrics_rca",
                   [](py::object self, py::object thresholds, py::object names, py::object lower, py::object upper,
                      py::object features, py::object min_size, py::object granular, py::object encoders,
                      py::object limit, py::kwargs kwargs) {
                       RcaArgs rca{min_size, encoders, granular, py::none()};
                       return concept_drift_scan(true, self, thresholds, names, lower, upper, py::none(), features,
                                                 &rca, limit, kwargs);
                   },
                   py::arg("thresholds"), py::arg("concept_drift_measures"),
                   py::arg("ignore_lower_threshold"), py::arg("ignore_upper_threshold"),
                   py::arg("features"), py::arg("minimum_segment_size"),
                   py::arg("find_most_granular"), py::arg("encoders"),
                   py::arg("issue_storage_limit")),
               "(self, thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
               "concept_drift_measures: Optional[List[str]] = None, ignore_lower_threshold: bool = True, "
               "ignore_upper_threshold: bool = False, features: Optional[List[str]] = None, "
               "minimum_segment_size: Optional[int] = None, find_most_granular: bool = False, "
               "encoders: Optional[Dict[str, LabelEncoder]] = None, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs) -> ScanResult");
}

}  // namespace

ORVA_MODULE_PART("orva.snapshots", "metric_scans", m) {
    add_metric_scans(m);
    add_drift_scans(m);
    add_concept_drift_scans(m);
}

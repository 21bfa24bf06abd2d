// orva.snapshots, the scans of bias sources and of feature leakage. The bias-source scan and
// `scan_leakage` chain a data pipeline, an identify (or leakage) pipeline and a debias pipeline that
// runs it as a phase, and return the tables of the middle one; the target and demographic leakage
// scans run one leakage pipeline with the correlation measures the caller names.
#include "orva/snapshots.hpp"
#include "orva/pipelines/coded_view.hpp"

namespace py = pybind11;
using namespace orva::snapshots;

namespace {

// Holds the identify and leakage classes used below, except the `auto` variant of the bias-source
// scan, which comes from a module of its own.
const char* const kIdentifyModule = "orva.pipelines.identify_pipeline";

// Builds a new list on each call and looks both metrics up at that moment, so a metric replaced in
// `orva.snapshots` takes effect at the next scan. Within one scan the same list object goes to
// each pipeline that takes metrics.
py::list scan_metrics() {
    py::list metrics;
    metrics.append(global("accuracy"));
    metrics.append(global("equal_opportunity"));
    return metrics;
}

// The snapshot's bias parameters as the scan reads them (held_labels), once the dataset's rows are
// checked with them before the scan is recorded (coded::require; the protected attribute too
// `with_protected`).
py::object checked_labels(py::handle self, py::handle dataset, bool with_protected) {
    py::object bias_params = orva::coded::held_labels(dataset, self.attr("bias_params"));
    // Has to run before `start_scan`: a dataset refused here raises while no scan-started event
    // has gone out yet.
    orva::coded::require(dataset, bias_params, with_protected);
    return bias_params;
}

// The data pipeline of a scan, with the bias parameters as the scan reads them (checked_labels).
py::object data_pipeline(py::object self, py::object bias_params, py::list metrics, py::object issue_storage_limit) {
    py::dict kwargs;
    kwargs["dataset"] = self.attr("dataset");
    kwargs["model"] = self.attr("model");
    kwargs["bias_params"] = bias_params;
    kwargs["metrics"] = metrics;
    // A None limit is left out instead of passed on, so that `DataPipeline` falls back on its own
    // default. `scan_leakage` relies on this by passing None.
    if (!issue_storage_limit.is_none()) kwargs["issue_storage_limit"] = issue_storage_limit;
    return pipeline_class("orva.pipelines.data_pipeline", "DataPipeline")(**kwargs);
}

py::object debias_class() { return pipeline_class("orva.pipelines.debias_pipeline", "DebiasPipeline"); }

// The four correlation measures named by the caller, in the order they are resolved.
struct Measures {
    py::object cont_cont, cat_cat, cat_cont, binary_cont;
};

// Looks the names up one after another and stops at the first unknown one, whose ValueError ends
// with the quoted name: 'foo' as the continuous/continuous measure gives a message closing with
// "foo". `messages` is indexed by position and its length is not checked, so each table must hold
// four texts in the order continuous/continuous, categorical/categorical, categorical/continuous,
// binary/continuous.
Measures resolve_measures(const pykit::Args& a, const char* const messages[4]) {
    Measures found;
    found.cont_cont = correlation_measure(a["continuous_continuous_measure"], messages[0]);
    found.cat_cat = correlation_measure(a["categorical_categorical_measure"], messages[1]);
    found.cat_cont = correlation_measure(a["categorical_continuous_measure"], messages[2]);
    found.binary_cont = correlation_measure(a["binary_continuous_measure"], messages[3]);
    return found;
}

// The three tables differ only in where a doubled space stands. The spaces are part of the error
// text the caller sees, so merging the tables would change messages.
const char* const kBiasSourceMessages[4] = {
    "Unable to find continuous/continuous correlation  measure ",
    "Unable to find categorical/categorical correlation measure ",
    "Unable to find categorical/continuous correlation measure ",
    "Unable to find binary/continuous correlation measure ",
};
const char* const kTargetLeakageMessages[4] = {
    "Unable to find continuous/continuous correlation measure ",
    "Unable to find categorical/categorical correlation measure ",
    "Unable to find categorical/continuous correlation measure ",
    "Unable to find binary/continuous correlation measure ",
};
const char* const kDemographicLeakageMessages[4] = {
    "Unable to find continuous/continuous correlation measure ",
    "Unable to find categorical/categorical correlation  measure ",
    "Unable to find categorical/continuous correlation  measure ",
    "Unable to find binary/continuous correlation measure ",
};

// -----------------------------------------------------------------------------------------------
// Bias sources

py::object scan_bias_sources(const pykit::Args& a) {
    // Runs in a fixed order: check the dataset, announce the scan, run the data pipeline, build
    // the identify pipeline, let the debias pipeline run it, then read its tables.
    py::object self = a["self"], minimum_segment_size = a["minimum_segment_size"];
    py::object issue_storage_limit = a["issue_storage_limit"];
    py::object dataset = self.attr("dataset");
    require_pandas("scan_bias_sources", dataset);
    require_bias_dataset(dataset);
    // An empty training set is refused here, ahead of `start_scan`, so this error leaves no
    // started scan behind.
    if (py::len(orva::coded::held_features(dataset, "features_training")) == 0)
        pykit::raise(PyExc_ValueError, "The snapshot contains no training data to scan for bias sources.");
    py::object bias_params = checked_labels(self, dataset, true);
    // The row returned here must reach `finish_scan`, which raises the finished event with it.
    py::object record = start_scan(self, "BIAS_SOURCES");

    py::list metrics = scan_metrics();
    py::object initial = data_pipeline(self, bias_params, metrics, issue_storage_limit);
    // The data pipeline runs on its own first; the debias pipeline below receives it already run.
    initial.attr("run")();
    Measures measures = resolve_measures(a, kBiasSourceMessages);
    // Only None selects the default, so an explicit 0 is passed on as given. With 5000 training
    // rows the default is 2 % of them, 100.
    if (minimum_segment_size.is_none()) minimum_segment_size = default_group_size(dataset);

    py::dict kwargs;
    bool use_trees = truthy(a["auto"]);
    // With `auto` the caller's `nr_groups` is dropped without notice, and neither it nor
    // `group_def` is passed to the tree variant.
    if (!use_trees) kwargs["nr_groups"] = a["nr_groups"];
    kwargs["train_model_segment"] = false;
    if (!use_trees) {
        py::list group_def;
        group_def.append("unsupervised");
        kwargs["group_def"] = group_def;
    }
    kwargs["fit_metrics"] = metrics;
    kwargs["min_cluster_size"] = minimum_segment_size;
    kwargs["continuous_continuous_measure"] = measures.cont_cont;
    kwargs["categorical_continuous_measure"] = measures.cat_cont;
    kwargs["categorical_categorical_measure"] = measures.cat_cat;
    kwargs["binary_continuous_measure"] = measures.binary_cont;
    kwargs["issue_storage_limit"] = issue_storage_limit;
    // Only the chosen branch is evaluated, so just one of the two modules is imported. The object
    // is built but not run here.
    py::object identify = use_trees ? pipeline_class("orva.pipelines.identify_pipeline_auto", "IdentifyBiasSourcesAuto")(**kwargs)
                                    : pipeline_class(kIdentifyModule, "IdentifyBiasSources")(**kwargs);

    py::object debias = debias_class()(py::arg("data_pipeline") = initial, py::arg("metrics") = metrics,
                                       py::arg("identify_pipeline") = identify,
                                       py::arg("issue_storage_limit") = issue_storage_limit);
    // This call also runs `identify`, so its result tables can be read only afterwards.
    debias.attr("run")();
    py::list pipelines;
    pipelines.append(initial);
    pipelines.append(identify);
    pipelines.append(debias);
    return finish_scan(self, record, pipelines, identify, "scan_bias_sources");
}

// -----------------------------------------------------------------------------------------------
// Leakage

py::object scan_leakage(const pykit::Args& a) {
    py::object self = a["self"], issue_storage_limit = a["issue_storage_limit"];
    py::object dataset = self.attr("dataset");
    require_pandas("scan_leakage", dataset);
    require_bias_dataset(dataset);
    py::object bias_params = checked_labels(self, dataset, true);
    py::object record = start_scan(self, "LEAKAGE_SOURCES");

    py::list metrics = scan_metrics();
    // The caller's storage limit does not apply to the data pipeline in this scan; it goes to the
    // leakage and debias pipelines only.
    py::object initial = data_pipeline(self, bias_params, metrics, py::none());
    initial.attr("run")();
    py::list group_def;
    group_def.append("unsupervised");
    py::object leakage = pipeline_class(kIdentifyModule, "IdentifyLeakagePipeline")(
        py::arg("nr_groups") = 1, py::arg("group_def") = group_def, py::arg("issue_threshold") = a["leakage_threshold"],
        py::arg("issue_storage_limit") = issue_storage_limit);
    // The leakage pipeline is handed over as an entry of `steps`, not as `identify_pipeline` as in
    // `scan_bias_sources`; the same object is kept here to read its tables after the run.
    py::list steps;
    steps.append(leakage);
    py::object debias = debias_class()(initial, py::arg("metrics") = metrics, py::arg("steps") = steps,
                                       py::arg("issue_storage_limit") = issue_storage_limit);
    debias.attr("run")();
    py::list pipelines;
    pipelines.append(initial);
    pipelines.append(leakage);
    pipelines.append(debias);
    return finish_scan(self, record, pipelines, leakage, "scan_leakage");
}

// The target and demographic leakage scans.
py::object custom_leakage_scan(bool demographic, const pykit::Args& a) {
    // `demographic` selects the method name, the error texts, the pipeline class and the
    // threshold's keyword. It also decides whether a bias dataset and a check of the protected
    // attribute are required; target leakage asks for neither.
    py::object self = a["self"], minimum_segment_size = a["minimum_segment_size"];
    const char* method = demographic ? "scan_demographic_leakage" : "scan_target_leakage";
    py::object dataset = self.attr("dataset");
    require_pandas(method, dataset);
    if (demographic) require_bias_dataset(dataset);
    // Resolved before `start_scan`, so a misspelt measure name raises without a scan having been
    // announced.
    Measures measures = resolve_measures(a, demographic ? kDemographicLeakageMessages : kTargetLeakageMessages);
    py::object bias_params = checked_labels(self, dataset, demographic);
    py::object record = start_scan(self, "LEAKAGE_SOURCES");
    if (minimum_segment_size.is_none()) minimum_segment_size = default_group_size(dataset);

    py::dict kwargs;
    // The two pipeline classes take the same threshold under different keywords, so the key must
    // change together with the class chosen below.
    kwargs[demographic ? "issue_threshold" : "leak_threshold"] = a["leakage_threshold"];
    kwargs["nr_groups"] = 1;
    py::list group_def;
    group_def.append("unsupervised");
    kwargs["group_def"] = group_def;
    // The minimum segment size is called `group_threshold` by these classes, while the bias-source
    // pipelines take it as `min_cluster_size`.
    kwargs["group_threshold"] = minimum_segment_size;
    kwargs["cat_cat_measure"] = measures.cat_cat;
    kwargs["cont_cont_measure"] = measures.cont_cont;
    kwargs["binary_cont_measure"] = measures.binary_cont;
    kwargs["cat_cont_measure"] = measures.cat_cont;
    kwargs["issue_storage_limit"] = a["issue_storage_limit"];
    py::object leakage = pipeline_class(kIdentifyModule, demographic ? "IdentifyDemographicLeakagePipeline"
                                                                     : "IdentifyTargetLeakagePipeline")(**kwargs);
    // No data pipeline runs in this scan, so the dataset is put into the pipeline's store by hand.
    // This and the bias parameters must be in place before `run`.
    leakage.attr("store").attr("dataset") = dataset;
    // The outcome and group labels by which the steps code the target and the protected attribute.
    if (!bias_params.is_none()) leakage.attr("store").attr("bias_params") = bias_params;
    leakage.attr("run")();
    py::list pipelines;
    pipelines.append(leakage);
    return finish_scan(self, record, pipelines, leakage, method);
}

// Shared by both custom leakage methods, so a change shows in both. Parameter names must match the
// keys read from `a`, and `DEFAULT_ISSUE_LIMIT` is resolved in `orva.snapshots`, where the text is
// evaluated.
const char* const kCustomLeakageSignature =
    "(self, leakage_threshold: float = 0.9, minimum_segment_size: Optional[int] = None, "
    "continuous_continuous_measure: str = 'pearsons', categorical_categorical_measure: str = 'cramersv', "
    "categorical_continuous_measure: str = 'rankbiserial', binary_continuous_measure: str = 'pointbiserial', "
    "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult";

}  // namespace

// All four methods leave `decorated` at its default and so get the configuration decorator.
ORVA_MODULE_PART("orva.snapshots", "bias_scans", m) {
    add_method(m, "scan_bias_sources",
               "(self, auto=False, nr_groups=20, minimum_segment_size: Optional[int] = None, "
               "continuous_continuous_measure: str = 'pearsons', categorical_categorical_measure: str = 'cramersv', "
               "categorical_continuous_measure: str = 'rankbiserial', binary_continuous_measure='pointbiserial', "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult",
               &scan_bias_sources);
    add_method(m, "scan_leakage",
               "(self, leakage_threshold: float = 0.9, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult",
               &scan_leakage);
    // The lambdas fix the `demographic` flag, which is not part of the Python signature: false
    // here, true for the demographic scan.
    add_method(m, "scan_target_leakage", kCustomLeakageSignature,
               [](const pykit::Args& a) { return custom_leakage_scan(false, a); });
    add_method(m, "scan_demographic_leakage", kCustomLeakageSignature,
               [](const pykit::Args& a) { return custom_leakage_scan(true, a); });
}

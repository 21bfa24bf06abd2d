// orva.pipelines.identify_drift_pipeline: the feature drift scan and the target drift scan. Each is a
// pipeline of two steps: a calculation step that measures every drift measure on every common
// feature (or on the target) of a base and a comparison dataset and leaves the values in the store,
// and a threshold test that turns every value outside its interval into an issue on the segment
// "all", counted in aggregated issues per measure and side.
#include "orva/datasets/value_order.hpp"
#include "orva/pipelines/coded_view.hpp"
#include "orva/pipelines/drift_scan.hpp"

namespace py = pybind11;
using namespace orva::drift_scan;

namespace {

constexpr const char* kModule = "orva.pipelines.identify_drift_pipeline";
pykit::ModuleGlobals module_globals(kModule);

const ThresholdTestKind kFeatureTest{"feature_drift", "Identifying drift measure issues.", "drift_measures", true,
                                     true, true};
const ThresholdTestKind kTargetTest{"target_drift", "Identifying target drift measure issues.", "drift_measures",
                                    true, false, false};

const char* const kTestSignature =
    "(self, threshold_interval: Tuple[float, float] = (0.5, 1.0), threshold_lookup: dict = None, "
    "ignore_upper_threshold: bool = False, ignore_lower_threshold: bool = False, "
    "drift_measures: List[Callable[[List[float], List[float]], Dict[str, float]]] = None)";

void build_test_step(py::module_& m, const char* name, const ThresholdTestKind& kind,
                     void (*values)(py::handle log, py::handle pipeline, const ThresholdTest::Test& test)) {
    pykit::ClassBuilder b(m, name);
    b.base(m.attr("Step"));
    b.define("__init__", kTestSignature, [](const pykit::Args& a) {
        py::object self = a["self"], threshold_lookup = a["threshold_lookup"];
        self.attr("threshold_interval") = a["threshold_interval"];
        self.attr("drift_measures") = a["drift_measures"];
        self.attr("threshold_lookup") = truthy(threshold_lookup) ? threshold_lookup : py::dict();
        self.attr("ignore_upper_threshold") = a["ignore_upper_threshold"];
        self.attr("ignore_lower_threshold") = a["ignore_lower_threshold"];
    });
    b.define("execute", pykit::as_written("(self, log, pipeline, **kwargs)"), [&kind, values](const pykit::Args& a) {
        py::object log = a["log"], pipeline = a["pipeline"];
        ThresholdTest(kind, a["self"], log, pipeline).run([&](const ThresholdTest::Test& test) {
            values(log, pipeline, test);
        });
    });
    b.build();
}

// The feature test's values: every (feature, measure name) value of the store's `drift_measures`.
void feature_values(py::handle log, py::handle pipeline, const ThresholdTest::Test& test) {
    py::object values = pipeline.attr("store").attr("drift_measures");
    for (py::handle feature : values) {
        py::object measures = values[feature];
        for (py::handle name : measures) {
            py::object value = measures[name];
            log.attr("info")(py::str(name) + py::str(" for ") + py::str(feature) + py::str(" = ") + py::str(value));
            test(feature, name, value);
        }
    }
}

// The target test's values: every measure name's value of the store's `target_drift_measure_values`.
void target_values(py::handle, py::handle pipeline, const ThresholdTest::Test& test) {
    py::object values = pipeline.attr("store").attr("target_drift_measure_values");
    for (py::handle name : values) test(py::none(), name, values[name]);
}

// `measure(sample1, sample2, is_categorical=..., breakpoints=..., **kwargs)`, unpacked into
// (name, value); a keyword of `kwargs` that repeats one of the two is a type error.
std::pair<py::object, py::object> call_measure(py::handle measure, py::handle sample1, py::handle sample2,
                                               py::handle is_categorical, py::handle breakpoints, py::handle kwargs) {
    return unpack_pair(measure(sample1, sample2, py::arg("is_categorical") = is_categorical,
                               py::arg("breakpoints") = breakpoints, **py::reinterpret_borrow<py::dict>(kwargs)));
}

// The breakpoints of the continuous sample pair `name` of the two datasets, logged; None for a
// categorical pair.
py::object breakpoints_unless_categorical(py::handle log, py::handle first, py::handle second, py::handle name,
                                          bool categorical) {
    if (categorical) return py::none();
    py::object breakpoints = scott_breakpoints(first, second, name);
    log.attr("info")(py::str("Calculated breakpoints for ") + py::str(name));
    return breakpoints;
}

// The two samples of a categorical feature as the measures can read them. Dates and times become
// their int64 nanoseconds as floats (missing ones NaN), as numbers do. Values that NumPy cannot sort
// together (numbers beside text, text beside missing values) become the positions of their
// categories in the datasets' one order of values, alike in both samples, the missing values left
// out. Every other pair is handed on as it is.
std::pair<py::object, py::object> readable_categories(py::object sample1, py::object sample2) {
    py::module_ np = orva::coded::numpy();
    py::object a = orva::coded::as_array(sample1), b = orva::coded::as_array(sample2);
    auto kind = [](py::handle x) { return py::str(x.attr("dtype").attr("kind")).cast<std::string>(); };
    auto nanoseconds = [&](py::handle x) {
        py::object missing = np.attr("isnat")(x);
        return np.attr("where")(missing, np.attr("nan"), x.attr("view")("int64").attr("astype")("float64"));
    };
    std::string ka = kind(a), kb = kind(b);
    if ((ka == "M" || ka == "m") && ka == kb) return {nanoseconds(a), nanoseconds(b)};
    if (ka != "O" && kb != "O") return {sample1, sample2};
    if (auto codes = orva::datasets::coded_if_unsortable(a, b)) return *codes;
    return {sample1, sample2};
}

void build_calculate_drift(py::module_& m) {
    pykit::ClassBuilder b(m, "CalculateDriftMetricsStep");
    b.base(m.attr("Step")).doc("Step for calculating drift metrics");
    b.define(
        "__init__",
        "(self, datasets: Tuple[AbstractDataset, AbstractDataset] = None, "
        "drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None, "
        "features: List[str] = None, **kwargs)",
        [](const pykit::Args& a) {
            py::object self = a["self"], datasets = a["datasets"], drift_measures = a["drift_measures"];
            py::object features = a["features"];
            self.attr("kwargs") = a.varkw();
            self.attr("datasets") = datasets;
            self.attr("drift_measures") = drift_measures;
            py::set second_names(datasets[py::int_(1)].attr("feature_names"));
            py::list common;
            py::set seen;
            for (py::handle name : datasets[py::int_(0)].attr("feature_names")) {
                if (second_names.contains(name) && !seen.contains(name)) {
                    seen.add(name);
                    common.append(name);
                }
            }
            if (!features.is_none()) {
                py::set wanted(features);
                py::list narrowed;
                for (py::handle name : common)
                    if (wanted.contains(name)) narrowed.append(name);
                common = narrowed;
            }
            self.attr("features") = common;
            if (py::len(common) == 0)
                pykit::raise(PyExc_ValueError,
                             features.is_none()
                                 ? "Cannot run feature drift as the datasets  have no features in common."
                                 : "Cannot run feature drift as the datasets  have no features in common present in  "
                                   "specified feature list.");
        });
    b.define(
        "execute", pykit::as_written("(self, log, pipeline)"),
        [](const pykit::Args& a) {
            py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
            auto [first, second] = unpack_pair(self.attr("datasets"));
            py::dict result;
            ensure_global_segment(pipeline.attr("store"), first);
            py::object kwargs = self.attr("kwargs");
            for (py::handle name : self.attr("features")) {
                py::dict inner;
                result[name] = inner;
                py::object sample1 = first.attr("feature")(name), sample2 = second.attr("feature")(name);
                bool categorical = py::object(first.attr("categorical_features")).contains(name);
                if (categorical) std::tie(sample1, sample2) = readable_categories(sample1, sample2);
                py::object breakpoints = breakpoints_unless_categorical(log, first, second, name, categorical);
                for (py::handle measure : self.attr("drift_measures")) {
                    auto [measure_name, value] =
                        call_measure(measure, sample1, sample2, py::bool_(categorical), breakpoints, kwargs);
                    inner[measure_name] = value;
                }
            }
            pipeline.attr("store").attr("drift_measures") = result;
            log.attr("info")("Calculated drift measures.");
        });
    b.build();
}

void build_calculate_target_drift(py::module_& m) {
    pykit::ClassBuilder b(m, "CalculateTargetDriftMetricsStep");
    b.base(m.attr("Step")).doc("Step for calculating target drift metrics");
    b.storing_init("(self, datasets: Tuple[AbstractDataset, AbstractDataset] = None, "
                   "drift_measures: List[Callable[[List[float], List[float]], Dict[str, float]]] = None, **kwargs)",
                   pykit::make_body([](const pykit::Args& a) { a["self"].attr("kwargs") = a.varkw(); }));
    b.define(
        "execute", pykit::as_written("(self, log, pipeline)"),
        [](const pykit::Args& a) {
            py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
            auto [first, second] = unpack_pair(self.attr("datasets"));
            ensure_global_segment(pipeline.attr("store"), first);
            py::dict result;
            py::object target_name = first.attr("target_name");
            py::object kwargs = self.attr("kwargs");
            for (py::handle measure : self.attr("drift_measures")) {
                py::object sample1 = first.attr("target"), sample2 = second.attr("target");
                py::object breakpoints = breakpoints_unless_categorical(log, first, second, target_name,
                                                                        truthy(first.attr("target_categorical")));
                auto [measure_name, value] = call_measure(measure, sample1, sample2, first.attr("target_categorical"),
                                                          breakpoints, kwargs);
                result[measure_name] = value;
            }
            pipeline.attr("store").attr("target_drift_measure_values") = result;
            log.attr("info")("Calculated target drift measures.");
        });
    b.build();
}

py::object measures_or_registry(py::object measures) {
    return truthy(measures) ? measures : module_globals.get("REGISTERED_DRIFT_MEASURES");
}

// The threshold test of a drift pipeline, from the pipeline's attributes.
py::object threshold_test(py::handle m, const char* cls, py::handle self) {
    return m.attr(cls)(py::arg("threshold_interval") = self.attr("threshold_interval"),
                       py::arg("ignore_lower_threshold") = self.attr("ignore_lower"),
                       py::arg("ignore_upper_threshold") = self.attr("ignore_upper"),
                       py::arg("threshold_lookup") = self.attr("threshold_lookup"),
                       py::arg("drift_measures") = self.attr("drift_measures"));
}

void build_feature_pipeline(py::module_& m) {
    pykit::ClassBuilder b(m, "IdentifyFeatureDriftPipeline");
    b.base(m.attr("Pipeline")).doc("The Feature Drift Pipeline").attr("TYPE", py::str("identify-feature-drift"));
    b.define(
        "__init__",
        "(self, pipeline: Pipeline = None, datasets: Tuple[AbstractDataset, AbstractDataset] = None, "
        "drift_measures: List[Callable] = None, threshold_lower: float = 0.5, threshold_upper: float = 1.0, "
        "threshold_lookup: dict = None, ignore_upper=False, ignore_lower=False, features: List[str] = None, "
        "store: Store = None, number_of_bins: int = 10, **kwargs)",
        [m](const pykit::Args& a) {
            py::object self = a["self"], datasets = a["datasets"], features = a["features"];
            py::object ignore_upper = a["ignore_upper"], ignore_lower = a["ignore_lower"];
            py::dict kwargs = a.varkw();
            self.attr("ignore_lower") = ignore_lower;
            self.attr("ignore_upper") = ignore_upper;
            if (!truthy(datasets))
                pykit::raise(PyExc_ValueError, "An IdentifyFeatureDriftPipeline object needs a pair of Dataset "
                                               "objects from which to read data.");
            check_ignore_flags(ignore_upper, ignore_lower);
            self.attr("drift_measures") = measures_or_registry(a["drift_measures"]);
            self.attr("kwargs") = kwargs;
            self.attr("number_of_bins") = a["number_of_bins"];
            py::list steps;
            py::object chosen = store_or_new(a["store"]);
            set_datasets_and_thresholds(self, datasets, a["threshold_lower"], a["threshold_upper"],
                                        a["threshold_lookup"]);
            self.attr("features") =
                features.is_none() ? py::object(datasets[py::int_(0)].attr("feature_names")) : features;
            chosen.attr("set_default")("drift_measures", py::dict());
            m.attr("Pipeline").attr("__init__")(self, py::arg("steps") = steps, py::arg("store") = chosen,
                                                py::arg("parent_pipeline") = a["pipeline"], **kwargs);
        });
    b.define("init_steps", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        if (truthy(self.attr("steps"))) return;
        py::object calculate = m.attr("CalculateDriftMetricsStep")(
            py::arg("datasets") = self.attr("datasets"), py::arg("drift_measures") = self.attr("drift_measures"),
            py::arg("features") = self.attr("features"), py::arg("number_of_bins") = self.attr("number_of_bins"));
        py::object test = threshold_test(m, "TestDriftMeasureIssue", self);
        self.attr("steps") = py::list(py::make_tuple(calculate, test));
    });
    b.build();
}

void build_target_pipeline(py::module_& m) {
    pykit::ClassBuilder b(m, "IdentifyTargetDriftPipeline");
    b.base(m.attr("Pipeline")).doc("The Target Drift Pipeline").attr("TYPE", py::str("identify-target-drift"));
    b.define(
        "__init__",
        "(self, pipeline: Pipeline = None, datasets: Tuple[AbstractDataset, AbstractDataset] = None, "
        "drift_measures: List[Callable] = None, threshold_lower: float = 0.5, threshold_upper: float = 1.0, "
        "threshold_lookup: dict = None, ignore_upper=False, ignore_lower=False, store: Store = None, **kwargs)",
        [m](const pykit::Args& a) {
            py::object self = a["self"], datasets = a["datasets"];
            py::object ignore_upper = a["ignore_upper"], ignore_lower = a["ignore_lower"];
            if (!truthy(datasets))
                pykit::raise(PyExc_ValueError, "An IdentifyTargetDriftPipeline object needs a pair of Dataset "
                                               "objects  from which to read data.");
            check_ignore_flags(ignore_upper, ignore_lower);
            self.attr("ignore_lower") = ignore_lower;
            self.attr("ignore_upper") = ignore_upper;
            self.attr("drift_measures") = measures_or_registry(a["drift_measures"]);
            self.attr("kwargs") = a.varkw();
            py::list steps;
            py::object chosen = store_or_new(a["store"]);
            set_datasets_and_thresholds(self, datasets, a["threshold_lower"], a["threshold_upper"],
                                        a["threshold_lookup"]);
            chosen.attr("set_default")("drift_measures", py::dict());
            m.attr("Pipeline").attr("__init__")(self, py::arg("steps") = steps, py::arg("store") = chosen,
                                                py::arg("parent_pipeline") = a["pipeline"]);
        });
    b.define("init_steps", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        if (truthy(self.attr("steps"))) return;
        py::object calculate =
            m.attr("CalculateTargetDriftMetricsStep")(py::arg("datasets") = self.attr("datasets"),
                                                      py::arg("drift_measures") = self.attr("drift_measures"),
                                                      **py::dict(self.attr("kwargs")));
        py::object test = threshold_test(m, "TestTargetDriftMeasureIssue", self);
        self.attr("steps") = py::list(py::make_tuple(calculate, test));
    });
    b.build();
}

}  // namespace

ORVA_MODULE("orva.pipelines.identify_drift_pipeline", m) {
    module_globals.bind(m);
    pykit::import_names(m, "typing", {"Callable", "Dict", "List", "Tuple"});
    m.attr("np") = py::module_::import("numpy");
    pykit::import_names(m, "orva.datasets", {"AbstractDataset"});
    m.attr("REGISTERED_DRIFT_MEASURES") = py::module_::import("orva.drift_measures").attr("DRIFT_MEASURES");
    pykit::import_names(m, "orva.drift_measures", {"DriftMeasure"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.pipeline_output", {"IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    pykit::import_names(m, "orva.store", {"Store"});

    build_test_step(m, "TestDriftMeasureIssue", kFeatureTest, feature_values);
    build_test_step(m, "TestTargetDriftMeasureIssue", kTargetTest, target_values);
    build_calculate_drift(m);
    build_calculate_target_drift(m);
    build_feature_pipeline(m);
    build_target_pipeline(m);
}

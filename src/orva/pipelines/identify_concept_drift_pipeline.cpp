// orva.pipelines.identify_concept_drift_pipeline: the concept drift scan. For every feature it
// measures how far the distribution of the target given the feature's value has moved between a base
// and a comparison dataset (the largest drift over the feature's classes, per concept drift measure),
// then tests every value against its threshold interval, with issues on the segment "all".
#include "orva/pipelines/drift_scan.hpp"

namespace py = pybind11;
using namespace orva::drift_scan;

namespace {

pykit::ModuleGlobals module_globals("orva.pipelines.identify_concept_drift_pipeline");

const ThresholdTestKind kConceptTest{"concept_drift", "Identifying concept drift issues.", "concept_drift_measures",
                                     false, false, true};

void build_test_step(py::module_& m) {
    pykit::ClassBuilder b(m, "TestConceptDriftMeasureIssue");
    b.base(m.attr("Step"));
    b.define(
        "__init__",
        "(self, threshold_interval: Tuple[float, float] = (0.5, 1.0), threshold_lookup: Dict = None, "
        "concept_drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None, "
        "ignore_upper_threshold: bool = False, ignore_lower_threshold: bool = False)",
        [](const pykit::Args& a) {
            py::object self = a["self"], threshold_lookup = a["threshold_lookup"];
            self.attr("threshold_interval") = a["threshold_interval"];
            self.attr("concept_drift_measures") = a["concept_drift_measures"];
            self.attr("threshold_lookup") = truthy(threshold_lookup) ? threshold_lookup : py::dict();
            self.attr("ignore_upper_threshold") = a["ignore_upper_threshold"];
            self.attr("ignore_lower_threshold") = a["ignore_lower_threshold"];
        });
    b.define(
        "execute", pykit::as_written("(self, log, pipeline, **kwargs)"),
        [](const pykit::Args& a) {
            py::object log = a["log"], pipeline = a["pipeline"];
            ThresholdTest(kConceptTest, a["self"], log, pipeline).run([&](const ThresholdTest::Test& test) {
                py::object values = pipeline.attr("store").attr("concept_drift_measure_values");
                for (py::handle feature : values) {
                    log.attr("info")(py::str("Testing concept drift for ") + py::str(feature));
                    py::object measures = values[feature];
                    for (py::handle name : measures) test(feature, name, measures[name]);
                }
            });
        });
    b.build();
}

// Whether a measured value is not-a-number: unequal to itself, in any numeric type.
bool is_nan(py::handle value) {
    PyObject* unequal = PyObject_RichCompare(value.ptr(), value.ptr(), Py_NE);
    if (!unequal) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(unequal));
}

// Column `i` of a two-dimensional table.
py::object column(py::handle table, py::ssize_t i) {
    return table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
}

// The values of one measure over a feature's classes. The measures this package defines are
// functions of the two columns alone: a class whose pair of columns an earlier class had takes that
// class's value. Over a feature of very many classes, most of them hold a few rows and so one of a
// few distributions. Other measures are called for every class.
class RepeatedPairs {
  public:
    explicit RepeatedPairs(py::handle measure) : measure_(measure) {
        py::module_ own = py::module_::import("orva.drift_measures");
        for (const char* name : {"earth_mover_distance", "jensen_shannon_distance", "kl_divergence"})
            pure_ = pure_ || measure.is(own.attr(name));
    }
    py::object value(py::object base, py::object comparison) {
        if (!pure_ || !py::isinstance<py::array>(base) || !py::isinstance<py::array>(comparison))
            return measure_(base, comparison).attr("value");
        py::tuple key = py::make_tuple(base.attr("dtype").attr("str"), base.attr("tobytes")(),
                                       comparison.attr("dtype").attr("str"), comparison.attr("tobytes")());
        if (PyObject* known = PyDict_GetItemWithError(seen_.ptr(), key.ptr())) return py::reinterpret_borrow<py::object>(known);
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object value = measure_(base, comparison).attr("value");
        seen_[key] = value;
        return value;
    }

  private:
    py::handle measure_;
    bool pure_ = false;
    py::dict seen_;
};

void build_calculate_step(py::module_& m) {
    pykit::ClassBuilder b(m, "CalculateConceptDriftMetricsStep");
    b.base(m.attr("Step")).doc("Step for calculating concept drift metrics");
    b.define(
        "__init__",
        "(self, datasets: Tuple[AbstractDataset, AbstractDataset] = None, "
        "concept_drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None, "
        "threshold_on_significance: bool = False, number_of_bins: int = 10, **kwargs)",
        [](const pykit::Args& a) {
            py::object self = a["self"];
            self.attr("datasets") = a["datasets"];
            self.attr("concept_drift_measures") = a["concept_drift_measures"];
            self.attr("threshold_on_siginificance") = a["threshold_on_significance"];
            self.attr("number_of_bins") = a["number_of_bins"];
            self.attr("kwargs") = a.varkw();
        });
    b.define(
        "execute", pykit::as_written("(self, log, pipeline)"),
        [](const pykit::Args& a) {
            py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
            py::object datasets = self.attr("datasets");
            py::object base = datasets[py::int_(0)], comparison = datasets[py::int_(1)];
            py::object store = pipeline.attr("store");
            ensure_global_segment(store, base);
            py::object tables = module_globals.get("calculate_conditional_probs")(
                base, comparison, py::arg("number_of_bins") = self.attr("number_of_bins"));
            py::dict result;
            for (py::handle feature : tables) {
                py::dict inner;
                result[feature] = inner;
                py::object pair = tables[feature];
                py::object base_table = pair[py::int_(0)], comparison_table = pair[py::int_(1)];
                py::ssize_t classes = py::int_(base_table.attr("shape")[py::int_(1)]).cast<py::ssize_t>();
                for (py::handle measure : self.attr("concept_drift_measures")) {
                    auto [name, distance] = unpack_pair(measure(column(base_table, 0), column(comparison_table, 0)));
                    // The largest value over the classes. A class without rows in one dataset measures
                    // not-a-number: it is passed over, so that it never hides the drift of another class.
                    RepeatedPairs repeated(measure);
                    for (py::ssize_t i = 1; i < classes; ++i) {
                        py::object value = repeated.value(column(base_table, i), column(comparison_table, i));
                        if (is_nan(value)) continue;
                        if (is_nan(distance) || !(distance > value)) distance = value;
                    }
                    inner[name] = distance;
                }
            }
            store.attr("concept_drift_measure_values") = result;
            log.attr("info")("Calculated concept drift measures");
        });
    b.build();
}

void build_pipeline(py::module_& m) {
    pykit::ClassBuilder b(m, "IdentifyConceptDriftPipeline");
    b.base(m.attr("Pipeline")).doc("The Concept Drift Pipeline").attr("TYPE", py::str("identify-concept-drift"));
    b.define(
        "__init__",
        "(self, pipeline: Pipeline = None, datasets: Tuple[AbstractDataset, AbstractDataset] = None, "
        "concept_drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None, "
        "threshold_lower: float = 0.05, threshold_upper: float = 1.0, threshold_lookup: Dict = None, "
        "store: Store = None, number_of_bins: int = 10, ignore_lower: bool = True, ignore_upper: bool = False, "
        "**kwargs)",
        [m](const pykit::Args& a) {
            py::object self = a["self"], datasets = a["datasets"], measures = a["concept_drift_measures"];
            py::object ignore_lower = a["ignore_lower"], ignore_upper = a["ignore_upper"];
            py::dict kwargs = a.varkw();
            if (!truthy(datasets))
                pykit::raise(PyExc_ValueError, "An IdentifyConceptDriftPipeline object needs a pair of Dataset "
                                               "objects  from which to read data.");
            check_ignore_flags(ignore_upper, ignore_lower);
            self.attr("concept_drift_measures") =
                truthy(measures) ? measures : module_globals.get("REGISTERED_DRIFT_MEASURES");
            self.attr("kwargs") = kwargs;
            self.attr("number_of_bins") = a["number_of_bins"];
            py::list steps;
            py::object chosen = store_or_new(a["store"]);
            set_datasets_and_thresholds(self, datasets, a["threshold_lower"], a["threshold_upper"],
                                        a["threshold_lookup"]);
            self.attr("ignore_lower") = ignore_lower;
            self.attr("ignore_upper") = ignore_upper;
            chosen.attr("set_default")("concept_drift_measures", py::dict());
            m.attr("Pipeline").attr("__init__")(self, py::arg("steps") = steps, py::arg("store") = chosen,
                                                py::arg("parent_pipeline") = a["pipeline"], **kwargs);
        });
    b.define("init_steps", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        if (truthy(self.attr("steps"))) return;
        py::object calculate = m.attr("CalculateConceptDriftMetricsStep")(
            py::arg("datasets") = self.attr("datasets"),
            py::arg("concept_drift_measures") = self.attr("concept_drift_measures"),
            py::arg("number_of_bins") = self.attr("number_of_bins"), **py::dict(self.attr("kwargs")));
        py::object test = m.attr("TestConceptDriftMeasureIssue")(
            py::arg("threshold_interval") = self.attr("threshold_interval"),
            py::arg("threshold_lookup") = self.attr("threshold_lookup"),
            py::arg("ignore_lower_threshold") = self.attr("ignore_lower"),
            py::arg("ignore_upper_threshold") = self.attr("ignore_upper"),
            py::arg("concept_drift_measures") = self.attr("concept_drift_measures"));
        self.attr("steps") = py::list(py::make_tuple(calculate, test));
    });
    b.build();
}

}  // namespace

ORVA_MODULE("orva.pipelines.identify_concept_drift_pipeline", m) {
    module_globals.bind(m);
    pykit::import_names(m, "typing", {"Callable", "Dict", "List", "Tuple"});
    m.attr("np") = py::module_::import("numpy");
    pykit::import_names(m, "orva.datasets", {"AbstractDataset", "calculate_conditional_probs"});
    pykit::import_names(m, "orva.drift_measures", {"CONCEPT_DRIFT_MEASURES", "DriftMeasure"});
    m.attr("REGISTERED_DRIFT_MEASURES") = m.attr("CONCEPT_DRIFT_MEASURES");
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.pipeline_output", {"IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    pykit::import_names(m, "orva.store", {"Store"});

    build_test_step(m);
    build_calculate_step(m);
    build_pipeline(m);
}

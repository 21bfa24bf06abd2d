// orva.pipelines.eda_pipeline: exploratory bias analysis. The pipeline looks in a dataset for segments
// of chosen sensitive features whose target distribution differs significantly from the data around
// them, with the exploratory segment tree. For a categorical target the distance is the Hellinger
// distance of the value shares, with a significance found by comparing the sample against random
// subsets of the parent sample of the same size; for any other target it is the two-sample
// Kolmogorov-Smirnov test.
#include "orva/pipelines/bias_pipelines.hpp"
#include "pykit/idioms.hpp"
#include "orva/datasets/value_order.hpp"

#include "orva/pipelines/hellinger.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace py = pybind11;
using namespace orva::bias_pipelines;

namespace orva::hellinger {

namespace {
pykit::ModuleGlobals module_globals("orva.pipelines.eda_pipeline");

// The module's functions as it defines them (kept for the life of the process).
struct Defined {
    PyObject *distance = nullptr, *measure = nullptr, *null = nullptr;
};
Defined defined;
}  // namespace

double from_counts(std::span<const double> counts1, double len1, std::span<const double> counts2, double len2) {
    try {
        return kernels::hellinger::from_counts(counts1, len1, counts2, len2);
    } catch (const std::domain_error& e) {
        pykit::raise(PyExc_ZeroDivisionError, e.what());
    }
}

std::vector<std::int64_t> ValueCoder::code(py::handle sample) {
    std::vector<std::int64_t> codes;
    for (py::handle item : sample) {
        py::handle value = item;
        if (orva::datasets::is_missing(item)) {
            if (!missing_) missing_ = py::reinterpret_borrow<py::object>(item);
            value = missing_;
        }
        PyObject* found = PyDict_GetItemWithError(index_.ptr(), value.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            codes.push_back(PyLong_AsLongLong(found));
        } else {
            index_[value] = py::int_(next_);
            codes.push_back(next_++);
        }
    }
    return codes;
}

std::optional<GlobalGenerator> GlobalGenerator::of(py::handle shuffle) {
    py::module_ random = py::module_::import("numpy.random");
    py::object generator = random.attr("mtrand").attr("_rand");
    if (!py::type::of(generator).is(py::object(random.attr("RandomState")))) return std::nullopt;
    if (!py::hasattr(shuffle, "__self__") || !py::object(shuffle.attr("__self__")).is(generator)) return std::nullopt;
    if (!py::str(shuffle.attr("__name__")).equal(py::str("shuffle"))) return std::nullopt;
    py::tuple state = generator.attr("get_state")();
    if (!py::str(state[0]).equal(py::str("MT19937"))) return std::nullopt;
    auto key_words = state[1].cast<std::vector<std::uint32_t>>();
    std::array<std::uint32_t, kernels::Mt19937::kWords> key{};
    if (key_words.size() != key.size()) pykit::raise(PyExc_ValueError, "unexpected generator state");
    std::copy(key_words.begin(), key_words.end(), key.begin());
    kernels::Mt19937 rng(key, state[2].cast<std::size_t>());
    return GlobalGenerator(generator, state, rng);
}

void GlobalGenerator::write_back() {
    py::array_t<std::uint32_t> words(static_cast<py::ssize_t>(kernels::Mt19937::kWords), rng_.key().data());
    generator_.attr("set_state")(py::make_tuple(state_[0], words, py::int_(rng_.position()), state_[3], state_[4]));
}

bool is_builtin_distance(py::handle metric) {
    if (!defined.distance || metric.ptr() != defined.distance) return false;
    try {
        return module_globals.get("calculate_hellinger_distance").ptr() == defined.measure &&
               module_globals.get("calculate_subset_distance_dist").ptr() == defined.null;
    } catch (py::error_already_set& e) {  // a deleted global: the general way raises where it reads it
        if (!e.matches(PyExc_NameError)) throw;
        return false;
    }
}

}  // namespace orva::hellinger

namespace {

using orva::hellinger::module_globals;
using pykit::np;

double calculate_hellinger_distance(py::object dist1, py::object dist2) {
    orva::hellinger::ValueCoder coder;
    const std::vector<std::int64_t> codes1 = coder.code(dist1), codes2 = coder.code(dist2);
    std::vector<double> c1(coder.members(), 0.0), c2(coder.members(), 0.0);
    for (std::int64_t c : codes1) c1[static_cast<std::size_t>(c)] += 1.0;
    for (std::int64_t c : codes2) c2[static_cast<std::size_t>(c)] += 1.0;
    return orva::hellinger::from_counts(c1, static_cast<double>(codes1.size()), c2, static_cast<double>(codes2.size()));
}

// The Hellinger distance between the parent's value counts and those of `num_samples` subsets of
// `lc` rows, drawn as the general way draws them from the process-wide generator: a mask whose first
// `lc` entries are true, shuffled again for every subset. The interpreter lock stays held, so that
// no other code draws from the generator in between.
std::vector<double> shuffled_subset_distances(orva::hellinger::GlobalGenerator& generator,
                                              const std::vector<std::int64_t>& codes,
                                              const std::vector<double>& parent_counts, std::size_t lc,
                                              py::ssize_t num_samples) {
    const std::size_t lp = codes.size(), k = parent_counts.size(), samples = static_cast<std::size_t>(num_samples);
    std::vector<std::uint8_t> mask(lp, 0);
    std::fill_n(mask.begin(), std::min(lc, lp), std::uint8_t{1});
    std::vector<std::int64_t> counts(samples * k);
    orva::kernels::shuffled_code_counts(generator.rng(), mask, codes, k, samples, counts);
    generator.write_back();
    std::vector<double> out(samples), subset(k);
    for (std::size_t s = 0; s < samples; ++s) {
        for (std::size_t c = 0; c < k; ++c) subset[c] = static_cast<double>(counts[s * k + c]);
        out[s] = orva::hellinger::from_counts(parent_counts, static_cast<double>(lp), subset, static_cast<double>(lc));
    }
    return out;
}

// The null distribution of `distance_statistic` between a parent sample and random subsets of it of
// the child's size. The subsets are drawn by shuffling a mask whose first positions (as many as the
// child has elements) are true, with NumPy's process-wide generator; the mask is not reset between
// repetitions. Shuffling a one-dimensional array draws the same numbers and gives the same order as
// shuffling a list of the same entries.
py::object calculate_subset_distance_dist(py::object parent_dist, py::object dist2, py::object distance_statistic,
                                          py::ssize_t num_samples) {
    py::module_ numpy = np();
    py::object null_samples = numpy.attr("empty")(num_samples);
    py::object parent = parent_dist, child = dist2;
    if (py::len(parent_dist) <= py::len(dist2)) {
        parent = dist2;
        child = parent_dist;
    }
    py::ssize_t lp = py::len(parent), lc = py::len(child);
    py::object cond_index = numpy.attr("arange")(lp).attr("__lt__")(lc);
    py::object shuffle = numpy.attr("random").attr("shuffle");

    // Our own Hellinger distance works on the parent's value codes: the counts of a subset are the
    // counts of its codes, in the order of the values' first appearance in the parent, which is the
    // order the distance lists its members in.
    bool coded = distance_statistic.is(module_globals.get("calculate_hellinger_distance"));
    py::object codes;
    std::vector<double> parent_counts;
    if (coded) {
        py::object factorized = py::module_::import("pandas").attr("factorize")(
            numpy.attr("asarray")(parent, py::arg("dtype") = "object"), py::arg("use_na_sentinel") = false);
        codes = factorized[py::int_(0)];
        py::ssize_t k = py::len(factorized[py::int_(1)]);
        parent_counts = numpy.attr("bincount")(codes, py::arg("minlength") = k).attr("astype")("float64")
                            .attr("tolist")().cast<std::vector<double>>();
    }
    // Drawn natively where the generator allows it and the subsets are not empty while the parent has
    // values (the distance then divides by zero, which the general way raises after its first shuffle).
    std::optional<orva::hellinger::GlobalGenerator> generator;
    if (coded && !(lc == 0 && !parent_counts.empty()) && lp < (py::ssize_t{1} << 31))
        generator = orva::hellinger::GlobalGenerator::of(shuffle);
    if (generator) {
        std::vector<std::int64_t> code_list = codes.attr("tolist")().cast<std::vector<std::int64_t>>();
        std::vector<double> values =
            shuffled_subset_distances(*generator, code_list, parent_counts, static_cast<std::size_t>(lc), num_samples);
        return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
    }
    for (py::ssize_t i = 0; i < num_samples; ++i) {
        shuffle(cond_index);
        if (coded) {
            std::vector<double> subset_counts =
                numpy.attr("bincount")(codes[cond_index], py::arg("minlength") = parent_counts.size())
                    .attr("astype")("float64")
                    .attr("tolist")()
                    .cast<std::vector<double>>();
            null_samples[py::int_(i)] = py::float_(orva::hellinger::from_counts(
                parent_counts, static_cast<double>(lp), subset_counts, static_cast<double>(lc)));
        } else {
            null_samples.attr("__setitem__")(i, distance_statistic(parent, parent[cond_index]));
        }
    }
    return null_samples;
}

py::tuple hellinger_distance(py::object dist1, py::object dist2) {
    py::object measure = module_globals.get("calculate_hellinger_distance");
    py::object distance = measure(dist1, dist2);
    py::object null = module_globals.get("calculate_subset_distance_dist")(dist1, dist2, measure);
    py::object at_least = np().attr("sum")(null.attr("__ge__")(distance));
    py::object significance = py::int_(at_least) / py::int_(py::len(null));
    return py::make_tuple(distance, significance);
}

void build_functions(py::module_& m) {
    pykit::define(m, "calculate_hellinger_distance", "(dist1: Collection[Any], dist2: Collection[Any]) -> float",
                  [](const pykit::Args& a) { return calculate_hellinger_distance(a["dist1"], a["dist2"]); });
    pykit::define(m, "calculate_subset_distance_dist",
                  "(parent_dist: Collection[Any], dist2: Collection[Any], "
                  "distance_statistic: Callable[[Collection[Any], Collection[Any]], float], num_samples: int = " +
                      std::to_string(orva::hellinger::kNullSamples) + ")",
                  [](const pykit::Args& a) {
                      return calculate_subset_distance_dist(a["parent_dist"], a["dist2"], a["distance_statistic"],
                                                            a.get<py::ssize_t>("num_samples"));
                  });
    pykit::define(m, "hellinger_distance", "(dist1: Collection[Any], dist2: Collection[Any]) -> Tuple[float, float]",
                  [](const pykit::Args& a) { return hellinger_distance(a["dist1"], a["dist2"]); });
    orva::hellinger::defined = {py::object(m.attr("hellinger_distance")).release().ptr(),
                                py::object(m.attr("calculate_hellinger_distance")).release().ptr(),
                                py::object(m.attr("calculate_subset_distance_dist")).release().ptr()};
}

// `pandas.to_numeric` of each column; a column that does not parse as numbers stays as it is.
void numeric_columns(py::object data) {
    py::object to_numeric = py::module_::import("pandas").attr("to_numeric");
    for (py::handle column : py::list(data.attr("columns"))) {
        try {
            data[column] = to_numeric(data[column]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
}

// The names of `features` that are also in `kind` (a list of names, or None for none).
py::list among(py::handle features, py::handle kind) {
    py::set chosen;
    if (kind.is_none()) return py::list();
    py::set in_kind = py::reinterpret_steal<py::set>(PySet_New(kind.ptr()));
    if (!in_kind) throw py::error_already_set();
    for (py::handle f : features)
        if (in_kind.contains(f)) chosen.add(f);
    return py::list(chosen);
}

void build_step(py::module_& m) {
    pykit::ClassBuilder b(m, "GetEDASegmentsStep");
    b.base(m.attr("Step")).doc("Step for finding EDA clusters");
    b.storing_init(
        "(self, sensitive_features: List[str] = None, "
        "distance_metric: Callable[[List[float], List[float]], Tuple[float, float]] = ks_2samp, "
        "significance_threshold: float = 0.05, min_samples: int = 1, simplify_segments: bool = True)");
    b.define(
        "execute", pykit::as_written("(self, log, pipeline, **kwargs)"),
        [m](const pykit::Args& a) {
            py::object self = a["self"], log = a["log"];
            py::object store = a["pipeline"].attr("store");
            py::object dataset = store.attr("dataset");
            if (!truthy(self.attr("sensitive_features")))
                self.attr("sensitive_features") = dataset.attr("feature_names");
            py::object features = self.attr("sensitive_features");
            py::dict columns;
            for (py::handle name : features) columns[name] = dataset.attr("feature")(name);
            py::object data = m.attr("pd").attr("DataFrame")(columns, py::arg("columns") = py::list(features));
            numeric_columns(data);
            py::object target = dataset.attr("target");
            py::dict config;
            config["categorical"] = among(features, dataset.attr("categorical_features"));
            config["continuous"] = among(features, dataset.attr("continuous_features"));
            config["threshold"] = self.attr("significance_threshold");
            config["distance_metric"] = self.attr("distance_metric");
            config["min_samples"] = self.attr("min_samples");
            log.attr("info")("Running target distribution segment analysis.");
            py::object tree =
                m.attr("OrvaEDADecisionTree")(py::arg("x") = data, py::arg("y") = target, **config);
            log.attr("info")("Getting segments with differing target distributions.");
            store.attr("eda_summary") = tree.attr("get_demographic_summary")(self.attr("simplify_segments"));
        });
    b.build();
}

void build_pipeline(py::module_& m) {
    pykit::ClassBuilder b(m, "BiasEDAPipeline");
    b.base(m.attr("Pipeline")).doc("The Bias Exploratory Data Analysis (EDA) Pipeline").attr("TYPE", py::str("EDA"));
    b.define(
        "__init__",
        "(self, dataset: SimpleDataset = None, store: Store = None, sensitive_features: List[str] = None, "
        "distance_metric: Callable[[List[float], List[float]], Tuple[float, float]] = None, "
        "significance_threshold: float = 0.05, min_samples: int = 1, simplify_segments: bool = True, "
        "random_seed=13, **kwargs)",
        [m](const pykit::Args& a) {
            py::object self = a["self"], dataset = a["dataset"], store = a["store"];
            py::object sensitive_features = a["sensitive_features"], distance_metric = a["distance_metric"];
            if (!truthy(dataset)) pykit::raise(PyExc_ValueError, "A BiasEDAPipeline object needs a Dataset.");
            py::object chosen = truthy(store) ? store : py::object(m.attr("Store")());
            chosen.attr("dataset") = dataset;
            np().attr("random").attr("seed")(a["random_seed"]);
            self.attr("sensitive_features") = truthy(sensitive_features)
                                                  ? py::object(py::module_::import("builtins").attr("list")(sensitive_features))
                                                  : py::object(dataset.attr("feature_names"));
            if (distance_metric.is_none())
                distance_metric = truthy(dataset.attr("target_categorical")) ? module_globals.get("hellinger_distance")
                                                                             : py::object(m.attr("ks_2samp"));
            self.attr("distance_metric") = distance_metric;
            self.attr("significance_threshold") = a["significance_threshold"];
            self.attr("min_samples") = a["min_samples"];
            self.attr("simplify_segments") = a["simplify_segments"];
            m.attr("Pipeline").attr("__init__")(self, py::arg("store") = chosen, **a.varkw());
            self.attr("add_tag")("Bias EDA pipeline");
        });
    b.define("init_steps", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        py::object step = m.attr("GetEDASegmentsStep")(
            py::arg("sensitive_features") = self.attr("sensitive_features"),
            py::arg("distance_metric") = self.attr("distance_metric"),
            py::arg("significance_threshold") = self.attr("significance_threshold"),
            py::arg("min_samples") = self.attr("min_samples"),
            py::arg("simplify_segments") = self.attr("simplify_segments"));
        self.attr("steps") = py::list(py::make_tuple(step));
    });
    b.define("get_EDA_summary", "(self) -> pd.DataFrame",
             [](const pykit::Args& a) { return a["self"].attr("store").attr("eda_summary").attr("copy")(); });
    b.build();
}

}  // namespace

ORVA_MODULE("orva.pipelines.eda_pipeline", m) {
    module_globals.bind(m);
    pykit::import_names(m, "typing", {"Any", "Callable", "Collection", "List", "Tuple"});
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    pykit::import_names(m, "scipy.stats", {"ks_2samp"});
    pykit::import_names(m, "orva.datasets", {"SimpleDataset"});
    pykit::import_names(m, "orva.eda_decisiontree", {"OrvaEDADecisionTree"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.store", {"Store"});
    m.attr("_SQRT2") = m.attr("np").attr("sqrt")(2);
    build_functions(m);
    build_step(m);
    build_pipeline(m);
}

// orva.algorithms.concept_drift_decision_tree: the segment tree that finds where the relation between
// one feature (the score feature) and the target has drifted between a base table `x` and a
// comparison table `y`.
//
// A segment's score compares, class by class of the score feature (its values, or its quantile bins
// over both tables when it is continuous), the distribution of the target in the base rows with the
// one in the comparison rows, and keeps the largest distance. The two sides' tables are laid out on
// the same classes, so that a column (and a row) stands for the same class in both; a class without
// rows on one side gives a column of NaN there and is not compared. A segment without base rows or
// without comparison rows has nothing to compare and scores 0.0.
//
// A tree that keeps this class's counting hooks works out the class of every row once and counts
// each segment's tables from them natively; the built-in Kullback-Leibler, Jensen-Shannon and
// earth mover measures are computed by a kernel with SciPy's bits (src/kernels/concept_distance),
// every other measure is called as given. With a built-in measure, the split search scores all the
// candidates of a node at once (`native_scores`): per-bucket counts of both sides of every
// candidate (src/kernels/drift_split), turned into the two sides' tables and distances
// (src/kernels/concept_split) on threads. A subclass that replaces a hook goes the general way
// through it.
#include "orva/algorithms/abstract_decision_tree.hpp"
#include "pykit/idioms.hpp"
#include "orva/algorithms/coded_columns.hpp"
#include "orva/pipelines/coded_view.hpp"

#include "kernels/concept_distance.hpp"
#include "kernels/exact_integers.hpp"
#include "kernels/concept_split.hpp"
#include "orva/datasets/value_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;
using namespace pykit::literals;
namespace cd = orva::kernels::concept_distance;
namespace cs = orva::kernels::concept_split;
namespace ds = orva::kernels::drift_split;

namespace {

using namespace orva::trees;

using pykit::np;

py::object column_of(py::handle table, py::handle columns, py::handle feature) {
    return table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns.attr("index"_id)(feature))];
}

void tree_init(py::handle base, const pykit::Args& a) {
    init_base(base, a, {"x", "y", "continuous", "categorical", "threshold", "min_samples", "max_depth", "maximize",
                        "split_on_features", "find_most_granular"});
    py::object self = a["self"], score_feature = a["score_feature"];
    self.attr("target_feature"_id) = a["target_feature"];
    self.attr("score_feature"_id) = score_feature;
    self.attr("measure"_id) = a["measure"];
    self.attr("number_of_bins"_id) = a["number_of_bins"];
    self.attr("disjoint_mask"_id) = true;
    py::object concatenate = np().attr("concatenate"_id);
    auto pooled = [&](py::handle feature) {
        return concatenate(py::make_tuple(column_of(self.attr("x"_id), self.attr("x_columns"_id), feature),
                                          column_of(self.attr("y"_id), self.attr("y_columns"_id), feature)));
    };
    self.attr("_feature_values_all"_id) = pooled(score_feature);
    self.attr("_target_values_all"_id) = pooled(a["target_feature"]);
}

// What a tree derives from one of its pooled columns (its classes, its quantile edges) stays the
// same while the tree grows: it is computed once per pooled column and `key`, and kept on the tree.
py::object per_pooled_column(py::handle self, py::handle all_values, py::tuple key,
                             const std::function<py::object()>& compute) {
    py::object cache = py::getattr(self, "_pooled_cache", py::none());
    if (!py::isinstance<py::list>(cache)) {
        cache = py::list();
        self.attr("_pooled_cache"_id) = cache;
    }
    for (py::handle entry : cache) {
        py::tuple e = py::reinterpret_borrow<py::tuple>(entry);
        if (py::object(e[0]).is(all_values) && compare(e[1], key, Py_EQ)) return e[2];
    }
    py::object value = compute();
    // A tree pools two columns (its feature and its target); values passed from elsewhere come and go.
    if (py::len(cache) >= 4) cache.attr("pop"_id)(0);
    cache.attr("append"_id)(py::make_tuple(all_values, key, value));
    return value;
}

// The quantile bins of values over the pooled values, as `numpy.digitize` numbers them.
py::object quantile_bins(py::handle self, py::object values, py::handle all_values) {
    py::object n = np();
    // A table with columns of several kinds is held as one array of objects: its numbers are binned as numbers.
    auto numbers = [&](py::object a) -> py::object {
        if (py::isinstance(a, n.attr("ndarray"_id)) && compare(a.attr("dtype"_id), n.attr("dtype"_id)("O"), Py_EQ))
            return a.attr("astype"_id)(n.attr("float64"_id));
        return a;
    };
    py::object bins = self.attr("number_of_bins"_id);
    py::object edges = per_pooled_column(self, all_values, py::make_tuple("quantile", bins), [&] {
        return n.attr("quantile"_id)(numbers(py::reinterpret_borrow<py::object>(all_values)), n.attr("arange"_id)(bins) / bins);
    });
    return n.attr("digitize"_id)(numbers(values), edges);
}

// The counter of one side's values and their classes: the values themselves for a categorical column
// (every pooled value counted, with 0 when absent), else their quantile bins over the pooled values.
py::tuple get_counter_values(py::object self, py::object values, py::object all_values, py::object is_categorical) {
    py::object Counter = py::module_::import("collections").attr("Counter"_id);
    if (truthy(is_categorical)) {
        py::object counter = Counter(values);
        py::object zero = py::int_(0);
        // The pooled values in order of first occurrence.
        py::object pooled = per_pooled_column(self, all_values, py::make_tuple("unique"), [&] {
            return py::list(py::module_::import("pandas").attr("unique"_id)(all_values));
        });
        for (py::handle value : pooled) {
            int present = PySequence_Contains(counter.ptr(), value.ptr());
            if (present < 0) throw py::error_already_set();
            if (!present) counter[value] = zero;
        }
        return py::make_tuple(counter, values);
    }
    py::list digitized_values_list = quantile_bins(self, values, all_values).attr("tolist"_id)();
    return py::make_tuple(Counter(digitized_values_list), digitized_values_list);
}

// P(target class | feature class) of one side, classes in ascending order; shared with the
// whole-dataset conditional tables.
py::object calculate_conditionals(py::object target_counter, py::object feature_counter, py::object target_values,
                                  py::object feature_values) {
    return py::module_::import("orva.datasets.utils")
        .attr("calculate_conditionals_from_counter"_id)(target_counter, feature_counter, target_values, feature_values);
}

// Gives each of two counters the classes of the other, with count 0.
void share_classes(py::object a, py::object b) {
    py::object zero = py::int_(0);
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        for (py::handle key : py::list(from)) {
            int present = PySequence_Contains(to.ptr(), key.ptr());
            if (present < 0) throw py::error_already_set();
            if (!present) to[key] = zero;
        }
    }
}

// --- the built-in measures, computed natively ----------------------------------------------------

// The kernel measure of a built-in measure (the registered function itself), or none for any other.
std::optional<cs::Measure> native_measure(py::handle measure) {
    static py::object* registered[3] = {
        new py::object(py::module_::import("orva.drift_measures").attr("kl_divergence"_id)),
        new py::object(py::module_::import("orva.drift_measures").attr("jensen_shannon_distance"_id)),
        new py::object(py::module_::import("orva.drift_measures").attr("earth_mover_distance"_id))};
    if (measure.is(*registered[0])) return cs::Measure::KullbackLeibler;
    if (measure.is(*registered[1])) return cs::Measure::JensenShannon;
    if (measure.is(*registered[2])) return cs::Measure::EarthMover;
    return std::nullopt;
}

py::object table_array(const cs::Tables& t, bool base) {
    py::array_t<double> out({t.targets, t.features});
    const std::vector<double>& cells = base ? t.base : t.comparison;
    std::copy(cells.begin(), cells.end(), out.mutable_data());
    return std::move(out);
}

// Both tables when they are two-dimensional float64 arrays of the same shape, else none.
std::optional<cs::Tables> native_tables(py::handle base_cp, py::handle comp_cp) {
    using Exact = py::array_t<double, py::array::c_style>;
    auto usable = [](py::handle t) {
        return py::isinstance<py::array>(t) && py::reinterpret_borrow<py::array>(t).ndim() == 2 &&
               py::reinterpret_borrow<py::array>(t).dtype().equal(py::dtype::of<double>());
    };
    if (!usable(base_cp) || !usable(comp_cp)) return std::nullopt;
    Exact base = Exact::ensure(base_cp), comp = Exact::ensure(comp_cp);
    if (!base || !comp) return std::nullopt;
    if (base.shape(0) != comp.shape(0) || base.shape(1) != comp.shape(1) || base.shape(1) == 0) return std::nullopt;
    cs::Tables t{static_cast<std::size_t>(base.shape(0)), static_cast<std::size_t>(base.shape(1)), {}, {}};
    t.base.assign(base.data(), base.data() + base.size());
    t.comparison.assign(comp.data(), comp.data() + comp.size());
    return t;
}

// Logs the shapes and the tables of a segment whose first column the measure failed on.
void log_failed_tables(py::handle logger, py::handle base_cp, py::handle comp_cp) {
    if (!debug_enabled(logger)) return;
    debug(logger, "base cp shape = " + text(base_cp.attr("shape"_id)));
    debug(logger, "comp cp shape = " + text(comp_cp.attr("shape"_id)));
    debug(logger, text(base_cp));
    debug(logger, text(comp_cp));
}

// Whether SciPy's earth mover's distance sums its terms with `numpy.vecdot` (its `np_vecdot` takes it
// under NumPy 2), in the linear algebra library's order, where the kernel sums them as `numpy.sum`
// does (as SciPy does under NumPy 1).
bool scipy_sums_by_vecdot() {
    static const bool by_vecdot = [] {
        py::module_ stats = py::module_::import("scipy.stats._stats_py");
        std::string version = py::str(np().attr("__version__"_id));
        return py::hasattr(stats, "np_vecdot") && version > "2.0";
    }();
    return by_vecdot;
}

// The earth mover's distances the kernel measured, summed again by `numpy.vecdot` where SciPy sums
// them so; a sum that is not finite is left to the measure.
void earth_mover_by_vecdot(const cs::Tables& t, std::vector<cs::ColumnDistance>& distances) {
    if (!scipy_sums_by_vecdot()) return;
    static py::object* vecdot = new py::object(np().attr("vecdot"_id));  // kept for the process
    auto array = [](const std::vector<double>& v) { return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data()); };
    for (std::size_t j = 0; j < distances.size(); ++j) {
        cs::ColumnDistance& d = distances[j];
        if (d.state != cs::ColumnDistance::State::Measured) continue;
        std::optional<cd::Factors> f = cd::earth_mover_factors(cs::table_column(t, true, j), cs::table_column(t, false, j));
        const double value = f ? (*vecdot)(array(f->distances), array(f->widths)).cast<double>() : NAN;
        if (std::isfinite(value)) d.value = value;
        else d.state = cs::ColumnDistance::State::Unanswered;
    }
}

// The columns the kernel left unanswered, measured by the built-in measure itself.
void ask_measure(py::handle self, const cs::Tables& t, std::vector<cs::ColumnDistance>& distances,
                 const std::function<void()>& on_first_failure) {
    py::object measure = self.attr("measure"_id);
    auto as_list = [](const std::vector<double>& v) {
        py::list out;
        for (double d : v) out.append(py::float_(d));
        return out;
    };
    for (std::size_t j = 0; j < distances.size(); ++j) {
        cs::ColumnDistance& d = distances[j];
        if (d.state != cs::ColumnDistance::State::Unanswered) continue;
        py::object value;
        try {
            value = measure(as_list(cs::table_column(t, true, j)), as_list(cs::table_column(t, false, j))).attr("value"_id);
        } catch (py::error_already_set&) {
            if (j == 0) on_first_failure();
            throw;
        }
        d = {cs::ColumnDistance::State::Skipped, 0.0};
        if (!value.is_none() && !compare(value, value, Py_NE)) d = {cs::ColumnDistance::State::Measured, value.cast<double>()};
    }
}

// A side's score from its column distances: the largest as a NumPy float, or 0.0.
py::object side_score(const std::vector<cs::ColumnDistance>& distances) {
    cs::Largest largest = cs::largest(distances);
    if (!largest.measured) return py::float_(0.0);
    static py::object* float64 = new py::object(np().attr("float64"_id));
    return (*float64)(largest.value);
}

// The largest distance of the measure between the columns of the two conditional tables.
py::object table_distance(py::object self, py::object base_cp, py::object comp_cp) {
    py::object n = np();
    py::object logger = self.attr("logger"_id);
    bool log_on = debug_enabled(logger);
    if (log_on) {
        debug(logger, text(base_cp));
        debug(logger, text(comp_cp));
    }
    py::object measure = self.attr("measure"_id);
    // The built-in measures are computed by the kernel on the two tables, column by column, and
    // asked where the kernel does not answer; any other measure is called for every column.
    if (std::optional<cs::Measure> kernel = native_measure(measure)) {
        if (std::optional<cs::Tables> t = native_tables(base_cp, comp_cp)) {
            std::vector<cs::ColumnDistance> distances = cs::column_distances(*t, *kernel);
            if (*kernel == cs::Measure::EarthMover) earth_mover_by_vecdot(*t, distances);
            ask_measure(self, *t, distances, [&] { log_failed_tables(logger, base_cp, comp_cp); });
            return side_score(distances);
        }
    }
    py::object isnan = n.attr("isnan"_id);
    auto column = [](py::handle table, long long j) {
        return table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
    };
    auto has_nan = [&](py::handle values) { return truthy(isnan(values).attr("any"_id)()); };
    // The distance of column j, or None when a side has no rows of that class.
    auto distance = [&](long long j) -> py::object {
        py::object base_col = column(base_cp, j), comp_col = column(comp_cp, j);
        if (has_nan(base_col) || has_nan(comp_col)) return py::none();
        return measure(base_col.attr("tolist"_id)(), comp_col.attr("tolist"_id)()).attr("value"_id);
    };

    long long num_feature_classes = py::tuple(base_cp.attr("shape"_id))[1].cast<long long>();
    py::object max_distance = py::float_(0.0);
    // A class whose distance is not-a-number is passed over like one without rows on a side.
    auto measured = [](const py::object& d) { return !d.is_none() && !compare(d, d, Py_NE); };
    try {
        py::object first = distance(0);
        if (measured(first)) max_distance = first;
    } catch (py::error_already_set&) {
        log_failed_tables(logger, base_cp, comp_cp);
        throw;
    }
    for (long long j = 1; j < num_feature_classes; ++j) {
        py::object class_dist = distance(j);
        if (!measured(class_dist)) continue;
        if (!compare(max_distance, class_dist, Py_GT)) max_distance = class_dist;
    }
    return max_distance;
}


// --- a segment's tables from per-tree classes ----------------------------------------------------
//
// With the tree's own hooks, a segment's tables come from the class of every
// row, worked out once per tree, instead of counting the values of each segment anew. The classes
// are those the hooks give: for a categorical score feature every pooled value of a column (in
// ascending order), else the quantile bins present in either side of the segment (ascending).

// The class of every base and comparison row of one column.
struct ColumnClasses {
    std::vector<std::int32_t> x, y;
    std::size_t count = 0;  // classes (categorical) or bins + 1 (binned)
};

struct TreeClasses {
    ColumnClasses feature, target;
    bool fixed = true;  // categorical: every class belongs to every segment
    // Every row's pair of classes as one bucket (feature class * target classes + target class).
    std::vector<std::int32_t> x_bucket, y_bucket;
    cs::Classes classes() const { return {feature.count, target.count, fixed}; }
    std::size_t buckets() const { return feature.count * target.count; }
    // The split columns, coded at the first node the split search scores natively (none: unreadable),
    // shared by the trees of a search (see SharedTables).
    std::shared_ptr<SplitColumns> columns;
    bool columns_made = false;
};

py::object tree_class() { return py::module_::import("orva.algorithms.concept_drift_decision_tree").attr("OrvaConceptDriftDecisionTree"_id); }

// Whether the tree scores with the hooks of this class (no subclass or instance replaces them).
bool own_hooks(py::handle self,
               std::initializer_list<const char*> hooks = {"get_counter_values", "calculate_conditionals",
                                                           "get_x_masked_feature", "get_y_masked_feature",
                                                           "is_categorical"}) {
    static py::object* cls = new py::object(tree_class());
    py::object type = py::type::of(self);
    py::object dict = py::getattr(self, "__dict__", py::dict());
    for (const char* hook : hooks) {
        if (dict.contains(hook)) return false;
        if (!py::object(type.attr(hook)).is(cls->attr(hook))) return false;
    }
    return true;
}

// A column of the base or the comparison table.
py::object column_array(py::handle table, py::handle columns, py::handle feature) {
    return table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns.attr("index"_id)(feature))];
}

using orva::kernels::kExactDoubleLimit;

// The rank of every value of a column among the ascending numbers; false unless every value is a
// Python int or float (in an array of objects), or the array is of int64 or float64, and is one of
// the numbers.
bool ranked_numbers(py::handle column, const std::vector<double>& ascending, std::vector<std::int32_t>& into) {
    py::array values = py::reinterpret_borrow<py::array>(column);
    const char kind = values.dtype().kind();
    if (values.ndim() != 1 || (kind != 'O' && kind != 'i' && kind != 'f') || (kind != 'O' && values.itemsize() != 8))
        return false;
    const auto* data = static_cast<const char*>(values.data());
    const py::ssize_t stride = values.strides(0);
    auto rank = [&](double d) {
        auto at = std::lower_bound(ascending.begin(), ascending.end(), d);
        if (at == ascending.end() || *at != d) return false;
        into.push_back(static_cast<std::int32_t>(at - ascending.begin()));
        return true;
    };
    for (py::ssize_t i = 0; i < values.shape(0); ++i) {
        const char* item = data + i * stride;
        double d;
        if (kind == 'f') {
            std::memcpy(&d, item, sizeof d);
        } else if (kind == 'i') {
            std::int64_t v;
            std::memcpy(&v, item, sizeof v);
            d = static_cast<double>(v);
            if (std::fabs(d) > kExactDoubleLimit) return false;
        } else {
            PyObject* v;
            std::memcpy(&v, item, sizeof v);
            if (PyFloat_CheckExact(v)) {
                d = PyFloat_AS_DOUBLE(v);
            } else if (PyLong_CheckExact(v)) {
                int overflow = 0;
                const long long l = PyLong_AsLongLongAndOverflow(v, &overflow);
                d = static_cast<double>(l);
                if (overflow || std::fabs(d) > kExactDoubleLimit) return false;
            } else {
                return false;
            }
        }
        if (!rank(d)) return false;
    }
    return true;
}

// Categorical: the rank of every row's value among the pooled values; none unless every pooled
// value is a str or every one a number (an int or a float: a plain total order without missing
// values, where equal numbers are one class as a dict counts them). Beside texts, the missing values
// (None, NaN, pandas' NA) are one class after them, as the conditionals count a counter's keys.
std::optional<ColumnClasses> categorical_classes(py::handle self, py::handle pooled_values, py::handle x_values,
                                                 py::handle y_values) {
    py::object pooled = per_pooled_column(self, pooled_values, py::make_tuple("unique"), [&] {
        return py::list(py::module_::import("pandas").attr("unique"_id)(pooled_values));
    });
    py::list uniques;
    bool strings = true, numbers = true, missing = false;
    auto is_number = [](py::handle value) { return PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr()); };
    for (py::handle v : pooled) {
        py::object value = py::reinterpret_borrow<py::object>(v);
        if (py::isinstance(value, np().attr("integer"_id))) value = py::int_(value);
        else if (py::isinstance(value, np().attr("floating"_id))) value = py::float_(value.cast<double>());
        if (!PyUnicode_CheckExact(value.ptr()) && orva::datasets::is_missing(value)) {
            missing = true;
            numbers = false;
            continue;
        }
        strings = strings && PyUnicode_CheckExact(value.ptr());
        numbers = numbers && is_number(value);
        uniques.append(value);
    }
    if (!strings && !numbers) return std::nullopt;
    orva::datasets::ValueOrder order = orva::datasets::order_values(uniques);
    if (order.first_missing >= 0 || order.ascending.size() != py::len(uniques)) return std::nullopt;
    ColumnClasses out;
    out.count = py::len(uniques) + (missing ? 1 : 0);
    if (numbers) {
        // Numbers of at most 2**53 in size are ranked by value, as doubles.
        std::vector<double> ascending;
        for (Py_ssize_t position : order.ascending) {
            py::handle v = uniques[position];
            const double d = PyFloat_CheckExact(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : PyLong_AsDouble(v.ptr());
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (std::fabs(d) > kExactDoubleLimit || (!ascending.empty() && !(ascending.back() < d)))
                return std::nullopt;
            ascending.push_back(d);
        }
        if (!ranked_numbers(x_values, ascending, out.x) || !ranked_numbers(y_values, ascending, out.y))
            return std::nullopt;
        return out;
    }
    py::dict rank;
    for (std::size_t r = 0; r < order.ascending.size(); ++r) rank[uniques[order.ascending[r]]] = py::int_(r);
    if (py::len(rank) != py::len(uniques)) return std::nullopt;
    const auto missing_class = static_cast<std::int32_t>(py::len(uniques));
    for (auto [values, into] : {std::pair{x_values, &out.x}, std::pair{y_values, &out.y}}) {
        for (py::handle v : py::list(values.attr("tolist"_id)())) {
            if (!PyUnicode_CheckExact(v.ptr())) {
                if (!missing || !orva::datasets::is_missing(v)) return std::nullopt;
                into->push_back(missing_class);
                continue;
            }
            PyObject* found = PyDict_GetItemWithError(rank.ptr(), v.ptr());
            if (!found) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return std::nullopt;
            }
            into->push_back(py::handle(found).cast<std::int32_t>());
        }
    }
    return out;
}

// Binned: the quantile bin of every row, as the tree's binning numbers it against the pooled edges.
ColumnClasses binned_classes(py::handle self, py::handle pooled_values, py::handle x_values, py::handle y_values) {
    ColumnClasses out;
    for (auto [values, into] : {std::pair{x_values, &out.x}, std::pair{y_values, &out.y}}) {
        auto bins = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
            quantile_bins(self, py::reinterpret_borrow<py::object>(values), pooled_values));
        if (!bins) throw py::error_already_set();
        for (py::ssize_t i = 0; i < bins.size(); ++i) {
            const std::int64_t bin = bins.data()[i];
            into->push_back(static_cast<std::int32_t>(bin));
            out.count = std::max(out.count, static_cast<std::size_t>(bin) + 1);
        }
    }
    return out;
}

// The classes of a column of the tree's tables (`make`; none: not usable), made once per search where
// the trees of a search share their tables: they depend on the tables, the column, its kind and the
// number of bins alone.
std::optional<ColumnClasses> shared_classes(py::handle self, py::handle column, bool categorical, py::handle bins,
                                            const std::function<std::optional<ColumnClasses>()>& make) {
    SharedTables* shared = SharedTables::current();
    py::object x = self.attr("x"_id), y = self.attr("y"_id);
    if (!shared || !shared->gave(x) || !shared->gave(y)) return make();
    // y is held by the search as long as x: its identity names it.
    py::tuple key = py::make_tuple("concept classes", py::int_(reinterpret_cast<std::uintptr_t>(y.ptr())),
                                   py::tuple(self.attr("x_columns"_id)), py::tuple(self.attr("y_columns"_id)), column,
                                   py::bool_(categorical), bins);
    py::object kept = shared->derived(x, key, [&]() -> py::object {
        std::optional<ColumnClasses> made = make();
        if (!made) return py::none();
        return py::capsule(new ColumnClasses(std::move(*made)),
                           [](void* p) { delete static_cast<ColumnClasses*>(p); });
    });
    if (kept.is_none()) return std::nullopt;
    return *kept.cast<py::capsule>().get_pointer<ColumnClasses>();
}

// The per-tree classes, made on first use and kept on the tree with what they were made from.
TreeClasses* tree_classes(py::handle self, py::handle categorical) {
    py::object x = self.attr("x"_id), y = self.attr("y"_id), x_columns = self.attr("x_columns"_id),
               y_columns = self.attr("y_columns"_id);
    py::object feature = self.attr("score_feature"_id), target = self.attr("target_feature"_id);
    py::object feature_all = self.attr("_feature_values_all"_id), target_all = self.attr("_target_values_all"_id);
    py::object bins = self.attr("number_of_bins"_id);
    const bool is_categorical = truthy(categorical);
    py::tuple made_from = py::make_tuple(x, y, feature_all, target_all, feature, target, is_categorical, bins);
    if (TreeClasses* kept; find_tree_cache(self, "_row_classes", made_from, 4, kept)) return kept;
    auto classes = std::make_unique<TreeClasses>();
    classes->fixed = is_categorical;
    bool usable = true;
    try {
        auto classes_of = [&](py::handle column, py::handle pooled) {
            return shared_classes(self, column, is_categorical, bins, [&]() -> std::optional<ColumnClasses> {
                py::object x_values = column_array(x, x_columns, column), y_values = column_array(y, y_columns, column);
                if (is_categorical) return categorical_classes(self, pooled, x_values, y_values);
                return binned_classes(self, pooled, x_values, y_values);
            });
        };
        auto f = classes_of(feature, feature_all);
        auto t = classes_of(target, target_all);
        usable = f && t;
        if (usable) classes->feature = std::move(*f), classes->target = std::move(*t);
    } catch (py::error_already_set&) {
        // Values the classes cannot be made of: the general way reports them where a segment needs them.
        usable = false;
    }
    if (usable) {
        for (auto [f, t, into] : {std::tuple{&classes->feature.x, &classes->target.x, &classes->x_bucket},
                                  std::tuple{&classes->feature.y, &classes->target.y, &classes->y_bucket}}) {
            into->resize(f->size());
            for (std::size_t r = 0; r < f->size(); ++r)
                (*into)[r] = static_cast<std::int32_t>(static_cast<std::size_t>((*f)[r]) * classes->target.count +
                                                       static_cast<std::size_t>((*t)[r]));
        }
    } else {
        classes.reset();
    }
    return keep_tree_cache(self, "_row_classes", made_from, std::move(classes));
}

// The rows of one side of a segment: the node's rows, narrowed to the selected ones; none when they
// are not plain row numbers of the table or the selection does not fit them.
std::optional<std::vector<std::int64_t>> segment_rows(py::handle anode, bool base, py::handle selection,
                                                      std::size_t rows_in_table) {
    std::optional<NodeRows> node = NodeRows::checked(anode, base, rows_in_table);
    if (!node) return std::nullopt;
    const std::span<const std::int64_t> rows = node->rows();
    if (selection.is_none()) return std::vector<std::int64_t>(rows.begin(), rows.end());
    auto keep = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
        np().attr("asarray"_id)(selection, py::arg("dtype") = np().attr("bool_"_id)));
    if (!keep || keep.ndim() != 1 || static_cast<std::size_t>(keep.size()) != rows.size()) return std::nullopt;
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (keep.data()[i]) out.push_back(rows[i]);
    return out;
}

// The score of a segment from the per-tree classes, or none where the general way must be taken.
std::optional<py::object> native_segment_score(py::object self, py::object anode, py::object masked_segments) {
    if (!own_hooks(self)) return std::nullopt;
    py::object selection_x = py::none(), selection_y = py::none();
    if (!masked_segments.is_none()) {
        py::tuple pair = py::tuple(masked_segments);
        if (py::len(pair) != 2) return std::nullopt;
        selection_x = pair[0], selection_y = pair[1];
    }
    TreeClasses* classes = tree_classes(self, self.attr("is_categorical"_id)(self.attr("score_feature"_id)));
    if (classes == nullptr) return std::nullopt;
    auto base = segment_rows(anode, true, selection_x, classes->feature.x.size());
    auto comp = segment_rows(anode, false, selection_y, classes->feature.y.size());
    if (!base || !comp) return std::nullopt;
    cs::Side side = cs::side_of_rows(classes->x_bucket, classes->y_bucket, *base, *comp, classes->buckets());
    std::optional<cs::Tables> tables = cs::side_tables(side, classes->classes());
    if (!tables) return py::float_(0.0);
    return table_distance(self, table_array(*tables, true), table_array(*tables, false));
}


py::object score_masked_segment(py::object self, py::object anode, py::object masked_segments) {
    if (std::optional<py::object> score = native_segment_score(self, anode, masked_segments)) return *score;
    py::object n = np();
    py::object score_feature = self.attr("score_feature"_id), target_feature = self.attr("target_feature"_id);
    py::object base_feature = self.attr("get_x_masked_feature"_id)(anode, score_feature);
    py::object comp_feature = self.attr("get_y_masked_feature"_id)(anode, score_feature);
    py::object base_target = self.attr("get_x_masked_feature"_id)(anode, target_feature);
    py::object comp_target = self.attr("get_y_masked_feature"_id)(anode, target_feature);
    if (!masked_segments.is_none()) {
        py::tuple pair = py::tuple(masked_segments);
        if (py::len(pair) != 2) throw py::value_error("masked_segments must hold a base and a comparison selection");
        py::object base_rows = n.attr("asarray"_id)(pair[0], py::arg("dtype") = n.attr("bool_"_id));
        py::object comp_rows = n.attr("asarray"_id)(pair[1], py::arg("dtype") = n.attr("bool_"_id));
        base_feature = base_feature[base_rows], base_target = base_target[base_rows];
        comp_feature = comp_feature[comp_rows], comp_target = comp_target[comp_rows];
    }
    if (py::len(base_feature) == 0 || py::len(comp_feature) == 0) return py::float_(0.0);

    py::object categorical = self.attr("is_categorical"_id)(score_feature);
    py::object target_all = self.attr("_target_values_all"_id), feature_all = self.attr("_feature_values_all"_id);
    py::tuple base_t = self.attr("get_counter_values"_id)(base_target, target_all, categorical);
    py::tuple comp_t = self.attr("get_counter_values"_id)(comp_target, target_all, categorical);
    py::tuple base_f = self.attr("get_counter_values"_id)(base_feature, feature_all, categorical);
    py::tuple comp_f = self.attr("get_counter_values"_id)(comp_feature, feature_all, categorical);
    share_classes(base_t[0], comp_t[0]);
    share_classes(base_f[0], comp_f[0]);
    py::object base_cp = self.attr("calculate_conditionals"_id)(base_t[0], base_f[0], base_t[1], base_f[1]);
    py::object comp_cp = self.attr("calculate_conditionals"_id)(comp_t[0], comp_f[0], comp_t[1], comp_f[1]);

    return table_distance(self, base_cp, comp_cp);
}

py::object score_split(py::object self, py::object anode, py::object split_feature, py::object split_function,
                       py::object split_value, py::object split_symbol) {
    py::object n = np();
    py::object x_lhs = orva::coded::split_rows(split_function, self.attr("get_x_masked_feature"_id)(anode, split_feature), split_value);
    py::object x_rhs = n.attr("logical_not"_id)(x_lhs);
    py::object y_lhs = orva::coded::split_rows(split_function, self.attr("get_y_masked_feature"_id)(anode, split_feature), split_value);
    py::object y_rhs = n.attr("logical_not"_id)(y_lhs);
    long long num_lhs = n.attr("count_nonzero"_id)(x_lhs).cast<long long>();
    long long num_rhs = n.attr("count_nonzero"_id)(x_rhs).cast<long long>();
    // The complements go to a replaced segment scorer as lists; the tree's own reads the arrays.
    if (!own_hooks(self, {"_score_masked_segment"})) {
        x_rhs = x_rhs.attr("tolist"_id)();
        y_rhs = y_rhs.attr("tolist"_id)();
    }
    py::object left = self.attr("_score_masked_segment"_id)(anode, py::make_tuple(x_lhs, y_lhs));
    py::object right = self.attr("_score_masked_segment"_id)(anode, py::make_tuple(x_rhs, y_rhs));
    log_feature_split(self.attr("logger"_id), self.attr("score_feature"_id), split_feature, split_symbol, split_value,
                      num_lhs, num_rhs, left, right, "  members, not ");
    return choose_split_score(left, right, num_lhs, num_rhs, self.attr("min_samples"_id), truthy(self.attr("maximize"_id)));
}


// --- native scoring of a node's candidate splits --------------------------------------------------

// The eligibility predicate of the native split scoring (one place): a tree of exactly this class
// (see register_batch_scorer) whose instance replaces none of the hooks a split's score goes
// through, scored by one of the built-in measures (Kullback-Leibler, Jensen-Shannon, earth mover),
// over two-dimensional array tables. Per tree the score feature's and the target's classes must be
// made natively (see tree_classes) and the split columns read (see SplitColumns), else the node is
// scored the general way.
bool serves(py::handle self) {
    if (!own_hooks(self, {"get_counter_values", "calculate_conditionals", "get_x_masked_feature",
                          "get_y_masked_feature", "is_categorical", "_score_masked_segment", "score_split"}))
        return false;
    if (!native_measure(self.attr("measure"_id))) return false;
    py::object ndarray = np().attr("ndarray"_id);
    for (const char* table : {"x", "y"}) {
        py::object t = self.attr(table);
        if (!py::isinstance(t, ndarray) || t.attr("ndim"_id).cast<int>() != 2) return false;
    }
    return true;
}

// The tree's classes with its split columns coded; none when either cannot be made natively.
TreeClasses* split_data(py::handle self) {
    TreeClasses* classes = tree_classes(self, self.attr("is_categorical"_id)(self.attr("score_feature"_id)));
    if (!classes) return nullptr;
    if (!classes->columns_made) {
        classes->columns_made = true;
        try {
            py::array xt = py::reinterpret_borrow<py::array>(self.attr("x"_id)),
                      yt = py::reinterpret_borrow<py::array>(self.attr("y"_id));
            py::list x_names = self.attr("x_columns"_id), y_names = self.attr("y_columns"_id);
            if (SharedTables* shared = SharedTables::current()) classes->columns = shared->columns(xt, yt, x_names, y_names);
            if (!classes->columns) classes->columns = std::make_shared<SplitColumns>(xt, yt, x_names, y_names);
        } catch (py::error_already_set&) {
            // Columns the native scoring cannot read: the general way reports them where a split needs them.
            classes->columns.reset();
        }
    }
    return classes->columns ? classes : nullptr;
}

SplitColumns* coded_columns(py::handle self) {
    TreeClasses* data = split_data(self);
    return data ? data->columns.get() : nullptr;
}

// One side of a scored candidate: its tables (none: a sample without rows) and column distances.
struct ScoredSide {
    std::optional<cs::Tables> tables;
    std::vector<cs::ColumnDistance> distances;
    bool unanswered = false;
};

struct ScoredSplit {
    std::int64_t num_lhs = 0, num_rhs = 0;
    ScoredSide left, right;
    py::object score;  // made when asked
};

class ConceptBatch : public SplitBatch {
public:
    ConceptBatch(py::handle self, std::vector<FeatureCandidates> features, std::vector<std::vector<ScoredSplit>> scored)
        : self_(py::reinterpret_borrow<py::object>(self)), features_(std::move(features)), scored_(std::move(scored)),
          min_samples_(self.attr("min_samples"_id)), maximize_(truthy(self.attr("maximize"_id))) {}

    py::object score(std::size_t f, std::size_t c) override {
        ScoredSplit& s = scored_[f][c];
        if (!s.score) s.score = choose_split_score(side(s.left), side(s.right), s.num_lhs, s.num_rhs, min_samples_, maximize_);
        return s.score;
    }

    // The records `score_split` writes: each side's tables, then the split.
    void log(std::size_t f, std::size_t c) override {
        ScoredSplit& s = scored_[f][c];
        py::object logger = self_.attr("logger"_id);
        for (const ScoredSide* side : {&s.left, &s.right}) {
            if (!side->tables) continue;
            debug(logger, text(table_array(*side->tables, true)));
            debug(logger, text(table_array(*side->tables, false)));
        }
        const FeatureCandidates& fc = features_[f];
        log_feature_split(logger, self_.attr("score_feature"_id), fc.feature, py::str(fc.categorical ? "==" : "<="),
                          fc.values[c], s.num_lhs, s.num_rhs, side(s.left), side(s.right), "  members, not ");
    }

private:
    static py::object side(const ScoredSide& s) { return s.tables ? side_score(s.distances) : py::float_(0.0); }

    py::object self_;
    std::vector<FeatureCandidates> features_;
    std::vector<std::vector<ScoredSplit>> scored_;
    py::object min_samples_;
    bool maximize_;
};

std::unique_ptr<SplitBatch> native_scores(py::handle self, py::handle anode, const std::vector<FeatureCandidates>& features) {
    TreeClasses* data = split_data(self);
    if (!data) return nullptr;
    auto coded = code_candidates(*data->columns, self.attr("x_columns"_id), features);
    if (!coded) return nullptr;
    const cs::Measure measure = *native_measure(self.attr("measure"_id));
    const NodeRows x_node = NodeRows::of(anode, true), y_node = NodeRows::of(anode, false);
    const std::span<const std::int64_t> x_rows = x_node.rows(), y_rows = y_node.rows();
    const ds::Score score{data->x_bucket, data->y_bucket, static_cast<std::int32_t>(data->buckets()), false};
    const cs::Classes classes = data->classes();
    std::vector<std::vector<ScoredSplit>> scored(coded->size());
    {
        py::gil_scoped_release release;
        const ds::Node node{x_rows, y_rows};
        // The distances weigh more than the rows alone.
        spread(coded->size(), coded->size() * (x_rows.size() + y_rows.size()) * 4, [&](std::size_t i) {
            const CodedCandidates& c = (*coded)[i];
            std::vector<ds::Split> splits =
                ds::count_splits(node, data->columns->column(c.column), score, c.rule, c.values);
            scored[i].resize(splits.size());
            for (std::size_t k = 0; k < splits.size(); ++k) {
                ScoredSplit& s = scored[i][k];
                s.num_lhs = splits[k].left.n_x;
                s.num_rhs = splits[k].right.n_x;
                for (auto [side, into] : {std::pair{&splits[k].left, &s.left}, std::pair{&splits[k].right, &s.right}}) {
                    into->tables = cs::side_tables(*side, classes);
                    if (!into->tables) continue;
                    into->distances = cs::column_distances(*into->tables, measure);
                    for (const cs::ColumnDistance& d : into->distances)
                        into->unanswered = into->unanswered || d.state == cs::ColumnDistance::State::Unanswered;
                }
            }
        });
    }
    // What the kernel leaves to the measure, asked in the order the general search asks it.
    py::object logger = self.attr("logger"_id);
    for (auto& feature : scored)
        for (ScoredSplit& s : feature)
            for (ScoredSide* side : {&s.left, &s.right}) {
                if (measure == cs::Measure::EarthMover && side->tables) {
                    earth_mover_by_vecdot(*side->tables, side->distances);
                    for (const cs::ColumnDistance& d : side->distances)
                        side->unanswered = side->unanswered || d.state == cs::ColumnDistance::State::Unanswered;
                }
                if (side->unanswered) {
                    const cs::Tables& t = *side->tables;
                    ask_measure(self, t, side->distances,
                                [&] { log_failed_tables(logger, table_array(t, true), table_array(t, false)); });
                }
            }
    return std::make_unique<ConceptBatch>(self, features, std::move(scored));
}

}  // namespace

ORVA_MODULE("orva.algorithms.concept_drift_decision_tree", m) {
    pykit::import_names(m, "orva.algorithms.abstract_decision_tree", {"OrvaBaseDecisionTree", "TreeNode"});
    pykit::import_names(m, "orva.drift_measures", {"DriftMeasure", "kl_divergence"});
    pykit::import_names(m, "collections", {"Counter"});
    m.attr("logging"_id) = py::module_::import("logging");
    m.attr("np"_id) = np();
    m.attr("pd"_id) = py::module_::import("pandas");
    py::object base = m.attr("OrvaBaseDecisionTree"_id);
    py::dict scope(m.attr("__dict__"_id));
    auto signature = [&](const std::string& text) { return pykit::as_written(text, scope); };
    py::object cls =
        pykit::ClassBuilder(m, "OrvaConceptDriftDecisionTree")
            .base(base)
            .define("__init__",
                    signature("(self, x, y, score_feature, target_feature, measure=kl_divergence, continuous=None, "
                              "categorical=None, maximize=True, threshold=0.5, min_samples=2, max_depth=-1, "
                              "find_most_granular=False, split_on_features=None, number_of_bins=10, **kwargs)"),
                    [base](const pykit::Args& a) { tree_init(base, a); })
            .define("is_split_feature", signature("(self, acolumn)"),
                    [base](const pykit::Args& a) {
                        py::object self = a["self"];
                        return split_feature_unless(base, self, a["acolumn"],
                                                    {self.attr("score_feature"_id), self.attr("target_feature"_id)});
                    })
            .define("get_counter_values", signature("(self, values, all_values, is_categorical=True)"),
                    [](const pykit::Args& a) {
                        return get_counter_values(a["self"], a["values"], a["all_values"], a["is_categorical"]);
                    })
            .define_staticmethod("calculate_conditionals",
                                 signature("(target_counter, feature_counter, target_values, feature_values)"),
                                 [](const pykit::Args& a) {
                                     return calculate_conditionals(a["target_counter"], a["feature_counter"],
                                                                   a["target_values"], a["feature_values"]);
                                 })
            .define("_score_masked_segment", signature("(self, anode, masked_segments=None)"),
                    [](const pykit::Args& a) {
                        return score_masked_segment(a["self"], a["anode"], a["masked_segments"]);
                    })
            .define("calculate_score", signature("(self, anode)"),
                    [](const pykit::Args& a) { return a["self"].attr("_score_masked_segment"_id)(a["anode"]); },
                    "Returns a score for this node.")
            .define("score_split", signature(kScoreSplitSignature),
                    [](const pykit::Args& a) {
                        return score_split(a["self"], a["anode"], a["split_feature"], a["split_function"],
                                           a["split_value"], a["split_symbol"]);
                    })
            .define("stop_split", signature("(self, anode)"),
                    [base](const pykit::Args& a) -> py::object {
                        py::object self = a["self"], anode = a["anode"];
                        py::object stop = base.attr("stop_split"_id)(self, anode);
                        if (truthy(stop)) return stop;
                        return py::bool_(compare(anode.attr("score"_id), py::float_(0.0), Py_EQ));
                    })
            .method("get_title",
                    [](py::object self) {
                        return to_str("Concept Drift for feature " + text(self.attr("score_feature"_id)) +
                                      " RCA Decision Tree");
                    })
            .build();
    register_batch_scorer(cls, {&serves, &native_scores, &coded_columns});
}

// orva.algorithms.drift_decision_tree: the segment tree that finds where one column (the score
// feature) has drifted between base data `x` and comparison data `y`, scored by a drift measure.
//
// The split search scores every candidate of a node at once natively (`native_scores`) for the
// built-in population stability index and Jensen-Shannon distance over the default histograms and
// for the built-in Kolmogorov-Smirnov p-value; any other measure or configuration takes the general
// way, one `score_split` call per candidate.
#include "orva/datasets/value_order.hpp"
#include "orva/algorithms/abstract_decision_tree.hpp"
#include "orva/algorithms/coded_columns.hpp"
#include "orva/ks_test.hpp"

#include "kernels/drift_split.hpp"
#include "kernels/histogram.hpp"
#include "kernels/ks_split.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace py = pybind11;

namespace {

using namespace orva::trees;
namespace ds = orva::kernels::drift_split;

// The measure's value between base and comparison values, with the tree's keyword arguments.
py::object measured(py::handle self, py::handle base, py::handle comparison) {
    return orva::datasets::drift_value_of(self.attr("measure"), base, comparison, self.attr("kwargs"));
}

py::object score_split(py::object self, py::object anode, py::object split_feature, py::object split_function,
                       py::object split_value, py::object split_symbol) {
    py::object np = py::module_::import("numpy");
    py::object score_feature = self.attr("score_feature");
    py::object x_values = self.attr("get_x_masked_feature")(anode, score_feature);
    py::object y_values = self.attr("get_y_masked_feature")(anode, score_feature);
    py::object x_lhs = split_function(self.attr("get_x_masked_feature")(anode, split_feature), split_value);
    py::object x_rhs = np.attr("logical_not")(x_lhs);
    py::object y_lhs = split_function(self.attr("get_y_masked_feature")(anode, split_feature), split_value);
    py::object y_rhs = np.attr("logical_not")(y_lhs);
    long long num_lhs = np.attr("count_nonzero")(x_lhs).cast<long long>();
    long long num_rhs = np.attr("count_nonzero")(x_rhs).cast<long long>();
    if (num_lhs < 2 || num_rhs < 2) return py::none();
    py::object left = measured(self, x_values[x_lhs], y_values[y_lhs]);
    py::object right = measured(self, x_values[x_rhs], y_values[y_rhs]);
    orva::trees::log_feature_split(self.attr("logger"), score_feature, split_feature, split_symbol, split_value,
                                   num_lhs, num_rhs, left, right, " members not ");
    return orva::trees::choose_split_score(left, right, num_lhs, num_rhs, self.attr("min_samples"),
                                           truthy(self.attr("maximize")));
}


// --- native scoring -------------------------------------------------------------------------------

enum class Measure { Psi, JensenShannon, KolmogorovSmirnov };

// Whether the configuration keywords, which reach the measure and its histogram calculator, hold
// none but `breakpoints` and `is_categorical` that either reads (the others are dropped by both).
bool known_keywords(py::dict kwargs) {
    for (const char* key : {"number_of_bins", "bucket_type", "expected_dist", "new_dist"})
        if (kwargs.contains(key)) return false;
    return true;
}

std::optional<Measure> native_measure(py::handle measure) {
    py::module_ measures = py::module_::import("orva.drift_measures");
    if (measure.is(measures.attr("psi"))) return Measure::Psi;
    if (measure.is(measures.attr("jensen_shannon"))) return Measure::JensenShannon;
    if (measure.is(measures.attr("kolmogorov_smirnov"))) return Measure::KolmogorovSmirnov;
    return std::nullopt;
}

// The eligibility predicate of the native scoring (one place): a tree of exactly this class (see
// register_batch_scorer), over two-dimensional array tables, configured with no keywords that reach
// the measure or change the histogram but `breakpoints` and `is_categorical`, and scored by
//   - the built-in psi or jensen_shannon, binning its samples with the default histogram calculator
//     (none registered for arrays), either categorical or with breakpoints; or
//   - the built-in kolmogorov_smirnov with SciPy's test (no `ks_2samp` handler registered for arrays).
// Per tree (see tree_data) the columns must also be readable.
bool serves(py::handle self) {
    py::dict kwargs = self.attr("kwargs");
    const auto measure = native_measure(self.attr("measure"));
    if (!measure || !known_keywords(kwargs)) return false;
    py::module_ handlers = py::module_::import("orva.calculation_handlers");
    py::object ndarray = py::module_::import("numpy").attr("ndarray");
    if (*measure == Measure::KolmogorovSmirnov) {
        if (!handlers.attr("get_calculation_handler")("ks_2samp", ndarray).is_none()) return false;
    } else {
        if (!handlers.attr("get_histogram_calculator")(ndarray).is(handlers.attr("default_histogram_handler")))
            return false;
        bool categorical = kwargs.contains("is_categorical") && truthy(kwargs["is_categorical"]);
        if (!categorical && (!kwargs.contains("breakpoints") || kwargs["breakpoints"].is_none())) return false;
    }
    for (const char* table : {"x", "y"}) {
        py::object t = self.attr(table);
        if (!py::isinstance(t, ndarray) || t.attr("ndim").cast<int>() != 2) return false;
    }
    return true;
}

// The test's p-values a tree's split searches measured, by the sizes of the two samples and the
// statistic: a node's score is that of the side of its parent's split it holds.
using PvalueMemo = std::map<std::tuple<std::int64_t, std::int64_t, double>, double>;

// What does not change within a tree: the split features of both tables coded, the scored column
// coded by bucket or category.
struct TreeData {
    Measure measure;
    std::shared_ptr<SplitColumns> columns;  // shared by the trees of a search (see SharedTables)
    std::vector<std::int32_t> x_score, y_score;
    ds::Score score;
    ds::Ranks ranks;  // the Kolmogorov-Smirnov test's ranks, in x_score and y_score
    PvalueMemo pvalues;
};

// Buckets of a continuous scored column: for each value the bucket of the edges that counts it
// (-1: none), as the histogram of the values counts them.
using orva::kernels::value_buckets;

template <class Values>
std::optional<std::vector<std::int32_t>> buckets_at_edges(Values values, const py::array& edges) {
    if (edges.dtype().kind() == 'f') {
        auto e = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(edges);
        return value_buckets(values, std::span<const double>(e.data(), e.size()));
    }
    auto e = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(edges);
    return value_buckets(values, std::span<const std::int64_t>(e.data(), e.size()));
}

// The buckets of a column of an object table from its coded numbers: Python ints and floats compare
// with the edges as their exact doubles do. None with a NaN among them (NumPy leaves the place of
// NaN among sorted objects to chance) or values of another kind.
std::optional<std::vector<std::int32_t>> coded_buckets(const CodedColumn& column, const py::array& edges) {
    if (column.kind != CodedColumn::Kind::Number) return std::nullopt;
    if (std::any_of(column.values.begin(), column.values.end(), [](double v) { return std::isnan(v); }))
        return std::nullopt;
    return buckets_at_edges(std::span<const double>(column.values), edges);
}

std::optional<std::vector<std::int32_t>> continuous_buckets(py::handle table, py::ssize_t j, const py::array& edges) {
    py::array t = py::reinterpret_borrow<py::array>(table);
    py::object column = t[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
    const char kind = t.dtype().kind();
    auto with_values = [&](auto values) { return buckets_at_edges(values, edges); };
    if (kind == 'f' && t.itemsize() == 8) {
        auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(column);
        return with_values(std::span<const double>(a.data(), a.size()));
    }
    if (kind == 'i' && t.itemsize() == 8) {
        auto a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(column);
        return with_values(std::span<const std::int64_t>(a.data(), a.size()));
    }
    return std::nullopt;
}

// Edges the native buckets take: a one-dimensional int or float64 array, ascending, without NaN.
std::optional<py::array> plain_edges(py::handle breakpoints) {
    py::array edges = py::array::ensure(breakpoints);
    if (!edges || edges.ndim() != 1 || edges.shape(0) < 2) return std::nullopt;
    const char kind = edges.dtype().kind();
    if (kind == 'f' && edges.itemsize() == 8) {
        auto e = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(edges);
        std::span<const double> v(e.data(), e.size());
        if (orva::kernels::edges_decrease(v) || std::any_of(v.begin(), v.end(), [](double d) { return std::isnan(d); }))
            return std::nullopt;
        return edges;
    }
    if (kind == 'i' || (kind == 'u' && edges.itemsize() <= 4)) {
        auto e = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(edges);
        if (orva::kernels::edges_decrease(std::span<const std::int64_t>(e.data(), e.size()))) return std::nullopt;
        return py::array(e);
    }
    return std::nullopt;
}

// Categories of a categorical scored column over both tables, coded in one numbering: numbers by
// value (no NaN), text by equality; the two tables of one kind.
bool category_codes(const CodedColumn& x, const CodedColumn& y, std::vector<std::int32_t>& x_out,
                    std::vector<std::int32_t>& y_out, std::int32_t& count) {
    if (x.kind == CodedColumn::Kind::Unreadable || x.kind != y.kind) return false;
    std::unordered_map<double, std::int32_t> codes;
    auto code = [&](const std::vector<double>& values, std::vector<std::int32_t>& out) {
        out.reserve(values.size());
        for (double v : values) {
            if (std::isnan(v)) return false;
            auto [it, created] = codes.try_emplace(v == 0.0 ? 0.0 : v, static_cast<std::int32_t>(codes.size()));
            out.push_back(it->second);
        }
        return true;
    };
    if (!code(x.values, x_out) || !code(y.values, y_out)) return false;
    count = static_cast<std::int32_t>(codes.size());
    return true;
}

// Ranks of the scored column's values over both tables in the order in which the test sorts them:
// numbers by value, text by the interpreter's order of strings; NaN (a missing value) -1. False when
// the test cannot compare them.
bool value_ranks(const CodedColumn& x, const CodedColumn& y, const py::dict& text_codes,
                 std::vector<std::int32_t>& x_out, std::vector<std::int32_t>& y_out, std::int32_t& count) {
    if (x.kind == CodedColumn::Kind::Unreadable || x.kind != y.kind) return false;
    std::vector<double> order;  // the distinct values ascending (number, or text code)
    if (x.kind == CodedColumn::Kind::Text) {
        py::list texts = py::module_::import("builtins").attr("sorted")(text_codes);
        for (py::handle t : texts) order.push_back(text_codes[t].cast<double>());
    } else {
        for (const auto* c : {&x, &y})
            for (double v : c->values)
                if (!std::isnan(v)) order.push_back(v);
        std::sort(order.begin(), order.end());
        order.erase(std::unique(order.begin(), order.end()), order.end());  // -0.0 and 0.0 are one value
    }
    std::unordered_map<double, std::int32_t> rank;
    for (std::size_t r = 0; r < order.size(); ++r) rank.emplace(order[r] == 0.0 ? 0.0 : order[r], static_cast<std::int32_t>(r));
    for (auto [c, out] : {std::pair{&x, &x_out}, std::pair{&y, &y_out}}) {
        out->reserve(c->values.size());
        for (double v : c->values) out->push_back(std::isnan(v) ? -1 : rank.at(v == 0.0 ? 0.0 : v));
    }
    count = static_cast<std::int32_t>(order.size());
    return true;
}

// The tree's data, made at its first node and kept while the tables, the scored column and the
// configuration stay; none when its columns cannot be read natively.
TreeData* tree_data(py::handle self) {
    py::object x = self.attr("x"), y = self.attr("y"), feature = self.attr("score_feature");
    py::dict kwargs = self.attr("kwargs");
    py::object measure = self.attr("measure");
    py::tuple made_from = py::make_tuple(x, y, measure, kwargs.attr("get")("breakpoints"), feature,
                                         py::bool_(kwargs.contains("is_categorical") && truthy(kwargs["is_categorical"])));
    if (TreeData* kept; find_tree_cache(self, "_native_split_data", made_from, 4, kept)) return kept;
    auto data = std::make_unique<TreeData>();
    bool usable = true;
    try {
        data->measure = *native_measure(measure);
        py::array xt = py::reinterpret_borrow<py::array>(x), yt = py::reinterpret_borrow<py::array>(y);
        py::list x_names = self.attr("x_columns"), y_names = self.attr("y_columns");
        const bool categorical = truthy(made_from[5]);
        if (SharedTables* shared = SharedTables::current()) data->columns = shared->columns(xt, yt, x_names, y_names);
        if (!data->columns) data->columns = std::make_shared<SplitColumns>(xt, yt, x_names, y_names);
        const auto xj = x_names.attr("index")(feature).cast<py::ssize_t>();
        const auto yj = y_names.attr("index")(feature).cast<py::ssize_t>();
        data->score.categorical = categorical;
        if (data->measure == Measure::KolmogorovSmirnov) {
            const SplitColumns& c = *data->columns;
            usable = value_ranks(c.x[xj], c.y[xj], c.text_codes[xj], data->x_score, data->y_score, data->ranks.count);
        } else if (categorical) {
            // The split columns' coding of the feature: both tables' values coded with one dict.
            usable = category_codes(data->columns->x[xj], data->columns->y[xj], data->x_score, data->y_score,
                                    data->score.buckets);
        } else {
            auto edges = plain_edges(kwargs["breakpoints"]);
            std::optional<std::vector<std::int32_t>> xb, yb;
            if (edges) {
                xb = continuous_buckets(xt, xj, *edges), yb = continuous_buckets(yt, yj, *edges);
                // An object table (numbers beside text): its coded numbers.
                if (!xb) xb = coded_buckets(data->columns->x[xj], *edges);
                if (!yb) yb = coded_buckets(data->columns->y[xj], *edges);
            }
            usable = xb && yb;
            if (usable) {
                data->x_score = std::move(*xb), data->y_score = std::move(*yb);
                data->score.buckets = static_cast<std::int32_t>(edges->shape(0) - 1);
            }
        }
        data->score.x = data->ranks.x = data->x_score;
        data->score.y = data->ranks.y = data->y_score;
    } catch (py::error_already_set&) {
        // Columns the native scoring cannot read: the general way reports them where a split needs them.
        usable = false;
    }
    if (!usable) data.reset();
    return keep_tree_cache(self, "_native_split_data", made_from, std::move(data));
}

// One side's measure: absent when either sample of the side is empty (the measure gives None).
struct SideValue {
    bool present = false;
    double value = 0.0;
};

struct Scored {
    std::int64_t num_lhs = 0, num_rhs = 0;
    SideValue left, right;
    py::object left_obj, right_obj, score;  // made when asked
    bool made = false;
    bool past = false;  // a candidate the pick cannot take: not measured
};

// The Kolmogorov-Smirnov statistics of every candidate's sides, feature by feature.
using KsCandidates = std::vector<std::vector<ds::KsSplit>>;
// How the pick over the candidates goes (as `SplitBatch::settle` hears of it).
struct PickRule {
    double min_samples;
    bool maximize;
};
void ks_values(const KsCandidates& ks, std::vector<std::vector<Scored>>& scored, const PickRule* rule, PvalueMemo& memo);

// The tree's coded columns, from which the candidate search reads a node's base values.
SplitColumns* coded_columns(py::handle self) {
    TreeData* data = tree_data(self);
    return data ? data->columns.get() : nullptr;
}

class DriftBatch : public orva::trees::SplitBatch {
public:
    DriftBatch(py::handle self, std::vector<orva::trees::FeatureCandidates> features,
               std::vector<std::vector<Scored>> scored, KsCandidates ks = {}, PvalueMemo* memo = nullptr)
        : self_(py::reinterpret_borrow<py::object>(self)), features_(std::move(features)), scored_(std::move(scored)),
          ks_(std::move(ks)), memo_(memo), min_samples_(self.attr("min_samples")), maximize_(truthy(self.attr("maximize"))),
          float64_(py::module_::import("numpy").attr("float64")) {}

    // The Kolmogorov-Smirnov p-values wait for the pick, which needs only those that may make the
    // greatest score, or the least (`CandidatePvalues`).
    void settle(double min_samples, bool maximize) override {
        const PickRule rule{min_samples, maximize};
        measure(&rule);
    }

    py::object score(std::size_t f, std::size_t c) override { return made(f, c).score; }

    // The sides' values are the float64 scalars `made` builds.
    bool sides(std::size_t f, std::size_t c, Sides& out) override {
        measure();
        const Scored& s = scored_[f][c];
        out = {!s.past && s.num_lhs >= 2 && s.num_rhs >= 2, s.num_lhs, s.num_rhs, s.left.present, s.right.present,
               s.left.value, s.right.value};
        return true;
    }

    void log(std::size_t f, std::size_t c) override {
        Scored& s = made(f, c);
        if (s.num_lhs < 2 || s.num_rhs < 2) return;
        const orva::trees::FeatureCandidates& fc = features_[f];
        log_feature_split(self_.attr("logger"), self_.attr("score_feature"), fc.feature,
                          py::str(fc.categorical ? "==" : "<="), fc.values[c], s.num_lhs, s.num_rhs, s.left_obj,
                          s.right_obj, " members not ");
    }

private:
    // The p-values not yet measured: those the pick by `rule` needs, or (none) all.
    void measure(const PickRule* rule = nullptr) {
        if (ks_.empty()) return;
        ks_values(ks_, scored_, rule, *memo_);
        ks_.clear();
    }

    Scored& made(std::size_t f, std::size_t c) {
        measure();
        Scored& s = scored_[f][c];
        if (s.made) return s;
        s.made = true;
        if (s.num_lhs < 2 || s.num_rhs < 2) {
            s.score = py::none();
            return s;
        }
        auto object = [&](const SideValue& v) { return v.present ? float64_(v.value) : py::object(py::none()); };
        s.left_obj = object(s.left);
        s.right_obj = object(s.right);
        s.score = choose_split_score(s.left_obj, s.right_obj, s.num_lhs, s.num_rhs, min_samples_, maximize_);
        return s;
    }

    py::object self_;
    std::vector<orva::trees::FeatureCandidates> features_;
    std::vector<std::vector<Scored>> scored_;
    KsCandidates ks_;  // p-values not yet measured
    PvalueMemo* memo_;  // the tree's (with ks_)
    py::object min_samples_;
    bool maximize_;
    py::object float64_;
};

// The tree class itself: the native scoring serves its trees, not a subclass's (which may override
// any hook).
PyObject* tree_class = nullptr;

// A node's score natively where the split search scores natively: the measure of all of the node's
// rows (psi and jensen_shannon: None when a sample is empty; the test's p-value as
// `orva::ks_test::side_pvalues` gives it); none elsewhere.
std::optional<py::object> native_node_score(py::handle self, py::handle anode) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) != tree_class || !serves(self)) return std::nullopt;
    TreeData* data = tree_data(self);
    if (!data) return std::nullopt;
    const std::vector<std::int64_t> x_rows = row_positions(anode.attr("x_int_mask"));
    const std::vector<std::int64_t> y_rows = row_positions(anode.attr("y_int_mask"));
    py::module_ np = py::module_::import("numpy");
    if (data->measure == Measure::KolmogorovSmirnov) {
        const ds::KsSide side = ds::ks_node({x_rows, y_rows}, data->ranks);
        if (!side.missing)
            if (auto kept = data->pvalues.find({side.n_x, side.n_y, side.d}); kept != data->pvalues.end())
                return np.attr("float64")(kept->second);
        return np.attr("float64")(orva::ks_test::side_pvalues({&side})[0]);
    }
    const ds::Side side = ds::node_side({x_rows, y_rows}, data->score);
    if (side.n_x == 0 || side.n_y == 0) return py::object(py::none());
    const std::vector<double> e = ds::side_shares(side, data->score, true), a = ds::side_shares(side, data->score, false);
    if (data->measure == Measure::JensenShannon) return np.attr("float64")(ds::jensen_shannon(e, a));
    std::vector<double> ratios, differences;
    ds::psi_terms(e, a, ratios, differences);
    py::array_t<double> logs = np.attr("log")(py::array_t<double>(static_cast<py::ssize_t>(ratios.size()), ratios.data()));
    return np.attr("float64")(ds::psi_finish(differences, std::span<const double>(logs.data(), ratios.size())));
}

// The p-values of a node's candidates' sides: every side's, or those that a pick of the first
// candidate with the greatest score, or the least (`measure_for_least`), needs. For the greatest, in
// three rounds. First the p-values that cost little (equal sizes, a statistic of 0 on the lattice,
// small lattices, the formulas of the asymptotic distribution), and the costly ones likeliest to be
// large: the scores they make known are a floor `best` under the greatest. Then a bound from above
// of each other costly side: for an exact p-value, the exact p-value of a smaller statistic on its
// lattice, far cheaper to walk (the share of paths that leave a narrower band is at least as large;
// with room for the rounding of either walk); for twice Smirnov's function, `ks_test::pvalue_ceiling`. A
// candidate bounded below `best` cannot be picked and is left out (marked `past`), save the first
// candidate that splits (a score of NaN after it then still cannot be picked, as in the full
// search); a side bounded below the other side's known value takes its bound, which compares to
// that value as the side itself would. Last, the exact p-values of the sides still wanted.
class CandidatePvalues {
public:
    CandidatePvalues(const KsCandidates& ks, std::vector<std::vector<Scored>>& scored, const PickRule* rule,
                     PvalueMemo& memo)
        : ks_(ks), scored_(scored), rule_(rule), memo_(memo) {
        list();
    }

    // Every side's p-value.
    void measure_every() {
        std::vector<std::size_t> all(sides_.size());
        std::iota(all.begin(), all.end(), std::size_t{0});
        measure_exactly(all);
    }

    // With the rule of a pick that maximizes: the p-values it needs.
    void measure_for_greatest() {
        measure_cheap();
        // The costly sides, the likeliest to be large first (by the asymptotic tail); the first few
        // that may lie above the floor exactly, which raises it.
        std::vector<std::size_t> costly;
        for (std::size_t k = 0; k < sides_.size(); ++k)
            if (!known_[k]) costly.push_back(k);
        std::stable_sort(costly.begin(), costly.end(),
                         [&](std::size_t a, std::size_t b) { return log_tail(*sides_[a]) > log_tail(*sides_[b]); });
        const double floor = reached();
        std::vector<std::size_t> round;
        for (std::size_t k : costly)
            if (round.size() < kFirst && (floor <= 0.0 || log_tail(*sides_[k]) > std::log(floor) - 2.0)) round.push_back(k);
        measure_exactly(round);
        const double best = reached();
        // The second round: bounds of the other costly sides, where a smaller statistic serves (a
        // bound of 0 is the side's own p-value) or Smirnov's function is bounded.
        std::vector<std::size_t> bounded;
        std::vector<ds::KsSide> bounds;
        for (std::size_t k : costly) {
            if (known_[k] || best < 0.0) continue;
            const ds::KsSide& side = *sides_[k];
            if (!orva::kernels::ks_exact_method(side.n_x, side.n_y)) {
                bound_[k] = orva::ks_test::pvalue_ceiling({side.n_x, side.n_y, side.d});
            } else if (auto b = smaller_statistic(side, best)) {
                bounded.push_back(k);
                bounds.push_back(*b);
            }
        }
        const std::vector<double> p = pvalues_of(bounds);
        for (std::size_t i = 0; i < bounded.size(); ++i) {
            bound_[bounded[i]] = p[i];
            if (p[i] == 0.0) values_[bounded[i]]->value = 0.0, known_[bounded[i]] = 1;
        }
        // Which candidates, and which of their sides, are still wanted.
        std::vector<char> wanted(sides_.size(), 0);
        bool first = true;
        for (Candidate& c : candidates_) {
            if (!c.split) continue;
            const bool protect = first;
            first = false;
            if (!protect && worse(reachable(c), best)) {
                c.scored->past = true;
                continue;
            }
            for (int s : {0, 1}) {
                const std::size_t k = c.side[s];
                if (!c.decides[s] || known_[k]) continue;
                if (beaten_by_other(c, s)) {
                    settle(k);
                    continue;
                }
                wanted[k] = 1;
            }
            // A side that does not decide is not compared: it is not measured.
            for (int s : {0, 1})
                if (!c.decides[s] && !known_[c.side[s]]) values_[c.side[s]]->value = std::nan(""), known_[c.side[s]] = 1;
        }
        round.clear();
        for (std::size_t k : costly)
            if (wanted[k]) round.push_back(k);
        measure_exactly(round);
    }

    // With the rule of a pick that minimizes: the p-values it needs. No candidate after the first
    // that scores 0, the least there is, can be picked. After the cheap p-values, the costly sides
    // whose p-value likely underflows to 0 (by the asymptotic tail) are bounded by the walk of a
    // smaller statistic (a bound of 0 is the side's own p-value) or, where none is smaller, measured,
    // in the order of the candidates and a few at a time, until a candidate is known to score 0.
    // The candidates after it are left out. The other costly sides get floors (`ks_test::pvalue_floor`)
    // and are measured a few at a time, the lowest floors first, as long as they may make the least
    // score: a candidate whose score is at least a floor above the least score known, or a side
    // whose floor lies above the other side's value, takes its floors in place of its p-values, which
    // compare to the least score as the p-values themselves would.
    void measure_for_least() {
        measure_cheap();
        std::size_t zero = first_zero(), next = 0;
        while (zero == kNone && next < candidates_.size()) {
            std::vector<std::size_t> ks;
            std::vector<ds::KsSide> tried;
            for (; next < candidates_.size() && ks.size() < kChunk; ++next) {
                const Candidate& c = candidates_[next];
                for (int s : {0, 1}) {
                    const std::size_t k = c.side[s];
                    if (!c.split || !c.decides[s] || known_[k] || log_tail(*sides_[k]) > kUnderflow) continue;
                    ks.push_back(k);
                    tried.push_back(smaller_statistic(*sides_[k], 0.0).value_or(*sides_[k]));
                }
            }
            const std::vector<double> p = pvalues_of(tried);
            for (std::size_t i = 0; i < ks.size(); ++i) {
                if (p[i] != 0.0 && tried[i].d != sides_[ks[i]]->d) continue;
                values_[ks[i]]->value = p[i];
                known_[ks[i]] = 1;
            }
            zero = first_zero();
        }
        std::vector<std::size_t> open;
        for (std::size_t i = 0; i < candidates_.size(); ++i) {
            Candidate& c = candidates_[i];
            if (!c.split) continue;
            if (zero != kNone && i > zero) {
                c.scored->past = true;
                continue;
            }
            for (int s : {0, 1}) {
                const std::size_t k = c.side[s];
                if (known_[k]) continue;
                if (c.decides[s]) open.push_back(k);
                else values_[k]->value = std::nan(""), known_[k] = 1;  // not compared: not measured
            }
        }
        // Floors of each side's greatest term first, at a small share of the cost of the sums, and
        // ceilings where there are: once a round has measured the lowest floors, or ceilings bound
        // the least score, the sides left open take the sums.
        floors_of(open, orva::kernels::Floor::Peak);
        bool ceilings = false;
        for (std::size_t k : open) {
            assured_[k] = orva::ks_test::pvalue_ceiling({sides_[k]->n_x, sides_[k]->n_y, sides_[k]->d});
            ceilings = ceilings || assured_[k] < kInfinity;
        }
        for (bool first = true, summed = false;;) {
            const double least = reached();
            std::vector<std::size_t> round;
            for (Candidate& c : candidates_) {
                if (!c.split || c.scored->past) continue;
                const bool above = worse(reachable(c), least);
                for (int s : {0, 1}) {
                    const std::size_t k = c.side[s];
                    if (known_[k]) continue;
                    if (above || beaten_by_other(c, s)) {
                        settle(k);
                    } else {
                        round.push_back(k);
                    }
                }
            }
            if (round.empty()) break;
            if (!summed && (!first || ceilings)) {
                summed = true;
                floors_of(round, orva::kernels::Floor::Sum);
                continue;
            }
            std::stable_sort(round.begin(), round.end(), [&](std::size_t a, std::size_t b) { return bound_[a] < bound_[b]; });
            round.resize(std::min(round.size(), kLeast));
            first = false;
            measure_exactly(round);
        }
    }

private:
    struct Candidate {
        bool split = false;
        std::size_t side[2] = {0, 0};   // positions in sides_
        bool decides[2] = {false, false};
        Scored* scored = nullptr;
    };

    void list() {
        for (std::size_t i = 0; i < ks_.size(); ++i) {
            scored_[i].resize(ks_[i].size());
            for (std::size_t c = 0; c < ks_[i].size(); ++c) {
                const ds::KsSplit& split = ks_[i][c];
                Scored& s = scored_[i][c];
                s.num_lhs = split.left.n_x;
                s.num_rhs = split.right.n_x;
                Candidate cand;
                cand.scored = &s;
                if (s.num_lhs >= 2 && s.num_rhs >= 2) {
                    cand.split = true;
                    // choose_split_score: the side that reaches min_samples when only one does, else the better side.
                    const double least = rule_ ? rule_->min_samples : 0.0;
                    const bool left_large = static_cast<double>(s.num_lhs) >= least;
                    const bool right_large = static_cast<double>(s.num_rhs) >= least;
                    cand.decides[0] = left_large == right_large || left_large;
                    cand.decides[1] = left_large == right_large || right_large;
                    for (int side : {0, 1}) {
                        SideValue& v = side == 0 ? s.left : s.right;
                        v.present = true;
                        cand.side[side] = sides_.size();
                        values_.push_back(&v);
                        sides_.push_back(side == 0 ? &split.left : &split.right);
                    }
                }
                candidates_.push_back(cand);
            }
        }
        known_.assign(sides_.size(), 0);
        settled_.assign(sides_.size(), 0);
        bound_.assign(sides_.size(), std::numeric_limits<double>::infinity());
        assured_.assign(sides_.size(), rule_ ? worst() : kInfinity);
    }

    double value(std::size_t k) const { return values_[k]->value; }

    // A side whose p-value costs little: no walk or a short one, a formula, or a short sum of
    // Smirnov's terms.
    static bool cheap(const ds::KsSide& side) {
        if (side.missing || side.n_x == 0 || side.n_y == 0) return true;
        return orva::ks_test::pvalue_cost({side.n_x, side.n_y, side.d}) <= 2.0e5;
    }

    // Costly sides measured exactly before the bounds.
    static constexpr std::size_t kFirst = 16;
    // Costly sides measured at a time in a search for the least score: the lowest floor's p-value
    // most often leaves the rest above it.
    static constexpr std::size_t kLeast = 4;
    // Sides tried for a p-value of 0 at a time, and the asymptotic tail (its logarithm) below which
    // one likely is 0.
    static constexpr std::size_t kChunk = 32;
    static constexpr double kUnderflow = -760.0;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    static constexpr double kInfinity = std::numeric_limits<double>::infinity();

    // The first candidate known to score 0 (kNone when none is): one deciding side 0, where both
    // decide the left, or the right when the left is a number (a costly side not yet measured is).
    std::size_t first_zero() const {
        auto zero = [&](std::size_t k) { return known_[k] && value(k) == 0.0; };
        for (std::size_t i = 0; i < candidates_.size(); ++i) {
            const Candidate& c = candidates_[i];
            if (!c.split) continue;
            const std::size_t l = c.side[0], r = c.side[1];
            const bool scores_zero = !c.decides[0]   ? zero(r)
                                     : !c.decides[1] ? zero(l)
                                                     : zero(l) || (zero(r) && !(known_[l] && std::isnan(value(l))));
            if (scores_zero) return i;
        }
        return kNone;
    }

    // m n / (m + n) of the side's sample sizes.
    static double pair_size(const ds::KsSide& side) {
        return static_cast<double>(side.n_x) * static_cast<double>(side.n_y) / static_cast<double>(side.n_x + side.n_y);
    }

    // The logarithm of the asymptotic tail 2 exp(-2 m n / (m + n) d^2) of the side's statistic.
    static double log_tail(const ds::KsSide& side) { return std::log(2.0) - 2.0 * pair_size(side) * side.d * side.d; }

    // A statistic on the side's lattice below its own whose p-value likely lies well below `best`
    // (by the asymptotic tail), or at 0 when `best` is; none when there is no smaller one. Its walk
    // computes each cell of the lattice from cells no smaller, by the same rounded operations, which
    // never decrease: its p-value is no smaller than the side's own, bit for bit.
    static std::optional<ds::KsSide> smaller_statistic(const ds::KsSide& side, double best) {
        const double log_target = best > 0.0 ? std::log(best) - 9.2 : -800.0;
        const double d = std::sqrt((std::log(2.0) - log_target) / (2.0 * pair_size(side)));
        const orva::kernels::KsLattice own = orva::kernels::ks_lattice(side.n_x, side.n_y, side.d);
        const auto smaller = static_cast<std::int64_t>(std::floor(d * static_cast<double>(own.lcm)));
        if (smaller >= own.h || smaller < 1) return std::nullopt;
        ds::KsSide out = side;
        out.d = static_cast<double>(smaller) / static_cast<double>(own.lcm);
        return out;
    }

    // Scores as the pick compares them: whether `a` is worse than `b`, the better of the two, and the
    // worst score there is.
    bool worse(double a, double b) const { return rule_->maximize ? a < b : a > b; }
    double better(double a, double b) const { return rule_->maximize ? std::max(a, b) : std::min(a, b); }
    double worst() const { return rule_->maximize ? -kInfinity : kInfinity; }

    // A score the pick is sure to reach or pass (`worst()` when none is known): the best over the
    // candidates still in it of their deciding sides measured, or of the values unmeasured ones are
    // sure to reach (`assured_`). Each is the candidate's score or a worse one, save where a left side
    // of NaN, both sides deciding, makes the score NaN (a side whose p-value costs is never NaN).
    double reached() const {
        double best = worst();
        for (const Candidate& c : candidates_) {
            if (!c.split || c.scored->past) continue;
            for (int s : {0, 1}) {
                const std::size_t k = c.side[s];
                if (!c.decides[s]) continue;
                if (s == 0 && c.decides[1] && known_[k] && !settled_[k] && std::isnan(value(k))) break;
                if (measured(k)) best = better(best, value(k));
                else if (!known_[k]) best = better(best, assured_[k]);
            }
        }
        return best;
    }

    // The best score the candidate may reach, from its deciding sides' values and bounds (ceilings
    // where the pick maximizes, floors where it minimizes); the best there is where a value is NaN.
    double reachable(const Candidate& c) const {
        double best = worst();
        for (int s : {0, 1}) {
            if (!c.decides[s]) continue;
            const std::size_t k = c.side[s];
            const double v = known_[k] ? value(k) : bound_[k];
            if (std::isnan(v)) return -worst();
            best = better(best, v);
        }
        return best;
    }

    // Whether side s of the candidate cannot be its score: both sides decide, so the better one is
    // the score, and the side's bound is worse than the other side's measured value.
    bool beaten_by_other(const Candidate& c, int s) const {
        const std::size_t other = c.side[1 - s];
        return c.decides[1 - s] && measured(other) && worse(bound_[c.side[s]], value(other));
    }

    // A side that takes its bound in place of its value.
    void settle(std::size_t k) {
        values_[k]->value = bound_[k];
        known_[k] = settled_[k] = 1;
    }

    // The first round of either pick: the p-values that cost little.
    void measure_cheap() {
        std::vector<std::size_t> round;
        for (std::size_t k = 0; k < sides_.size(); ++k)
            if (cheap(*sides_[k])) round.push_back(k);
        measure_exactly(round);
    }

    bool measured(std::size_t k) const { return known_[k] && !settled_[k] && !std::isnan(value(k)); }

    // The sides' floors (into `bound_`), on the threads.
    void floors_of(const std::vector<std::size_t>& ks, orva::kernels::Floor floor) {
        py::gil_scoped_release release;
        orva::trees::spread(ks.size(), ks.size() * (floor == orva::kernels::Floor::Sum ? 2000 : 200), [&](std::size_t i) {
            const ds::KsSide& side = *sides_[ks[i]];
            bound_[ks[i]] = orva::ks_test::pvalue_floor({side.n_x, side.n_y, side.d}, floor);
        });
    }

    static std::vector<double> pvalues_of(const std::vector<ds::KsSide>& sides) {
        std::vector<const ds::KsSide*> of;
        for (const ds::KsSide& side : sides) of.push_back(&side);
        return orva::ks_test::side_pvalues(of);
    }

    void measure_exactly(const std::vector<std::size_t>& ks) {
        std::vector<const ds::KsSide*> sides;
        for (std::size_t k : ks) sides.push_back(sides_[k]);
        const std::vector<double> p = orva::ks_test::side_pvalues(sides);
        for (std::size_t i = 0; i < ks.size(); ++i) {
            values_[ks[i]]->value = p[i], known_[ks[i]] = 1;
            const ds::KsSide& side = *sides[i];
            if (!side.missing && side.n_x > 0 && side.n_y > 0) memo_.emplace(std::tuple{side.n_x, side.n_y, side.d}, p[i]);
        }
    }

    const KsCandidates& ks_;
    std::vector<std::vector<Scored>>& scored_;
    const PickRule* rule_;
    PvalueMemo& memo_;  // the p-values measured, kept for the node scores
    std::vector<Candidate> candidates_;
    std::vector<SideValue*> values_;
    std::vector<const ds::KsSide*> sides_;
    std::vector<char> known_;
    std::vector<char> settled_;  // known by a bound in place of the value
    std::vector<double> bound_;
    std::vector<double> assured_;  // where the pick minimizes, ceilings of the sides' p-values
};

// The p-value of every side the general way measures (both sides of at least 2 base rows); with the
// rule of the pick, those the pick needs.
void ks_values(const KsCandidates& ks, std::vector<std::vector<Scored>>& scored, const PickRule* rule, PvalueMemo& memo) {
    CandidatePvalues pvalues(ks, scored, rule, memo);
    if (!rule) pvalues.measure_every();
    else if (rule->maximize) pvalues.measure_for_greatest();
    else pvalues.measure_for_least();
}

std::unique_ptr<orva::trees::SplitBatch> native_scores(py::handle self, py::handle anode,
                                                       const std::vector<orva::trees::FeatureCandidates>& features) {
    TreeData* data = tree_data(self);
    if (!data) return nullptr;
    // Each feature's coded candidates and their counts.
    auto coded = code_candidates(*data->columns, self.attr("x_columns"), features);
    if (!coded) return nullptr;
    // Psi: where the ratios of a side, whose logarithm NumPy takes, sit among its feature's ratios.
    struct Pending {
        std::size_t candidate;
        bool left;
        std::size_t from, to;
    };
    struct Task {
        CodedCandidates candidates;
        std::vector<ds::Split> splits;
        std::vector<ds::KsSplit> ks;
        std::vector<double> ratios, differences;
        std::vector<Pending> pending;
    };
    std::vector<Task> tasks;
    for (CodedCandidates& c : *coded) tasks.push_back({std::move(c), {}, {}, {}, {}, {}});
    std::vector<std::int64_t> x_rows = row_positions(anode.attr("x_int_mask"));
    std::vector<std::int64_t> y_rows = row_positions(anode.attr("y_int_mask"));
    const Measure measure = data->measure;
    std::vector<std::vector<Scored>> scored(tasks.size());
    {
        py::gil_scoped_release release;
        ds::Node node{x_rows, y_rows};
        std::vector<char> in_x, in_y;
        const std::size_t x_size = data->x_score.size(), y_size = data->y_score.size();
        ds::node_membership(node, x_size, y_size, in_x, in_y);
        node.in_x = in_x, node.in_y = in_y;
        spread(tasks.size(), tasks.size() * (x_rows.size() + y_rows.size()), [&](std::size_t i) {
            Task& t = tasks[i];
            // Each task has a column of its own: the index of its column is made here at most once.
            const ds::Column column = data->columns->column(t.candidates.column);
            if (measure == Measure::KolmogorovSmirnov) {
                t.ks = ds::ks_splits(node, column, data->ranks, t.candidates.rule, t.candidates.values);
                return;
            }
            t.splits = ds::count_splits(node, column, data->score, t.candidates.rule, t.candidates.values);
            // Each side's measure from its shares (psi up to the logarithms).
            scored[i].resize(t.splits.size());
            for (std::size_t c = 0; c < t.splits.size(); ++c) {
                const ds::Split& split = t.splits[c];
                Scored& s = scored[i][c];
                s.num_lhs = split.left.n_x;
                s.num_rhs = split.right.n_x;
                if (s.num_lhs < 2 || s.num_rhs < 2) continue;
                for (bool left : {true, false}) {
                    const ds::Side& side = left ? split.left : split.right;
                    if (side.n_x == 0 || side.n_y == 0) continue;
                    std::vector<double> e = ds::side_shares(side, data->score, true);
                    std::vector<double> a = ds::side_shares(side, data->score, false);
                    SideValue& v = left ? s.left : s.right;
                    v.present = true;
                    if (measure == Measure::JensenShannon) {
                        v.value = ds::jensen_shannon(e, a);
                    } else {
                        const std::size_t from = t.ratios.size();
                        ds::psi_terms(e, a, t.ratios, t.differences);
                        t.pending.push_back({c, left, from, t.ratios.size()});
                    }
                }
            }
        });
    }
    if (measure == Measure::KolmogorovSmirnov) {
        KsCandidates ks;
        for (Task& t : tasks) ks.push_back(std::move(t.ks));
        return std::make_unique<DriftBatch>(self, features, std::move(scored), std::move(ks), &data->pvalues);
    }
    if (measure == Measure::Psi) {
        // One logarithm call for the ratios of every feature.
        std::vector<double> ratios;
        for (const Task& t : tasks) ratios.insert(ratios.end(), t.ratios.begin(), t.ratios.end());
        py::array_t<double> logs = py::module_::import("numpy").attr("log")(
            py::array_t<double>(static_cast<py::ssize_t>(ratios.size()), ratios.data()));
        const double* l = logs.data();
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            const Task& t = tasks[i];
            for (const Pending& p : t.pending) {
                SideValue& v = p.left ? scored[i][p.candidate].left : scored[i][p.candidate].right;
                v.value = ds::psi_finish(std::span<const double>(t.differences).subspan(p.from, p.to - p.from),
                                         std::span<const double>(l + p.from, p.to - p.from));
            }
            l += t.ratios.size();
        }
    }
    return std::make_unique<DriftBatch>(self, features, std::move(scored));
}
}  // namespace

ORVA_MODULE("orva.algorithms.drift_decision_tree", m) {
    pykit::import_names(m, "orva.algorithms.abstract_decision_tree", {"OrvaBaseDecisionTree", "TreeNode"});
    pykit::import_names(m, "orva.drift_measures", {"psi"});
    py::object base = m.attr("OrvaBaseDecisionTree");
    py::object cls = pykit::ClassBuilder(m, "OrvaDriftDecisionTree")
        .base(base)
        .method("__init__",
                [base](py::object self, py::object x, py::object y, py::object score_feature, py::object measure,
                       py::object continuous, py::object categorical, py::object maximize, py::object threshold,
                       py::object min_samples, py::object max_depth, py::object find_most_granular,
                       py::object split_on_features, py::kwargs kwargs) {
                    base.attr("__init__")(self, py::arg("x") = x, py::arg("y") = y, py::arg("continuous") = continuous,
                                          py::arg("categorical") = categorical, py::arg("threshold") = threshold,
                                          py::arg("min_samples") = min_samples, py::arg("max_depth") = max_depth,
                                          py::arg("maximize") = maximize,
                                          py::arg("find_most_granular") = find_most_granular,
                                          py::arg("split_on_features") = split_on_features, **kwargs);
                    self.attr("score_feature") = score_feature;
                    self.attr("measure") = measure;
                    self.attr("disjoint_mask") = true;
                    self.attr("kwargs") = py::dict(kwargs);
                },
                py::arg("x"), py::arg("y"), py::arg("score_feature"), py::arg("measure") = m.attr("psi"),
                py::arg("continuous") = py::none(), py::arg("categorical") = py::none(), py::arg("maximize") = true,
                py::arg("threshold") = 0.5, py::arg("min_samples") = 2, py::arg("max_depth") = -1,
                py::arg("find_most_granular") = false, py::arg("split_on_features") = py::none())
        .method("is_split_feature",
                [base](py::object self, py::object acolumn) {
                    return orva::trees::split_feature_unless(base, self, acolumn, {self.attr("score_feature")});
                },
                py::arg("acolumn"))
        .method("calculate_score",
                [](py::object self, py::object anode) -> py::object {
                    if (auto score = native_node_score(self, anode)) return *score;
                    py::object feature = self.attr("score_feature");
                    return measured(self, self.attr("get_x_masked_feature")(anode, feature),
                                    self.attr("get_y_masked_feature")(anode, feature));
                },
                py::arg("anode"))
        .method("score_split", &score_split, py::arg("anode"), py::arg("split_feature"), py::arg("split_function"),
                py::arg("split_value"), py::arg("split_symbol"))
        .method("get_title",
                [](py::object self) {
                    return orva::trees::to_str("Feature [" + text(self.attr("score_feature")) + "] Drift RCA Decision Tree");
                })
        .build();
    tree_class = cls.ptr();
    orva::trees::register_batch_scorer(cls, {&serves, &native_scores, &coded_columns});
}

// orva.algorithms.drift_decision_tree: the segment tree that finds where one column (the score
// feature) has drifted between base data `x` and comparison data `y`, scored by a drift measure.
//
// The split search scores every candidate of a node at once natively (`native_scores`) for the
// built-in population stability index and Jensen-Shannon distance over the default histograms and
// for the built-in Kolmogorov-Smirnov p-value; any other measure or configuration takes the general
// way, one `score_split` call per candidate.
#include "orva/datasets/value_order.hpp"
#include "orva/algorithms/abstract_decision_tree.hpp"
#include "orva/algorithms/drift_decision_tree.hpp"
#include "orva/algorithms/coded_columns.hpp"
#include "orva/pipelines/coded_view.hpp"
#include "orva/ks_test.hpp"

#include "kernels/candidate_pvalues.hpp"
#include "kernels/drift_split.hpp"
#include "kernels/histogram.hpp"
#include "kernels/ks_split.hpp"
#include "kernels/thread_pool.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace py = pybind11;
using namespace pykit::literals;

namespace orva::trees {

struct DriftRootsAhead::State {
    py::list columns;
    bool started = false;
    std::shared_ptr<SplitColumns> tables;  // the split columns they are measured over
    struct Root {
        kernels::drift_split::KsSide side;
        std::optional<double> pvalue;  // none: the tree measures it
    };
    std::vector<SplitColumns::RowCodes> ranks;  // of text columns (those of numbers are their indexes')
    std::vector<std::int64_t> x_rows, y_rows;  // every row
    std::map<std::size_t, std::future<Root>> roots;  // by split column (last: waited for first)
};

namespace {
thread_local DriftRootsAhead* t_roots_ahead = nullptr;
}

DriftRootsAhead::DriftRootsAhead(py::list columns) : state(std::make_unique<State>()), outer_(t_roots_ahead) {
    state->columns = std::move(columns);
    t_roots_ahead = this;
}
DriftRootsAhead::~DriftRootsAhead() {
    t_roots_ahead = outer_;
    py::gil_scoped_release release;
    state->roots.clear();  // the roots still measured are waited for
}
DriftRootsAhead* DriftRootsAhead::current() { return t_roots_ahead; }

}  // namespace orva::trees

namespace {

using namespace orva::trees;
namespace ds = orva::kernels::drift_split;
namespace cp = orva::kernels::candidate_pvalues;

// The measure's value between base and comparison values, with the tree's keyword arguments.
py::object measured(py::handle self, py::handle base, py::handle comparison) {
    return orva::datasets::drift_value_of(self.attr("measure"_id), base, comparison, self.attr("kwargs"_id));
}

py::object score_split(py::object self, py::object anode, py::object split_feature, py::object split_function,
                       py::object split_value, py::object split_symbol) {
    py::object np = py::module_::import("numpy");
    py::object score_feature = self.attr("score_feature"_id);
    py::object x_values = self.attr("get_x_masked_feature"_id)(anode, score_feature);
    py::object y_values = self.attr("get_y_masked_feature"_id)(anode, score_feature);
    py::object x_lhs = orva::coded::split_rows(split_function, self.attr("get_x_masked_feature"_id)(anode, split_feature), split_value);
    py::object x_rhs = np.attr("logical_not"_id)(x_lhs);
    py::object y_lhs = orva::coded::split_rows(split_function, self.attr("get_y_masked_feature"_id)(anode, split_feature), split_value);
    py::object y_rhs = np.attr("logical_not"_id)(y_lhs);
    long long num_lhs = np.attr("count_nonzero"_id)(x_lhs).cast<long long>();
    long long num_rhs = np.attr("count_nonzero"_id)(x_rhs).cast<long long>();
    if (num_lhs < 2 || num_rhs < 2) return py::none();
    py::object left = measured(self, x_values[x_lhs], y_values[y_lhs]);
    py::object right = measured(self, x_values[x_rhs], y_values[y_rhs]);
    orva::trees::log_feature_split(self.attr("logger"_id), score_feature, split_feature, split_symbol, split_value,
                                   num_lhs, num_rhs, left, right, " members not ");
    return orva::trees::choose_split_score(left, right, num_lhs, num_rhs, self.attr("min_samples"_id),
                                           truthy(self.attr("maximize"_id)));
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
    if (measure.is(measures.attr("psi"_id))) return Measure::Psi;
    if (measure.is(measures.attr("jensen_shannon"_id))) return Measure::JensenShannon;
    if (measure.is(measures.attr("kolmogorov_smirnov"_id))) return Measure::KolmogorovSmirnov;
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
    py::dict kwargs = self.attr("kwargs"_id);
    const auto measure = native_measure(self.attr("measure"_id));
    if (!measure || !known_keywords(kwargs)) return false;
    py::module_ handlers = py::module_::import("orva.calculation_handlers");
    py::object ndarray = py::module_::import("numpy").attr("ndarray"_id);
    if (*measure == Measure::KolmogorovSmirnov) {
        if (!handlers.attr("get_calculation_handler"_id)("ks_2samp", ndarray).is_none()) return false;
    } else {
        if (!handlers.attr("get_histogram_calculator"_id)(ndarray).is(handlers.attr("default_histogram_handler"_id)))
            return false;
        bool categorical = kwargs.contains("is_categorical") && truthy(kwargs["is_categorical"]);
        if (!categorical && (!kwargs.contains("breakpoints") || kwargs["breakpoints"].is_none())) return false;
    }
    for (const char* table : {"x", "y"}) {
        py::object t = self.attr(table);
        if (!py::isinstance(t, ndarray) || t.attr("ndim"_id).cast<int>() != 2) return false;
    }
    return true;
}

// The test's p-values a tree's split searches measured, by the sizes of the two samples and the
// statistic: a node's score is that of the side of its parent's split it holds.
using PvalueMemo = cp::Memo;

// What does not change within a tree: the split features of both tables coded, the scored column
// coded by bucket or category.
struct TreeData {
    Measure measure;
    std::shared_ptr<SplitColumns> columns;  // shared by the trees of a search (see SharedTables)
    SplitColumns::RowCodes x_score, y_score;
    ds::Score score;
    ds::Ranks ranks;  // the Kolmogorov-Smirnov test's ranks, in x_score and y_score
    std::size_t score_column = 0;  // among the split columns
    bool float32 = false;  // the scored column is of a float32 table (see ks_score)
    PvalueMemo pvalues;
    std::uint64_t counts_generation = 0;  // of the shared counts this tree's scored column matches
    bool indexed = false;  // the split features' column indexes made
    // The p-values of the sides of the splits picked that take long, measured on threads of their
    // own while the tree goes on to the children: a child's score takes its own from here.
    std::map<PvalueMemo::key_type, std::shared_future<std::optional<double>>> ahead;
    // The long p-values of such sides that the search never reads (see critical_scores_only): each
    // is measured only if a child's score is asked for all the same.
    std::set<PvalueMemo::key_type> unread;
    // The sides of the splits picked at nodes whose children are not all scored yet: a child's
    // score is the measure of its side, as the pick measured it (psi and jensen_shannon).
    struct Picked {
        py::object node;  // the split node, held while listed
        std::array<std::int64_t, 2> n_x{}, n_y{};  // rows of the left and the right side, per table
        std::array<py::object, 2> score;
        std::array<bool, 2> open{true, true};
    };
    std::vector<Picked> picked;
    // The test's side of all of a node's rows, as worked out at a node step (see node_step), with
    // the node's table of rows by rank: the build's look at whether the node's score is still being
    // measured, the score and the node's split search share them.
    struct WholeSide {
        std::uint64_t step = 0;
        PyObject* node = nullptr;  // alive while its step lasts
        ds::KsSide side;
        std::optional<ds::KsTable> table;
    } whole;
};

// Whether `data.whole` is of `anode` at the build's present node step.
bool whole_at_step(const TreeData& data, py::handle self, py::handle anode) {
    const std::uint64_t step = orva::trees::node_step(self);
    return step != 0 && data.whole.step == step && data.whole.node == anode.ptr();
}

// The test's side of all of the rows of `anode`, once per node step.
ds::KsSide whole_side(TreeData& data, py::handle self, py::handle anode, std::span<const std::int64_t> x_rows,
                      std::span<const std::int64_t> y_rows) {
    if (whole_at_step(data, self, anode)) return data.whole.side;
    data.whole.table.emplace(ds::Node{x_rows, y_rows}, data.ranks);
    data.whole.step = orva::trees::node_step(self), data.whole.node = anode.ptr();
    data.whole.side = ds::ks_node(*data.whole.table);
    return data.whole.side;
}

// The node's table of rows by rank that whole_side made at this node step, if it did.
const ds::KsTable* whole_table(const TreeData& data, py::handle self, py::handle anode) {
    return whole_at_step(data, self, anode) && data.whole.table ? &*data.whole.table : nullptr;
}

// The cost of a p-value worth a thread of its own: about five thousand terms of Smirnov's sum or more.
constexpr double kLongPvalueCost = 4.0e6;
bool long_pvalue(const ds::KsSide& side) {
    return !side.missing && side.n_x > 0 && side.n_y > 0 && !orva::kernels::ks_exact_method(side.n_x, side.n_y) &&
           orva::ks_test::pvalue_cost({side.n_x, side.n_y, side.d}) >= kLongPvalueCost;
}

// A node's p-value still being measured (see orva::trees::LaterScore): from 0 to 1 at once, and
// within ks_test's bounds of it at a small share of its cost.
orva::trees::LaterScore later_pvalue(const orva::kernels::KsQuery& q, std::function<bool()> measured) {
    return {0.0, 1.0,
            [q] {
                return std::pair{std::max(0.0, orva::ks_test::pvalue_floor(q)), std::min(1.0, orva::ks_test::pvalue_ceiling(q))};
            },
            std::move(measured)};
}

// Whether the search that grows `self` never reads the score of the child that `q` scores: it reads
// the scores that pass the threshold alone, and the bounds of this one settle that it does not.
bool unread_score(py::handle self, const orva::kernels::KsQuery& q) {
    return orva::trees::critical_scores_only(self) && orva::trees::later_passes(self, later_pvalue(q, {})) == false;
}

// Measures the p-value of a side of the split picked on a thread of its own where it takes long and
// is not known yet (see TreeData::ahead), while the threads measuring are not many more than the
// machine's processors: beyond that the child measures it. One that the search never reads is left
// unmeasured (TreeData::unread).
void measure_ahead(TreeData& data, py::handle self, const ds::KsSide& side) {
    if (!long_pvalue(side)) return;
    const PvalueMemo::key_type key{side.n_x, side.n_y, side.d};
    if (data.pvalues.count(key) || data.columns->ks_pvalues.count(key) || data.ahead.count(key)) return;
    if (unread_score(self, {side.n_x, side.n_y, side.d})) {
        data.unread.insert(key);
        return;
    }
    if (data.ahead.size() >= 4 * orva::kernels::machine_threads()) return;
    try {
        data.ahead.emplace(key, std::async(std::launch::async, [pvalue = orva::ks_test::detached_pvalue(), side] {
                               return pvalue({side.n_x, side.n_y, side.d});
                           }).share());
    } catch (const std::system_error&) {
        // No thread to be had: the child measures it.
    }
}

// Whether the codes the shared counts were made for are `b`.
bool same_codes(const std::weak_ptr<const std::vector<std::int32_t>>& watched, const SplitColumns::RowCodes& b) {
    const SplitColumns::RowCodes a = watched.lock();
    return a && b && (a == b || *a == *b);
}

// The shared counts of the trees whose scored column is coded as `data`'s (see
// SplitColumns::DriftCounts): those of the trees before when they coded it alike, else made empty
// for it.
SplitColumns::DriftCounts& joined_counts(TreeData& data) {
    static std::uint64_t generations = 0;
    SplitColumns::DriftCounts& counts = data.columns->drift_counts;
    if (data.counts_generation != 0 && counts.generation == data.counts_generation) return counts;
    const bool ranks = data.measure == Measure::KolmogorovSmirnov;
    if (counts.generation == 0 || counts.ranks != ranks || counts.buckets != data.score.buckets ||
        counts.categorical != data.score.categorical || !same_codes(counts.x_score, data.x_score) ||
        !same_codes(counts.y_score, data.y_score)) {
        counts = {};
        counts.x_score = data.x_score, counts.y_score = data.y_score;
        counts.x_size = data.x_score->size(), counts.y_size = data.y_score->size();
        counts.buckets = data.score.buckets, counts.categorical = data.score.categorical, counts.ranks = ranks;
        counts.generation = ++generations;
    }
    data.counts_generation = counts.generation;
    return counts;
}

// The shared counts' node of these rows (made when absent).
SplitColumns::DriftCounts::Node& counted_node(SplitColumns::DriftCounts& counts, std::span<const std::int64_t> x,
                                              std::span<const std::int64_t> y) {
    const std::uint64_t h = rows_hash(x, y);
    std::vector<std::uint64_t> packed;
    pack_rows(x, counts.x_size, packed);
    pack_rows(y, counts.y_size, packed);
    auto [from, to] = counts.nodes.equal_range(h);
    for (auto it = from; it != to; ++it)
        if (it->second.rows == packed) return it->second;
    return counts.nodes.emplace(h, SplitColumns::DriftCounts::Node{std::move(packed), {}})->second;
}

// The counts of a feature's candidates at a node when the shared counts hold them.
const SplitColumns::DriftCounts::Entry* counted(const SplitColumns::DriftCounts::Node& node, const CodedCandidates& c) {
    for (const auto& e : node.entries)
        if (e.column == c.column && e.rule == c.rule && e.candidates.size() == c.values.size() &&
            std::memcmp(e.candidates.data(), c.values.data(), c.values.size() * sizeof(double)) == 0)
            return &e;
    return nullptr;
}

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

// The buckets of Python ints (`exact`) at ascending edges without NaN, compared exactly.
std::optional<std::vector<std::int32_t>> wide_buckets(const std::vector<std::int64_t>& exact, const py::array& edges) {
    if (edges.dtype().kind() != 'f')
        return buckets_at_edges(std::span<const std::int64_t>(exact), edges);  // ints with ints: exactly
    auto e = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(edges);
    return orva::kernels::exact_buckets(exact, std::span<const double>(e.data(), static_cast<std::size_t>(e.size())));
}

// The buckets of a column of an object table from its coded numbers: Python ints and floats compare
// with the edges as their exact doubles do, and a NaN is in no bucket (the histogram bins numbers
// held as objects as float64 where a NaN is among them). None for values of another kind.
std::optional<std::vector<std::int32_t>> coded_buckets(const CodedColumn& column, const py::array& edges) {
    if (column.kind != CodedColumn::Kind::Number) return std::nullopt;
    if (column.wide) return wide_buckets(column.exact, edges);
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

// Ranks of the scored column `j`'s values over both tables in the order in which the test sorts
// them: numbers by value (the groups of the column's index), text by the interpreter's order of
// strings; NaN (a missing value) -1, a missing text left out of the samples (see below) kLeftOut.
// False when the test cannot compare them.
bool value_ranks(const std::shared_ptr<SplitColumns>& tables, std::size_t j, SplitColumns::RowCodes& x_out,
                 SplitColumns::RowCodes& y_out, std::int32_t& count) {
    SplitColumns& columns = *tables;
    const CodedColumn &x = columns.x[j], &y = columns.y[j];
    if (x.kind == CodedColumn::Kind::Unreadable || x.kind != y.kind) return false;
    // The test cannot order None (or pandas' NA) among texts: the measure then takes the texts of each
    // sample alone (see datasets::drift_value_of), and those rows are left out. A NaN among texts
    // makes the test's p-value NaN, as a missing rank does; the two together take the general way.
    const bool none = x.holds_none || y.holds_none;
    if (none && (x.holds_nan || y.holds_nan)) return false;
    if (x.wide) {
        // Ints beyond 2**53: ranked by their exact values, which the test sorts.
        std::vector<std::int64_t> distinct(x.exact);
        distinct.insert(distinct.end(), y.exact.begin(), y.exact.end());
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        for (auto [c, out] : {std::pair{&x, &x_out}, std::pair{&y, &y_out}}) {
            std::vector<std::int32_t> ranked(c->exact.size());
            std::transform(c->exact.begin(), c->exact.end(), ranked.begin(), [&](std::int64_t v) {
                return static_cast<std::int32_t>(std::lower_bound(distinct.begin(), distinct.end(), v) - distinct.begin());
            });
            *out = std::make_shared<const std::vector<std::int32_t>>(std::move(ranked));
        }
        count = static_cast<std::int32_t>(distinct.size());
        return true;
    }
    if (x.kind == CodedColumn::Kind::Number) {
        // The index numbers the groups of equal values (-0.0 and 0.0 one) by ascending value.
        const ds::ColumnIndex& index = *columns.column(j).index;
        // The tables keep the index: the ranks share it.
        x_out = SplitColumns::RowCodes(tables, &index.x_group), y_out = SplitColumns::RowCodes(tables, &index.y_group);
        count = index.groups;
        return true;
    }
    // Text codes number the distinct texts from 0; their ranks are their places in the texts' order.
    const std::vector<std::uint32_t>& place = columns.text_order[j].place;
    for (auto [c, out] : {std::pair{&x, &x_out}, std::pair{&y, &y_out}}) {
        std::vector<std::int32_t> ranked(c->values.size());
        std::transform(c->values.begin(), c->values.end(), ranked.begin(), [&](double v) {
            return std::isnan(v) ? (none ? ds::kLeftOut : -1) : static_cast<std::int32_t>(place[static_cast<std::size_t>(v)]);
        });
        *out = std::make_shared<const std::vector<std::int32_t>>(std::move(ranked));
    }
    count = static_cast<std::int32_t>(place.size());
    return true;
}

// The tree's data, made at its first node and kept while the tables, the scored column and the
// configuration stay; none when its columns cannot be read natively.
TreeData* tree_data(py::handle self) {
    py::object x = self.attr("x"_id), y = self.attr("y"_id), feature = self.attr("score_feature"_id);
    py::dict kwargs = self.attr("kwargs"_id);
    py::object measure = self.attr("measure"_id);
    py::tuple made_from = py::make_tuple(x, y, measure, kwargs.attr("get"_id)("breakpoints"), feature,
                                         py::bool_(kwargs.contains("is_categorical") && truthy(kwargs["is_categorical"])));
    if (TreeData* kept; find_tree_cache(self, "_native_split_data", made_from, 4, kept)) return kept;
    auto data = std::make_unique<TreeData>();
    bool usable = true;
    try {
        data->measure = *native_measure(measure);
        py::array xt = py::reinterpret_borrow<py::array>(x), yt = py::reinterpret_borrow<py::array>(y);
        py::list x_names = self.attr("x_columns"_id), y_names = self.attr("y_columns"_id);
        const bool categorical = truthy(made_from[5]);
        if (SharedTables* shared = SharedTables::current()) data->columns = shared->columns(xt, yt, x_names, y_names);
        if (!data->columns) data->columns = std::make_shared<SplitColumns>(xt, yt, x_names, y_names);
        const auto xj = x_names.attr("index"_id)(feature).cast<py::ssize_t>();
        const auto yj = y_names.attr("index"_id)(feature).cast<py::ssize_t>();
        data->score.categorical = categorical;
        data->score_column = static_cast<std::size_t>(xj);
        data->float32 = data->columns->x[static_cast<std::size_t>(xj)].float32;
        if (data->measure == Measure::KolmogorovSmirnov) {
            usable = value_ranks(data->columns, static_cast<std::size_t>(xj), data->x_score, data->y_score,
                                 data->ranks.count);
        } else if (categorical) {
            // The split columns' coding of the feature: both tables' values coded with one dict.
            // Over float tables each NaN is a category of its own, as the histogram of the values
            // counts them.
            const bool floats = xt.dtype().kind() == 'f' && yt.dtype().kind() == 'f';
            const SplitColumns::CategoryCodes* codes = data->columns->category_codes(static_cast<std::size_t>(xj), floats);
            usable = codes != nullptr;
            if (usable) {
                data->x_score = codes->x, data->y_score = codes->y, data->score.buckets = codes->count;
                data->score.own_missing = codes->own_missing;
            }
        } else {
            auto edges = plain_edges(kwargs["breakpoints"]);
            SplitColumns::RowCodes xb, yb;
            if (edges) {
                std::optional<SplitColumns::ScoreBuckets>& kept = data->columns->score_buckets;
                const std::string key = py::str(edges->dtype()).cast<std::string>() + ":" +
                                        py::bytes(edges->attr("tobytes"_id)()).cast<std::string>();
                const auto x_column = static_cast<std::size_t>(xj), y_column = static_cast<std::size_t>(yj);
                if (kept && kept->x_column == x_column && kept->y_column == y_column && kept->edges == key) {
                    xb = kept->x, yb = kept->y;
                } else {
                    kept.reset();
                    auto shared = [](std::optional<std::vector<std::int32_t>> buckets) {
                        return buckets ? std::make_shared<const std::vector<std::int32_t>>(std::move(*buckets))
                                       : SplitColumns::RowCodes();
                    };
                    xb = shared(continuous_buckets(xt, xj, *edges)), yb = shared(continuous_buckets(yt, yj, *edges));
                    // An object table (numbers beside text): its coded numbers.
                    if (!xb) xb = shared(coded_buckets(data->columns->x[xj], *edges));
                    if (!yb) yb = shared(coded_buckets(data->columns->y[xj], *edges));
                    if (xb && yb) kept = SplitColumns::ScoreBuckets{x_column, y_column, key, xb, yb};
                }
            }
            usable = xb && yb;
            if (usable) {
                data->x_score = std::move(xb), data->y_score = std::move(yb);
                data->score.buckets = static_cast<std::int32_t>(edges->shape(0) - 1);
            }
        }
        if (usable) {
            data->score.x = data->ranks.x = *data->x_score;
            data->score.y = data->ranks.y = *data->y_score;
        }
    } catch (py::error_already_set&) {
        // Columns the native scoring cannot read: the general way reports them where a split needs them.
        usable = false;
    }
    if (!usable) data.reset();
    return keep_tree_cache(self, "_native_split_data", made_from, std::move(data));
}

// At the first node of the first tree by the test over the search's tables: the roots of the
// listed columns' trees, each measured on a thread of its own (see DriftRootsAhead).
void start_roots(DriftRootsAhead::State& state, TreeData& data, py::handle self) {
    state.started = true;
    state.tables = data.columns;
    SplitColumns& columns = *data.columns;
    std::vector<std::size_t> js, numbers;
    try {
        py::list names = self.attr("x_columns"_id);
        for (py::handle name : state.columns) {
            if (!names.contains(name)) continue;
            const auto j = names.attr("index"_id)(name).cast<std::size_t>();
            if (j >= columns.x.size() || columns.x[j].kind == CodedColumn::Kind::Unreadable) continue;
            js.push_back(j);
            if (columns.x[j].kind == CodedColumn::Kind::Number) numbers.push_back(j);
        }
    } catch (py::error_already_set&) {
        return;
    }
    columns.make_indexes(numbers);
    state.x_rows.resize(columns.x_size);
    std::iota(state.x_rows.begin(), state.x_rows.end(), std::int64_t{0});
    const orva::ks_test::DetachedPvalue pvalue = orva::ks_test::detached_pvalue();
    for (std::size_t j : js) {
        if (state.roots.count(j)) continue;
        if (state.y_rows.size() != columns.y[j].values.size()) {
            if (!state.y_rows.empty()) continue;  // a comparison table of one size
            state.y_rows.resize(columns.y[j].values.size());
            std::iota(state.y_rows.begin(), state.y_rows.end(), std::int64_t{0});
        }
        ds::Ranks ranks;
        if (columns.x[j].kind == CodedColumn::Kind::Number && !columns.x[j].wide) {
            const ds::ColumnIndex& index = *columns.column(j).index;
            ranks = {index.x_group, index.y_group, index.groups};
        } else {
            SplitColumns::RowCodes x, y;
            try {
                if (!value_ranks(data.columns, j, x, y, ranks.count)) continue;
            } catch (py::error_already_set&) {
                continue;
            }
            ranks.x = *x, ranks.y = *y;
            state.ranks.push_back(std::move(x)), state.ranks.push_back(std::move(y));
        }
        const ds::Node every{state.x_rows, state.y_rows};
        try {
            state.roots.emplace(j, std::async(std::launch::async, [every, ranks, pvalue] {
                                    DriftRootsAhead::State::Root root{ds::ks_node(every, ranks), std::nullopt};
                                    if (long_pvalue(root.side)) root.pvalue = pvalue({root.side.n_x, root.side.n_y, root.side.d});
                                    return root;
                                }));
        } catch (const std::system_error&) {
            break;  // no thread to be had: each tree measures its root
        }
    }
}

// The p-value of the root of a tree by the test measured ahead (see DriftRootsAhead), where `side`,
// of a node of `x_rows` and `y_rows` rows, is that root.
std::optional<double> root_ahead(TreeData& data, const ds::KsSide& side, std::size_t x_rows, std::size_t y_rows) {
    DriftRootsAhead* ahead = DriftRootsAhead::current();
    if (!ahead || ahead->state->tables != data.columns) return std::nullopt;
    DriftRootsAhead::State& state = *ahead->state;
    auto it = state.roots.find(data.score_column);
    if (it == state.roots.end() || x_rows != state.x_rows.size() || y_rows != state.y_rows.size()) return std::nullopt;
    DriftRootsAhead::State::Root root;
    {
        py::gil_scoped_release release;
        root = it->second.get();
    }
    state.roots.erase(it);
    if (!root.pvalue || root.side.n_x != side.n_x || root.side.n_y != side.n_y || root.side.missing ||
        !(root.side.d == side.d))
        return std::nullopt;
    return root.pvalue;
}

// One side's measure: absent when either sample of the side is empty (the measure gives None).
using cp::SideValue;
struct Scored : cp::Scored {
    py::object left_obj, right_obj, score;  // made when asked
    bool made = false;
    std::int64_t y_lhs = 0, y_rhs = 0;  // comparison rows of each side (psi and jensen_shannon)
};

// The Kolmogorov-Smirnov statistics of every candidate's sides, feature by feature.
using cp::KsCandidates;
// How the pick over the candidates goes (as `SplitBatch::settle` hears of it).
using cp::PickRule;
void ks_values(const KsCandidates& ks, std::vector<std::vector<Scored>>& scored, const PickRule* rule, TreeData& data);

// The tree's coded columns, from which the candidate search reads a node's base values. The split
// search counts the candidates of every split feature from their columns' indexes: at the tree's
// first node, those not made yet are made at once, on the threads.
SplitColumns* coded_columns(py::handle self) {
    TreeData* data = tree_data(self);
    if (!data) return nullptr;
    SplitColumns& columns = *data->columns;
    if (!data->indexed) {
        data->indexed = true;
        make_split_indexes(columns, self, self.attr("score_feature"_id));
    }
    return &columns;
}

// The test's p-value `p` as a score: a float64, but NaN a float32 where the scored column is of a
// float32 table, as SciPy's test gives it for float32 samples.
py::object ks_score(const TreeData& data, double p) {
    static PyObject* const float64 = py::object(py::module_::import("numpy").attr("float64"_id)).release().ptr();
    static PyObject* const float32 = py::object(py::module_::import("numpy").attr("float32"_id)).release().ptr();
    return py::reinterpret_borrow<py::object>(data.float32 && std::isnan(p) ? float32 : float64)(p);
}

class DriftBatch : public orva::trees::SplitBatch {
public:
    DriftBatch(py::handle self, py::handle anode, std::vector<orva::trees::FeatureCandidates> features,
               std::vector<std::vector<Scored>> scored, TreeData* data, KsCandidates ks = {})
        : self_(py::reinterpret_borrow<py::object>(self)), anode_(py::reinterpret_borrow<py::object>(anode)),
          features_(std::move(features)), scored_(std::move(scored)), ks_(std::move(ks)), data_(data),
          min_samples_(self.attr("min_samples"_id)), maximize_(truthy(self.attr("maximize"_id))),
          float64_(py::module_::import("numpy").attr("float64"_id)) {}

    // The Kolmogorov-Smirnov p-values wait for the pick, which needs only those that may make the
    // greatest score, or the least (kernels/candidate_pvalues). Where the build does not read the
    // pick's score, a long p-value that only that score needs is measured beside the build, as the
    // picked sides' p-values are (see measure_ahead), for the child that scores it.
    void settle(double min_samples, bool maximize) override {
        PickRule rule{min_samples, maximize};
        if (orva::trees::pick_score_unread(self_, anode_)) rule.unread_cost = kLongPvalueCost;
        measure(&rule);
        picking_ = true;
    }

    // After `settle`, the pick asks for its own score alone: the children it makes score its sides.
    py::object score(std::size_t f, std::size_t c) override {
        Scored& s = made(f, c);
        if (picking_) {
            picking_ = false;
            if (!measured_.empty()) {
                for (const ds::KsSide* side : {&measured_[f][c].left, &measured_[f][c].right})
                    measure_ahead(*data_, self_, *side);
            } else if (data_->measure != Measure::KolmogorovSmirnov && s.num_lhs >= 2 && s.num_rhs >= 2) {
                data_->picked.push_back({anode_, {s.num_lhs, s.num_rhs}, {s.y_lhs, s.y_rhs}, {s.left_obj, s.right_obj}});
            }
        }
        return s.score;
    }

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
        log_feature_split(self_.attr("logger"_id), self_.attr("score_feature"_id), fc.feature,
                          py::str(fc.categorical ? "==" : "<="), fc.values[c], s.num_lhs, s.num_rhs, s.left_obj,
                          s.right_obj, " members not ");
    }

private:
    // The p-values not yet measured: those the pick by `rule` needs, or (none) all.
    void measure(const PickRule* rule = nullptr) {
        if (ks_.empty()) return;
        ks_values(ks_, scored_, rule, *data_);
        measured_ = std::move(ks_);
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
        auto object = [&](const SideValue& v) {
            if (!v.present) return py::object(py::none());
            return data_->measure == Measure::KolmogorovSmirnov ? ks_score(*data_, v.value) : float64_(v.value);
        };
        s.left_obj = object(s.left);
        s.right_obj = object(s.right);
        s.score = choose_split_score(s.left_obj, s.right_obj, s.num_lhs, s.num_rhs, min_samples_, maximize_);
        return s;
    }

    py::object self_, anode_;
    std::vector<orva::trees::FeatureCandidates> features_;
    std::vector<std::vector<Scored>> scored_;
    KsCandidates ks_;  // p-values not yet measured
    KsCandidates measured_;  // the statistics of those measured
    bool picking_ = false;  // settled, the pick's score not asked yet
    TreeData* data_;  // the tree's (with ks_)
    py::object min_samples_;
    bool maximize_;
    py::object float64_;
};

// The tree class itself: the native scoring serves its trees, not a subclass's (which may override
// any hook).
PyObject* tree_class = nullptr;

// The score of a child of a node whose split the pick measured (see TreeData::picked): the measure
// of the child's side, where the child has that side's rows; none for any other node.
std::optional<py::object> picked_score(TreeData& data, py::handle self, py::handle anode, std::size_t n_x,
                                       std::size_t n_y) {
    if (data.picked.empty()) return std::nullopt;
    py::object at = anode.attr("parent_index"_id);
    py::object nodes = self.attr("nodes"_id);
    if (!PyLong_CheckExact(at.ptr()) || !PyList_CheckExact(nodes.ptr())) return std::nullopt;
    const Py_ssize_t p = PyLong_AsSsize_t(at.ptr());
    if (p < 0 || p >= PyList_GET_SIZE(nodes.ptr())) {
        PyErr_Clear();
        return std::nullopt;
    }
    PyObject* parent = PyList_GET_ITEM(nodes.ptr(), p);
    auto kept = std::ranges::find_if(data.picked, [&](const TreeData::Picked& k) { return k.node.ptr() == parent; });
    if (kept == data.picked.end()) return std::nullopt;
    // The child's side: its place among the node's two children.
    py::list listed = py::reinterpret_borrow<py::list>(nodes);
    py::list children = py::reinterpret_borrow<py::object>(parent).attr("child_indices"_id);
    if (py::len(children) != 2) return std::nullopt;
    std::optional<std::size_t> side;
    for (std::size_t k = 0; k < 2; ++k)
        if (py::object(listed[children[k]]).is(anode)) side = k;
    if (!side || !kept->open[*side] || kept->n_x[*side] != static_cast<std::int64_t>(n_x) ||
        kept->n_y[*side] != static_cast<std::int64_t>(n_y))
        return std::nullopt;
    py::object score = std::move(kept->score[*side]);
    kept->open[*side] = false;
    if (!kept->open[0] && !kept->open[1]) data.picked.erase(kept);
    return score;
}

// The rows of a node whose scored value is a category of its own (a NaN among numbers), ascending;
// none where the scored column has no such rows.
struct OwnRows {
    std::vector<std::int64_t> x, y;
};
OwnRows own_rows(const TreeData& data, std::span<const std::int64_t> x_rows, std::span<const std::int64_t> y_rows) {
    OwnRows out;
    if (!data.score.own_missing) return out;
    for (const std::int64_t p : x_rows)
        if (data.score.x[p] < 0) out.x.push_back(p);
    for (const std::int64_t p : y_rows)
        if (data.score.y[p] < 0) out.y.push_back(p);
    return out;
}

// A node's own rows (see OwnRows) on each side of the candidate `value` of a split column.
void own_rows_of_split(const OwnRows& node, const ds::Column& column, ds::Rule rule, double value,
                       std::array<OwnRows, 2>& sides) {
    auto on_left = [&](double v) { return rule == ds::Rule::AtOrBelow ? v <= value : v == value; };
    for (OwnRows& side : sides) side.x.clear(), side.y.clear();
    for (const std::int64_t p : node.x) sides[on_left(column.x[p]) ? 0 : 1].x.push_back(p);
    for (const std::int64_t p : node.y) sides[on_left(column.y[p]) ? 0 : 1].y.push_back(p);
}

// A node's score natively where the split search scores natively: the measure of all of the node's
// rows (psi and jensen_shannon: None when a sample is empty; the test's p-value as
// `orva::ks_test::side_pvalues` gives it); none elsewhere.
std::optional<py::object> native_node_score(py::handle self, py::handle anode) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) != tree_class || !serves(self)) return std::nullopt;
    TreeData* data = tree_data(self);
    if (!data) return std::nullopt;
    const NodeRows x_node = NodeRows::of(anode, true), y_node = NodeRows::of(anode, false);
    const std::span<const std::int64_t> x_rows = x_node.rows(), y_rows = y_node.rows();
    py::module_ np = py::module_::import("numpy");
    if (data->measure == Measure::KolmogorovSmirnov) {
        if (DriftRootsAhead* ahead = DriftRootsAhead::current(); ahead && !ahead->state->started && SharedTables::current())
            start_roots(*ahead->state, *data, self);
        const ds::KsSide side = whole_side(*data, self, anode, x_rows, y_rows);
        if (!side.missing) {
            const PvalueMemo::key_type key{side.n_x, side.n_y, side.d};
            if (auto kept = data->pvalues.find(key); kept != data->pvalues.end()) return ks_score(*data, kept->second);
            std::optional<double> p;
            if (auto ahead = data->ahead.find(key); ahead != data->ahead.end()) {
                {
                    py::gil_scoped_release release;
                    p = ahead->second.get();
                }
                data->ahead.erase(ahead);
            } else {
                p = root_ahead(*data, side, x_rows.size(), y_rows.size());
            }
            if (p) {
                data->columns->ks_pvalues.emplace(key, *p);  // as the test's p-values of the search's trees keep it
                return ks_score(*data, *p);
            }
        }
        return ks_score(*data, orva::ks_test::side_pvalues({&side}, &data->columns->ks_pvalues)[0]);
    }
    if (auto picked = picked_score(*data, self, anode, x_rows.size(), y_rows.size())) return *picked;
    const ds::Side side = ds::node_side({x_rows, y_rows}, data->score);
    if (side.n_x == 0 || side.n_y == 0) return py::object(py::none());
    const OwnRows own = own_rows(*data, x_rows, y_rows);
    std::vector<double> e, a;
    ds::side_shares(side, data->score, true, own.x, own.y, e);
    ds::side_shares(side, data->score, false, own.x, own.y, a);
    if (data->measure == Measure::JensenShannon) return np.attr("float64"_id)(ds::jensen_shannon(e, a));
    std::vector<double> ratios, differences;
    ds::psi_terms(e, a, ratios, differences);
    py::array_t<double> logs = np.attr("log"_id)(py::array_t<double>(static_cast<py::ssize_t>(ratios.size()), ratios.data()));
    return np.attr("float64"_id)(ds::psi_finish(differences, std::span<const double>(logs.data(), ratios.size())));
}

// The class's own `calculate_score`, as defined.
PyObject* own_calculate_score = nullptr;

// A node's p-value still being measured ahead (see TreeData::ahead), of the trees that score by the
// test natively: it is one, so from 0 to 1, and ks_test bounds it.
std::optional<orva::trees::LaterScore> later_score(py::handle self, py::handle anode) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) != tree_class || !own_calculate_score ||
        !pykit::inherits_method(py::type::of(self), "calculate_score", own_calculate_score))
        return std::nullopt;
    TreeData* data = tree_data(self);
    if (!data || data->measure != Measure::KolmogorovSmirnov || (data->ahead.empty() && data->unread.empty()))
        return std::nullopt;
    const NodeRows x_node = NodeRows::of(anode, true), y_node = NodeRows::of(anode, false);
    const ds::KsSide side = whole_side(*data, self, anode, x_node.rows(), y_node.rows());
    if (side.missing) return std::nullopt;
    const PvalueMemo::key_type key{side.n_x, side.n_y, side.d};
    if (data->pvalues.count(key)) return std::nullopt;
    std::function<bool()> measured;
    if (auto ahead = data->ahead.find(key); ahead != data->ahead.end()) {
        measured = [measuring = ahead->second] {
            return measuring.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        if (measured()) return std::nullopt;
    } else if (data->unread.count(key)) {
        measured = [] { return false; };  // measured when its score is asked for
    } else {
        return std::nullopt;
    }
    return later_pvalue({side.n_x, side.n_y, side.d}, std::move(measured));
}

// The p-values as SciPy's `ks_2samp` reports them (ks_test), with the interpreter released around
// the parallel loops of their floors.
class ReportedPvalues : public cp::PvalueSource {
public:
    // `known`: the p-values the search's trees measured (see SplitColumns::ks_pvalues).
    explicit ReportedPvalues(orva::ks_test::KnownPvalues& known) : known_(known) {}
    std::vector<double> pvalues(const std::vector<const ds::KsSide*>& sides) override {
        return orva::ks_test::side_pvalues(sides, &known_);
    }
    double cost(const orva::kernels::KsQuery& q) const override { return orva::ks_test::pvalue_cost(q); }
    double floor(const orva::kernels::KsQuery& q, orva::kernels::Floor floor) const override {
        return orva::ks_test::pvalue_floor(q, floor);
    }
    double ceiling(const orva::kernels::KsQuery& q) const override { return orva::ks_test::pvalue_ceiling(q); }
    double close_ceiling(const orva::kernels::KsQuery& q) const override { return orva::ks_test::pvalue_close_ceiling(q); }
    void unlocked(const std::function<void()>& loop) override {
        py::gil_scoped_release release;
        loop();
    }

private:
    orva::ks_test::KnownPvalues& known_;
};

// The p-value of every side the general way measures (both sides of at least 2 base rows); with the
// rule of the pick, those the pick needs (kernels/candidate_pvalues).
void ks_values(const KsCandidates& ks, std::vector<std::vector<Scored>>& scored, const PickRule* rule, TreeData& data) {
    ReportedPvalues source(data.columns->ks_pvalues);
    std::vector<std::vector<cp::Scored>> measured = cp::measure(ks, rule, source, data.pvalues);
    for (std::size_t f = 0; f < measured.size(); ++f) {
        scored[f].resize(measured[f].size());
        for (std::size_t c = 0; c < measured[f].size(); ++c) static_cast<cp::Scored&>(scored[f][c]) = measured[f][c];
    }
}

// The bucket counts a piece of candidates holds: candidates times the scored column's buckets (a
// side's counts per bucket, in each table).
constexpr std::size_t kPieceCells = std::size_t{1} << 16;
// The cells of the pieces measured at once, whose ratios psi holds until their logarithms are taken.
constexpr std::size_t kWaveCells = std::size_t{1} << 21;
// The ratios of a wave from which their logarithms are taken piece by piece on threads.
constexpr std::size_t kThreadedLogs = std::size_t{1} << 16;

// NumPy's logarithm `log` of each piece's ratios, then `finish(piece, logs)` of each, the pieces on
// threads; called with the interpreter held. Each thread takes the interpreter for its call, which
// NumPy lets go while its loop runs: the loops of several pieces run at once, and each ratio's
// logarithm is the one a single call over all of them gives. False, with nothing finished, where a
// call failed (the caller then takes the logarithms in one call, which raises as it would).
template <class Piece, class Finish>
bool logs_on_threads(py::handle log, std::span<Piece> wave, std::size_t count, Finish finish) {
    std::vector<std::vector<double>> logs(wave.size());
    std::atomic<bool> failed{false};
    {
        py::gil_scoped_release release;
        // A logarithm costs about what a few rows do.
        orva::kernels::spread(wave.size(), count * 8, [&](std::size_t k) {
            if (failed.load(std::memory_order_relaxed)) return;
            std::vector<double>& ratios = wave[k].ratios;
            logs[k].resize(ratios.size());
            py::gil_scoped_acquire gil;
            try {
                // Views of the piece's own vectors: the call reads the ratios and writes the logarithms.
                const auto n = static_cast<py::ssize_t>(ratios.size());
                py::capsule held(ratios.data(), [](void*) {});
                log(py::array_t<double>(n, ratios.data(), held), py::array_t<double>(n, logs[k].data(), held));
            } catch (const py::error_already_set&) {
                failed = true;
            }
        });
    }
    if (failed) return false;
    py::gil_scoped_release release;
    orva::kernels::spread(wave.size(), count, [&](std::size_t k) { finish(wave[k], logs[k].data()); });
    return true;
}

std::unique_ptr<orva::trees::SplitBatch> native_scores(py::handle self, py::handle anode,
                                                       const std::vector<orva::trees::FeatureCandidates>& features) {
    TreeData* data = tree_data(self);
    if (!data) return nullptr;
    // Each feature's coded candidates and their counts.
    auto coded = code_candidates(*data->columns, self.attr("x_columns"_id), features);
    if (!coded) return nullptr;
    // Psi: where the differences of a side sit among its piece's, and where its ratios, whose
    // logarithm NumPy takes, sit among the piece's ratios.
    struct Pending {
        std::size_t candidate;
        bool left;
        std::size_t from, to, ratios_from, ratios_to;
    };
    struct Task {
        CodedCandidates candidates;
        std::vector<ds::Split> splits;
        std::vector<ds::KsSplit> ks;
        bool cut = false;  // counted in pieces, not kept
        std::optional<ds::GroupedNode> grouped;  // of `==` candidates counted in pieces
    };
    // The candidates [from, to) of a task, counted and measured on one thread.
    struct Piece {
        std::size_t task, from, to;
        std::vector<double> ratios, differences;
        std::vector<Pending> pending;
    };
    std::vector<Task> tasks;
    for (CodedCandidates& c : *coded) tasks.push_back({std::move(c), {}, {}});
    const NodeRows x_node = NodeRows::of(anode, true), y_node = NodeRows::of(anode, false);
    const std::span<const std::int64_t> x_rows = x_node.rows(), y_rows = y_node.rows();
    const Measure measure = data->measure;
    std::vector<std::vector<Scored>> scored(tasks.size());
    std::vector<Piece> pieces;
    // A piece's psi sums, from the logarithms of its ratios; its ratios freed, not only emptied.
    auto finish_piece = [&](Piece& piece, const double* l) {
        for (const Pending& p : piece.pending) {
            SideValue& v = p.left ? scored[piece.task][p.candidate].left : scored[piece.task][p.candidate].right;
            v.value = ds::psi_finish(std::span<const double>(piece.differences).subspan(p.from, p.to - p.from),
                                     std::span<const double>(l + p.ratios_from, p.ratios_to - p.ratios_from));
        }
        piece.ratios = std::vector<double>(), piece.differences = std::vector<double>();
        piece.pending = std::vector<Pending>();
    };
    // The psi of the pieces' sides, with the interpreter held: NumPy's logarithm of their ratios, then
    // the sums.
    auto finish_psi = [&](std::span<Piece> wave) {
        std::size_t count = 0;
        for (const Piece& piece : wave) count += piece.ratios.size();
        py::object log = py::module_::import("numpy").attr("log"_id);
        if (wave.size() > 1 && count >= kThreadedLogs && logs_on_threads(log, wave, count, finish_piece)) return;
        py::array_t<double> ratios(static_cast<py::ssize_t>(count));
        double* to = ratios.mutable_data();
        for (const Piece& piece : wave) to = std::copy(piece.ratios.begin(), piece.ratios.end(), to);
        py::array_t<double> logs = log(ratios);
        const double* l = logs.data();
        for (Piece& piece : wave) {
            const std::size_t n = piece.ratios.size();
            finish_piece(piece, l);
            l += n;
        }
    };
    // The node's table of rows by rank, where its score made it.
    const ds::KsTable* made_table = measure == Measure::KolmogorovSmirnov ? whole_table(*data, self, anode) : nullptr;
    {
        py::gil_scoped_release release;
        ds::Node node{x_rows, y_rows};
        const bool ks = measure == Measure::KolmogorovSmirnov;
        const OwnRows own = own_rows(*data, x_rows, y_rows);
        // The entries a side's shares list at most: its buckets and its rows of their own categories.
        const std::size_t width =
            static_cast<std::size_t>(std::max(data->score.buckets, 0)) + own.x.size() + own.y.size();
        // The counts of the trees before at a node of the same rows.
        SplitColumns::DriftCounts::Node& shared = counted_node(joined_counts(*data), x_rows, y_rows);
        std::vector<const SplitColumns::DriftCounts::Entry*> known(tasks.size());
        for (std::size_t i = 0; i < tasks.size(); ++i) known[i] = counted(shared, tasks[i].candidates);
        std::vector<char> in_x, in_y;
        std::optional<ds::KsTable> table;  // the node's rows by rank, for every feature's candidates
        const ds::KsTable* all = nullptr;
        if (ks && std::ranges::count(known, nullptr) > 0) {  // the test walks the rows in the order of the tree's index
            ds::node_membership(node, data->x_score->size(), data->y_score->size(), in_x, in_y);
            node.in_x = in_x, node.in_y = in_y;
            all = made_table ? made_table : &table.emplace(node, data->ranks);
        }
        // Many candidates of a feature, or a scored column of many buckets, are counted in pieces,
        // each measured as soon as counted: their counts, a list of buckets per side, need not all
        // be held at once, and the pieces share the threads.
        const std::size_t piece_candidates =
            std::clamp<std::size_t>(kPieceCells / std::max<std::size_t>(width, 1), 4, 2048);
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            Task& t = tasks[i];
            const std::size_t n = t.candidates.values.size();
            if (ks || known[i] || n <= piece_candidates) {
                pieces.push_back({i, 0, n, {}, {}, {}});
                continue;
            }
            t.cut = true;
            data->columns->column(t.candidates.column);  // its index made before the pieces share it
            for (std::size_t from = 0; from < n; from += piece_candidates)
                pieces.push_back({i, from, std::min(n, from + piece_candidates), {}, {}, {}});
        }
        // The node's rows grouped once for each feature whose `==` candidates are counted in
        // pieces: each piece then reads the rows of its own candidates' values alone.
        std::vector<std::size_t> grouping;
        for (std::size_t i = 0; i < tasks.size(); ++i)
            if (tasks[i].cut && tasks[i].candidates.rule == ds::Rule::Equal) grouping.push_back(i);
        spread(grouping.size(), grouping.size() * (x_rows.size() + y_rows.size()), [&](std::size_t k) {
            Task& t = tasks[grouping[k]];
            t.grouped = ds::grouped_node(node, data->columns->column(t.candidates.column), data->score);
        });
        if (!ks)
            for (std::size_t i = 0; i < tasks.size(); ++i) scored[i].resize(tasks[i].candidates.values.size());
        const std::size_t counting = static_cast<std::size_t>(std::ranges::count(known, nullptr));
        // Psi: the logarithms of a wave of pieces are taken before the next wave is counted, so that
        // the ratios held at once stay within a wave's cells.
        auto cells = [&](const Piece& piece) {
            return (piece.to - piece.from) * std::max<std::size_t>(width, 1);
        };
        auto measure_piece = [&](std::size_t k) {
            Piece& piece = pieces[k];
            const std::size_t i = piece.task;
            Task& t = tasks[i];
            // Each task has a column of its own: the index of its column is made here at most once.
            if (measure == Measure::KolmogorovSmirnov) {
                t.ks = known[i] ? known[i]->ks
                                : ds::ks_splits(*all, node, data->columns->column(t.candidates.column), data->ranks,
                                                t.candidates.rule, t.candidates.values);
                return;
            }
            // Each side's measure from its shares (psi up to the logarithms).
            std::vector<double> e, a;
            std::array<OwnRows, 2> own_sides;  // left, right
            const ds::Column split_column =
                own.x.empty() && own.y.empty() ? ds::Column{} : data->columns->column(t.candidates.column);
            if (measure == Measure::Psi) {  // at most one ratio per bucket of each side
                const std::size_t most = 2 * (piece.to - piece.from) * width;
                piece.ratios.reserve(most), piece.differences.reserve(most);
            }
            auto measure_split = [&](std::size_t c, const ds::Side& lhs, const ds::Side& rhs) {
                Scored& s = scored[i][piece.from + c];
                s.num_lhs = lhs.n_x;
                s.num_rhs = rhs.n_x;
                s.y_lhs = lhs.n_y;
                s.y_rhs = rhs.n_y;
                if (s.num_lhs < 2 || s.num_rhs < 2) return;
                if (!own.x.empty() || !own.y.empty())
                    own_rows_of_split(own, split_column, t.candidates.rule, t.candidates.values[piece.from + c],
                                      own_sides);
                for (bool left : {true, false}) {
                    const ds::Side& side = left ? lhs : rhs;
                    if (side.n_x == 0 || side.n_y == 0) continue;
                    const OwnRows& own_side = own_sides[left ? 0 : 1];
                    ds::side_shares(side, data->score, true, own_side.x, own_side.y, e);
                    ds::side_shares(side, data->score, false, own_side.x, own_side.y, a);
                    SideValue& v = left ? s.left : s.right;
                    v.present = true;
                    if (measure == Measure::JensenShannon) {
                        v.value = ds::jensen_shannon(e, a);
                    } else {
                        const std::size_t from = piece.differences.size(), ratios_from = piece.ratios.size();
                        ds::psi_terms(e, a, piece.ratios, piece.differences);
                        piece.pending.push_back(
                            {piece.from + c, left, from, piece.differences.size(), ratios_from, piece.ratios.size()});
                    }
                }
            };
            auto measure_all = [&](const std::vector<ds::Split>& splits) {
                for (std::size_t c = 0; c < splits.size(); ++c) measure_split(c, splits[c].left, splits[c].right);
            };
            if (known[i]) {
                measure_all(known[i]->splits);
                return;
            }
            const ds::Column column = data->columns->column(t.candidates.column);
            const std::span<const double> values =
                std::span<const double>(t.candidates.values).subspan(piece.from, piece.to - piece.from);
            if (t.cut) {  // measured as counted, not kept; `==` candidates from the node's grouped rows
                const ds::GroupedNode* grouped = t.grouped ? &*t.grouped : nullptr;
                ds::visit_splits(node, column, data->score, t.candidates.rule, values, grouped, measure_split);
                return;
            }
            t.splits = ds::count_splits(node, column, data->score, t.candidates.rule, values);
            measure_all(t.splits);
        };
        for (std::size_t begin = 0; begin < pieces.size();) {
            std::size_t end = begin + 1, held = cells(pieces[begin]);
            for (; end < pieces.size() && held + cells(pieces[end]) <= kWaveCells; ++end) held += cells(pieces[end]);
            spread(end - begin, std::max(counting, end - begin) * (x_rows.size() + y_rows.size()),
                   [&](std::size_t k) { measure_piece(begin + k); });
            if (measure == Measure::Psi) {
                py::gil_scoped_acquire gil;
                finish_psi(std::span<Piece>(pieces).subspan(begin, end - begin));
            }
            begin = end;
        }
        SplitColumns::DriftCounts& counts = data->columns->drift_counts;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (known[i] || tasks[i].cut) continue;
            Task& t = tasks[i];
            std::size_t bytes = (shared.entries.empty() ? shared.rows.size() * sizeof(std::uint64_t) : 0) +
                                t.ks.size() * sizeof(ds::KsSplit);
            for (const ds::Split& split : t.splits)
                for (const ds::Side* side : {&split.left, &split.right})
                    bytes += (side->x.size() + side->y.size()) * sizeof(std::int64_t) + side->order.size() * sizeof(std::int32_t);
            if (counts.bytes + bytes > counts.kBytes) continue;
            counts.bytes += bytes;
            shared.entries.push_back({t.candidates.column, t.candidates.rule, t.candidates.values, std::move(t.splits), t.ks});
        }
    }
    if (measure == Measure::KolmogorovSmirnov) {
        KsCandidates ks;
        for (Task& t : tasks) ks.push_back(std::move(t.ks));
        return std::make_unique<DriftBatch>(self, anode, features, std::move(scored), data, std::move(ks));
    }
    return std::make_unique<DriftBatch>(self, anode, features, std::move(scored), data);
}
}  // namespace

ORVA_MODULE("orva.algorithms.drift_decision_tree", m) {
    pykit::import_names(m, "orva.algorithms.abstract_decision_tree", {"OrvaBaseDecisionTree", "TreeNode"});
    pykit::import_names(m, "orva.drift_measures", {"psi"});
    py::object base = m.attr("OrvaBaseDecisionTree"_id);
    py::dict defaults;
    defaults["psi"] = m.attr("psi"_id);
    py::object cls = pykit::ClassBuilder(m, "OrvaDriftDecisionTree")
        .base(base)
        .define("__init__",
                pykit::as_written("(self, x, y, score_feature, measure=psi, continuous=None, categorical=None, "
                                  "maximize=True, threshold=0.5, min_samples=2, max_depth=-1, find_most_granular=False, "
                                  "split_on_features=None, **kwargs)",
                                  defaults),
                [base](const pykit::Args& a) {
                    py::object self = a["self"];
                    py::dict kwargs = a.varkw();
                    pykit::call_with_keywords(
                        base.attr("__init__"_id),
                        a.keywords_of({"x", "y", "continuous", "categorical", "threshold", "min_samples",
                                                         "max_depth", "maximize", "find_most_granular",
                                                         "split_on_features"}),
                        kwargs, py::make_tuple(self));
                    self.attr("score_feature"_id) = a["score_feature"];
                    self.attr("measure"_id) = a["measure"];
                    self.attr("disjoint_mask"_id) = true;
                    self.attr("kwargs"_id) = kwargs;
                })
        .define("is_split_feature", pykit::as_written("(self, acolumn)"),
                [base](const pykit::Args& a) {
                    py::object self = a["self"];
                    return orva::trees::split_feature_unless(base, self, a["acolumn"], {self.attr("score_feature"_id)});
                })
        .define("calculate_score", pykit::as_written("(self, anode)"),
                [](const pykit::Args& a) -> py::object {
                    py::object self = a["self"], anode = a["anode"];
                    if (auto score = native_node_score(self, anode)) return *score;
                    py::object feature = self.attr("score_feature"_id);
                    return measured(self, self.attr("get_x_masked_feature"_id)(anode, feature),
                                    self.attr("get_y_masked_feature"_id)(anode, feature));
                })
        .define("score_split", pykit::as_written("(self, anode, split_feature, split_function, split_value, split_symbol)"),
                [](const pykit::Args& a) {
                    return score_split(a["self"], a["anode"], a["split_feature"], a["split_function"], a["split_value"],
                                       a["split_symbol"]);
                })
        .define("get_title", pykit::as_written("(self)"),
                [](const pykit::Args& a) {
                    return orva::trees::to_str("Feature [" + text(a["self"].attr("score_feature"_id)) +
                                               "] Drift RCA Decision Tree");
                })
        .build();
    tree_class = cls.ptr();
    own_calculate_score = py::object(cls.attr("__dict__"_id)["calculate_score"]).release().ptr();
    orva::trees::register_batch_scorer(cls, {&serves, &native_scores, &coded_columns, &later_score});
}

// orva.algorithms.abstract_decision_tree: the core of the segment trees over arrays.
//
// `TreeNode` is one segment (row masks over the two tables, score, rule, links); `BaseDecisionTree`
// grows a tree of them, searches the best split of a node, lists the segments and renders DOT text;
// `OrvaBaseDecisionTree` settles feature kinds, thresholds, stop and validity rules and the rule texts
// for the concrete trees, which supply `calculate_score` and `score_split`.
//
// Every hook is called through the tree object, so a subclass's form takes effect everywhere. The
// candidate values of the split search come from the native kernel for float64 and int64 columns
// (src/kernels/split_search), with NumPy computing them for every other kind of column.
#include "orva/algorithms/abstract_decision_tree.hpp"
#include "orva/algorithms/coded_columns.hpp"
#include "orva/pipelines/coded_view.hpp"
#include "orva/datasets/value_order.hpp"
#include "orva/encoded_labels.hpp"
#include "pykit/idioms.hpp"

#include "kernels/candidate_batch.hpp"
#include "kernels/exact_integers.hpp"
#include "kernels/pytext.hpp"
#include "kernels/rule_text.hpp"
#include "kernels/split_search.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

namespace py = pybind11;
using namespace pykit::literals;

namespace orva::trees {

std::string log_split_sides(py::handle logger, py::handle split_feature, py::handle split_symbol,
                            py::handle split_value, long long num_lhs, long long num_rhs, const char* between) {
    std::string split = text(split_feature) + " " + text(split_symbol) + " " + text(split_value);
    debug(logger, split + " = " + std::to_string(num_lhs) + between + split + " = " + std::to_string(num_rhs) +
                      " members");
    return split;
}

void log_feature_split(py::handle logger, py::handle score_feature, py::handle split_feature,
                       py::handle split_symbol, py::handle split_value, long long num_lhs, long long num_rhs,
                       py::handle left, py::handle right, const char* between) {
    if (!debug_enabled(logger)) return;
    std::string split = log_split_sides(logger, split_feature, split_symbol, split_value, num_lhs, num_rhs, between);
    std::string feature = text(score_feature);
    debug(logger, "Score for feature " + feature + " where " + split + " is " + text(left));
    debug(logger, "Score for feature " + feature + " where not (" + split + " is " + text(right));
}

Sides sides_to_score(long long num_lhs, long long num_rhs, py::handle min_samples) {
    bool left_large = compare(py::int_(num_lhs), min_samples, Py_GE);
    bool right_large = compare(py::int_(num_rhs), min_samples, Py_GE);
    if (left_large == right_large) return Sides::Both;
    return left_large ? Sides::Left : Sides::Right;
}

py::object better_side(py::handle left, py::handle right, bool maximize) {
    if (left.is_none()) return py::reinterpret_borrow<py::object>(right);
    if (right.is_none()) return py::reinterpret_borrow<py::object>(left);
    bool take_right = compare(right, left, maximize ? Py_GT : Py_LT);
    return py::reinterpret_borrow<py::object>(take_right ? right : left);
}

py::object choose_split_score(py::handle left, py::handle right, long long num_lhs, long long num_rhs,
                              py::handle min_samples, bool maximize) {
    switch (sides_to_score(num_lhs, num_rhs, min_samples)) {
        case Sides::Left: return py::reinterpret_borrow<py::object>(left);
        case Sides::Right: return py::reinterpret_borrow<py::object>(right);
        case Sides::Both: break;
    }
    return better_side(left, right, maximize);
}

void set_rule_splitters(py::handle self) {
    py::object compile = py::module_::import("re").attr("compile"_id);
    self.attr("and_splitter"_id) = compile(R"(\s*and\s*(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$))");
    self.attr("whitespace_splitter"_id) = compile(R"(\s+(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$))");
}

void init_core_tree(const pykit::Args& a, py::handle core_tree, py::dict cat_sets, py::handle config,
                    std::initializer_list<std::string_view> forwarded) {
    py::object self = a["self"];
    self.attr("cat_sets"_id) = cat_sets;
    set_rule_splitters(self);
    pykit::call_with_keywords(core_tree.attr("__init__"_id), a.keywords_of(forwarded), config, py::make_tuple(self));
}

py::object split_feature_unless(py::handle base, py::handle self, py::handle acolumn,
                                std::initializer_list<py::object> excluded) {
    py::object admitted = base.attr("is_split_feature"_id)(self, acolumn);
    if (!truthy(admitted)) return admitted;
    for (const py::object& other : excluded)
        if (compare(acolumn, other, Py_EQ)) return py::bool_(false);
    return py::bool_(true);
}

}  // namespace orva::trees

namespace {

using orva::trees::compare;
using orva::trees::debug;
using orva::trees::debug_enabled;
using orva::trees::text;
using orva::trees::to_str;
using orva::trees::kNotAtOrBelow;
using pykit::truthy;
using orva::kernels::rule_text::quoted_name;
using orva::kernels::rule_text::quoted_text;
using orva::kernels::rule_text::unquoted_name;
namespace ss = orva::kernels::split_search;
namespace bp = orva::kernels::best_pick;

constexpr const char* kModule = "orva.algorithms.abstract_decision_tree";

// Objects the tree operations use, looked up once.
struct Names {
    py::object np, ndarray, flatnonzero, asarray, intp, ones, logical_and, unique, quantile, mean, float64, int64,
        object_dtype;
    py::object eq, ne, le, gt, not_le, count_nonzero;
    py::object getLogger;
    py::object TreeNode, BaseDecisionTree, SegmentSummary;
    py::object float_type, int_type, bool_type;
};
Names* g_names = nullptr;
Names& names() { return *g_names; }

// --- TreeNode ---------------------------------------------------------------------------------

// --- construction and accessors ----------------------------------------------------------------

std::vector<PyTypeObject*> g_deferring;  // see defer_table_values

// Whether the tree's `x` waits for its first read: a tree of a deferring class in a search over a
// pandas frame whose values are objects (see defer_table_values).
bool defers_table(py::handle self, py::handle x) {
    if (!orva::trees::SharedTables::current()) return false;
    if (std::none_of(g_deferring.begin(), g_deferring.end(),
                     [&](PyTypeObject* cls) { return PyType_IsSubtype(Py_TYPE(self.ptr()), cls); }))
        return false;
    static PyObject* frame_type = py::object(py::module_::import("pandas").attr("DataFrame"_id)).release().ptr();
    if (reinterpret_cast<PyObject*>(Py_TYPE(x.ptr())) != frame_type) return false;
    bool objects = false;
    for (py::handle dtype : x.attr("dtypes"_id)) {
        if (!py::isinstance<py::dtype>(dtype)) return false;
        const auto d = py::reinterpret_borrow<py::dtype>(dtype);
        const char kind = d.kind();
        if (kind == 'O') objects = true;
        else if ((kind != 'f' && kind != 'i') || d.itemsize() != 8) return false;
    }
    return objects;
}

constexpr const char* kPendingTable = "_x_frame";  // a deferring tree's frame, in its __dict__

void tree_init(py::object self, py::object x, py::object y, py::object min_samples, py::object max_depth,
               py::object disjoint_mask) {
    orva::trees::SharedTables* shared = orva::trees::SharedTables::current();
    py::object yv = shared ? shared->values(y) : y.attr("values"_id);
    py::tuple shape;
    if (defers_table(self, x)) {
        self.attr(kPendingTable) = x;
        shape = x.attr("shape"_id);
    } else {
        py::object xv = shared ? shared->values(x) : x.attr("values"_id);
        self.attr("x"_id) = xv;
        shape = xv.attr("shape"_id);
    }
    self.attr("y"_id) = yv;
    self.attr("x_columns"_id) = py::list(x.attr("columns"_id));
    self.attr("y_columns"_id) = py::list(y.attr("columns"_id));
    self.attr("nodes"_id) = py::list();
    self.attr("min_samples"_id) = min_samples;
    self.attr("max_depth"_id) = max_depth;
    self.attr("disjoint_mask"_id) = disjoint_mask;
    self.attr("number_of_samples"_id) = shape[0];
    self.attr("number_of_features"_id) = shape[1];
    self.attr("logger"_id) = names().getLogger(py::type::of(self).attr("__name__"_id));
}

py::object positions(py::handle int_mask) { return names().asarray(int_mask, py::arg("dtype") = names().intp); }


py::object column_position(py::handle columns, py::handle feature) {
    if (feature.is_none()) return py::int_(0);
    return columns.attr("index"_id)(feature);
}

py::object masked_feature(py::handle table, py::handle columns, py::handle int_mask, py::handle feature) {
    py::object column = column_position(columns, feature);
    return table[py::make_tuple(positions(int_mask), column)];
}

// --- split search -------------------------------------------------------------------------------

// A column of a node's values in the form the kernel reads, when it has one.
struct KernelColumn {
    enum class Kind { None, Float, Int } kind = Kind::None;
    py::object keep;  // the array the spans view
    std::vector<double> f_own;
    std::vector<std::int64_t> i_own;
    std::span<const double> f;
    std::span<const std::int64_t> i;
};

KernelColumn kernel_column(py::handle values) {
    Names& n = names();
    KernelColumn out;
    if (!py::isinstance(values, n.ndarray) || values.attr("ndim"_id).cast<int>() != 1) return out;
    py::object dtype = values.attr("dtype"_id);
    if (compare(dtype, n.float64, Py_EQ)) {
        auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
        out.keep = a;
        out.f = {a.data(), static_cast<std::size_t>(a.size())};
        if (ss::mixed_zeros(out.f)) return KernelColumn{};
        out.kind = KernelColumn::Kind::Float;
    } else if (compare(dtype, n.int64, Py_EQ)) {
        auto a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
        out.keep = a;
        out.i = {a.data(), static_cast<std::size_t>(a.size())};
        out.kind = KernelColumn::Kind::Int;
    } else if (compare(dtype, n.object_dtype, Py_EQ)) {
        // Python floats (without NaN, whose order among objects NumPy leaves to chance) and Python
        // ints small enough that their differences are exact in int64.
        bool floats = true, ints = true;
        py::list items = values.attr("tolist"_id)();
        for (py::handle v : items) {
            PyTypeObject* t = Py_TYPE(v.ptr());
            if (t == &PyFloat_Type) {
                ints = false;
                double d = PyFloat_AS_DOUBLE(v.ptr());
                if (std::isnan(d)) return out;
                out.f_own.push_back(d);
            } else if (t == &PyLong_Type) {
                floats = false;
                int overflow = 0;
                long long l = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
                if (overflow || l > (1LL << 52) || l < -(1LL << 52)) return out;
                out.i_own.push_back(l);
            } else {
                return out;
            }
            if (!floats && !ints) return out;
        }
        out.f = out.f_own;
        out.i = out.i_own;
        if (floats && !out.f.empty() && !ss::mixed_zeros(out.f)) out.kind = KernelColumn::Kind::Float;
        else if (ints && !out.i.empty()) out.kind = KernelColumn::Kind::Int;
    }
    return out;
}

py::list float_list(const std::vector<double>& values) {
    py::list out;
    for (double v : values) out.append(py::float_(v));
    return out;
}

py::list int_list(const std::vector<std::int64_t>& values) {
    py::list out;
    for (auto v : values) out.append(py::int_(v));
    return out;
}

// What the kernels work out of a node's feature values without the interpreter: for a categorical
// feature its distinct values, for a continuous one whether it has two distinct values and its
// thresholds on the node's grid.
struct ColumnSearch {
    KernelColumn col;
    std::vector<double> grid;
    bool categorical = false;
    std::vector<double> distinct_f;
    std::vector<std::int64_t> distinct_i;
    bool two = false;
    ss::Thresholds thresholds;
    // Or the node's base rows of a coded number column, counted by the tree's groups of equal values
    // (`as`: 'f' or 'i', as the values are read); where the counts cannot answer (a row without a
    // value, quantiles that need the values themselves) `needs_values` asks for the usual way.
    struct Grouped {
        const orva::kernels::drift_split::ColumnIndex* index = nullptr;
        std::span<const std::int64_t> rows;
        char as = 0;
        std::size_t column = 0;
    } grouped;
    bool needs_values = false;
    bool done = false;  // taken from the work of an earlier search (see `recall`)

    void run() {
        if (done) return;
        if (grouped.index) {
            needs_values = !run_grouped();
            return;
        }
        const bool f = col.kind == KernelColumn::Kind::Float;
        if (col.kind == KernelColumn::Kind::None) return;
        if (categorical) {
            if (f) distinct_f = ss::distinct_values(col.f);
            else distinct_i = ss::distinct_values(col.i);
            return;
        }
        two = f ? ss::has_two_distinct(col.f) : ss::has_two_distinct(col.i);
        if (two) thresholds = f ? ss::continuous_thresholds(col.f, grid) : ss::continuous_thresholds(col.i, grid);
    }
    std::size_t rows() const {
        if (grouped.index) return grouped.rows.size();
        return col.kind == KernelColumn::Kind::Float ? col.f.size() : col.i.size();
    }

    // The grouped work as an earlier search of a node of the same rows did it (see
    // SplitColumns::searched_nodes): taken from there when it holds it, else kept there once run.
    bool recall(const orva::trees::SplitColumns::SearchedNode& node) {
        for (const auto& g : node.searches) {
            if (g.column != grouped.column || g.categorical != categorical || g.grid != grid) continue;
            done = true;
            needs_values = !g.answered;
            if (!g.answered) return true;
            const bool f = grouped.as == 'f';
            col.kind = f ? KernelColumn::Kind::Float : KernelColumn::Kind::Int;
            if (f) distinct_f = g.distinct;
            else distinct_i.assign(g.distinct.begin(), g.distinct.end());
            two = g.two;
            thresholds = g.thresholds;
            return true;
        }
        return false;
    }
    void keep(orva::trees::SplitColumns::SearchedNode& node) const {
        orva::trees::SplitColumns::GroupedSearch g{grouped.column, categorical, grid, !needs_values, {}, two, thresholds};
        if (g.answered) {
            if (grouped.as == 'f') g.distinct = distinct_f;
            else g.distinct.assign(distinct_i.begin(), distinct_i.end());
        }
        node.searches.push_back(std::move(g));
    }

    // The work on `values` done here.
    static ColumnSearch of(py::handle values, bool categorical, std::vector<double> grid) {
        ColumnSearch out{kernel_column(values), std::move(grid), categorical};
        py::gil_scoped_release release;
        out.run();
        return out;
    }

private:
    // The distinct values of the rows and how often each occurs, from the groups: the same values,
    // in the same order, as the kernels read from the values themselves.
    bool run_grouped() {
        const auto& index = *grouped.index;
        const auto groups = static_cast<std::size_t>(index.groups);
        if (grouped.rows.size() > std::numeric_limits<std::uint32_t>::max()) return false;
        // The counts by group live in one buffer per thread, reused from node to node (a table's
        // worth of fresh pages per node and feature costs more than counting into it); a buffer of
        // many groups is handed back once used, so that no thread holds one for long.
        thread_local std::vector<std::uint32_t> per_group;
        constexpr std::size_t kKeptGroups = std::size_t{1} << 16;
        struct Release {
            std::vector<std::uint32_t>& buffer;
            ~Release() {
                if (buffer.capacity() > kKeptGroups) std::vector<std::uint32_t>().swap(buffer);
            }
        } release{per_group};
        per_group.assign(groups, 0);
        for (const std::int64_t r : grouped.rows) {
            const std::int32_t g = index.x_group[static_cast<std::size_t>(r)];
            if (g < 0) return false;
            ++per_group[static_cast<std::size_t>(g)];
        }
        std::vector<double> values;
        std::vector<std::size_t> counts;
        values.reserve(std::min(groups, grouped.rows.size()));
        counts.reserve(values.capacity());
        for (std::size_t g = 0; g < groups; ++g)
            if (per_group[g]) values.push_back(index.group_values[g]), counts.push_back(per_group[g]);
        if (values.empty()) return false;
        const bool f = grouped.as == 'f';
        col.kind = f ? KernelColumn::Kind::Float : KernelColumn::Kind::Int;
        if (f) distinct_f = std::move(values);
        else distinct_i.assign(values.begin(), values.end());
        if (categorical) return true;
        two = (f ? distinct_f.size() : distinct_i.size()) >= 2;
        if (!two) return true;
        thresholds = f ? ss::counted_thresholds(distinct_f, counts, grid) : ss::counted_thresholds(distinct_i, counts, grid);
        return !thresholds.ambiguous && !(grid.empty() && thresholds.median_is_largest);
    }
};

// The grouped count of a node's base rows of `feature` (see ColumnSearch::Grouped), where the
// tree's coded column is a number column the candidate search reads natively, without -0.0 (NumPy
// leaves its order beside 0.0 to chance), and its groups are few beside the node's rows.
std::optional<ColumnSearch::Grouped> grouped_rows(orva::trees::SplitColumns* coded, py::handle self,
                                                  py::handle feature, const orva::trees::NodeRows& rows) {
    if (!coded) return std::nullopt;
    py::list names = self.attr("x_columns"_id);
    const auto j = names.attr("index"_id)(feature).cast<std::size_t>();
    const orva::trees::CodedColumn& column = coded->x[j];
    if (column.kind != orva::trees::CodedColumn::Kind::Number || !column.search_as || column.negative_zero ||
        column.wide)  // equal doubles of a wide column may be distinct ints
        return std::nullopt;
    const orva::kernels::drift_split::ColumnIndex* index = coded->column(j).index;
    if (static_cast<std::size_t>(index->groups) > 2 * rows.size() + 4096) return std::nullopt;
    return ColumnSearch::Grouped{index, rows.rows(), column.search_as, j};
}

// The grid of quantiles a node's continuous features are split on.
std::vector<double> node_grid(py::handle self, py::handle anode, double* step_out = nullptr) {
    double samples = py::float_(anode.attr("number_of_samples"_id)).cast<double>();
    double step = ss::quantile_step(py::float_(self.attr("min_samples"_id)).cast<double>(), samples);
    if (step_out) *step_out = step;
    return ss::quantile_grid(step);
}

// The distinct values of a node's feature values, ascending, as `numpy.unique(...).tolist()` gives
// them (from the kernels' work when done); values NumPy cannot sort take the datasets' one order.
py::list categorical_items(py::handle values, const ColumnSearch* done = nullptr) {
    std::optional<ColumnSearch> own;
    if (!done) own = ColumnSearch::of(values, true, {});
    const ColumnSearch& c = done ? *done : *own;
    if (c.col.kind == KernelColumn::Kind::Float) return float_list(c.distinct_f);
    if (c.col.kind == KernelColumn::Kind::Int) return int_list(c.distinct_i);
    return orva::datasets::distinct_ascending(values);
}

// The thresholds of a continuous feature: the distinct quantiles on the grid, or the median (the
// mean when the median is the largest value), None with fewer than 2 distinct values (from the
// kernels' work when done). Logs as it goes.
py::object search_continuous(py::handle self, py::handle anode, py::handle afeature, py::handle values,
                             bool log_on, const ColumnSearch* done = nullptr) {
    Names& n = names();
    py::object logger = self.attr("logger"_id);
    std::string fname = text(afeature);
    if (log_on) debug(logger, "Testing split on continuous colummn " + fname);

    double step = 0.0;
    std::vector<double> grid = node_grid(self, anode, &step);
    std::optional<ColumnSearch> own;
    if (!done) own = ColumnSearch::of(values, false, grid);
    const ColumnSearch& c = done ? *done : *own;
    std::size_t distinct = 0;
    bool median_is_largest = false;
    std::optional<py::list> thresholds;
    if (c.col.kind != KernelColumn::Kind::None) {
        distinct = c.two ? 2 : 1;
        if (!c.two) thresholds = py::list();
        else if (!c.thresholds.ambiguous) {
            median_is_largest = c.thresholds.median_is_largest;
            thresholds = float_list(c.thresholds.values);
        }
    }
    if (!thresholds) distinct = py::len(n.unique(values));
    if (distinct < 2) {
        if (log_on) debug(logger, "No split");
        return py::none();
    }
    if (log_on) {
        debug(logger, "Quantile Step = " + text(py::float_(step)));
        debug(logger, "Quantiles = " + text(float_list(grid)));
    }
    if (!thresholds) {
        // NumPy computes what the kernel does not read.
        if (!grid.empty()) {
            py::list points = n.unique(n.quantile(values, float_list(grid))).attr("tolist"_id)();
            py::list out;
            for (py::handle p : points) out.append(n.float_type(p));
            thresholds = out;
        } else {
            py::object median = n.quantile(values, 0.5);
            median_is_largest = compare(median, n.np.attr("max"_id)(values), Py_EQ);
            thresholds = py::list();
            thresholds->append(n.float_type(median));
        }
    }
    if (grid.empty() && median_is_largest) {
        if (log_on) {
            py::tuple counted = n.unique(values, py::arg("return_counts") = true);
            py::dict counts;
            py::list keys = counted[0].attr("tolist"_id)(), occurrences = counted[1].attr("tolist"_id)();
            for (Py_ssize_t i = 0; i < py::len(keys); ++i) counts[keys[i]] = occurrences[i];
            debug(logger, "Split Issues on " + fname + " = " + text(counts));
        }
        thresholds = py::list();
        thresholds->append(n.float_type(n.mean(values)));
    }
    if (log_on)
        debug(logger, fname + " split values =  " + text(*thresholds) + " , " + std::to_string(py::len(*thresholds)));
    return *thresholds;
}

// The best split so far of a node's search, taken by the tree's `better_split_score` (and logged).
struct BestSplit {
    py::object self, logger;
    bool log_on;
    py::object score = py::none(), split = py::none();

    void consider(py::handle afeature, py::handle value, py::object candidate, bool categorical) {
        if (log_on) {
            if (categorical) debug(logger, "Split Score = " + text(candidate));
            else debug(logger, "Split Score at " + text(value) + " = " + text(candidate));
        }
        if (truthy(self.attr("better_split_score"_id)(candidate, score))) {
            if (log_on) debug(logger, "Previous Best Split \"" + text(split) + "\"");
            score = candidate;
            split = py::make_tuple(afeature, value, candidate);
        }
    }
};

// The native scorers by tree class.
std::vector<std::pair<PyObject*, orva::trees::BatchScorer>>& batch_scorers() {
    static auto* scorers = new std::vector<std::pair<PyObject*, orva::trees::BatchScorer>>();
    return *scorers;
}

const orva::trees::BatchScorer* batch_scorer_of(py::handle self) {
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    for (const auto& [registered, scorer] : batch_scorers())
        if (registered == cls) return &scorer;
    return nullptr;
}

// The class's own `better_split_score`, as registered.
PyObject* g_own_better_split_score = nullptr;

bool listed_in(py::handle listed, py::handle name);

// The class's own `is_split_feature`, `is_categorical` and `is_continuous`, as registered: each
// answers whether the feature is listed in one of the tree's lists.
struct OwnKindMethod {
    const char* name;
    const char* listed;  // the tree's list it looks in
    PyObject* method = nullptr;
};
OwnKindMethod g_own_kinds[] = {{"is_split_feature", "split_on_features"},
                               {"is_categorical", "categorical"},
                               {"is_continuous", "continuous"}};

// What a tree's `is_split_feature`, `is_categorical` and `is_continuous` answer for its features
// during one node's search: looked up in the lists the class's own methods read (each read once,
// at its first question) where the tree's class has those methods, else asked of the methods.
class FeatureKinds {
public:
    enum Kind { Split = 0, Categorical = 1, Continuous = 2 };

    explicit FeatureKinds(py::handle self) : self_(self) {
        own_ = true;
        for (const OwnKindMethod& m : g_own_kinds)
            own_ = own_ && m.method && pykit::inherits_method(py::type::of(self), m.name, m.method);
    }

    bool is(Kind kind, py::handle feature) {
        const OwnKindMethod& m = g_own_kinds[kind];
        if (!own_) return truthy(self_.attr(m.name)(feature));
        if (!lists_[kind]) lists_[kind] = self_.attr(m.listed);
        return listed_in(lists_[kind], feature);
    }

private:
    py::handle self_;
    bool own_ = false;
    py::object lists_[3];
};

// A number as a comparison with a float64 sees it (`min_samples` with row counts, a threshold with
// a score): an int, a float, or NumPy's float64 (a subclass that compares as the double does); none
// for anything else.
std::optional<double> plain_number(py::handle number) {
    static PyObject* const float64 = py::object(py::module_::import("numpy").attr("float64"_id)).release().ptr();
    if (PyFloat_CheckExact(number.ptr()) || reinterpret_cast<PyObject*>(Py_TYPE(number.ptr())) == float64)
        return PyFloat_AS_DOUBLE(number.ptr());
    if (!PyLong_CheckExact(number.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow || std::fabs(static_cast<double>(v)) > orva::kernels::kExactDoubleLimit) return std::nullopt;
    return static_cast<double>(v);
}

// A node's best candidate picked without making each candidate's score: the pick the tree's own
// `better_split_score` makes, in the same order, over the scores `choose_split_score` gives. None
// when the class has another `better_split_score`, `min_samples` is not an int or a float, or the
// batch does not hold its candidates natively; `kNone` when no candidate scores.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
std::optional<std::pair<std::size_t, std::size_t>> native_pick(py::handle self, orva::trees::SplitBatch& batch,
                                                               const std::vector<std::size_t>& counts) {
    if (!pykit::inherits_method(py::type::of(self), "better_split_score", g_own_better_split_score))
        return std::nullopt;
    const std::optional<double> min_samples = plain_number(self.attr("min_samples"_id));
    if (!min_samples) return std::nullopt;
    const bool maximize = truthy(self.attr("maximize"_id));
    if (!batch.list_scores(counts, *min_samples, maximize)) return std::nullopt;
    const std::size_t best = bp::first_best(batch, maximize ? bp::Goal::Greatest : bp::Goal::Least);
    if (best == bp::kNone) return std::pair{kNone, kNone};
    const bp::Candidate c = batch.candidate(best);
    return std::pair{c.group, c.entry};
}

// The scores of a node's candidates where the native scorer reads some of its features' columns
// and not the others (numbers beside text, say): the candidates of the features it reads from its
// batch, the others from the tree's own scorer, called for each candidate as the general search
// calls it. Its candidates are considered in the general order (it holds none natively).
class MixedBatch : public orva::trees::SplitBatch {
public:
    // `native` scores the features `listed[f]` for which `served[f]` is their place in it, or -1.
    MixedBatch(py::handle self, py::handle anode, const std::vector<orva::trees::FeatureCandidates>& listed,
               std::vector<std::ptrdiff_t> served, std::unique_ptr<orva::trees::SplitBatch> native)
        : self_(self), anode_(anode), listed_(listed), served_(std::move(served)), native_(std::move(native)) {}

    py::object score(std::size_t f, std::size_t c) override {
        if (served_[f] >= 0) return native_->score(static_cast<std::size_t>(served_[f]), c);
        const orva::trees::FeatureCandidates& fc = listed_[f];
        return self_.attr(fc.categorical ? "score_split_categorical"_id : "score_split_continuous"_id)(
            anode_, fc.values[c], fc.feature);
    }
    // The tree's own scorer writes its records as it scores.
    void log(std::size_t f, std::size_t c) override {
        if (served_[f] >= 0) native_->log(static_cast<std::size_t>(served_[f]), c);
    }

private:
    py::handle self_, anode_;
    const std::vector<orva::trees::FeatureCandidates>& listed_;
    std::vector<std::ptrdiff_t> served_;
    std::unique_ptr<orva::trees::SplitBatch> native_;
};

// The split search of a tree whose class has a native scorer: the candidates of every feature are
// listed first, scored at once, then picked (native_pick) or considered (and logged) in the order of
// the general search.
class BatchedSearch {
public:
    BatchedSearch(py::object self, py::object anode) : self_(std::move(self)), anode_(std::move(anode)) {}

    // None when the scorer does not serve this node.
    std::optional<py::object> run(const orva::trees::BatchScorer& scorer) {
        list(scorer);
        std::unique_ptr<orva::trees::SplitBatch> batch = scored(scorer);
        if (!batch) return std::nullopt;
        py::object logger = self_.attr("logger"_id);
        const bool log_on = debug_enabled(logger);
        if (!log_on) {
            std::vector<std::size_t> counts;
            for (const auto& fc : listed_) counts.push_back(static_cast<std::size_t>(py::len(fc.values)));
            if (auto pick = native_pick(self_, *batch, counts)) {
                if (pick->first == kNone) return py::object(py::none());
                const auto [at, c] = *pick;
                return py::object(py::make_tuple(listed_[at].feature, listed_[at].values[c], batch->score(at, c)));
            }
        }
        return in_order(*batch, logger, log_on);
    }

private:
    // The scorer's batch of the listed candidates; where it cannot read some of the features'
    // columns, its batch of the others beside the tree's own scores of those (MixedBatch). None
    // where it serves none of them.
    std::unique_ptr<orva::trees::SplitBatch> scored(const orva::trees::BatchScorer& scorer) {
        if (!coded_) return scorer.score(self_, anode_, listed_);
        py::list names = self_.attr("x_columns"_id);
        std::vector<orva::trees::FeatureCandidates> readable;
        std::vector<std::ptrdiff_t> served;
        for (const auto& fc : listed_) {
            const auto j = names.attr("index"_id)(fc.feature).cast<std::size_t>();
            const bool read = coded_->x[j].kind != orva::trees::CodedColumn::Kind::Unreadable;
            served.push_back(read ? static_cast<std::ptrdiff_t>(readable.size()) : -1);
            if (read) readable.push_back(fc);
        }
        if (readable.size() == listed_.size()) return scorer.score(self_, anode_, listed_);
        if (readable.empty()) return nullptr;
        std::unique_ptr<orva::trees::SplitBatch> native = scorer.score(self_, anode_, readable);
        if (!native) return nullptr;
        return std::make_unique<MixedBatch>(self_, anode_, listed_, std::move(served), std::move(native));
    }

    enum class Kind { Skip, Categorical, Continuous };
    struct Feature {
        py::object name, values, candidates;  // candidates: a list, or None (no split)
        Kind kind = Kind::Skip;
        bool split = false;  // a split feature
    };

    // Every feature's candidates: the features' values first, then the kernels' work on them on
    // the threads.
    void list(const orva::trees::BatchScorer& scorer) {
        py::object columns = self_.attr("x_columns"_id);
        const long long count = self_.attr("number_of_features"_id).cast<long long>();
        std::vector<ColumnSearch> searches(static_cast<std::size_t>(count));
        std::optional<std::vector<double>> grid;
        std::optional<orva::trees::NodeRows> rows;
        orva::trees::SplitColumns* coded = coded_ = scorer.columns(self_);
        FeatureKinds kinds(self_);
        for (long long i = 0; i < count; ++i) {
            Feature f{columns[py::int_(i)], py::none(), py::none()};
            if (kinds.is(FeatureKinds::Split, f.name)) {
                f.split = true;
                ColumnSearch& c = searches[static_cast<std::size_t>(i)];
                if (kinds.is(FeatureKinds::Categorical, f.name)) {
                    f.kind = Kind::Categorical;
                    c.categorical = true;
                    // The categories of a coded text column come from its codes.
                    f.candidates = orva::trees::node_categories(coded, self_, anode_, f.name, rows);
                } else if (kinds.is(FeatureKinds::Continuous, f.name)) {
                    f.kind = Kind::Continuous;
                    if (!grid) grid = node_grid(self_, anode_);
                    c.grid = *grid;
                }
                if (f.candidates.is_none() && f.kind != Kind::Skip) {
                    if (!rows) rows = orva::trees::NodeRows::of(anode_, true);
                    if (auto grouped = grouped_rows(coded, self_, f.name, *rows)) c.grouped = *grouped;
                    else c.col = kernel_column(values(f, coded, rows));
                } else if (f.candidates.is_none()) {
                    values(f, coded, rows);
                }
            }
            features_.push_back(std::move(f));
        }
        {
            // The grouped work of a node of the same rows that an earlier tree searched.
            orva::trees::SplitColumns::SearchedNode* node = nullptr;
            std::vector<std::size_t> fresh;
            for (std::size_t i = 0; i < searches.size(); ++i) {
                if (!searches[i].grouped.index) continue;
                if (!node) node = &coded->searched_node(rows->rows());
                if (!searches[i].recall(*node)) fresh.push_back(i);
            }
            std::size_t size = 0;
            for (const ColumnSearch& c : searches) size += c.done ? 0 : c.rows();
            {
                py::gil_scoped_release release;
                orva::trees::spread(searches.size(), size, [&](std::size_t i) { searches[i].run(); });
            }
            for (std::size_t i : fresh) searches[i].keep(*node);
        }
        for (std::size_t i = 0; i < features_.size(); ++i) {
            Feature& f = features_[i];
            if (searches[i].needs_values) {
                // The usual way, from the values.
                ColumnSearch& c = searches[i];
                c = ColumnSearch{kernel_column(values(f, coded, rows)), std::move(c.grid), c.categorical};
                py::gil_scoped_release release;
                c.run();
            }
            if (f.kind == Kind::Categorical && f.candidates.is_none()) f.candidates = categorical_items(f.values, &searches[i]);
            else if (f.kind == Kind::Continuous) f.candidates = search_continuous(self_, anode_, f.name, f.values, false, &searches[i]);
            bool scored = f.kind == Kind::Continuous ? !f.candidates.is_none()
                                                     : f.kind == Kind::Categorical && py::len(f.candidates) >= 2;
            listed_of_.push_back(scored ? static_cast<std::ptrdiff_t>(listed_.size()) : -1);
            if (scored) listed_.push_back({f.name, f.kind == Kind::Categorical, py::list(f.candidates)});
        }
    }

    // A feature's node values (read once), as the candidate search reads them.
    py::object values(Feature& f, const orva::trees::SplitColumns* coded, std::optional<orva::trees::NodeRows>& rows) {
        if (!f.values.is_none()) return f.values;
        f.values = orva::trees::node_values(coded, self_, anode_, f.name, rows);
        if (f.values.is_none()) f.values = self_.attr("get_x_masked_feature"_id)(anode_, f.name);
        f.values = orva::datasets::floats_where_nan(f.values);
        return f.values;
    }

    // Every candidate considered (and logged) in the order of the general search.
    py::object in_order(orva::trees::SplitBatch& batch, py::object logger, bool log_on) {
        BestSplit best{self_, logger, log_on};
        std::optional<orva::trees::NodeRows> rows;
        for (std::size_t i = 0; i < features_.size(); ++i) {
            Feature& f = features_[i];
            if (!f.split) continue;
            if (f.kind == Kind::Categorical) {
                if (log_on) {
                    std::string fname = text(f.name);
                    debug(logger, "Testing split on categorical colummn \"" + fname + "\"");
                    debug(logger, "\"" + fname + "\" split values =  " + text(f.candidates));
                    if (listed_of_[i] < 0) debug(logger, "No split");
                }
            } else if (f.kind == Kind::Continuous && log_on) {
                search_continuous(self_, anode_, f.name, values(f, coded_, rows), true);
            }
            if (listed_of_[i] >= 0) {
                const auto at = static_cast<std::size_t>(listed_of_[i]);
                py::list values = listed_[at].values;
                for (std::size_t c = 0; c < static_cast<std::size_t>(py::len(values)); ++c) {
                    if (log_on) batch.log(at, c);
                    best.consider(f.name, values[c], batch.score(at, c), f.kind == Kind::Categorical);
                }
            }
            if (log_on) debug(logger, "Best Split \"" + text(best.split) + "\"");
        }
        return best.split;
    }

    py::object self_, anode_;
    orva::trees::SplitColumns* coded_ = nullptr;
    std::vector<Feature> features_;
    std::vector<orva::trees::FeatureCandidates> listed_;
    std::vector<std::ptrdiff_t> listed_of_;
};

py::object find_best_split(py::object self, py::object anode) {
    if (const orva::trees::BatchScorer* scorer = batch_scorer_of(self))
        if (scorer->serves(self))
            if (auto best = BatchedSearch(self, anode).run(*scorer)) return *best;
    py::object logger = self.attr("logger"_id);
    bool log_on = debug_enabled(logger);
    BestSplit best{self, logger, log_on};
    py::object columns = self.attr("x_columns"_id);
    long long features = self.attr("number_of_features"_id).cast<long long>();
    auto consider = [&](py::handle afeature, py::handle value, py::object score, bool categorical) {
        best.consider(afeature, value, std::move(score), categorical);
    };

    for (long long i = 0; i < features; ++i) {
        py::object afeature = columns[py::int_(i)];
        if (!truthy(self.attr("is_split_feature"_id)(afeature))) continue;
        py::object values = orva::datasets::floats_where_nan(self.attr("get_x_masked_feature"_id)(anode, afeature));
        if (truthy(self.attr("is_categorical"_id)(afeature))) {
            py::list items = categorical_items(values);
            if (log_on) {
                std::string fname = text(afeature);
                debug(logger, "Testing split on categorical colummn \"" + fname + "\"");
                debug(logger, "\"" + fname + "\" split values =  " + text(items));
            }
            if (py::len(items) < 2) {
                if (log_on) debug(logger, "No split");
            } else {
                for (py::handle item : items)
                    consider(afeature, item, self.attr("score_split_categorical"_id)(anode, item, afeature), true);
            }
        } else if (truthy(self.attr("is_continuous"_id)(afeature))) {
            py::object thresholds = search_continuous(self, anode, afeature, values, log_on);
            if (!thresholds.is_none())
                for (py::handle value : thresholds)
                    consider(afeature, value, self.attr("score_split_continuous"_id)(anode, value, afeature), false);
        }
        if (log_on) debug(logger, "Best Split \"" + text(best.split) + "\"");
    }
    return best.split;
}

// Kernel candidates of one column, for the tests that hold them against the NumPy computation:
// the categorical items, or the continuous thresholds for a node of the column's size.
py::object split_candidates(py::object values, bool categorical, py::object min_samples) {
    if (categorical) return categorical_items(values);
    py::object tree = py::module_::import("types").attr("SimpleNamespace"_id)(
        py::arg("logger") = names().getLogger(kModule), py::arg("min_samples") = min_samples);
    py::object node = py::module_::import("types").attr("SimpleNamespace"_id)(py::arg("number_of_samples") =
                                                                                py::len(values));
    return search_continuous(tree, node, py::str("feature"), values, false);
}

// `name in listed`. A one-dimensional NumPy array of text (native byte order) is searched here as
// NumPy compares text: code points, the shorter text padded with NUL characters.
bool listed_in(py::handle listed, py::handle name) {
    if (Py_TYPE(listed.ptr()) == reinterpret_cast<PyTypeObject*>(names().ndarray.ptr()) && PyUnicode_CheckExact(name.ptr())) {
        auto a = py::reinterpret_borrow<py::array>(listed);
        const py::dtype dtype = a.dtype();
        // Native byte order, as `dtype.isnative` tells it: any order but the other machine's.
        constexpr char kSwapped = std::endian::native == std::endian::little ? '>' : '<';
        if (a.ndim() == 1 && dtype.kind() == 'U' && dtype.byteorder() != kSwapped && PyUnicode_READY(name.ptr()) == 0) {
            const Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr()), width = dtype.itemsize() / 4;
            const int kind = PyUnicode_KIND(name.ptr());
            const void* text = PyUnicode_DATA(name.ptr());
            const char* data = static_cast<const char*>(a.data());
            for (py::ssize_t i = 0; i < a.shape(0); ++i) {
                const char* item = data + i * a.strides(0);
                bool same = true;
                for (Py_ssize_t k = 0; same && k < std::max(length, width); ++k) {
                    std::uint32_t theirs = 0;
                    if (k < width) std::memcpy(&theirs, item + 4 * k, 4);
                    same = (k < length ? PyUnicode_READ(kind, text, k) : 0) == theirs;
                }
                if (same) return true;
            }
            return false;
        }
    }
    return listed.contains(name);
}

// --- growth ---------------------------------------------------------------------------------------

py::tuple unpack3(py::handle value) { return pykit::unpack(value, 3); }

std::string node_label(py::handle name) {
    if (name.is_none() || !truthy(name)) return "root";
    return text(name);
}

// Whether every one of `nodes` holds its rows of the table natively.
bool all_native(std::initializer_list<py::handle> nodes, bool base) {
    return std::all_of(nodes.begin(), nodes.end(), [&](py::handle n) { return orva::trees::NodeRows::native(n, base).has_value(); });
}

// Whether the two children of a node hold fewer base or comparison rows than the node.
bool leaves_rows_out(py::handle node, py::handle left, py::handle right) {
    using orva::trees::NodeRows;
    for (bool base : {true, false}) {
        if (all_native({node, left, right}, base)) {
            auto count = [&](py::handle c) { return NodeRows::native(c, base)->size(); };
            if (count(left) + count(right) != count(node)) return true;
            continue;
        }
        const char* rows = base ? "x_mask" : "y_mask";
        py::object whole = node.attr(rows);
        if (whole.is_none()) continue;
        auto count = [&](py::handle c) { return names().count_nonzero(c.attr(rows)).cast<long long>(); };
        if (count(left) + count(right) != count(node)) return true;
    }
    return false;
}

// Whether a child node holds exactly the base and comparison rows of its parent.
bool same_rows(py::handle child, py::handle parent) {
    using orva::trees::NodeRows;
    if (child.is_none()) return false;
    for (bool base : {true, false}) {
        if (all_native({child, parent}, base)) {
            const auto a = NodeRows::native(child, base)->rows(), b = NodeRows::native(parent, base)->rows();
            if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) return false;
            continue;
        }
        const char* rows = base ? "x_int_mask" : "y_int_mask";
        py::object a = child.attr(rows), b = parent.attr(rows);
        if (py::len(a) != py::len(b) || !compare(a, b, Py_EQ)) return false;
    }
    return true;
}

// The node step of this thread and the tree whose build it is (see node_step), and the last step
// given.
struct Step {
    std::uint64_t number = 0;
    PyObject* tree = nullptr;  // alive while its build runs
};
thread_local Step t_node_step;
std::atomic<std::uint64_t> g_last_node_step{0};

// A fresh node step of the build of `tree` while it lives; the one before it (an enclosing
// build's) after.
class NodeStep {
public:
    explicit NodeStep(py::handle tree) : before_(t_node_step) { t_node_step = {++g_last_node_step, tree.ptr()}; }
    ~NodeStep() { t_node_step = before_; }
    NodeStep(const NodeStep&) = delete;
    NodeStep& operator=(const NodeStep&) = delete;

private:
    Step before_;
};

// The class's own `stop_split` and `find_best_split`, as registered.
PyObject* g_own_stop_split = nullptr;
PyObject* g_own_find_best_split = nullptr;

// The tree and node whose pick's score the build does not read (see pick_score_unread), while it
// asks for the pick.
struct UnreadScore {
    PyObject* tree = nullptr;
    PyObject* node = nullptr;
};
thread_local UnreadScore t_unread_score;
class UnreadPickScore {
public:
    UnreadPickScore(py::handle tree, py::handle node) : before_(t_unread_score) { t_unread_score = {tree.ptr(), node.ptr()}; }
    ~UnreadPickScore() { t_unread_score = before_; }
    UnreadPickScore(const UnreadPickScore&) = delete;
    UnreadPickScore& operator=(const UnreadPickScore&) = delete;

private:
    UnreadScore before_;
};

// A number that the class's own stop rule (threshold_stop) takes as it would take any score from
// `at_least` to `at_most`, both finite: the rule compares the score with the threshold alone, and
// the comparison is the same at both ends. None where the bounds leave the comparison open.
// `passes`: whether the stand-in passes the threshold, none where the rule makes no comparison.
struct StandIn {
    double score;
    std::optional<bool> passes;
};
std::optional<StandIn> stop_stand_in(py::handle self, double at_least, double at_most) {
    if (truthy(self.attr("find_most_granular"_id))) return StandIn{at_least, std::nullopt};  // the comparison is not made
    const std::optional<double> threshold = plain_number(self.attr("threshold"_id));
    if (!threshold) return std::nullopt;
    const bool maximize = truthy(self.attr("maximize"_id));
    auto passes = [&](double score) { return maximize ? score > *threshold : score < *threshold; };
    if (passes(at_least) != passes(at_most)) return std::nullopt;
    return StandIn{at_least, passes(at_least)};
}

// The stand-in of a score still being measured: of its first bounds, else of its narrowed ones.
std::optional<StandIn> later_stand_in(py::handle self, const orva::trees::LaterScore& pending) {
    if (auto stand_in = stop_stand_in(self, pending.at_least, pending.at_most)) return stand_in;
    const auto [at_least, at_most] = pending.narrow();
    return stop_stand_in(self, at_least, at_most);
}

// Where the node's score is still being measured (BatchScorer::later) and its bounds settle what
// the class's own stop rule does, gives the node a stand-in for it that the rule takes alike, and
// lists the node: the build then sets its score before it ends. Not while debug lines, which show
// the score, are logged.
bool score_later(py::handle self, py::handle node, bool log_on, std::vector<orva::trees::LaterNode>& later) {
    if (log_on || !g_own_stop_split || !pykit::inherits_method(py::type::of(self), "stop_split", g_own_stop_split))
        return false;
    const orva::trees::BatchScorer* scorer = batch_scorer_of(self);
    if (!scorer || !scorer->later || !scorer->serves(self)) return false;
    std::optional<orva::trees::LaterScore> pending = scorer->later(self, node);
    if (!pending) return false;
    const std::optional<StandIn> stand_in = later_stand_in(self, *pending);
    if (!stand_in) return false;
    node.attr("score"_id) = py::float_(stand_in->score);
    later.push_back({py::reinterpret_borrow<py::object>(node), std::move(pending->measured), stand_in->passes.value_or(true)});
    return true;
}

// Grows the tree, but for the scores of the nodes that are still being measured beside the build
// (see score_later): those nodes, each holding a stand-in, are returned in the order of the build.
std::vector<orva::trees::LaterNode> grow_decision_tree(py::object self) {
    Names& n = names();
    py::list nodes = self.attr("nodes"_id);
    nodes.attr("clear"_id)();
    // The root holds every row of both tables.
    auto every = [](std::size_t size) {
        std::vector<std::int64_t> rows(size);
        std::iota(rows.begin(), rows.end(), 0);
        return rows;
    };
    const auto x_size = self.attr("number_of_samples"_id).cast<std::size_t>();
    const std::vector<std::int64_t> x_rows = every(x_size);
    py::object root;
    if (truthy(self.attr("disjoint_mask"_id))) {
        const auto y_size = py::object(self.attr("y"_id).attr("shape"_id)[py::int_(0)]).cast<std::size_t>();
        root = orva::trees::rows_node(n.TreeNode, x_rows, every(y_size), x_size, y_size, py::int_(0), py::str(""));
    } else {
        root = orva::trees::rows_node(n.TreeNode, x_rows, std::nullopt, x_size, x_size, py::int_(0), py::str(""));
    }
    nodes.append(root);
    py::object logger = self.attr("logger"_id);
    std::vector<py::object> stack{root};
    // The nodes whose scores are still being measured, in the order of the build (see score_later).
    std::vector<orva::trees::LaterNode> later;
    while (!stack.empty()) {
        py::object node = stack.back();
        stack.pop_back();
        NodeStep step(self);
        const bool log_on = debug_enabled(logger);
        if (!score_later(self, node, log_on, later)) node.attr("score"_id) = self.attr("calculate_score"_id)(node);
        if (truthy(self.attr("stop_split"_id)(node))) continue;
        if (log_on)
            debug(logger, "Expanding node " + node_label(node.attr("segment_name"_id)) + " with " +
                              text(node.attr("number_of_samples"_id)) + " samples and score = " + text(node.attr("score"_id)));
        py::object best;
        {
            const bool unread = !log_on && g_own_find_best_split &&
                                pykit::inherits_method(py::type::of(self), "find_best_split", g_own_find_best_split);
            UnreadPickScore mark(unread ? self : py::handle(), unread ? node : py::handle());
            best = self.attr("find_best_split"_id)(node);
        }
        if (best.is_none()) continue;
        py::tuple split = unpack3(best);
        py::object column = split[0], value = split[1];
        if (log_on)
            debug(logger, "Best split is for feature " + text(column) + " for value " + text(value) + " with score " +
                              text(split[2]));
        py::object left_fn, right_fn;
        const char *left_symbol, *right_symbol;
        FeatureKinds kinds(self);
        if (kinds.is(FeatureKinds::Categorical, column)) {
            left_fn = n.eq, right_fn = n.ne, left_symbol = "==", right_symbol = "!=";
        } else if (kinds.is(FeatureKinds::Continuous, column)) {
            left_fn = n.le, right_fn = n.gt, left_symbol = "<=", right_symbol = ">";
        } else {
            continue;  // a feature of neither kind: the node stays a leaf
        }
        auto child = [&](py::object fn, const char* symbol) {
            return self.attr("create_split_node"_id)(py::arg("anode") = node, py::arg("splitfunc") = fn,
                                                  py::arg("split_value") = value, py::arg("split_symbol") = symbol,
                                                  py::arg("column_name") = column);
        };
        py::object left = child(left_fn, left_symbol);
        py::object right = child(right_fn, right_symbol);
        // The split scored the rows not at or below the value; where some of them have no value,
        // `k > v` leaves those out, and the right child is made of exactly the scored rows.
        if (left_fn.is(n.le) && !left.is_none() && !right.is_none() && leaves_rows_out(node, left, right))
            right = child(n.not_le, orva::trees::kNotAtOrBelow);
        // A split that leaves one side with every row of the node divides nothing: that child would
        // score and split as its parent did, again and again without end. The node stays a leaf.
        if (same_rows(left, node) || same_rows(right, node)) {
            if (log_on) debug(logger, "No split: the best split keeps every row of the node on one side");
            continue;
        }
        Py_ssize_t parent = 0;
        for (Py_ssize_t k = 0, size = py::len(nodes); k < size; ++k)
            if (py::object(nodes[k]).is(node)) {
                parent = k;
                break;
            }
        auto attach = [&](py::object c) {
            c.attr("parent_index"_id) = parent;
            node.attr("child_indices"_id).attr("append"_id)(py::len(nodes));
            nodes.append(c);
        };
        if (!left.is_none()) attach(left);
        if (!right.is_none()) {
            attach(right);
            stack.push_back(right);
        }
        if (!left.is_none()) stack.push_back(left);
    }
    return later;
}

// The scores of the nodes that grow_decision_tree left.
void set_later_scores(py::handle self, const std::vector<orva::trees::LaterNode>& later) {
    for (const orva::trees::LaterNode& waiting : later) {
        NodeStep step(self);
        waiting.node.attr("score"_id) = self.attr("calculate_score"_id)(waiting.node);
    }
}

void build_decision_tree(py::object self) { set_later_scores(self, grow_decision_tree(self)); }

// The class's own `build_decision_tree`, as registered.
PyObject* g_own_build = nullptr;

// The split test of a split function the coded columns answer for.
std::optional<orva::trees::SplitTest> split_test(py::handle splitfunc) {
    using orva::trees::SplitTest;
    Names& n = names();
    if (splitfunc.is(n.eq)) return SplitTest::Equal;
    if (splitfunc.is(n.ne)) return SplitTest::NotEqual;
    if (splitfunc.is(n.le)) return SplitTest::AtOrBelow;
    if (splitfunc.is(n.gt)) return SplitTest::Above;
    if (splitfunc.is(n.not_le)) return SplitTest::NotAtOrBelow;
    return std::nullopt;
}

// The tree's coded split columns and the position of `column_name` among them, where its class
// scores natively and the columns hold the column.
std::optional<std::pair<const orva::trees::SplitColumns*, std::size_t>> coded_split_column(py::handle self,
                                                                                          py::handle column_name) {
    const orva::trees::BatchScorer* scorer = batch_scorer_of(self);
    if (!scorer || !scorer->serves(self)) return std::nullopt;
    const orva::trees::SplitColumns* columns = scorer->columns(self);
    if (!columns) return std::nullopt;
    py::list x_columns = self.attr("x_columns"_id);
    if (!x_columns.contains(column_name)) return std::nullopt;
    return std::pair{columns, x_columns.attr("index"_id)(column_name).cast<std::size_t>()};
}

// The rows of a node that failed the test of its left child (`==`, `<=`), per table, kept for its
// right child: the tree makes that one next, of the rows that fail the test (`!=`, `not <=`), or
// (`>`) of those with a value, the same rows where none lacks one.
struct SiblingRows {
    py::object node, value;  // the split node and value, compared by identity
    const orva::trees::SplitColumns* columns = nullptr;
    std::size_t j = 0;
    orva::trees::SplitTest test{};
    std::optional<orva::trees::FailedRows> x, y;

    void clear() { *this = SiblingRows(); }
    bool serves(py::handle anode, const orva::trees::SplitColumns* c, std::size_t column, orva::trees::SplitTest t,
                py::handle v) const {
        using orva::trees::SplitTest;
        if (!x || !node.is(anode) || !value.is(v) || columns != c || j != column) return false;
        if (test == SplitTest::Equal) return t == SplitTest::NotEqual;
        return t == SplitTest::NotAtOrBelow || (t == SplitTest::Above && !x->missing && !(y && y->missing));
    }
};
SiblingRows& sibling_rows() {
    static SiblingRows* kept = new SiblingRows();  // (left to the end of the process)
    return *kept;
}

// A child of a node made of rows, from the tree's coded split columns: the rows of the node that
// pass the split, where its class scores natively and the columns answer for the values.
std::optional<py::object> coded_child(py::handle self, py::handle anode, py::handle splitfunc, py::handle split_value,
                                      py::handle column_name, py::object depth, py::object segment_name) {
    using orva::trees::NodeRows;
    using orva::trees::SplitTest;
    SiblingRows& sibling = sibling_rows();
    const auto test = split_test(splitfunc);
    if (!test) return std::nullopt;
    std::optional<std::size_t> x_table, y_table;
    auto x_rows = NodeRows::native(anode, true, &x_table);
    auto y_rows = NodeRows::native(anode, false, &y_table);
    if (!x_rows || !y_rows || !x_table || !y_table) return std::nullopt;
    const auto coded = coded_split_column(self, column_name);
    if (!coded) return std::nullopt;
    const auto [columns, j] = *coded;
    if (*x_table != columns->x[j].values.size()) return std::nullopt;
    const bool disjoint = truthy(self.attr("disjoint_mask"_id));
    if (sibling.serves(anode, columns, j, *test, split_value) && (sibling.y.has_value() == disjoint)) {
        py::array_t<std::int64_t> x_child = std::move(sibling.x->rows);
        std::optional<py::array_t<std::int64_t>> y_child;
        if (disjoint) y_child = std::move(sibling.y->rows);
        sibling.clear();
        return orva::trees::rows_node(names().TreeNode, std::move(x_child), std::move(y_child), *x_table,
                                      disjoint ? *y_table : *x_table, std::move(depth), std::move(segment_name));
    }
    // A left child's failed rows take the place of those kept; a right child they do not serve (`>`
    // where a row lacks a value) leaves them for the `not <=` child that follows.
    const bool left = *test == SplitTest::Equal || *test == SplitTest::AtOrBelow;
    if (left) sibling.clear();
    orva::trees::FailedRows x_failed, y_failed;
    auto x_child = orva::trees::coded_split_rows(columns->x[j], columns->text_codes[j], x_rows->rows(), *test,
                                                 split_value, left ? &x_failed : nullptr);
    if (!x_child) return std::nullopt;
    auto keep = [&](bool with_y) {
        if (!left) return;
        sibling.node = py::reinterpret_borrow<py::object>(anode);
        sibling.value = py::reinterpret_borrow<py::object>(split_value);
        sibling.columns = columns, sibling.j = j, sibling.test = *test;
        sibling.x = std::move(x_failed);
        if (with_y) sibling.y = std::move(y_failed);
    };
    if (!disjoint) {
        keep(false);
        return orva::trees::rows_node(names().TreeNode, std::move(*x_child), std::nullopt, *x_table, *x_table, std::move(depth),
                                     std::move(segment_name));
    }
    if (*y_table != columns->y[j].values.size()) return std::nullopt;
    auto y_child = orva::trees::coded_split_rows(columns->y[j], columns->text_codes[j], y_rows->rows(), *test,
                                                 split_value, left ? &y_failed : nullptr);
    if (!y_child) return std::nullopt;
    keep(true);
    return orva::trees::rows_node(names().TreeNode, std::move(*x_child), std::move(*y_child), *x_table,
                                  *y_table, std::move(depth), std::move(segment_name));
}

// A child's base and comparison row masks (the latter None for a tree without one) from the tree's
// coded split columns, where its class scores natively and the columns answer for the values.
std::optional<std::pair<py::object, py::object>> coded_child_masks(py::handle self, py::handle anode,
                                                                   py::handle splitfunc, py::handle split_value,
                                                                   py::handle column_name) {
    const auto test = split_test(splitfunc);
    if (!test) return std::nullopt;
    const auto coded = coded_split_column(self, column_name);
    if (!coded) return std::nullopt;
    const auto [columns, j] = *coded;
    py::object x_mask = orva::trees::coded_split_mask(columns->x[j], columns->text_codes[j], anode.attr("x_mask"_id),
                                                      *test, split_value);
    if (x_mask.is_none()) return std::nullopt;
    if (!truthy(self.attr("disjoint_mask"_id))) return std::make_pair(x_mask, py::object(py::none()));
    py::object y_mask = orva::trees::coded_split_mask(columns->y[j], columns->text_codes[j], anode.attr("y_mask"_id),
                                                      *test, split_value);
    if (y_mask.is_none()) return std::nullopt;
    return std::make_pair(x_mask, y_mask);
}

py::object create_split_node(py::object self, py::object anode, py::object splitfunc, py::object split_value,
                             py::object split_symbol, py::object column_name) {
    Names& n = names();
    py::object real_name = self.attr("get_real_name"_id)(column_name, split_value);
    std::string clause = orva::trees::split_clause(quoted_name(text(column_name)), text(split_symbol), text(real_name));
    py::object parent_name = anode.attr("segment_name"_id);
    std::string name = truthy(parent_name) ? text(parent_name) + " and " + clause : clause;
    py::object depth = py::object(anode.attr("depth"_id)) + py::int_(1);
    py::object logger = self.attr("logger"_id);
    if (auto child = coded_child(self, anode, splitfunc, split_value, column_name, depth, to_str(name))) {
        if (debug_enabled(logger)) debug(logger, "Creating split " + name);
        return *child;
    }
    py::object mask, y_mask = py::none();
    if (auto coded = coded_child_masks(self, anode, splitfunc, split_value, column_name)) {
        std::tie(mask, y_mask) = *coded;
    } else {
        py::object x_column = self.attr("x"_id)[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                            self.attr("x_columns"_id).attr("index"_id)(column_name))];
        mask = n.logical_and(anode.attr("x_mask"_id), orva::coded::split_rows(splitfunc, x_column, split_value));
    }
    if (y_mask.is_none() && truthy(self.attr("disjoint_mask"_id))) {
        py::object y_column = self.attr("y"_id)[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                            self.attr("y_columns"_id).attr("index"_id)(column_name))];
        y_mask = n.logical_and(anode.attr("y_mask"_id), orva::coded::split_rows(splitfunc, y_column, split_value));
    }
    if (debug_enabled(logger)) debug(logger, "Creating split " + name);
    return n.TreeNode(py::arg("x_mask") = mask, py::arg("y_mask") = y_mask, py::arg("depth") = depth,
                      py::arg("segment_name") = to_str(name));
}

// --- listings ------------------------------------------------------------------------------------

// The fields of a SegmentSummary, in the order summary_of passes their values (kept for the life of
// the process).
PyObject* summary_fields() {
    static PyObject* const fields =
        py::make_tuple("business_rule_or_mask"_id, "score"_id, "number_of_samples"_id, "total_number_of_samples"_id,
                       "raw_business_rule"_id, "parent_business_rule"_id)
            .release()
            .ptr();
    return fields;
}

// OrvaBaseDecisionTree's own simplify_segment_name, is_node_segment_valid and exceeds_threshold, and
// the `__new__` of the SegmentSummary class (set with the classes).
PyObject* g_own_simplify_segment_name = nullptr;
PyObject* g_own_valid = nullptr;
PyObject* g_own_exceeds_threshold = nullptr;
PyObject* g_own_get_segments = nullptr;
PyObject* g_summary_new = nullptr;

bool orva_exceeds_threshold(py::object self, py::object anode);

// Whether `summary_type` is the SegmentSummary class with its own `__new__`, which makes a record
// as `tuple.__new__(cls, values)` does.
bool plain_summary_type(py::handle summary_type) {
    if (!summary_type.is(names().SegmentSummary) || !g_summary_new) return false;
    PyObject* own = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(summary_type.ptr())->tp_dict,
                                            py::str("__new__").ptr());
    if (!own && PyErr_Occurred()) throw py::error_already_set();
    return own == g_summary_new;
}

// The rule of a node's parent, none for a node without one.
py::object parent_rule_of(py::handle nodes, py::handle node) {
    py::object parent_index = node.attr("parent_index"_id);
    if (!compare(parent_index, py::int_(0), Py_GE)) return py::none();
    return nodes[parent_index].attr("segment_name"_id);
}

// The summary of a listed node whose parent's rule is `parent_rule`; `node_masks`: the node's row
// mask as `business_rule_or_mask` (else none); `total`: the `total_number_of_samples` of every
// record. `plain`: the type is the SegmentSummary class (see plain_summary_type), whose record is
// made here.
py::object summary_of(py::handle summary_type, bool plain, py::handle node, py::handle parent_rule, bool node_masks,
                      py::handle total) {
    py::object mask = node_masks ? py::object(node.attr("x_mask"_id)) : py::object(py::none());
    py::object score = node.attr("score"_id), size = node.attr("number_of_samples"_id);
    py::object rule = node.attr("segment_name"_id);
    PyObject* made = nullptr;
    if (plain) {
        py::tuple values = py::make_tuple(mask, score, size, total, rule, parent_rule);
        made = PyTuple_Type.tp_new(reinterpret_cast<PyTypeObject*>(summary_type.ptr()), py::make_tuple(values).ptr(),
                                   nullptr);
    } else {
        PyObject* values[] = {mask.ptr(), score.ptr(), size.ptr(), total.ptr(), rule.ptr(), parent_rule.ptr()};
        made = PyObject_Vectorcall(summary_type.ptr(), values, 0, summary_fields());
    }
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// Whether `self` holds an attribute `name` of its own (in its dict), which hides its class's.
bool own_attribute(py::handle self, const char* name) {
    auto dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();  // an object without a dict of its own
        return false;
    }
    return py::reinterpret_borrow<py::dict>(dict).contains(name);
}

// The keys of a tree's listed nodes: "all" for a node without a rule, else its rule, simplified
// with `simplify` as the tree's simplify_segment_name gives it (worked out here, once for the
// listing, where the tree keeps OrvaBaseDecisionTree's own; `parent_rule`, the rule of the node's
// parent, lets the simplification take on the parent's).
class SegmentKeys {
public:
    SegmentKeys(py::handle self, bool simplify) : self_(self), simplify_(simplify) {}

    py::object of(py::handle node, py::handle parent_rule) {
        py::object name = node.attr("segment_name"_id);
        if (!truthy(name)) return py::str("all");
        if (!simplify_) return name;
        if (!native_ && !general_) {
            general_ = !pykit::inherits_method(py::type::of(self_), "simplify_segment_name", g_own_simplify_segment_name) ||
                       own_attribute(self_, "simplify_segment_name");
            if (!general_)
                native_.emplace(self_.attr("categorical"_id), self_.attr("continuous"_id), py::dict(self_.attr("cat_sets"_id)));
        }
        if (native_) return native_->simplify(name, parent_rule);
        return self_.attr("simplify_segment_name"_id)(name);
    }

private:
    py::handle self_;
    bool simplify_;
    bool general_ = false;
    std::optional<orva::trees::RuleSimplifier> native_;
};

// Walks the nodes depth first from the root, last child first; `take(node)` tells whether the node
// is listed and `descend(node, taken)` whether its children are walked.
template <typename Take, typename Descend>
py::dict walk_segments(py::handle self, bool simplify, bool node_masks, py::handle total, Take take,
                       Descend descend) {
    py::object summary_type = py::module_::import("orva.algorithms.segment_types").attr("SegmentSummary"_id);
    const bool plain = plain_summary_type(summary_type);
    py::list nodes = self.attr("nodes"_id);
    py::dict result;
    SegmentKeys keys(self, simplify);
    std::vector<py::object> stack;
    if (py::len(nodes) > 0) stack.push_back(nodes[0]);
    while (!stack.empty()) {
        py::object node = stack.back();
        stack.pop_back();
        bool taken = take(node);
        if (taken) {
            py::object parent_rule = parent_rule_of(nodes, node);
            result[keys.of(node, parent_rule)] = summary_of(summary_type, plain, node, parent_rule, node_masks, total);
        }
        if (!descend(node, taken)) continue;
        py::object children = node.attr("child_indices"_id);
        if (PyList_CheckExact(children.ptr())) {  // read in place
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i)
                stack.push_back(nodes[py::handle(PyList_GET_ITEM(children.ptr(), i))]);
        } else {
            for (py::handle index : children) stack.push_back(nodes[index]);
        }
    }
    return result;
}

py::dict listed_segments(py::handle self, bool simplify, orva::trees::Listing which, bool node_masks,
                         py::handle total) {
    using orva::trees::Listing;
    if (which == Listing::Valid) {
        // OrvaBaseDecisionTree's own validity test is its own threshold test, taken here for a tree
        // that keeps both.
        const py::object tree = py::reinterpret_borrow<py::object>(self);
        const bool own = pykit::inherits_methods(py::type::of(self), {{"is_node_segment_valid", g_own_valid},
                                                                      {"exceeds_threshold", g_own_exceeds_threshold}}) &&
                         !own_attribute(self, "is_node_segment_valid") && !own_attribute(self, "exceeds_threshold");
        return walk_segments(
            self, simplify, node_masks, total,
            [&](py::handle node) {
                if (own) return orva_exceeds_threshold(tree, py::reinterpret_borrow<py::object>(node));
                return truthy(self.attr("is_node_segment_valid"_id)(node));
            },
            [](py::handle, bool) { return true; });
    }
    bool every = which == Listing::Every;
    py::object min_samples = self.attr("min_samples"_id);
    return walk_segments(
        self, simplify, node_masks, total,
        [&](py::handle node) { return every || compare(node.attr("number_of_samples"_id), min_samples, Py_GT); },
        [](py::handle, bool taken) { return taken; });
}

py::dict get_segments(py::object self, py::object simplify) {
    return listed_segments(self, truthy(simplify), orva::trees::Listing::Valid, true, self.attr("number_of_samples"_id));
}

py::dict get_all_segments(py::object self, py::object simplify, py::object include_segments_below_min) {
    auto which = truthy(include_segments_below_min) ? orva::trees::Listing::Every : orva::trees::Listing::AboveMin;
    return listed_segments(self, truthy(simplify), which, true, self.attr("number_of_samples"_id));
}

// --- rule texts -------------------------------------------------------------------------------------

py::str simplify_segment_name(py::object self, py::object asegment_name, py::object /*quote_cat*/) {
    return orva::trees::simplified_rule(asegment_name, self.attr("categorical"_id), self.attr("continuous"_id),
                                        self.attr("cat_sets"_id));
}

py::str get_real_name(py::object self, py::object afeature, py::object avalue) {
    return orva::trees::readable_value(std::move(self), std::move(afeature), std::move(avalue));
}

// --- DOT --------------------------------------------------------------------------------------------

// Text inside a quoted DOT string: backslashes and double quotes escaped.
std::string dot_escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string format4(py::handle score) {
    return text(py::str("{:0.4f}").attr("format"_id)(score));
}

// `array_layout`: the node lines of the array trees ("score = None\n size", "color=", ",shape=").
py::str dot_text(py::handle self, bool array_layout) {
    py::list nodes = self.attr("nodes"_id);
    py::object min_samples = self.attr("min_samples"_id);
    std::vector<std::pair<Py_ssize_t, py::object>> stack;
    if (py::len(nodes) > 0) stack.emplace_back(0, nodes[0]);
    std::string dot = "labelloc=\"t\"\n label=\"" + dot_escaped(text(self.attr("get_title"_id)())) + "\"\n";
    while (!stack.empty()) {
        auto [index, node] = stack.back();
        stack.pop_back();
        std::string colour = truthy(self.attr("exceeds_threshold"_id)(node)) ? "red" : "blue";
        py::object size = node.attr("number_of_samples"_id);
        std::string shape = compare(size, min_samples, Py_LT) ? "square" : "circle";
        py::object score = node.attr("score"_id);
        std::string id = std::to_string(index);
        if (!array_layout)
            dot += id + " [label = \"score = " + (score.is_none() ? std::string("None") : format4(score)) +
                   "\nsize = " + text(size) + "\", color = " + colour + ", shape=" + shape + "]\n";
        else if (score.is_none())
            dot += id + " [label = \"score = None\n size = " + text(size) + "\", color = " + colour + ",shape=" + shape + "]\n";
        else
            dot += id + " [label = \"score = " + format4(score) + "\nsize = " + text(size) + "\", color=" + colour +
                   ", shape=" + shape + "]\n";
        for (py::handle child_index : node.attr("child_indices"_id)) {
            py::object child = nodes[child_index];
            std::string rule = orva::trees::last_clause(text(child.attr("segment_name"_id)));
            dot += id + " -> " + text(child_index) + " [label = \"" + dot_escaped(rule) + "\"]\n";
            stack.emplace_back(child_index.cast<Py_ssize_t>(), child);
        }
    }
    return to_str("digraph {\n " + dot + "\n}");
}

// --- OrvaBaseDecisionTree ------------------------------------------------------------------------

py::str as_dot(py::object self) { return dot_text(self, true); }

bool supplied(py::handle names_list) { return truthy(py::module_::import("builtins").attr("any"_id)(names_list)); }

// `numpy.unique(column.drop_duplicates().astype(int))`: the distinct codes of an int64 column read
// natively (ascending, as NumPy sorts them), those of any other column as pandas and NumPy give them.
py::object distinct_codes(const Names& n, py::handle column) {
    py::object values = py::getattr(column, "to_numpy"_id, py::none());
    if (!values.is_none()) values = values();
    if (py::isinstance<py::array>(values)) {
        auto a = py::reinterpret_borrow<py::array>(values);
        if (a.ndim() == 1 && a.dtype().kind() == 'i' && a.itemsize() == 8) {
            auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
            std::vector<std::int64_t> distinct;
            {
                py::gil_scoped_release release;
                distinct = ss::distinct_values(std::span<const std::int64_t>(codes.data(), static_cast<std::size_t>(codes.size())));
            }
            py::array_t<std::int64_t> out(static_cast<py::ssize_t>(distinct.size()));
            std::copy(distinct.begin(), distinct.end(), out.mutable_data());
            return out.attr("astype"_id)(n.int_type);
        }
    }
    return n.unique(column.attr("drop_duplicates"_id)().attr("astype"_id)(n.int_type));
}

void orva_init(const pykit::Args& a) {
    Names& n = names();
    py::object self = a["self"], x = a["x"], continuous = a["continuous"], categorical = a["categorical"];
    py::object maximize = a["maximize"], find_most_granular = a["find_most_granular"];
    py::object split_on_features = a["split_on_features"], threshold = a["threshold"];
    py::dict config = a.varkw();
    self.attr("config"_id) = config;
    self.attr("continuous"_id) = continuous.is_none() ? py::list() : continuous;
    self.attr("categorical"_id) = categorical.is_none() ? py::list() : categorical;
    self.attr("maximize"_id) = maximize;
    self.attr("find_most_granular"_id) = find_most_granular;
    py::list number;
    number.append(n.np.attr("number"_id));
    // The choice reads the dtypes only: made on none of the rows, no column is copied.
    py::object no_rows = x.attr("iloc"_id)[py::slice(0, 0, 1)];
    self.attr("num_dtypes"_id) = py::list(no_rows.attr("select_dtypes"_id)(py::arg("include") = number).attr("columns"_id));
    py::list all_columns(x.attr("columns"_id));
    self.attr("split_on_features"_id) = split_on_features.is_none() ? py::object(all_columns) : split_on_features;
    bool has_cont = supplied(self.attr("continuous"_id)), has_cat = supplied(self.attr("categorical"_id));
    if (has_cont && has_cat) {
    } else if (has_cont) {
        self.attr("categorical"_id) = py::list(py::set(all_columns) - py::set(self.attr("continuous"_id)));
    } else if (has_cat) {
        self.attr("continuous"_id) = py::list(py::set(all_columns) - py::set(self.attr("categorical"_id)));
    } else {
        py::tuple guessed = py::type::of(self).attr("guess_categorical_continuous"_id)(x, all_columns);
        self.attr("categorical"_id) = guessed[0];
        self.attr("continuous"_id) = guessed[1];
    }
    self.attr("threshold"_id) = threshold;
    py::dict cat_sets;
    py::object encoders = config.contains("encoders") ? py::object(config["encoders"]) : py::object(py::none());
    // A search grows its trees over one frame: each column's labels are worked out once for it.
    orva::trees::SharedTables* shared = orva::trees::SharedTables::current();
    for (py::handle name : self.attr("categorical"_id)) {
        if (!all_columns.contains(name)) continue;
        py::object encoder = !encoders.is_none() && encoders.contains(name) ? py::object(encoders[name]) : py::none();
        auto labels = [&]() -> py::object {
            py::object column = x[name];
            if (encoder.is_none()) {
                if (auto texts = orva::trees::text_set(column)) return std::move(*texts);
                return py::set(column.attr("unique"_id)());
            }
            // The labels of the distinct codes: the set of the column's labels (the distinct values
            // coded first, so the sort and the decoding see each value once). Missing codes have no
            // label: they stay among the categories as NaN, as they do in a column without an encoder.
            py::object present = column;
            if (truthy(py::getattr(column, "hasnans", py::bool_(true)))) present = column.attr("dropna"_id)();
            py::set labels(encoder.attr("inverse_transform"_id)(distinct_codes(n, present)));
            if (py::len(present) < py::len(column)) labels.add(n.np.attr("nan"_id));
            return labels;
        };
        cat_sets[name] = shared ? py::set(shared->derived(x, py::make_tuple(name, encoder), labels)) : labels();
    }
    orva::trees::init_core_tree(a, n.BaseDecisionTree, cat_sets, config, {"x", "y", "min_samples", "max_depth"});
}

bool score_passes(py::handle self, py::handle score) {
    bool maximize = truthy(self.attr("maximize"_id));
    return compare(score, self.attr("threshold"_id), maximize ? Py_GT : Py_LT);
}

bool threshold_stop(py::handle self, py::handle anode, bool stop_values) {
    py::object score = anode.attr("score"_id);
    if (score.is_none()) return true;
    if (stop_values) {
        for (const char* field : {"stop_max_threshold", "stop_min_threshold"}) {
            py::object stop = self.attr(field);
            if (!stop.is_none() && compare(score, stop, Py_EQ)) return true;
        }
    }
    py::object min_samples = self.attr("min_samples"_id), max_depth = self.attr("max_depth"_id);
    if (compare(min_samples, py::int_(0), Py_GT) && compare(anode.attr("number_of_samples"_id), min_samples, Py_LT))
        return true;
    if (compare(max_depth, py::int_(0), Py_GT) && compare(anode.attr("depth"_id), max_depth, Py_GE)) return true;
    if (compare(score, py::float_(INFINITY), Py_EQ)) return true;
    if (truthy(py::module_::import("math").attr("isnan"_id)(score))) return true;
    return score_passes(self, score) && !truthy(self.attr("find_most_granular"_id));
}

bool orva_stop_split(py::object self, py::object anode) { return threshold_stop(self, anode, false); }

bool orva_exceeds_threshold(py::object self, py::object anode) {
    py::object score = anode.attr("score"_id);
    if (score.is_none()) return false;
    return score_passes(self, score) &&
           compare(anode.attr("number_of_samples"_id), self.attr("min_samples"_id), Py_GE);
}

bool orva_better_split_score(py::object self, py::object ascore1, py::object ascore2) {
    if (ascore1.is_none()) return false;
    if (ascore2.is_none()) return true;
    return compare(ascore1, ascore2, truthy(self.attr("maximize"_id)) ? Py_GT : Py_LT);
}

bool has_valid_children(py::object self, py::object anode) {
    if (truthy(anode.attr("isleaf"_id)())) return false;
    py::list nodes = self.attr("nodes"_id);
    std::vector<py::object> work;
    for (py::handle i : anode.attr("child_indices"_id)) work.push_back(nodes[i]);
    while (!work.empty()) {
        py::object node = work.back();
        work.pop_back();
        if (truthy(self.attr("exceeds_threshold"_id)(node))) return true;
        for (py::handle i : node.attr("child_indices"_id)) work.push_back(nodes[i]);
    }
    return false;
}

void mark_abstract(py::object cls, std::initializer_list<const char*> members) {
    py::object ns = cls.attr("__dict__"_id);
    for (const char* name : members) ns[name].attr("__isabstractmethod__"_id) = true;
    py::module_::import("abc").attr("update_abstractmethods"_id)(cls);
}

}  // namespace

namespace orva::trees {

pykit::ClassBuilder& define_base_methods(pykit::ClassBuilder& cls, const char* better_split_signature,
                                         pykit::Body get_real_name, pykit::Body find_best_split) {
    using pykit::as_written;
    using Args = pykit::Args;
    auto returns_none = [](const Args&) {};
    return cls.define("is_split_feature", as_written("(self, acolumn)"), [](const Args&) { return true; })
        .define("calculate_score", as_written("(self, anode)"), returns_none)
        .define("better_split_score", as_written(better_split_signature),
                [](const Args& a) { return compare(a["ascore1"], a["ascore2"], Py_GT); })
        .define("score_split_categorical", as_written("(self, anode, split_value, split_feature)"), returns_none)
        .define("score_split_continuous", as_written("(self, anode, split_value, split_feature)"), returns_none)
        .define("find_best_split", as_written("(self, anode)"), std::move(find_best_split))
        .define("stop_split", as_written("(self, anode)"),
                [](const Args& a) {
                    return compare(a["anode"].attr("number_of_samples"_id), a["self"].attr("min_samples"_id), Py_LE);
                })
        .define("get_real_name", as_written("(self, afeature, avalue)"), std::move(get_real_name))
        .define("is_node_segment_valid", as_written("(self, anode)"),
                [](const Args& a) -> py::object { return a["anode"].attr("isleaf"_id)(); })
        .define("simplify_segment_name", as_written("(self, asegment_name)"),
                [](const Args& a) { return a["asegment_name"]; })
        .define("get_title", as_written("(self)"), [](const Args&) { return "Abstract Decision Tree"; });
}

// The tree a GrownTree grows on this thread for a search that reads its critical scores alone.
thread_local PyObject* t_critical_scores_only = nullptr;
class CriticalScoresOnly {
public:
    explicit CriticalScoresOnly(PyObject* tree) : before_(t_critical_scores_only) { t_critical_scores_only = tree; }
    ~CriticalScoresOnly() { t_critical_scores_only = before_; }
    CriticalScoresOnly(const CriticalScoresOnly&) = delete;
    CriticalScoresOnly& operator=(const CriticalScoresOnly&) = delete;

private:
    PyObject* before_;
};

// Whether the critical nodes of `tree` are those whose score passes the threshold, as the class's own
// listing and threshold tests find them (no method of them overridden, in the class or the tree).
bool lists_critical_by_threshold(py::handle tree) {
    const py::handle cls = py::type::of(tree);
    return g_own_get_segments && g_own_valid && g_own_exceeds_threshold &&
           pykit::inherits_methods(cls, {{"get_segments", g_own_get_segments},
                                         {"is_node_segment_valid", g_own_valid},
                                         {"exceeds_threshold", g_own_exceeds_threshold}}) &&
           !own_attribute(tree, "get_segments") && !own_attribute(tree, "is_node_segment_valid") &&
           !own_attribute(tree, "exceeds_threshold");
}

GrownTree::GrownTree(py::object tree, bool critical_scores_only) : tree_(std::move(tree)) {
    if (g_own_build && pykit::inherits_method(py::type::of(tree_), "build_decision_tree", g_own_build)) {
        critical_only_ = critical_scores_only && lists_critical_by_threshold(tree_);
        {
            const CriticalScoresOnly mark(critical_only_ ? tree_.ptr() : nullptr);
            later_ = grow_decision_tree(tree_);
        }
        // A node that cannot pass the threshold is listed among no critical segments: its
        // stand-in stays, unmeasured.
        if (critical_only_) std::erase_if(later_, [](const LaterNode& waiting) { return !waiting.critical; });
    } else {
        tree_.attr("build_decision_tree"_id)();
    }
}

bool GrownTree::measured() const {
    return std::ranges::all_of(later_, [](const LaterNode& waiting) { return waiting.measured(); });
}

py::object GrownTree::tree() {
    set_later_scores(tree_, later_);
    later_.clear();
    return tree_;
}

bool critical_scores_only(py::handle tree) { return t_critical_scores_only && t_critical_scores_only == tree.ptr(); }

std::optional<bool> later_passes(py::handle tree, const LaterScore& pending) {
    const std::optional<StandIn> stand_in = later_stand_in(tree, pending);
    return stand_in ? stand_in->passes : std::nullopt;
}

std::uint64_t node_step(py::handle tree) { return t_node_step.tree == tree.ptr() ? t_node_step.number : 0; }

bool pick_score_unread(py::handle tree, py::handle node) {
    return t_unread_score.tree && t_unread_score.tree == tree.ptr() && t_unread_score.node == node.ptr();
}

void register_batch_scorer(py::handle cls, BatchScorer scorer) {
    Py_INCREF(cls.ptr());  // held for the life of the process, as the class is
    batch_scorers().emplace_back(cls.ptr(), scorer);
}

void defer_table_values(py::handle cls) {
    Py_INCREF(cls.ptr());  // held for the life of the process, as the class is
    g_deferring.push_back(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    py::object made = py::module_::import("functools")
                          .attr("cached_property"_id)(py::cpp_function(
                              [](py::handle self) { return deferred_table(self); }, py::name("x")));
    made.attr("__set_name__"_id)(cls, "x");
    cls.attr("x"_id) = made;
}

py::object pending_table(py::handle self) {
    py::dict own = self.attr("__dict__"_id);
    if (own.contains("x") || !own.contains(kPendingTable)) return py::object();
    return own[kPendingTable];
}

py::object deferred_table(py::handle self) {
    py::dict own = self.attr("__dict__"_id);
    if (!own.contains(kPendingTable))
        pykit::raise(PyExc_AttributeError,
                     "'" + text(py::type::of(self).attr("__name__"_id)) + "' object has no attribute 'x'");
    py::object frame = own[kPendingTable];
    SharedTables* shared = SharedTables::current();
    py::object values = shared ? shared->values(frame) : frame.attr("values"_id);
    if (PyDict_DelItemString(own.ptr(), kPendingTable) != 0) throw py::error_already_set();
    return values;
}

py::dict segment_listing(py::handle self, bool simplify, Listing which, bool node_masks, py::handle total) {
    return listed_segments(self, simplify, which, node_masks, total);
}
py::str dot(py::handle self, bool array_layout) { return dot_text(self, array_layout); }
bool stops_at_threshold(py::handle self, py::handle anode, bool stop_values) {
    return threshold_stop(self, anode, stop_values);
}
bool passes_threshold(py::handle self, py::handle anode) {
    return orva_exceeds_threshold(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(anode));
}
bool valid_descendant(py::handle self, py::handle anode) {
    return has_valid_children(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(anode));
}
void declare_abstract(py::object cls, std::initializer_list<const char*> members) { mark_abstract(cls, members); }

}  // namespace orva::trees

ORVA_MODULE("orva.algorithms.abstract_decision_tree", m) {
    pykit::import_names(m, "functools", {"lru_cache"});
    pykit::import_names(m, "orva.algorithms.segment_types", {"SegmentSummary", "SegmentSummaryDict"});
    pykit::import_names(m, "orva.utils", {"guess_cont_cat_col"});
    m.attr("np"_id) = py::module_::import("numpy");
    m.attr("logging"_id) = py::module_::import("logging");
    m.attr("re"_id) = py::module_::import("re");

    if (!g_names) {
        auto* n = new Names();
        n->np = m.attr("np"_id);
        n->ndarray = n->np.attr("ndarray"_id);
        n->flatnonzero = n->np.attr("flatnonzero"_id);
        n->asarray = n->np.attr("asarray"_id);
        n->intp = n->np.attr("intp"_id);
        n->ones = n->np.attr("ones"_id);
        n->logical_and = n->np.attr("logical_and"_id);
        n->unique = n->np.attr("unique"_id);
        n->quantile = n->np.attr("quantile"_id);
        n->mean = n->np.attr("mean"_id);
        n->float64 = n->np.attr("dtype"_id)("float64");
        n->int64 = n->np.attr("dtype"_id)("int64");
        n->object_dtype = n->np.attr("dtype"_id)("O");
        py::module_ op = py::module_::import("operator");
        n->eq = op.attr("eq"_id), n->ne = op.attr("ne"_id), n->le = op.attr("le"_id), n->gt = op.attr("gt"_id);
        n->not_le = py::cpp_function([](py::object values, py::object value) {
            return names().np.attr("logical_not"_id)(names().le(values, value));
        });
        n->count_nonzero = n->np.attr("count_nonzero"_id);
        n->getLogger = m.attr("logging"_id).attr("getLogger"_id);
        n->float_type = py::module_::import("builtins").attr("float"_id);
        n->int_type = py::module_::import("builtins").attr("int"_id);
        n->bool_type = py::module_::import("builtins").attr("bool"_id);
        g_names = n;
    }
    Names& n = names();
    n.SegmentSummary = m.attr("SegmentSummary"_id);
    g_summary_new = py::object(n.SegmentSummary.attr("__dict__"_id)["__new__"]).release().ptr();
    py::object lru_cache = m.attr("lru_cache"_id);
    py::object ABCMeta = py::module_::import("abc").attr("ABCMeta"_id);

    using pykit::as_written;
    using Args = pykit::Args;
    // A node's rows and masks are made when first read; what is set is what the node holds.
    auto store_as = [](const char* name) {
        return [name](py::object self, py::object value) { py::dict(self.attr("__dict__"_id))[name] = value; };
    };
    n.TreeNode = pykit::ClassBuilder(m, "TreeNode")
                     .define("__init__", as_written("(self, x_mask=None, y_mask=None, depth=0, segment_name='', **kwargs)"),
                             [](const Args& a) { orva::trees::node_init(a["self"], a["x_mask"], a["y_mask"], a["depth"], a["segment_name"]); })
                     .define("isleaf", as_written("(self)"),
                             [](const Args& a) { return py::len(a["self"].attr("child_indices"_id)) == 0; })
                     .property_rw("x_mask", [](py::object self) { return orva::trees::row_mask(self, true); }, store_as("x_mask"))
                     .property_rw("y_mask", [](py::object self) { return orva::trees::row_mask(self, false); }, store_as("y_mask"))
                     .property_rw("x_int_mask", [](py::object self) { return orva::trees::int_mask(self, true); }, store_as("x_int_mask"))
                     .property_rw("y_int_mask", [](py::object self) { return orva::trees::int_mask(self, false); }, store_as("y_int_mask"))
                     .build();

    // The rows of the node on side "x" or "y", of one feature (`afeature`) or of every column.
    auto masked_side = [](std::string side, bool of_feature) {
        return [side, of_feature](const Args& a) -> py::object {
            py::object self = a["self"], rows = orva::trees::node_positions(a["anode"], side == "x");
            if (of_feature)
                return masked_feature(self.attr(side.c_str()), self.attr((side + "_columns").c_str()), rows, a["afeature"]);
            return self.attr(side.c_str())[positions(rows)];
        };
    };
    pykit::ClassBuilder base_class(m, "BaseDecisionTree");
    base_class.metaclass(ABCMeta)
        .define("__init__", as_written("(self, x, y, min_samples=2, max_depth=-1, disjoint_mask=False, **kwargs)"),
                [](const Args& a) {
                    tree_init(a["self"], a["x"], a["y"], a["min_samples"], a["max_depth"], a["disjoint_mask"]);
                })
        .define("is_categorical", as_written("(self, acolumn)"), [](const Args&) { return false; })
        .define("is_continuous", as_written("(self, acolumn)"), [](const Args&) { return true; });
    py::object base =
        orva::trees::define_base_methods(
            base_class, "(self, ascore1, ascore2)", [](const Args& a) { return py::str(a["avalue"]); },
            [](const Args& a) { return find_best_split(a["self"], a["anode"]); })
            .define("create_split_node", as_written("(self, anode, splitfunc, split_value, split_symbol, column_name)"),
                    [](const Args& a) {
                        return create_split_node(a["self"], a["anode"], a["splitfunc"], a["split_value"],
                                                 a["split_symbol"], a["column_name"]);
                    })
            .define("build_decision_tree", as_written("(self)"), [](const Args& a) { build_decision_tree(a["self"]); })
            .define("get_segments", as_written("(self, simplify=True)"),
                    [](const Args& a) { return get_segments(a["self"], a["simplify"]); })
            .define("get_all_segments", as_written("(self, simplify=True, include_segments_below_min=False)"),
                    [](const Args& a) {
                        return get_all_segments(a["self"], a["simplify"], a["include_segments_below_min"]);
                    })
            .define("as_dot", as_written("(self)"), [](const Args& a) { return as_dot(a["self"]); })
            .define("get_x_masked_feature", as_written("(self, anode, afeature=None)"), masked_side("x", true))
            .define("get_x_masked", as_written("(self, anode)"), masked_side("x", false))
            .define("get_y_masked_feature", as_written("(self, anode, afeature=None)"), masked_side("y", true))
            .define("get_y_masked", as_written("(self, anode)"), masked_side("y", false))
            .define("exceeds_threshold", as_written("(self, anode)"), [](const Args&) { return true; })
            .build();
    for (const char* name : {"get_x_masked_feature", "get_x_masked", "get_y_masked_feature", "get_y_masked"})
        base.attr(name) = lru_cache(py::arg("maxsize") = 32)(base.attr("__dict__"_id)[name]);
    mark_abstract(base, {"is_categorical", "is_continuous", "calculate_score", "better_split_score",
                         "score_split_categorical", "score_split_continuous", "stop_split", "get_real_name",
                         "is_node_segment_valid", "exceeds_threshold"});
    n.BaseDecisionTree = base;

    py::object eq = n.eq, le = n.le;
    auto scorer = [](py::object fn, const char* symbol) {
        return [fn, symbol](const Args& a) {
            return a["self"].attr("score_split"_id)(a["anode"], py::arg("split_feature") = a["split_feature"],
                                                 py::arg("split_function") = fn, py::arg("split_value") = a["split_value"],
                                                 py::arg("split_symbol") = symbol);
        };
    };
    auto contains = [](const char* field) {
        return [field](const Args& a) { return listed_in(a["self"].attr(field), a["acolumn"]); };
    };
    auto by_node = [](bool (*f)(py::object, py::object)) {
        return [f](const Args& a) { return f(a["self"], a["anode"]); };
    };
    py::object orva =
        pykit::ClassBuilder(m, "OrvaBaseDecisionTree")
            .base(base)
            .define("__init__",
                    as_written("(self, x, y, continuous=None, categorical=None, threshold=0.5, min_samples=2, "
                               "max_depth=-1, maximize=True, find_most_granular=False, split_on_features=None, **kwargs)"),
                    &orva_init)
            .define("is_split_feature", as_written("(self, acolumn)"), contains("split_on_features"))
            .define("is_categorical", as_written("(self, acolumn)"), contains("categorical"))
            .define("is_continuous", as_written("(self, acolumn)"), contains("continuous"))
            .define("better_split_score", as_written("(self, ascore1, ascore2)"),
                    [](const Args& a) { return orva_better_split_score(a["self"], a["ascore1"], a["ascore2"]); })
            .define("get_real_name", as_written("(self, afeature, avalue)"),
                    [](const Args& a) { return get_real_name(a["self"], a["afeature"], a["avalue"]); })
            .define("simplify_segment_name", as_written("(self, asegment_name, quote_cat=False)"),
                    [](const Args& a) { return simplify_segment_name(a["self"], a["asegment_name"], a["quote_cat"]); })
            .define("stop_split", as_written("(self, anode)"), by_node(&orva_stop_split))
            .abstract_stub("score_split", "(self, anode, split_feature, split_function, split_value, split_symbol)")
            .define("score_split_categorical", as_written("(self, anode, split_value, split_feature)"), scorer(eq, "=="))
            .define("score_split_continuous", as_written("(self, anode, split_value, split_feature)"), scorer(le, "<="))
            .define("exceeds_threshold", as_written("(self, anode)"), by_node(&orva_exceeds_threshold))
            .define("is_node_segment_valid", as_written("(self, anode)"),
                    [](const Args& a) -> py::object { return a["self"].attr("exceeds_threshold"_id)(a["anode"]); })
            .define("has_valid_children", as_written("(self, anode)"), by_node(&has_valid_children))
            .define_staticmethod("guess_categorical_continuous", as_written("(data, acolumns)"),
                                 [m](const Args& a) {
                                     return m.attr("guess_cont_cat_col"_id)(py::arg("data") = a["data"],
                                                                         py::arg("names_col") = a["acolumns"]);
                                 })
            .build();
    g_own_better_split_score = py::object(orva.attr("__dict__"_id)["better_split_score"]).release().ptr();
    g_own_stop_split = py::object(orva.attr("__dict__"_id)["stop_split"]).release().ptr();
    g_own_build = py::object(base.attr("__dict__"_id)["build_decision_tree"]).release().ptr();
    g_own_find_best_split = py::object(base.attr("__dict__"_id)["find_best_split"]).release().ptr();
    g_own_simplify_segment_name = py::object(orva.attr("__dict__"_id)["simplify_segment_name"]).release().ptr();
    g_own_valid = py::object(orva.attr("__dict__"_id)["is_node_segment_valid"]).release().ptr();
    g_own_exceeds_threshold = py::object(orva.attr("__dict__"_id)["exceeds_threshold"]).release().ptr();
    g_own_get_segments = py::object(base.attr("__dict__"_id)["get_segments"]).release().ptr();
    for (OwnKindMethod& own : g_own_kinds) own.method = py::object(orva.attr("__dict__"_id)[own.name]).release().ptr();

    pykit::define(m, "_split_candidates", as_written("(values, categorical, min_samples=2)"), [](const Args& a) {
        return split_candidates(a["values"], a.get<bool>("categorical"), a["min_samples"]);
    });
}

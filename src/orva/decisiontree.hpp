// The shared parts of orva.decisiontree, whose body is spread over decisiontree.cpp (nodes,
// growth, listings, the skew tree and the classes), decisiontree_scores.cpp (the proxy and
// correlation trees' scores) and decisiontree_search.cpp (the best-split search with the native
// split scores of the proxy and correlation trees).
#pragma once

#include "orva/algorithms/abstract_decision_tree.hpp"
#include "orva/algorithms/coded_columns.hpp"
#include "pykit/idioms.hpp"

#include "kernels/association_split.hpp"
#include "kernels/issue_split.hpp"
#include "kernels/split_search.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orva::decisiontree {

namespace py = pybind11;

using orva::trees::compare;
using orva::trees::text;
using orva::trees::to_str;
using pykit::absolute;
using pykit::contains;
using pykit::span_of;
using pykit::truthy;
namespace ss = orva::kernels::split_search;
namespace is = orva::kernels::issue_split;
namespace as = orva::kernels::association_split;

constexpr const char* kModule = "orva.decisiontree";

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Int64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using ByteArray = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// Objects looked up once.
struct Names {
    py::object np, pd, builtins, logging;
    py::object op;  // the operator module
    py::object add_reduce, dot;  // numpy.add.reduce, numpy.dot
    py::object BaseDecisionTree, OrvaBaseDecisionTree;
    // Their own `__init__` functions: called here directly while the classes hold them.
    py::object base_init, orva_init;
    // The listing of valid segments: `get_segments` and the issue trees' `is_valid_segment`.
    py::object get_segments, orva_valid;
    py::object measures;  // the built-in correlation measures of orva.measures (a tuple)
    // The skew tree's own scorers: the batch kernel stands in for them only while they are in force.
    py::object skew_categorical, skew_continuous, skew_masked;
    // The proxy and correlation trees' own scorers: their candidates are scored natively only while
    // these are in force.
    py::object proxy_categorical, proxy_continuous, correlation_categorical, correlation_continuous, corr_diff_abs;
    // The proxy and correlation trees, and the methods a node of theirs runs as it is made (and as
    // `get_segments` lists it), by class: a child that never grows nor is listed goes unmade only
    // while these are in force.
    struct Making {
        py::object owner;  // the class whose attribute `method` is `function`
        std::string method;
        py::object function;
    };
    py::object proxy_tree, correlation_tree, skew_tree;
    std::vector<Making> proxy_making, correlation_making, skew_making;
    py::object orva_initialize, orva_measure;  // OrvaBaseDecisionTree's initialize_score_measure and get_measure
};
inline Names* g_names = nullptr;
inline Names& names() { return *g_names; }

struct TreeData;
class AssociationBatch;
struct SkewBatch;

// The measure of each child of the split a node's search picked, within each group of the tree,
// where the side tables of its scores give it to the bit (Cramér's V), and each child's rows.
struct PickedMeasures {
    const TreeData* data = nullptr;
    std::vector<std::int64_t> rows;
    std::vector<std::vector<double>> values;
};
// The measures of the child being made (from its parent's PickedMeasures), for its own score: held
// while the child with mask `mask` is made.
struct ChildMeasures {
    PyObject* mask = nullptr;
    const TreeData* data = nullptr;
    std::int64_t rows = 0;
    const std::vector<double>* values = nullptr;
};
extern thread_local ChildMeasures t_child_measures;

// Whether two tuples hold the same objects, by identity.
inline bool same_objects(const py::tuple& a, const py::tuple& b) {
    if (py::len(a) != py::len(b)) return false;
    for (std::size_t i = 0; i < py::len(b); ++i)
        if (!py::object(a[i]).is(b[i])) return false;
    return true;
}

// What a growing tree works out once, kept with the objects it was made from: found again while the
// same objects, by identity, ask for it.
template <typename T>
struct Kept {
    py::tuple from;
    T value{};

    bool holds(const py::tuple& objects) const { return same_objects(from, objects); }
    T& keep(py::tuple objects, T made) {
        from = std::move(objects);
        value = std::move(made);
        return value;
    }
};

// The tree being grown on this thread: its nodes share what `make_tree_data` works out. A node built
// on its own works it out for itself.
struct TreeScope {
    PyObject* x = nullptr;
    PyObject* y = nullptr;
    TreeScope* outer = nullptr;
    // The native scores' data, from the tree's class and configuration (tree_data).
    Kept<std::shared_ptr<TreeData>> data;
    // The privileged and unprivileged rows of x, from (protected, privileged, unprivileged).
    Kept<std::pair<py::object, py::object>> groups;
    // Whether the score feature is a column label of x and where, from the feature.
    Kept<std::pair<bool, py::object>> location;
    // The outcome labels completed from `y_distinct` (complete_pair), from the labels given.
    Kept<std::pair<py::object, py::object>> outcomes;
    // The rows (and their values) a node's score read, kept for its split search: from the node and
    // its mask.
    Kept<std::shared_ptr<AssociationBatch>> read;
    // The true entries, in order, of the mask a parent made for its child, from that mask.
    Kept<std::shared_ptr<const std::vector<std::size_t>>> rows;
    // The skew tree's flags of the table's rows, from its groups, targets and positive class.
    Kept<std::shared_ptr<const SkewBatch>> skew_flags;
    // The skew tree's split columns, coded once (by position) for its nodes' split searches.
    std::shared_ptr<TreeData> skew_columns;
    // The rows of each child of the equality split a node's search picked, from its bins over the
    // node's rows: from the node, its mask and the items picked.
    Kept<std::shared_ptr<const std::vector<std::shared_ptr<const std::vector<std::size_t>>>>> picked_children;
    // The measures of those children, or of the two sides of the threshold picked, from the node,
    // its mask and the items picked.
    Kept<std::shared_ptr<const PickedMeasures>> picked_measures;
    int two_targets = -1;  // whether y holds two distinct values (-1: not counted yet)
    py::object y_distinct;  // the distinct targets completing the outcome labels (distinct_source)
    // The same for the groups completed from x's protected column, by that column's label.
    Kept<py::object> protected_distinct;
    Kept<std::pair<py::object, py::object>> groups_completed;
    py::dict decoded;       // (encoder, code) -> the encoder's label
    py::dict columns, arrays;  // columns of x by position, and their arrays (table_column, table_array, category_objects)
    py::dict labels;           // labels of x's columns by position (column_label)
    py::object shape;          // x.shape
};
extern thread_local TreeScope* t_scope;

using pykit::debug;
using pykit::debug_enabled;

// --- shared by the files of the module (see each definition) -----------------------------------------

// decisiontree.cpp
py::object column_at(py::handle table, py::handle position);
bool in_tree(py::handle x);
const std::vector<std::size_t>* kept_rows(py::handle mask);
py::object table_array(py::handle x, py::handle position);
bool categorical_dtype(py::handle column);
py::object column_label(py::handle x, py::handle position);
std::pair<bool, py::object> score_feature_location(py::handle x, py::handle feature);
bool is_nan(py::handle value);
// Whether `value` is a float NaN (a missing value of a column of objects).
bool nan_float(PyObject* value);
py::object larger(py::handle a, py::handle b);
std::optional<DoubleArray> exact_doubles(py::handle column);
py::list distinct_items(py::handle column);
std::vector<double> threshold_grid(py::handle self);
py::list thresholds(py::handle self, py::handle column, py::handle name);
// The same from the node's values as float64 (`doubles`, none where the column's values are not
// read so) and, where NumPy picks the thresholds, its column (`node_column`).
py::list thresholds(py::handle self, py::handle name,
                    const std::function<std::optional<std::span<const double>>()>& doubles,
                    const std::function<py::object()>& node_column);
// The true entries, in order, of a node's mask of truth values (none for any other mask).
std::shared_ptr<const std::vector<std::size_t>> true_rows(py::handle mask);
ByteArray as_bytes(py::handle mask);
py::object empty_mask();
void orva_init(py::object self, py::object x, py::object y, py::object mask, py::object depth, py::object min_samples,
               py::object max_depth, py::object build, py::object segment_name, py::kwargs kwargs);

// The skew tree's flags of a node's rows, for its batch scores (issue_split).
struct SkewBatch {
    ByteArray privileged, unprivileged, positive;
    kernels::issue_split::Groups groups() const { return {span_of(privileged), span_of(unprivileged), span_of(positive)}; }
};
std::optional<SkewBatch> skew_batch(py::handle self);
void log_side(py::handle label, py::handle value, double score);
double folded(double score, double running);
std::optional<std::vector<kernels::issue_split::SideScores>> batch_continuous(const SkewBatch& b, py::handle column,
                                                                             const py::list& candidates);
std::optional<std::vector<kernels::issue_split::SideScores>> batch_continuous(const SkewBatch& b,
                                                                             std::span<const double> values,
                                                                             const py::list& candidates);
std::optional<double> batch_categorical(const SkewBatch& b, py::handle column, py::handle label,
                                        const py::list& items);
// The largest skew over the categories `items` of the node's rows, coded 0 .. len(items) - 1 by
// `codes` (a negative code: none of them), with the record written for each.
double category_skew(const SkewBatch& b, std::span<const std::int64_t> codes, py::handle label, const py::list& items);

// Calls `visit(i)` for every true entry i of a vector of truth values (`n` one-byte flags `stride`
// bytes apart), in order. Contiguous flags are read eight at a time: a node's rows are often few
// among the table's.
template <typename Visit>
void for_each_true(const std::uint8_t* flags, std::size_t n, py::ssize_t stride, Visit&& visit) {
    std::size_t i = 0;
    if (stride == 1) {
        constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7full, high = 0x8080808080808080ull;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, flags + i, 8);
            if (word == 0) continue;
            // The high bit of each byte of `set` tells whether that flag is true (not zero).
            std::uint64_t set = (((word & low7) + low7) | word) & high;
            for (; set != 0; set &= set - 1)
                visit(i + static_cast<std::size_t>(__builtin_ctzll(set) >> 3));
        }
    }
    for (; i < n; ++i)
        if (flags[static_cast<py::ssize_t>(i) * stride] != 0) visit(i);
}


// decisiontree_scores.cpp
struct Sides {
    py::object lhs, rhs;
    long long num_lhs = 0, num_rhs = 0;
};
py::object bool_mask(py::handle mask);
Sides threshold_sides(py::handle self, py::handle value, py::handle col);
std::optional<double> corrcoef_of(std::span<const double> first, std::span<const double> second);
// Whether corrcoef_of gives a number for the two vectors without calling back or warning.
bool corrcoef_quietly(std::span<const double> first, std::span<const double> second);
std::optional<std::vector<py::object>> node_measures(py::handle self);
std::pair<py::object, py::object> table_group_masks(py::handle self);
std::pair<py::object, py::object> node_group_masks(py::handle self);
// The proxy split score of a categorical column from its branches (`branch(i)` gives the rows of
// item i and their count), and of a threshold from its two sides; the correlation split scores the
// same way (`side(i)` the rows of item i).
py::object proxy_categorical_from(py::handle self, std::size_t items,
                                  const std::function<std::pair<py::object, long long>(std::size_t)>& branch);
py::object proxy_continuous_from(py::handle self, const Sides& s);
py::object correlation_categorical_from(py::handle self, std::size_t items,
                                        const std::function<py::object(std::size_t)>& side);
py::object correlation_continuous_from(py::handle self, const Sides& s);
// The classes' methods.
py::object proxy_get_measure(py::object self, py::object col1);
py::object proxy_calculate_score(py::object self);
py::object proxy_score_segment(py::object self, py::object acol, py::object segment);
py::object proxy_score_split_categorical(py::object self, py::object split_col_idx);
py::object proxy_score_split_continuous(py::object self, py::object split_value, py::object split_col_idx);
py::object correlation_get_measure(py::object self, py::object col1);
py::object corr_diff_abs(py::object self, py::object amask1, py::object amask2);
py::object correlation_calculate_score(py::object self);
py::object correlation_score_segment(py::object self, py::object acol, py::object segment);
py::object correlation_score_split_categorical(py::object self, py::object split_col_idx);
py::object correlation_score_split_continuous(py::object self, py::object row_value, py::object split_col_idx);
void correlation_init(const pykit::Args& a);

// decisiontree_search.cpp
// `make()` worked out once for the trees of a search from the same objects `from` (by identity);
// each time outside a search (SharedSplitCoding).
py::object distinct_once_per_search(py::tuple from, const std::function<py::object()>& make);
struct SearchScope;
// While it lives, the issue trees grown on this thread on one table code its split columns once
// for all of them (a search growing many trees on the same table).
class SharedSplitCoding {
public:
    SharedSplitCoding();
    ~SharedSplitCoding();
    SharedSplitCoding(const SharedSplitCoding&) = delete;
    SharedSplitCoding& operator=(const SharedSplitCoding&) = delete;

private:
    SearchScope* scope_;
};
// While it lives, the trees grown on this thread on the tables given are read only through their
// roots' `get_segments` (the bias-source search holds them for nothing else): a child that listing
// can never reach is not kept among its parent's children, so its mask is freed once it is made.
class SegmentsOnlyTrees {
public:
    explicit SegmentsOnlyTrees(std::vector<py::object> tables);
    ~SegmentsOnlyTrees();
    SegmentsOnlyTrees(const SegmentsOnlyTrees&) = delete;
    SegmentsOnlyTrees& operator=(const SegmentsOnlyTrees&) = delete;
    // Whether the trees grown on `x` on this thread are read only through `get_segments`.
    static bool holds(py::handle x);

private:
    std::vector<py::object> tables_;
    SegmentsOnlyTrees* outer_;
};
std::optional<kernels::association_split::Measure> association_measure(py::handle measure);
bool is_pearson(py::handle measure);
py::tuple find_best_split(py::object self);
// Whether the score of a child of `parent` (a proxy or correlation tree) holding `rows` (in order)
// is worked out natively without calling back into Python nor warning (see node_measures).
bool child_scores_quietly(py::handle parent, const std::vector<std::size_t>& rows);

}  // namespace orva::decisiontree

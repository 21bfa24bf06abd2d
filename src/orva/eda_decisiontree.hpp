// The shared parts of orva.eda_decisiontree, whose body is spread over eda_decisiontree.cpp (rule
// text, the shared state of a growing tree, construction, node scores, listings, the demographic
// summary and the classes) and eda_decisiontree_search.cpp (the split scorers and the best-split
// search).
#pragma once

#include "kernels/ks_split.hpp"
#include "orva/ks_test.hpp"
#include "pykit/idioms.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orva::eda_decisiontree {

namespace py = pybind11;

using pykit::contains;
using pykit::span_of;
using pykit::np;
// Debug messages go through the root logger with the logging module's own `debug` function, built
// only when that call would do something.
using pykit::debug;
using pykit::debug_enabled;
using pykit::text;
using pykit::to_str;
using pykit::unpack;

inline py::module_ pd() { return py::module_::import("pandas"); }
inline py::module_ builtins() { return py::module_::import("builtins"); }

inline bool is_categorical(py::handle self, py::handle label) {
    return py::bool_(self.attr("is_categorical")(label));
}
inline bool is_continuous(py::handle self, py::handle label) { return py::bool_(self.attr("is_continuous")(label)); }

inline py::object scipy_ks_2samp() { return py::module_::import("scipy.stats").attr("ks_2samp"); }

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Int64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// --- what the nodes of a growing tree share (eda_decisiontree.cpp) ------------------------------------

// The whole target ordered by value for the two-sample test of masked parts of it: row positions
// ascending, whether a run of equal values ends at each rank, and the target as the split kernels'
// first sample.
struct TargetOrder {
    std::vector<std::size_t> order;
    std::vector<char> run_ends;
    std::shared_ptr<const orva::kernels::KsSample> whole;
};

// A categorical column as pandas' factorize codes it (-1: missing), with the code of each category.
struct ColumnCodes {
    std::vector<std::int64_t> codes;
    py::dict code_of;
};

// The nodes whose p-value waits for the end of the root's construction (`deferred_pvalue`) keep NaN
// until then, when the p-values of all are computed at once (over threads, SciPy's asked for in one
// call) and written to them.
struct TreeShared {
    py::object x, y;
    std::optional<std::optional<TargetOrder>> target;           // none inside: not a target the test reads natively
    std::map<Py_ssize_t, std::optional<ColumnCodes>> columns;  // none: a column pandas compares itself
    orva::ks_test::AsymptoticMemo pvalues;                      // SciPy's p-values of the node scores
    bool child_of_tree = false;  // the next node constructed is a child the tree's growth makes
    bool deferring = false;      // the node being scored may wait for its p-value
    std::vector<std::pair<py::object, orva::kernels::KsQuery>> pending;
};

// The open shared state of a node's table and target, if any.
TreeShared* shared_of(py::handle self);
// Target values as float64 when the kernel computes exactly what the built-in test computes on them:
// a numeric array with no missing value and integers that float64 holds exactly.
std::optional<DoubleArray> exact_doubles(py::object values);
// The tree's target order, made at its first use; none when the target is not one the test reads
// natively (`exact_doubles`).
const TargetOrder* target_order(TreeShared& shared);
// Whether pandas' factorize codes a column by the equality its comparisons use: a NumPy column of
// integers or booleans, or of texts (missing values aside).
bool coded_by_factorize(py::handle column);
// The tree's codes of column `col` of its table, made at their first use; none when pandas compares
// the column by other rules than its codes.
const ColumnCodes* column_codes(TreeShared& shared, Py_ssize_t col);

// --- split scores and search (eda_decisiontree_search.cpp) ------------------------------------------

// The built-in split scorers, as the classes define them: the native scores stand in for them only
// while a tree's class holds them.
struct Scorers {
    py::object categorical, continuous, masked;
};
Scorers& builtin_scorers();

// The built-in split scorer: the larger distance of the two sides of a split at `split_value` of
// column `col` (`continuous`: `<=` and `>`, else `==` and `!=`).
py::object split_score(py::object self, py::object split_value, py::object col, bool continuous);

// The best split of a node: (score, column position, value), (-inf, None, None) where none scores.
py::tuple find_best_split(py::object self);

}  // namespace orva::eda_decisiontree

// Shared helpers of the segment trees over arrays (orva.algorithms.*_decision_tree).
#pragma once

#include "pykit/pykit.hpp"

#include <string>

namespace orva::trees {

namespace py = pybind11;

// The interpreter's truth test; errors propagate.
bool truth(py::handle value);
// `a <op> b` by the interpreter's rich comparison (Py_EQ, Py_LT ...), as a truth value.
bool compare(py::handle a, py::handle b, int op);
// `str(value)` as UTF-8 (lone surrogates kept as their three-byte forms) and back.
std::string text(py::handle value);
py::str to_str(const std::string& utf8);
// Whether the logger passes debug records (the texts are built only then).
bool debug_enabled(py::handle logger);
void debug(py::handle logger, const std::string& message);

// Logs the first record of a scored split ("f <= 1.0 = 12 members not f <= 1.0 = 88 members") and
// returns the split's text ("f <= 1.0") for the records that follow.
// `between` is the text that joins the two sides.
std::string log_split_sides(py::handle logger, py::handle split_feature, py::handle split_symbol,
                            py::handle split_value, long long num_lhs, long long num_rhs,
                            const char* between = " members not ");

// Logs the records of a scored split of a tree with a score feature: the sides (joined by
// `between`), then "Score for feature F where <split> is L" and "... where not (<split> is R".
void log_feature_split(py::handle logger, py::handle score_feature, py::handle split_feature,
                       py::handle split_symbol, py::handle split_value, long long num_lhs, long long num_rhs,
                       py::handle left, py::handle right, const char* between);

// The split score of a candidate from its two side scores and base-row counts: the better side
// when both sides reach `min_samples` or neither does, else the side that does.
py::object choose_split_score(py::handle left, py::handle right, long long num_lhs, long long num_rhs,
                              py::handle min_samples, bool maximize);

// A tree's split-feature filter: `base`'s answer for the column, and when that is true whether the
// column is none of `excluded`.
py::object split_feature_unless(py::handle base, py::handle self, py::handle acolumn,
                                std::initializer_list<py::object> excluded);

}  // namespace orva::trees

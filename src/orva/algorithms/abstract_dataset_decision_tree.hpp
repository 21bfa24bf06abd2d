// Shared helpers of the segment trees over datasets (orva.algorithms.*_dataset_decision_tree).
#pragma once

#include "orva/algorithms/abstract_decision_tree.hpp"

#include <functional>
#include <string>

namespace orva::trees::dataset {

namespace py = pybind11;

// `format(value, "")` as UTF-8: the default text form of a value.
std::string default_text(py::handle value);

// The condition clause that compares a feature with a split value: "`feature` <symbol> value", the
// value bare when it is a number (`numbers.Number`), else between single quotes with backslashes,
// single quotes and line breaks escaped, so that the condition engine reads back exactly the value.
std::string condition_clause(py::handle feature, py::handle symbol, py::handle value);

// The text of a node's condition: its `x_mask`, the empty text when it has none.
std::string condition_of(py::handle anode);

// How a split's sides are counted and scored: `count_left()` gives the rows of the node's part on
// the left side, `score(left, condition)` the score of one side (its full condition given).
struct SideScoring {
    std::function<long long()> count_left;
    std::function<py::object(bool left, const py::str& condition)> score;
};

// The split scorer of the trees over datasets: counts the node's rows on the left side (the node's
// condition and the clause) on the dataset part `count_segment`, derives the right side (the node's
// condition and "not " the clause) from the node's count, scores with the tree's `score_condition`
// the sides that the size rule picks and returns ((left, right), None, (left score, right score),
// score). `filter_records`: after both sides are scored, each score record is followed by
// "Filter = " and the side's condition. `scoring` (when given) counts and scores in place of
// `filter_count` and `score_condition`, with the same records.
py::tuple score_split(py::handle self, py::handle anode, py::handle split_value, py::handle split_feature,
                      py::handle split_symbol, py::handle count_segment, bool filter_records,
                      const SideScoring* scoring = nullptr);

}  // namespace orva::trees::dataset

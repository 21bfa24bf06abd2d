// Shared helpers of the segment trees over datasets (orva.algorithms.*_dataset_decision_tree).
#pragma once

#include "orva/algorithms/abstract_decision_tree.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Which of orva's pandas datasets `dataset` is, exactly (a subclass may read its rows its own way).
enum class PandasDataset { Other, Simple, Bias };
PandasDataset pandas_dataset(py::handle dataset);
// The prediction cache class of a pandas dataset.
py::object prediction_cache_class(PandasDataset kind);

// --- candidate sides from masks -------------------------------------------------------------------
// The engine evaluates "<node condition> and <clause>" as the `and` of the two masks, and
// "... and not <clause>" with the clause's mask negated: a node's candidates can be counted and
// selected from the node's mask (made once) and each clause's mask.

// A node's mask on one part of one of orva's pandas datasets, kept for the node's candidates
// (empty: the empty condition, every row), with the engine's form of the part's columns.
struct NodeMask {
    std::string condition;
    bool made = false;
    std::vector<std::uint8_t> rows;
    py::object frame;  // the part's table that `columns` and `rows` were read from
    py::dict columns;

    // The mask of `condition` on `segment` of `dataset` as bytes: what its `get_eval` selects,
    // evaluated by the engine on the part's table; none when it is not plain truth values (a mask
    // with missing values).
    std::optional<std::vector<std::uint8_t>> mask(py::handle dataset, py::handle segment,
                                                  const std::string& condition);
    // Holds the mask of `node_condition` (made again only for another condition); false when it is
    // not plain truth values.
    bool hold(py::handle dataset, py::handle segment, const std::string& node_condition);
    // Whether `clause` (a mask on the same part) has this node's length.
    bool fits(const std::vector<std::uint8_t>& clause) const { return rows.empty() || rows.size() == clause.size(); }
    // The rows of the node on the clause's side (`left`) or the other.
    std::vector<std::uint8_t> side(const std::vector<std::uint8_t>& clause, bool left) const;
    long long count(const std::vector<std::uint8_t>& clause, bool left) const;
    // The positions of the node's rows, ascending (made once per node; unused for every row).
    const std::vector<std::int64_t>& positions();

private:
    std::vector<std::int64_t> positions_;
    bool positioned_ = false;
};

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

// --- a feature's candidates scored at once --------------------------------------------------------
// A tree class may score all candidates of one feature of a node at once: its `FeatureScorer`, given
// the candidates in the search's order and whether the feature is categorical, returns what
// `result(c)` gives for candidate c: the class's own `score_split_categorical` /
// `score_split_continuous` result, with the records they write, when the search asks for it. It
// serves exactly the class it is registered for (a subclass may override any hook) and returns
// null where the candidates are scored one by one.
struct FeatureScores {
    virtual ~FeatureScores() = default;
    virtual py::tuple result(std::size_t candidate) = 0;
};
using FeatureScorer = std::unique_ptr<FeatureScores> (*)(py::handle self, py::handle anode, py::handle feature,
                                                          const py::list& candidates, bool categorical);
void register_feature_scorer(py::handle tree_class, FeatureScorer scorer);

}  // namespace orva::trees::dataset

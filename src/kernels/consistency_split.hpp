// Split scoring for individual fairness in the metric segment trees: for every candidate split of
// one feature of a node, the value of the metric on each side from the consistency terms the tree
// worked out once per row.
//
// A side's value over a group of rows is 1 - the mean of the terms of the side's rows in the group,
// rounded to two places, as orva.metrics computes it on `terms[rows]`: the terms are taken in the
// order of the node's rows and added by NumPy's pairwise summation, so the value has the same bits.
// Where the terms are not negative, the two places are mostly settled by any close enough sum of
// them (made for every candidate at once); only a side whose sum lies near a rounding boundary is
// added in row order. Fewer than ten rows have no value.
#pragma once

#include "kernels/drift_split.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orva::kernels::consistency_split {

using drift_split::Rule;

// The rows a value reads: the term of every row of the table (empty: the group has no terms, so no
// value) and, when not empty, which rows belong to the group (the others are left out of every side).
struct Group {
    std::span<const double> terms;
    std::span<const std::uint8_t> member = {};
};

// A side's rows in one group and the metric over them (NaN below ten rows or without terms; the
// rows are not counted without terms).
struct GroupValue {
    std::int64_t rows = 0;
    double value = 0.0;
};

struct Side {
    std::int64_t rows = 0;            // the side's rows of the node, in any group
    std::vector<GroupValue> groups;   // by group
};

struct Split {
    Side left, right;
};

// The rows of `node_rows` as one side.
Side whole(std::span<const std::int64_t> node_rows, std::span<const Group> groups);

// What the splits of every feature of a node read: by group, its rows' terms and membership in the
// node's order, and whether the terms of its members are all finite and not negative.
struct NodeTerms {
    std::span<const std::int64_t> rows;
    std::vector<std::vector<double>> terms;          // by group: 0 where the group has no terms
    std::vector<std::vector<std::uint8_t>> member;   // by group: 1 where the group lists no membership
    std::vector<std::uint8_t> summed, has_terms;     // by group
    // By group, where it is summed and has terms: its members' places in the node's order, and
    // their terms' sum in that order.
    std::vector<std::vector<std::uint32_t>> members;
    std::vector<long double> total;
};
NodeTerms node_terms(std::span<const std::int64_t> node_rows, std::span<const Group> groups);

// Both sides of each candidate, in the order of `candidates`: `column <= candidate` or
// `column == candidate` on the left (a NaN value never), every other row of the node on the right.
// With `index` (the column's groups of equal values), a row's side is read from its group.
std::vector<Split> splits(const NodeTerms& node, std::span<const double> column,
                          const drift_split::ColumnIndex* index, Rule rule, std::span<const double> candidates);
// The same of the rows of `node_rows`, without an index.
std::vector<Split> splits(std::span<const std::int64_t> node_rows, std::span<const double> column, Rule rule,
                          std::span<const double> candidates, std::span<const Group> groups);

}  // namespace orva::kernels::consistency_split

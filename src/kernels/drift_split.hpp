// Split scoring for the drift segment trees: for every candidate split of one feature of a node,
// the rows of the base and the comparison sample on each side, counted per bucket of the scored
// column, and the drift measures computed from those counts.
//
// The scored column is coded once per tree: a continuous column by the bucket of the tree's edges
// each value falls in (-1 for none: missing or outside the edges), a categorical column by a
// category code. A side's shares are its bucket counts divided by its number of rows, as the
// histogram of the side's values gives them; for a categorical column only the categories present
// on the side are listed, in order of first appearance among the side's base rows, then its
// comparison rows (the order in which counting the two samples meets them).
//
// The measures give the same bits as the measures on the shares: the index of population
// stability takes NumPy's logarithm from its caller (`psi_terms` hands out the ratios, `psi_finish`
// sums), the Jensen-Shannon distance is SciPy's (`p / sum(p)`, relative entropies against the
// midpoint as SciPy's special function computes them, NumPy's pairwise sums).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace orva::kernels::drift_split {

// Rows of one node: positions into the tree's base and comparison tables, ascending.
struct Node {
    std::span<const std::int64_t> x_rows, y_rows;
    // Optionally, by row of each table, whether the node holds it (made once for all of a node's
    // features; made per feature where absent).
    std::span<const char> in_x = {}, in_y = {};
};

// The membership spans of a node over tables of `x_size` and `y_size` rows.
void node_membership(const Node& node, std::size_t x_size, std::size_t y_size, std::vector<char>& in_x,
                     std::vector<char>& in_y);

// What a tree computes once per split feature: the rows of both tables in ascending order of their
// values (missing values left out; a comparison row p is held as -1 - p), and each row's group of
// equal values (-1: missing; -0.0 and 0.0 are one value). Groups are numbered by ascending value;
// `group_values` holds each group's value.
struct ColumnIndex {
    std::vector<std::int64_t> ascending;
    std::vector<std::int32_t> x_group, y_group;
    std::vector<double> group_values;
    std::int32_t groups = 0;
    // The group of value v (-1: none).
    std::int32_t group_of(double v) const;
};
ColumnIndex column_index(std::span<const double> x, std::span<const double> y);

// A split feature over every row of the two tables (NaN: no value), with its index when made.
struct Column {
    std::span<const double> x, y;
    const ColumnIndex* index = nullptr;
};

// The scored column over every row of the two tables, coded.
struct Score {
    std::span<const std::int32_t> x, y;
    std::int32_t buckets = 0;
    bool categorical = false;  // shares list the present categories by first appearance
    // Categorical: a row without a bucket (a NaN among numbers) is a category of its own, which no
    // other row shares: the shares list it where it appears, with no rows of either sample.
    bool own_missing = false;
};

// `column <= candidate` (NaN never) or `column == candidate` (NaN never) on the left; the right
// side holds every other row of the node.
enum class Rule { AtOrBelow, Equal };

// One side of a split.
struct Side {
    std::int64_t n_x = 0, n_y = 0;          // rows of the base and comparison sample
    std::vector<std::int64_t> x, y;         // rows per bucket
    std::vector<std::int32_t> order;        // categorical: the listed buckets, in order
    std::vector<std::int64_t> first;        // with own missing categories: each listed bucket's first row
};

struct Split {
    Side left, right;
};

// A node's rows by group of a split column's index, with every row of the node counted per bucket
// of a score that lists no first appearances: made once for a node and feature, it serves each piece
// of the feature's `==` candidates, which then reads the rows of its candidates' groups alone.
struct GroupedNode {
    std::vector<std::int64_t> x_from, y_from;  // per group, and one more: where its rows begin
    std::vector<std::int64_t> x_rows, y_rows;  // the node's rows with a split value, by group
    std::int64_t n_x = 0, n_y = 0;
    std::vector<std::int64_t> x, y;  // the node's rows per bucket
};
// None where the column has no index or the score is categorical.
std::optional<GroupedNode> grouped_node(const Node& node, const Column& column, const Score& score);

// Counts of both sides for each candidate, in the order of `candidates`; `==` candidates from
// `grouped` where given (made by grouped_node for the same node, column and score).
std::vector<Split> count_splits(const Node& node, const Column& column, const Score& score, Rule rule,
                                 std::span<const double> candidates, const GroupedNode* grouped = nullptr);

// The sides of each candidate in turn, as count_splits counts them, handed to `sink(i, left, right)`
// rather than kept: the sides' vectors serve the next candidate.
using SplitSink = std::function<void(std::size_t, const Side&, const Side&)>;
void visit_splits(const Node& node, const Column& column, const Score& score, Rule rule,
                  std::span<const double> candidates, const GroupedNode* grouped, const SplitSink& sink);

// The whole node as one side.
Side node_side(const Node& node, const Score& score);

// The shares of a side's base (`base` true) or comparison rows, as listed (into `out`).
std::vector<double> side_shares(const Side& side, const Score& score, bool base);
void side_shares(const Side& side, const Score& score, bool base, std::vector<double>& out);
// The same where the side's rows without a bucket are categories of their own (`own_missing`):
// `own_x` and `own_y` hold those rows of each sample, ascending; each is listed, with share 0, among
// the buckets first met in its sample, at its place by position.
void side_shares(const Side& side, const Score& score, bool base, std::span<const std::int64_t> own_x,
                 std::span<const std::int64_t> own_y, std::vector<double>& out);

// Population stability index in two steps: `psi_terms` keeps the differences (one per share) and
// gives the ratios whose logarithms the caller takes, one per nonzero difference; `psi_finish` sums
// difference times logarithm, taking the logarithms in turn. A share equal in both samples (two
// empty ones above all) has the ratio 1, whose logarithm is 0: its term is 0 without it.
void psi_terms(std::span<const double> expected, std::span<const double> actual, std::vector<double>& ratios,
               std::vector<double>& differences);
double psi_finish(std::span<const double> differences, std::span<const double> logs);

// Jensen-Shannon distance of two share lists of equal length.
double jensen_shannon(std::span<const double> p, std::span<const double> q);

// --- the two-sample Kolmogorov-Smirnov statistic of each side -------------------------------------

// The scored column ranked once per tree: each row's rank among the distinct values of both tables,
// ascending (-1: NaN; kLeftOut: a missing text, which the test's samples leave out).
inline constexpr std::int32_t kLeftOut = -2;
struct Ranks {
    std::span<const std::int32_t> x, y;
    std::int32_t count = 0;
};

// One side of a split: its base and comparison samples (the rows but those left out), whether a
// scored value is missing among them, the statistic: the largest difference between the two samples'
// empirical distribution functions over the side's values, each function a count divided by the
// sample's size in float64 (the larger of the largest positive difference and the negated smallest,
// as the test takes it), NaN when a sample is empty; and the base rows left out of its sample.
struct KsSide {
    std::int64_t n_x = 0, n_y = 0;
    bool missing = false;
    double d = 0.0;
    std::int64_t left_out_x = 0;
    // The side's base rows, which the tree's rule of least rows counts.
    std::int64_t rows_x() const { return n_x + left_out_x; }
};
struct KsSplit {
    KsSide left, right;
};

// A node's rows counted per rank of the scored value, the ranks renumbered densely in ascending order
// among those the node holds: made once for a node, it serves the candidates of every split feature.
struct KsTable {
    std::vector<std::int32_t> local;  // by rank of the tree: the node's rank, -1 when it holds none
    std::vector<std::int64_t> x, y;   // rows per node rank
    std::int64_t n_x = 0, n_y = 0, missing = 0;
    std::int64_t left_out_x = 0;  // base rows left out of the sample

    KsTable(const Node& node, const Ranks& ranks);
    std::int32_t size() const { return static_cast<std::int32_t>(x.size()); }
    // Adds (or with `k` -1 takes away) a row of local rank `l` (-1: NaN, kLeftOut: left out).
    void add_local(std::int32_t l, bool base, std::int64_t k) {
        if (l == kLeftOut) {
            if (base) left_out_x += k;
            return;
        }
        if (l < 0) missing += k;
        else (base ? x : y)[l] += k;
        (base ? n_x : n_y) += k;
    }
    std::int32_t local_of(std::int32_t rank) const { return rank == kLeftOut ? kLeftOut : rank < 0 ? -1 : local[rank]; }
};

// The statistic of both sides for each candidate, in the order of `candidates`. The `==` candidates
// of a column with its index are counted at once into a table of groups by rank where that is small
// (`Fastest`); `Members` takes every way the rows of each group in turn.
enum class KsCounting { Fastest, Members };
std::vector<KsSplit> ks_splits(const Node& node, const Column& column, const Ranks& ranks, Rule rule,
                               std::span<const double> candidates, KsCounting counting = KsCounting::Fastest);
std::vector<KsSplit> ks_splits(const KsTable& all, const Node& node, const Column& column, const Ranks& ranks, Rule rule,
                               std::span<const double> candidates, KsCounting counting = KsCounting::Fastest);
// The statistic of all of the node's rows, as one side; from the node's table where it is made.
KsSide ks_node(const Node& node, const Ranks& ranks);
KsSide ks_node(const KsTable& all);

}  // namespace orva::kernels::drift_split

// Nearest-neighbour queries over a ball tree built by scikit-learn's `BallTree` (Euclidean metric),
// made as its single-tree, depth-first `query(X, k)` makes them, so that each query row gets the
// same k neighbours in the same order: the same distances computed in the same order of operations,
// the same nodes visited in the same order, the same fixed-size max-heap of candidates and the same
// final insertion sort (ties kept in heap order).
//
// One difference, which cannot change a result: once a row's heap holds k candidates at distance 0
// no later candidate can enter it (a candidate enters only when strictly nearer than the farthest
// held), so the row's search ends there instead of walking every node that still touches the row.
// With many copies of a row that walk costs more the more copies there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orva::kernels {

// The arrays of a built tree (what `BallTree.get_arrays()` gives, split into plain arrays).
struct BallTreeArrays {
    std::span<const double> data;          // rows * cols, row-major
    std::size_t cols = 0;
    std::span<const std::int64_t> order;   // idx_array: the rows in node order
    std::span<const std::int64_t> start;   // per node: its first position in `order`
    std::span<const std::int64_t> end;     // per node: one past its last position
    std::span<const std::int64_t> leaf;    // per node: nonzero for a leaf
    std::span<const double> radius;        // per node
    std::span<const double> centroid;      // nodes * cols, row-major
};

// The `k` nearest rows of query rows (row-major, `tree.cols` values each), nearest first. The
// tree's rows are copied column by column in node order once, so that a leaf's rows lie side by side
// in each column, and so are the nodes' centroids: a query computes every node's lower bound at
// once, before it walks the tree. Queries of different rows may run at once on other threads.
class BallTreeQuery {
public:
    explicit BallTreeQuery(const BallTreeArrays& tree);  // `tree` must outlive the query

    // Writes the neighbours of query rows [from, to) to out[r * k ...]; k must not exceed the tree's rows.
    void query(std::span<const double> queries, std::size_t k, std::span<std::int64_t> out, std::size_t from,
               std::size_t to) const;

private:
    const BallTreeArrays& tree_;
    std::size_t rows_ = 0;
    std::vector<double> columns_;    // cols * rows (and seven values more)
    std::vector<double> centroids_;  // cols * nodes (rounded up to four)
};

}  // namespace orva::kernels

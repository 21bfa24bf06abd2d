// Nearest-neighbour queries over a ball tree built by scikit-learn's `BallTree` (Euclidean metric),
// made as its single-tree, depth-first `query(X, k)` makes them, so that each query row gets the
// same k neighbours in the same order: the same distances computed in the same order of operations,
// the nodes taken in the same order, the same fixed-size max-heap of candidates and the same final
// insertion sort (ties kept in heap order).
//
// The walk differs only where the heap cannot change. A candidate enters the heap only when
// strictly nearer than the farthest held, and the farthest held only comes nearer, so:
// - a node whose box (each column's lowest and highest value) lies no nearer than the farthest held
//   is not walked: none of its rows could enter, then or later. In data with many columns the
//   tree's own bound (the ball around the node) leaves most nodes open; the box closes many more;
// - once a row's heap holds k candidates at distance 0 its search ends.
// Both hold only where no distance is NaN: a query row or a tree with a value that is not finite is
// walked as the tree's own query walks it.
// A node's bounds are computed when the walk reaches it, so a query's work grows with the nodes it
// walks, not with the tree.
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

// The `k` nearest rows of query rows (row-major, `tree.cols` values each), nearest first. Each
// leaf's rows are copied once into a block of their own, column by column, and each node's box is
// worked out once.
class BallTreeQuery {
public:
    explicit BallTreeQuery(const BallTreeArrays& tree);  // `tree` must outlive the query

    // Writes the neighbours of every query row r to out[r * k ...], k of them; k must not exceed the
    // tree's rows. The rows are spread over the pool's threads, rows near each other one after another.
    void query(std::span<const double> queries, std::size_t k, std::span<std::int64_t> out) const;

private:
    class Heap;   // one query row's candidates
    struct Walk;  // one query row's walk down the tree

    const BallTreeArrays& tree_;
    // Each leaf's rows in the tree's order, in one block per leaf, column by column (a column rounded
    // up to eight values); per leaf node, where its block starts.
    std::vector<double> leaves_;
    std::vector<std::size_t> leaf_first_;
    std::size_t largest_leaf_ = 0;  // the longest column of a block
    bool finite_ = false;           // every value of the tree is finite
    std::vector<double> boxes_;     // then, per node: each column's lowest and highest value
};

}  // namespace orva::kernels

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

// The `k` nearest rows of each of the `queries` rows (row-major, `tree.cols` values each), nearest
// first, written to `out` (queries * k). k must not exceed the tree's rows. `threads` > 1 splits the
// query rows over that many threads.
void ball_tree_query(const BallTreeArrays& tree, std::span<const double> queries, std::size_t k,
                     std::span<std::int64_t> out, unsigned threads);

}  // namespace orva::kernels

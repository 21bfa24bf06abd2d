#include "kernels/ball_query.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace orva::kernels {

namespace {

// The squared distance, summed left to right as the tree sums it.
double squared_distance(const double* a, const double* b, std::size_t cols) noexcept {
    double d = 0.0;
    for (std::size_t j = 0; j < cols; ++j) {
        const double t = a[j] - b[j];
        d += t * t;
    }
    return d;
}

// The k nearest candidates of one query row: a max-heap on `values` (the farthest at 0).
class Heap {
public:
    explicit Heap(std::size_t k) : values_(k), indices_(k) {}

    void reset() {
        std::fill(values_.begin(), values_.end(), std::numeric_limits<double>::infinity());
        std::fill(indices_.begin(), indices_.end(), 0);
    }
    double largest() const noexcept { return values_[0]; }

    void push(double val, std::int64_t idx) noexcept {
        const std::size_t size = values_.size();
        if (val >= values_[0]) return;
        std::size_t current = 0;
        while (true) {
            const std::size_t left = 2 * current + 1, right = left + 1;
            std::size_t swap;
            if (left >= size) break;
            if (right >= size) {
                if (values_[left] > val) swap = left;
                else break;
            } else if (values_[left] >= values_[right]) {
                if (val < values_[left]) swap = left;
                else break;
            } else {
                if (val < values_[right]) swap = right;
                else break;
            }
            values_[current] = values_[swap];
            indices_[current] = indices_[swap];
            current = swap;
        }
        values_[current] = val;
        indices_[current] = idx;
    }

    // Nearest first: an insertion sort, which keeps equal distances in heap order.
    void write_sorted(std::int64_t* out) {
        for (std::size_t i = 1; i < values_.size(); ++i) {
            const double v = values_[i];
            const std::int64_t x = indices_[i];
            std::size_t j = i;
            while (j > 0 && values_[j - 1] > v) {
                values_[j] = values_[j - 1];
                indices_[j] = indices_[j - 1];
                --j;
            }
            values_[j] = v;
            indices_[j] = x;
        }
        std::copy(indices_.begin(), indices_.end(), out);
    }

private:
    std::vector<double> values_;
    std::vector<std::int64_t> indices_;
};

struct Query {
    const BallTreeArrays& tree;
    const double* pt;
    Heap& heap;

    // The node's lower bound: (max(0, distance to the centroid - radius))^2.
    double min_reduced(std::size_t node) const noexcept {
        const double d = std::sqrt(squared_distance(pt, tree.centroid.data() + node * tree.cols, tree.cols));
        const double m = std::fmax(0.0, d - tree.radius[node]);
        return m * m;
    }

    // Returns false once nothing can enter the heap any more.
    bool visit(std::size_t node, double lower) noexcept {
        if (heap.largest() == 0.0) return false;
        if (lower > heap.largest()) return true;
        if (tree.leaf[node]) {
            for (auto i = tree.start[node]; i < tree.end[node]; ++i) {
                const std::int64_t row = tree.order[static_cast<std::size_t>(i)];
                heap.push(squared_distance(pt, tree.data.data() + static_cast<std::size_t>(row) * tree.cols, tree.cols),
                          row);
            }
            return true;
        }
        const std::size_t first = 2 * node + 1, second = first + 1;
        const double lower1 = min_reduced(first), lower2 = min_reduced(second);
        if (lower1 <= lower2) return visit(first, lower1) && visit(second, lower2);
        return visit(second, lower2) && visit(first, lower1);
    }
};

void query_rows(const BallTreeArrays& tree, std::span<const double> queries, std::size_t k, std::span<std::int64_t> out,
                std::size_t from, std::size_t to) {
    Heap heap(k);
    for (std::size_t r = from; r < to; ++r) {
        heap.reset();
        Query q{tree, queries.data() + r * tree.cols, heap};
        q.visit(0, q.min_reduced(0));
        heap.write_sorted(out.data() + r * k);
    }
}

}  // namespace

void ball_tree_query(const BallTreeArrays& tree, std::span<const double> queries, std::size_t k,
                     std::span<std::int64_t> out, unsigned threads) {
    const std::size_t rows = tree.cols ? queries.size() / tree.cols : 0;
    if (rows == 0 || k == 0) return;
    const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, rows));
    if (parts == 1) return query_rows(tree, queries, k, out, 0, rows);
    std::vector<std::thread> workers;
    for (std::size_t p = 1; p < parts; ++p)
        workers.emplace_back(query_rows, std::cref(tree), queries, k, out, rows * p / parts, rows * (p + 1) / parts);
    query_rows(tree, queries, k, out, 0, rows / parts);
    for (auto& w : workers) w.join();
}

}  // namespace orva::kernels

#include "kernels/ball_query.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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

// The squared distances from `pt` to `count` rows lying side by side in each column: every row's sum
// is made in the order `squared_distance` makes it, several rows at a time.
__attribute__((target_clones("avx2", "default"))) void leaf_distances(const double* pt, const double* columns,
                                                                       std::size_t stride, std::size_t cols,
                                                                       std::size_t count, double* out) noexcept {
    for (std::size_t p = 0; p < count; ++p) out[p] = 0.0;
    for (std::size_t j = 0; j < cols; ++j) {
        const double q = pt[j];
        const double* col = columns + j * stride;
        for (std::size_t p = 0; p < count; ++p) {
            const double t = q - col[p];
            out[p] += t * t;
        }
    }
}

struct Query {
    const BallTreeArrays& tree;
    const double* columns;  // the tree's rows column by column in node order, `stride` apart
    std::size_t stride;
    const double* pt;
    Heap& heap;
    std::vector<double>& distances;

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
            const auto first = static_cast<std::size_t>(tree.start[node]);
            const auto count = static_cast<std::size_t>(tree.end[node]) - first;
            if (distances.size() < count) distances.resize(count);
            leaf_distances(pt, columns + first, stride, tree.cols, count, distances.data());
            for (std::size_t p = 0; p < count; ++p) heap.push(distances[p], tree.order[first + p]);
            return true;
        }
        const std::size_t first = 2 * node + 1, second = first + 1;
        const double lower1 = min_reduced(first), lower2 = min_reduced(second);
        if (lower1 <= lower2) return visit(first, lower1) && visit(second, lower2);
        return visit(second, lower2) && visit(first, lower1);
    }
};

}  // namespace

BallTreeQuery::BallTreeQuery(const BallTreeArrays& tree) : tree_(tree) {
    rows_ = tree.order.size();
    columns_.resize(rows_ * tree.cols);
    for (std::size_t pos = 0; pos < rows_; ++pos) {
        const double* row = tree.data.data() + static_cast<std::size_t>(tree.order[pos]) * tree.cols;
        for (std::size_t j = 0; j < tree.cols; ++j) columns_[j * rows_ + pos] = row[j];
    }
}

void BallTreeQuery::query(std::span<const double> queries, std::size_t k, std::span<std::int64_t> out,
                          std::size_t from, std::size_t to) const {
    if (k == 0) return;
    Heap heap(k);
    std::vector<double> distances;
    for (std::size_t r = from; r < to; ++r) {
        heap.reset();
        Query q{tree_, columns_.data(), rows_, queries.data() + r * tree_.cols, heap, distances};
        q.visit(0, q.min_reduced(0));
        heap.write_sorted(out.data() + r * k);
    }
}

}  // namespace orva::kernels

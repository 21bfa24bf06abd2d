#include "kernels/ball_query.hpp"
#include "kernels/vector_targets.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace orva::kernels {

namespace {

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

// Pushes the rows of a leaf, lying side by side in each column, onto the heap in their order, with
// their squared distances from `pt`: every row's sum made left to right over the columns as the tree sums it,
// eight rows at a time. A push leaves the heap as it is when the distance is not below the farthest
// held, so the pushes of eight rows none of which is below it are skipped.
ORVA_X86_CLONES("avx2", "default") void push_leaf(const double* pt, const double* columns,
                                                                  std::size_t stride, std::size_t cols,
                                                                  std::size_t count, const std::int64_t* order,
                                                                  Heap& heap) noexcept {
    typedef double Four __attribute__((vector_size(32)));
    // The last eight rows may reach past the leaf (the columns hold seven values more): those are not pushed.
    for (std::size_t p = 0; p < count; p += 8) {
        Four a = {0.0, 0.0, 0.0, 0.0}, b = a;
        for (std::size_t j = 0; j < cols; ++j) {
            const Four q = {pt[j], pt[j], pt[j], pt[j]};
            Four x, y;
            std::memcpy(&x, columns + j * stride + p, sizeof x);
            std::memcpy(&y, columns + j * stride + p + 4, sizeof y);
            const Four s = q - x, t = q - y;
            a += s * s;
            b += t * t;
        }
        const std::size_t n = std::min<std::size_t>(8, count - p);
        const double largest = heap.largest();
        const auto far = (a >= largest) & (b >= largest);
        if (n == 8 && far[0] && far[1] && far[2] && far[3]) continue;
        for (std::size_t k = 0; k < n; ++k) heap.push(k < 4 ? a[k] : b[k - 4], order[p + k]);
    }
}

// The nodes' lower bounds for one query row, (max(0, distance to the centroid - radius))^2 with the
// distance's square summed left to right as the tree sums it, four nodes at a time; `centroids` holds
// the nodes' centroids column by column (`nodes` rounded up to four apart).
ORVA_X86_CLONES("avx2", "default") void lower_bounds(const double* pt, const double* centroids,
                                                                     const double* radius, std::size_t nodes,
                                                                     std::size_t cols, double* out) noexcept {
    typedef double Four __attribute__((vector_size(32)));
    const std::size_t stride = (nodes + 3) / 4 * 4;
    for (std::size_t p = 0; p < nodes; p += 4) {
        Four a = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t j = 0; j < cols; ++j) {
            Four x;
            std::memcpy(&x, centroids + j * stride + p, sizeof x);
            const Four s = Four{pt[j], pt[j], pt[j], pt[j]} - x;
            a += s * s;
        }
        std::memcpy(out + p, &a, sizeof a);
    }
    for (std::size_t p = 0; p < nodes; ++p) {
        const double m = std::fmax(0.0, std::sqrt(out[p]) - radius[p]);
        out[p] = m * m;
    }
}

struct Query {
    const BallTreeArrays& tree;
    const double* columns;  // the tree's rows column by column in node order, `stride` apart
    std::size_t stride;
    const double* pt;
    const double* lower;  // the nodes' lower bounds
    Heap& heap;

    // Returns false once nothing can enter the heap any more.
    bool visit(std::size_t node, double lower) noexcept {
        if (heap.largest() == 0.0) return false;
        if (lower > heap.largest()) return true;
        if (tree.leaf[node]) {
            const auto first = static_cast<std::size_t>(tree.start[node]);
            const auto count = static_cast<std::size_t>(tree.end[node]) - first;
            push_leaf(pt, columns + first, stride, tree.cols, count, tree.order.data() + first, heap);
            return true;
        }
        const std::size_t first = 2 * node + 1, second = first + 1;
        const double lower1 = this->lower[first], lower2 = this->lower[second];
        if (lower1 <= lower2) return visit(first, lower1) && visit(second, lower2);
        return visit(second, lower2) && visit(first, lower1);
    }
};

}  // namespace

BallTreeQuery::BallTreeQuery(const BallTreeArrays& tree) : tree_(tree) {
    rows_ = tree.order.size();
    columns_.resize(rows_ * tree.cols + 7);
    const std::size_t nodes = tree.radius.size(), stride = (nodes + 3) / 4 * 4;
    centroids_.assign(stride * tree.cols, 0.0);
    for (std::size_t node = 0; node < nodes; ++node)
        for (std::size_t j = 0; j < tree.cols; ++j) centroids_[j * stride + node] = tree.centroid[node * tree.cols + j];
    for (std::size_t pos = 0; pos < rows_; ++pos) {
        const double* row = tree.data.data() + static_cast<std::size_t>(tree.order[pos]) * tree.cols;
        for (std::size_t j = 0; j < tree.cols; ++j) columns_[j * rows_ + pos] = row[j];
    }
}

void BallTreeQuery::query(std::span<const double> queries, std::size_t k, std::span<std::int64_t> out,
                          std::size_t from, std::size_t to) const {
    if (k == 0) return;
    Heap heap(k);
    std::vector<double> lower(centroids_.size() / std::max<std::size_t>(tree_.cols, 1));
    for (std::size_t r = from; r < to; ++r) {
        heap.reset();
        const double* pt = queries.data() + r * tree_.cols;
        lower_bounds(pt, centroids_.data(), tree_.radius.data(), tree_.radius.size(), tree_.cols, lower.data());
        Query q{tree_, columns_.data(), rows_, pt, lower.data(), heap};
        q.visit(0, lower[0]);
        heap.write_sorted(out.data() + r * k);
    }
}

}  // namespace orva::kernels

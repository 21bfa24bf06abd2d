#include "kernels/ball_query.hpp"
#include "kernels/thread_pool.hpp"
#include "kernels/vector_targets.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace orva::kernels {

namespace {

// The squared distances from `pt` of `count` rows lying side by side in each column (`stride`
// apart), into `out`: every row's sum made left to right over the columns as the tree sums it, eight
// rows at a time. The columns hold seven values more than the last row reads, and `out` has room for
// `count` rounded up to eight.
ORVA_X86_CLONES("avx2", "default") void squared_distances(const double* pt, const double* columns,
                                                          std::size_t stride, std::size_t cols, std::size_t count,
                                                          double* out) noexcept {
    typedef double Four __attribute__((vector_size(32)));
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
        std::memcpy(out + p, &a, sizeof a);
        std::memcpy(out + p + 4, &b, sizeof b);
    }
}

// A node's lower bound as the tree computes it: (max(0, distance to the centroid - radius))^2, the
// distance's square summed left to right over the columns.
double ball_bound(const double* pt, const double* centroid, double radius, std::size_t cols) noexcept {
    double d = 0.0;
    for (std::size_t j = 0; j < cols; ++j) {
        const double s = pt[j] - centroid[j];
        d += s * s;
    }
    const double m = std::fmax(0.0, std::sqrt(d) - radius);
    return m * m;
}

// A bound below which no row of a node lies: the squared distance to the node's box (`box` holds
// each column's lowest and highest value), summed in the same order as a row's distance. No term is
// larger than that of a row in the box, and rounding keeps that order, so a row's distance as
// computed is never below the bound as computed.
double box_bound(const double* pt, const double* box, std::size_t cols) noexcept {
    double d = 0.0;
    for (std::size_t j = 0; j < cols; ++j) {
        // lo - p where p lies below the box, p - hi where above, else 0 (both differences <= 0):
        // without a branch, which would be taken at random from node to node.
        const double s = std::max(std::max(box[2 * j] - pt[j], pt[j] - box[2 * j + 1]), 0.0);
        d += s * s;
    }
    return d;
}

}  // namespace

// The k nearest candidates of one query row: a max-heap on `values` (the farthest at 0).
class BallTreeQuery::Heap {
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

struct BallTreeQuery::Walk {
    const BallTreeQuery& index;
    const double* pt;
    Heap& heap;
    double* distances;  // one leaf's rows
    // The tree's values and the query row's are finite. Then no distance is NaN, so the farthest
    // held only comes nearer and a candidate not nearer never enters: the walk may leave out nodes
    // by their boxes and stop at k candidates at distance 0. Otherwise it walks as the tree's own.
    bool bounded;

    double lower(std::size_t node) const noexcept {
        const BallTreeArrays& tree = index.tree_;
        return ball_bound(pt, tree.centroid.data() + node * tree.cols, tree.radius[node], tree.cols);
    }

    // Pushes the rows of a leaf onto the heap in the tree's order; a leaf none of whose rows is
    // nearer than the farthest held leaves the heap as it is.
    void push_leaf(std::size_t node) noexcept {
        const BallTreeArrays& tree = index.tree_;
        const auto from = static_cast<std::size_t>(tree.start[node]), count = static_cast<std::size_t>(tree.end[node]) - from;
        const std::size_t stride = (count + 7) / 8 * 8;
        squared_distances(pt, index.leaves_.data() + index.leaf_first_[node], stride, tree.cols, count, distances);
        const double largest = heap.largest();
        bool enters = false;
        for (std::size_t i = 0; i < count; ++i) enters |= !(distances[i] >= largest);
        if (!enters) return;
        for (std::size_t i = 0; i < count; ++i) heap.push(distances[i], tree.order[from + i]);
    }

    // Below this no row of `node` lies (0 where the walk is not `bounded`).
    double box(std::size_t node) const noexcept {
        const BallTreeArrays& tree = index.tree_;
        return bounded ? box_bound(pt, index.boxes_.data() + node * 2 * tree.cols, tree.cols) : 0.0;
    }

    // Walks `node` as the tree's own query does, given its lower bound and its box's. A node none of
    // whose rows can enter the heap leaves it as it is, whenever it is walked (the farthest held only
    // comes nearer): such a node is not walked. Returns false once nothing can enter the heap any more.
    bool visit(std::size_t node, double lower, double box) noexcept {
        if (bounded && heap.largest() == 0.0) return false;
        if (lower > heap.largest() || (bounded && box >= heap.largest())) return true;
        if (index.tree_.leaf[node]) {
            push_leaf(node);
            return true;
        }
        const std::size_t first = 2 * node + 1, second = first + 1;
        const double box1 = this->box(first), box2 = this->box(second);
        const bool open1 = !bounded || box1 < heap.largest(), open2 = !bounded || box2 < heap.largest();
        if (!open1 || !open2) {
            if (open1) return visit(first, this->lower(first), box1);
            return !open2 || visit(second, this->lower(second), box2);
        }
        const double lower1 = this->lower(first), lower2 = this->lower(second);
        if (lower1 <= lower2) return visit(first, lower1, box1) && visit(second, lower2, box2);
        return visit(second, lower2, box2) && visit(first, lower1, box1);
    }
};

BallTreeQuery::BallTreeQuery(const BallTreeArrays& tree) : tree_(tree) {
    const std::size_t cols = tree.cols, nodes = tree.radius.size();
    // Where each leaf's block starts: its rows column by column, each column rounded up to eight
    // values.
    leaf_first_.assign(nodes, 0);
    std::vector<std::size_t> leaves;
    std::size_t total = 0;
    for (std::size_t node = 0; node < nodes; ++node) {
        const auto from = static_cast<std::size_t>(tree.start[node]), to = static_cast<std::size_t>(tree.end[node]);
        if (!tree.leaf[node] || to <= from) continue;
        const std::size_t stride = (to - from + 7) / 8 * 8;
        leaf_first_[node] = total;
        total += stride * cols;
        largest_leaf_ = std::max(largest_leaf_, stride);
        leaves.push_back(node);
    }
    leaves_.assign(total, 0.0);
    // Each node's box, where every value is finite (see `Walk::bounded`): a leaf's from its rows,
    // any other node's from its two children's, which hold its rows between them (a lowest and a
    // highest value are the same whichever way they are found).
    finite_ = std::all_of(tree.data.begin(), tree.data.end(), [](double v) { return std::isfinite(v); });
    if (finite_) {
        boxes_.resize(nodes * 2 * cols);
        for (std::size_t i = 0; i < nodes * cols; ++i) {
            boxes_[2 * i] = std::numeric_limits<double>::infinity();
            boxes_[2 * i + 1] = -std::numeric_limits<double>::infinity();
        }
    }
    spread(leaves.size(), tree.data.size() / std::max<std::size_t>(cols, 1), [&](std::size_t i) {
        const std::size_t node = leaves[i];
        const auto from = static_cast<std::size_t>(tree.start[node]), to = static_cast<std::size_t>(tree.end[node]);
        const std::size_t stride = (to - from + 7) / 8 * 8;
        double* block = leaves_.data() + leaf_first_[node];
        double* box = finite_ ? boxes_.data() + node * 2 * cols : nullptr;
        for (std::size_t pos = from; pos < to; ++pos) {
            const double* row = tree.data.data() + static_cast<std::size_t>(tree.order[pos]) * cols;
            for (std::size_t j = 0; j < cols; ++j) {
                block[j * stride + pos - from] = row[j];
                if (box) {
                    box[2 * j] = std::min(box[2 * j], row[j]);
                    box[2 * j + 1] = std::max(box[2 * j + 1], row[j]);
                }
            }
        }
    });
    if (!finite_) return;
    for (std::size_t node = nodes; node-- > 0;) {
        const std::size_t first = 2 * node + 1;
        if (tree.leaf[node] || first + 1 >= nodes) continue;
        double* box = boxes_.data() + node * 2 * cols;
        const double *a = boxes_.data() + first * 2 * cols, *b = a + 2 * cols;
        for (std::size_t j = 0; j < cols; ++j) {
            box[2 * j] = std::min(a[2 * j], b[2 * j]);
            box[2 * j + 1] = std::max(a[2 * j + 1], b[2 * j + 1]);
        }
    }
}

// Query rows handed to a thread at a time, and what one query row weighs against a row of other
// work when the pool decides how many threads to use (a query walks part of the tree).
constexpr std::size_t kQueryBlock = 32;
constexpr std::size_t kQueryRowWeight = 64;

void BallTreeQuery::query(std::span<const double> queries, std::size_t k, std::span<std::int64_t> out) const {
    const std::size_t cols = tree_.cols, n = cols == 0 ? 0 : queries.size() / cols;
    if (k == 0 || n == 0) return;
    // The rows in the order of the leaves they lie nearest (going down to the nearer centroid), so
    // that rows taken one after another walk much the same nodes.
    std::vector<std::size_t> leaf_of(n), rows(n);
    for (std::size_t r = 0; r < n; ++r) {
        const double* pt = queries.data() + r * cols;
        std::size_t node = 0;
        while (!tree_.leaf[node]) {
            const std::size_t first = 2 * node + 1;
            const double* centroid = tree_.centroid.data() + first * cols;
            node = ball_bound(pt, centroid, 0.0, cols) <= ball_bound(pt, centroid + cols, 0.0, cols) ? first : first + 1;
        }
        leaf_of[r] = node;
    }
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return leaf_of[a] < leaf_of[b]; });
    spread((n + kQueryBlock - 1) / kQueryBlock, n * kQueryRowWeight, [&](std::size_t block) {
        Heap heap(k);
        std::vector<double> distances(largest_leaf_);
        for (std::size_t i = block * kQueryBlock; i < std::min(n, (block + 1) * kQueryBlock); ++i) {
            const std::size_t r = rows[i];
            heap.reset();
            const double* pt = queries.data() + r * cols;
            const bool bounded = finite_ && std::all_of(pt, pt + cols, [](double v) { return std::isfinite(v); });
            Walk walk{*this, pt, heap, distances.data(), bounded};
            walk.visit(0, walk.lower(0), walk.box(0));
            heap.write_sorted(out.data() + r * k);
        }
    });
}

}  // namespace orva::kernels

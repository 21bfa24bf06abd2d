#include "kernels/ball_query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace orva::kernels;

namespace {

// A ball tree laid out as scikit-learn lays one out: nodes numbered breadth first (children of i at
// 2i + 1 and 2i + 2), every leaf at the same depth, a node's rows a range of `order`, split at the
// middle along the column of widest spread (equal values ordered by row), each node's centroid the
// mean of its rows and its radius the largest distance from it.
struct Tree {
    std::vector<double> data;
    std::size_t cols = 0;
    std::vector<std::int64_t> order, start, end, leaf;
    std::vector<double> radius, centroid;

    Tree(std::vector<double> values, std::size_t columns, std::size_t leaf_size) : data(std::move(values)), cols(columns) {
        const std::size_t rows = data.size() / cols;
        std::size_t levels = 1;
        while ((rows >> levels) >= leaf_size && levels < 20) ++levels;
        const std::size_t nodes = (std::size_t{1} << levels) - 1;
        order.resize(rows);
        std::iota(order.begin(), order.end(), 0);
        start.resize(nodes), end.resize(nodes), leaf.resize(nodes), radius.resize(nodes), centroid.resize(nodes * cols);
        build(0, 0, rows, nodes);
    }

    double at(std::int64_t row, std::size_t j) const { return data[static_cast<std::size_t>(row) * cols + j]; }

    void build(std::size_t node, std::size_t from, std::size_t to, std::size_t nodes) {
        start[node] = static_cast<std::int64_t>(from), end[node] = static_cast<std::int64_t>(to);
        double* c = centroid.data() + node * cols;
        for (std::size_t j = 0; j < cols; ++j) {
            for (std::size_t p = from; p < to; ++p) c[j] += at(order[p], j);
            c[j] /= static_cast<double>(to - from);
        }
        double far = 0.0;
        for (std::size_t p = from; p < to; ++p) {
            double d = 0.0;
            for (std::size_t j = 0; j < cols; ++j) d += (at(order[p], j) - c[j]) * (at(order[p], j) - c[j]);
            far = std::max(far, d);
        }
        radius[node] = std::sqrt(far);
        leaf[node] = 2 * node + 1 >= nodes;
        if (leaf[node]) return;
        std::size_t widest = 0;
        double spread = -1.0;
        for (std::size_t j = 0; j < cols; ++j) {
            double lo = at(order[from], j), hi = lo;
            for (std::size_t p = from; p < to; ++p) lo = std::min(lo, at(order[p], j)), hi = std::max(hi, at(order[p], j));
            if (hi - lo > spread) spread = hi - lo, widest = j;
        }
        const std::size_t middle = from + (to - from) / 2;
        std::nth_element(order.begin() + static_cast<std::ptrdiff_t>(from), order.begin() + static_cast<std::ptrdiff_t>(middle),
                         order.begin() + static_cast<std::ptrdiff_t>(to), [&](std::int64_t a, std::int64_t b) {
                             return at(a, widest) == at(b, widest) ? a < b : at(a, widest) < at(b, widest);
                         });
        build(2 * node + 1, from, middle, nodes);
        build(2 * node + 2, middle, to, nodes);
    }

    BallTreeArrays arrays() const { return {data, cols, order, start, end, leaf, radius, centroid}; }
};

double squared_distance(const double* a, const double* b, std::size_t cols) {
    double d = 0.0;
    for (std::size_t j = 0; j < cols; ++j) d += (a[j] - b[j]) * (a[j] - b[j]);
    return d;
}

// The tree's own query, step by step: the k-slot max-heap, every node's bound from its ball, the
// nearer child first, a node trimmed only when its bound exceeds the farthest held, and the final
// insertion sort.
std::vector<std::int64_t> literal_query(const Tree& t, const double* pt, std::size_t k) {
    std::vector<double> values(k, std::numeric_limits<double>::infinity());
    std::vector<std::int64_t> indices(k, 0);
    auto push = [&](double val, std::int64_t idx) {
        if (val >= values[0]) return;
        std::size_t i = 0;
        while (true) {
            const std::size_t l = 2 * i + 1, r = l + 1;
            std::size_t s;
            if (l >= k) break;
            if (r >= k) {
                if (values[l] > val) s = l;
                else break;
            } else if (values[l] >= values[r]) {
                if (val < values[l]) s = l;
                else break;
            } else {
                if (val < values[r]) s = r;
                else break;
            }
            values[i] = values[s], indices[i] = indices[s], i = s;
        }
        values[i] = val, indices[i] = idx;
    };
    auto bound = [&](std::size_t node) {
        const double m = std::fmax(0.0, std::sqrt(squared_distance(pt, t.centroid.data() + node * t.cols, t.cols)) - t.radius[node]);
        return m * m;
    };
    std::function<void(std::size_t, double)> visit = [&](std::size_t node, double lower) {
        if (lower > values[0]) return;
        if (t.leaf[node]) {
            for (auto p = t.start[node]; p < t.end[node]; ++p)
                push(squared_distance(pt, t.data.data() + t.order[p] * t.cols, t.cols), t.order[p]);
            return;
        }
        const std::size_t a = 2 * node + 1, b = a + 1;
        const double la = bound(a), lb = bound(b);
        if (la <= lb) visit(a, la), visit(b, lb);
        else visit(b, lb), visit(a, la);
    };
    visit(0, bound(0));
    for (std::size_t i = 1; i < k; ++i)
        for (std::size_t j = i; j > 0 && values[j - 1] > values[j]; --j)
            std::swap(values[j - 1], values[j]), std::swap(indices[j - 1], indices[j]);
    return indices;
}

struct Case {
    std::string name;
    std::size_t rows, cols, k, leaf_size;
    std::function<double(std::mt19937_64&, std::size_t row, std::size_t col)> value;
};

std::vector<Case> cases() {
    auto normal = [](std::mt19937_64& g, std::size_t, std::size_t) { return std::normal_distribution<double>()(g); };
    auto codes = [](std::mt19937_64& g, std::size_t, std::size_t) { return static_cast<double>(g() % 3); };
    return {
        {"continuous", 1500, 3, 10, 30, normal},
        {"few codes, many ties", 1500, 5, 10, 30, codes},
        // codes beside one continuous column, every row four times over in a shuffled order: copies
        // of a row in different leaves, as in tables that repeat
        {"repeated rows", 2000, 13, 10, 30,
         [](std::mt19937_64&, std::size_t row, std::size_t col) {
             std::mt19937_64 own(row % 500 * 31 + col);
             return col == 2 ? std::normal_distribution<double>()(own) : static_cast<double>(own() % (2 + col % 5));
         }},
        {"one point", 200, 2, 10, 30, [](std::mt19937_64&, std::size_t, std::size_t) { return 4.0; }},
        {"as many neighbours as rows", 40, 2, 40, 5, codes},
        {"one leaf", 25, 3, 7, 30, normal},
        // enough rows for the tree's blocks and boxes to be made on threads
        {"many rows", 20000, 3, 10, 30, normal},
    };
}

std::vector<double> table(const Case& c, std::mt19937_64& gen) {
    std::vector<double> values(c.rows * c.cols);
    for (std::size_t r = 0; r < c.rows; ++r)
        for (std::size_t j = 0; j < c.cols; ++j) values[r * c.cols + j] = c.value(gen, r, j);
    return values;
}

std::vector<std::int64_t> query_all(const Tree& t, const std::vector<double>& queries, std::size_t k) {
    std::vector<std::int64_t> out(queries.size() / t.cols * k, -1);
    BallTreeArrays arrays = t.arrays();
    BallTreeQuery(arrays).query(queries, k, out);
    return out;
}

}  // namespace

// Every row, queried against the tree it is in and against rows of another draw, gets the rows and
// the order of the tree's own query, ties included; and those are the k nearest by brute force.
TEST(BallTreeQuery, SameNeighboursAsTheTreesOwnQuery) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 gen(7);
        const Tree t(table(c, gen), c.cols, c.leaf_size);
        for (const auto& queries : {t.data, table(c, gen)}) {
            const auto found = query_all(t, queries, c.k);
            // every row of the small tables, every 97th of the large one
            const std::size_t step = c.rows > 5000 ? 97 : 1;
            for (std::size_t r = 0; r < queries.size() / c.cols; r += step) {
                const double* pt = queries.data() + r * c.cols;
                const std::vector<std::int64_t> got(found.begin() + static_cast<std::ptrdiff_t>(r * c.k),
                                                    found.begin() + static_cast<std::ptrdiff_t>((r + 1) * c.k));
                ASSERT_EQ(got, literal_query(t, pt, c.k)) << "row " << r;
                std::vector<double> all, near;
                for (std::size_t i = 0; i < c.rows; ++i) all.push_back(squared_distance(pt, t.data.data() + i * c.cols, c.cols));
                for (auto i : got) near.push_back(all[static_cast<std::size_t>(i)]);
                std::sort(all.begin(), all.end());
                ASSERT_TRUE(std::is_sorted(near.begin(), near.end()));
                ASSERT_EQ(near, std::vector<double>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.k)));
            }
        }
    }
}

// Values that are not finite, in the tree or in a query row, bound nothing: such rows are walked as
// the tree's own query walks them.
TEST(BallTreeQuery, RowsWithValuesThatAreNotFinite) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    std::mt19937_64 gen(3);
    std::vector<double> values(600 * 3);
    for (auto& v : values) v = static_cast<double>(gen() % 4);
    values[5 * 3 + 1] = nan;
    values[77 * 3] = inf;
    values[400 * 3 + 2] = -inf;
    const Tree t(values, 3, 20);
    const std::vector<double> queries{1.0, 2.0, 3.0, nan, 1.0, 1.0, inf, 0.0, 2.0, 1.0, -inf, nan, inf, inf, inf};
    const auto found = query_all(t, queries, 10);
    for (std::size_t r = 0; r < queries.size() / 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(std::vector<std::int64_t>(found.begin() + static_cast<std::ptrdiff_t>(r * 10),
                                            found.begin() + static_cast<std::ptrdiff_t>((r + 1) * 10)),
                  literal_query(t, queries.data() + r * 3, 10));
    }
}

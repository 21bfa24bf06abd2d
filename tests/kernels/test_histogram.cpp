#include "kernels/histogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace orva::kernels;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <class V, class E>
std::vector<std::int64_t> counts(const std::vector<V>& values, const std::vector<E>& edges) {
    return bucket_counts(std::span<const V>(values), std::span<const E>(edges));
}
using Doubles = std::vector<double>;
using Ints = std::vector<std::int64_t>;
}  // namespace

TEST(Histogram, DefaultBucketCount) {
    const std::pair<std::size_t, std::int64_t> cases[] = {
        {0, 10}, {20, 10}, {723, 10}, {724, 11}, {1447, 11}, {1448, 12}, {10000, 14}, {100000, 18}};
    for (auto [n, bins] : cases) EXPECT_EQ(default_bucket_count(n), bins) << n;
}

TEST(Histogram, EqualWidthEdges) {
    std::vector<double> grid = percentage_grid(10);
    ASSERT_EQ(grid.size(), 11u);
    EXPECT_EQ(grid[3], 3.0 / 10.0 * 100.0);
    scale_range(grid, 1.0, 3.0);
    EXPECT_EQ(grid.front(), 1.0);
    EXPECT_EQ(grid.back(), 4.0);
    std::vector<double> v{0.0, 50.0, 100.0};
    scale_range(v, 2.0, 2.0);
    EXPECT_EQ(v, (std::vector<double>{2.0, 3.0, 4.0}));
}

TEST(Histogram, PercentilesAsNumpy) {
    std::vector<double> data{4, 2, 3, 1};
    std::vector<double> p{0, 25, 50, 75, 100};
    EXPECT_EQ(percentiles(std::span<double>(data), p), (std::vector<double>{1, 1.75, 2.5, 3.25, 4}));
    std::vector<double> thirds{0.1, 0.7, 0.2};
    std::vector<double> third{100.0 / 3};
    EXPECT_EQ(percentiles(std::span<double>(thirds), third)[0], 0.16666666666666669);
    // Integer data: the neighbours' difference wraps in int64, as NumPy's does.
    std::vector<std::int64_t> extremes{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    std::vector<double> half{50};
    EXPECT_EQ(percentiles(std::span<std::int64_t>(extremes), half)[0], 9.223372036854776e18);
    // NaN anywhere makes every percentile NaN; an infinite maximum gives NaN at 100 (inf - inf).
    std::vector<double> with_nan{1, kNaN, 2};
    EXPECT_TRUE(std::isnan(percentiles(std::span<double>(with_nan), half)[0]));
    std::vector<double> with_inf{1, kInf};
    std::vector<double> top{100};
    EXPECT_TRUE(std::isnan(percentiles(std::span<double>(with_inf), top)[0]));
}

TEST(Histogram, BucketCountsFollowNumpysRule) {
    // The last bucket holds the last edge; equal edges make an empty bucket; NaN lies above all.
    EXPECT_EQ(counts(Doubles{1, 2, 2, 3, kNaN, 5}, Ints{1, 2, 2, 3}), (std::vector<std::int64_t>{1, 0, 3}));
    // A NaN edge between numbers: differences of cumulative counts, negative ones included.
    EXPECT_EQ(counts(Doubles{1, 3}, Doubles{0, kNaN, 2}), (std::vector<std::int64_t>{2, -1}));
    // Only NaN edges: the NaN values fall in the last bucket.
    EXPECT_EQ(counts(Doubles{1, kNaN, 3}, Doubles{kNaN, kNaN, kNaN}), (std::vector<std::int64_t>{0, 1}));
    EXPECT_TRUE(counts(Doubles{1, 2}, Doubles{1}).empty());
    // Integers compare exactly against integer edges, and as doubles against float edges.
    const std::int64_t big = (std::int64_t{1} << 53) + 1;
    EXPECT_EQ(counts(Ints{big}, Ints{big - 1, big, big + 1}), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(counts(Ints{big}, Doubles{9007199254740992.0, 1e17}), (std::vector<std::int64_t>{1}));
}

TEST(Histogram, BucketCountsOnManyValues) {
    // Large enough for the table of cells; equal to numpy.histogram(arange(100000) % 37, linspace(0, 36, 15)).
    std::vector<double> values(100000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 37);
    std::vector<double> edges = percentage_grid(14);
    scale_range(edges, 0.0, 36.0);
    EXPECT_EQ(counts(values, edges),
              (std::vector<std::int64_t>{8109, 8109, 5406, 8109, 5406, 8109, 5406, 8109, 8109, 5406, 8106, 5404, 8106, 8106}));
}

TEST(Histogram, EdgesDecrease) {
    std::vector<double> up{0, 1, 1, 2}, down{0, 2, 1}, nan_between{0, kNaN, -1};
    EXPECT_FALSE(edges_decrease(up));
    EXPECT_TRUE(edges_decrease(down));
    EXPECT_FALSE(edges_decrease(nan_between));  // NaN never compares greater
}

TEST(Histogram, CategoriesInFirstSeenOrder) {
    std::vector<std::int64_t> e{3, 1, 3, 2}, a{4, 1, 4};
    CategoryCounts c = count_categories(std::span<const std::int64_t>(e), std::span<const std::int64_t>(a));
    EXPECT_EQ(c.expected, (std::vector<std::int64_t>{2, 1, 1, 0}));  // 3, 1, 2, 4
    EXPECT_EQ(c.actual, (std::vector<std::int64_t>{0, 1, 0, 2}));
    // 0.0 and -0.0 are one category; each NaN is one of its own, counted nowhere.
    std::vector<double> fe{0.0, kNaN, -0.0}, fa{kNaN, 0.0};
    CategoryCounts f = count_categories(std::span<const double>(fe), std::span<const double>(fa));
    EXPECT_EQ(f.expected, (std::vector<std::int64_t>{2, 0, 0}));
    EXPECT_EQ(f.actual, (std::vector<std::int64_t>{1, 0, 0}));
}

TEST(Histogram, ManyCategoriesGrowTheTable) {
    std::vector<std::int64_t> e(5000), a(3000);
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::int64_t>(i % 1000) * 7919;
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::int64_t>(i % 1500) * 7919;
    CategoryCounts c = count_categories(std::span<const std::int64_t>(e), std::span<const std::int64_t>(a));
    ASSERT_EQ(c.size(), 1500u);
    EXPECT_EQ(c.expected[999], 5);
    EXPECT_EQ(c.expected[1000], 0);
    EXPECT_EQ(c.actual[1499], 2);
}

// Each value's bucket is the one bucket_counts counts it in, value by value; edges that are not
// ascending or hold NaN are declined.
TEST(Histogram, ValueBucketsAgreeWithCounts) {
    const Doubles values = {-1.0, 0.0, -0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, kNaN, kInf, -kInf, 2.999999999};
    const Ints int_values = {-3, 0, 1, 2, 3, 4, 7, std::numeric_limits<std::int64_t>::max()};
    const Doubles edges_d[] = {{0.0, 1.0, 2.0, 3.0}, {0.0, 0.0, 1.0, 3.0}, {-kInf, 0.0, kInf}, {0.5, 2.5}};
    const Ints edges_i[] = {{0, 1, 2, 3}, {0, 3}, {1, 1, 1, 4}};
    auto check = [](const auto& vals, const auto& edges) {
        using V = typename std::decay_t<decltype(vals)>::value_type;
        using E = typename std::decay_t<decltype(edges)>::value_type;
        auto buckets = value_buckets(std::span<const V>(vals), std::span<const E>(edges));
        ASSERT_TRUE(buckets.has_value());
        for (std::size_t i = 0; i < vals.size(); ++i) {
            const std::vector<V> one = {vals[i]};
            const auto c = counts(one, edges);
            std::int32_t expected = -1;
            for (std::size_t b = 0; b < c.size(); ++b)
                if (c[b] == 1) expected = static_cast<std::int32_t>(b);
            EXPECT_EQ((*buckets)[i], expected) << i;
        }
    };
    for (const auto& e : edges_d) check(values, e), check(int_values, e);
    for (const auto& e : edges_i) check(values, e), check(int_values, e);
    for (const Doubles& bad : {Doubles{1.0, 0.0}, Doubles{0.0, kNaN, 1.0}, Doubles{0.0}})
        EXPECT_FALSE(value_buckets(std::span<const double>(values), std::span<const double>(bad)).has_value());
}

/*
 * Checks the search for split thresholds: the grid of quantile levels, the quantiles themselves,
 * the distinct values and the median used when the grid is empty. The results are held to exact
 * equality, either with fixed numbers or with a plain sort followed by NumPy's interpolation. A
 * shared template draws random columns of growing size and compares both routes, so each
 * distribution passed to it aims at a different way of selecting values. The remaining cases cover
 * NaN, signed zeros, the ends of int64 and input already reduced to distinct values with counts.
 */
#include "kernels/split_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace ss = orva::kernels::split_search;

// Expected values are what numpy.quantile / numpy.unique give for the same inputs.
TEST(SplitSearch, GridFollowsNodeSize) {
    // The grid holds multiples of the step up to one minus the step. Three rows give 2/3, already
    // above 1/3, so it is empty; five rows give 0.4, and 0.8 is left out because it is above 0.6.
    EXPECT_TRUE(ss::quantile_grid(ss::quantile_step(2, 3)).empty());
    EXPECT_EQ(ss::quantile_grid(ss::quantile_step(2, 4)), std::vector<double>{0.5});
    EXPECT_EQ(ss::quantile_grid(ss::quantile_step(2, 5)), std::vector<double>{0.4});
    auto g20 = ss::quantile_grid(ss::quantile_step(2, 20));
    ASSERT_EQ(g20.size(), 9u);
    // The third level keeps the rounding of floating-point arithmetic and is not the literal 0.3;
    // a tidier value could move a quantile by a bit.
    EXPECT_EQ(g20[2], 0.30000000000000004);
    // A step of 2/1000 would give 499 levels. Getting 99 shows that the step does not go below
    // 0.01, which also keeps a minimum of zero samples, in the next check, from giving a zero
    // step.
    EXPECT_EQ(ss::quantile_grid(ss::quantile_step(2, 1000)).size(), 99u);
    EXPECT_EQ(ss::quantile_grid(ss::quantile_step(0, 10)).size(), 99u);
}

TEST(SplitSearch, QuantilesAndFallbacks) {
    std::vector<std::int64_t> four{4, 2, 3, 1};
    // Sorted, the values are 1, 2, 3, 4; level 0.5 falls at position 1.5, halfway between 2 and 3.
    auto t = ss::continuous_thresholds(four, std::vector<double>{0.5});
    EXPECT_EQ(t.values, std::vector<double>{2.5});

    // An empty grid falls back to the median. Here it is 5, also the largest value, so no value
    // lies above it and the flag is set.
    t = ss::continuous_thresholds(std::vector<double>{5, 1, 5}, {});
    EXPECT_TRUE(t.median_is_largest);

    t = ss::continuous_thresholds(std::vector<double>{2, 1}, {});
    EXPECT_FALSE(t.median_is_largest);
    EXPECT_EQ(t.values, std::vector<double>{1.5});

    EXPECT_EQ(ss::continuous_thresholds(std::vector<double>{5, 0, 5, 5}, std::vector<double>{0.5}).values,
              std::vector<double>{5.0});

    // np.quantile([0.1, 0.7], 0.75) takes the second form of the interpolation
    EXPECT_EQ(ss::quantiles(std::vector<double>{0.7, 0.1}, std::vector<double>{0.75})[0], 0.7 - (0.7 - 0.1) * 0.25);
}

// The quantiles and distinct values against a full sort, for columns whose values repeat (read from
// counts) and columns with too many distinct values for that (selection).
template <typename T, typename Draw>
void expect_sorting_agrees(Draw draw, std::size_t rounds, std::size_t grow) {
    std::mt19937_64 rng(5);
    for (std::size_t round = 0; round < rounds; ++round) {
        // The first round has a single value, and later rounds add grow values each.
        std::vector<T> v(1 + round * grow);
        for (T& x : v) x = draw(rng);
        auto grid = ss::quantile_grid(ss::quantile_step(2, static_cast<double>(v.size())));
        std::vector<T> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        auto q = ss::quantiles(v, grid);
        for (std::size_t k = 0; k < grid.size(); ++k) {
            double vi = (sorted.size() - 1) * grid[k];
            std::size_t lo = static_cast<std::size_t>(std::floor(vi));
            // Grid levels stay below 1, so vi is below the last index and lo + 1 exists. The
            // median below needs the clamp instead, because a single value has no neighbour.
            double g = vi - lo, a = static_cast<double>(sorted[lo]), b = static_cast<double>(sorted[lo + 1]);
            // For a weight of 0.5 or more the interpolation starts from the upper value. The two
            // forms can differ in the last bit, and the comparison is exact.
            EXPECT_EQ(q[k], g >= 0.5 ? b - (b - a) * (1 - g) : a + (b - a) * g) << "n=" << v.size() << " k=" << k;
        }
        auto median = ss::continuous_thresholds(v, {});
        double vi = (sorted.size() - 1) * 0.5;
        std::size_t lo = static_cast<std::size_t>(std::floor(vi)), hi = std::min(lo + 1, sorted.size() - 1);
        double a = static_cast<double>(sorted[lo]), b = static_cast<double>(sorted[hi]), g = vi - lo;
        double expected = g >= 0.5 ? b - (b - a) * (1 - g) : a + (b - a) * g;
        if (v.size() > 1) EXPECT_EQ(median.values, std::vector<double>{expected});
        EXPECT_EQ(median.median_is_largest, median.values[0] == static_cast<double>(sorted.back()));
        auto d = ss::distinct_values(v);
        // Duplicates may go only now, since the quantiles and the median above depend on repeated
        // values.
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        EXPECT_EQ(d, sorted);
    }
}

TEST(SplitSearch, CountingAndSelectionAgreeWithSorting) {
    std::uniform_int_distribution<int> small(-20, 20);
    std::uniform_int_distribution<std::int64_t> levels(0, 40), wide(-(1LL << 40), 1LL << 40);
    std::normal_distribution<double> normal;
    // Few distinct values, at sizes from one row to well past the table's smallest limit.
    expect_sorting_agrees<double>([&](auto& rng) { return small(rng) / 4.0; }, 50, 7);
    // Sizes are 1, 9001 and so on up to 45001, while the values stay at 41 distinct quarters.
    expect_sorting_agrees<double>([&](auto& rng) { return small(rng) / 4.0; }, 6, 9000);
    expect_sorting_agrees<std::int64_t>([&](auto& rng) { return levels(rng) * 1000; }, 6, 9000);
    // Every value distinct: more than the table takes.
    expect_sorting_agrees<double>([&](auto& rng) { return normal(rng); }, 6, 9000);
    expect_sorting_agrees<std::int64_t>([&](auto& rng) { return wide(rng); }, 6, 9000);
}

// Selection within buckets of equal width agrees with sorting whatever the spread of the values:
// skewed, ties across many distinct values, a dense cluster beside far outliers (buckets crowded),
// both signed zeros, and ranges too wide for a finite width.
TEST(SplitSearch, BucketSelectionAgreesWithSortingOnSkewedValues) {
    std::exponential_distribution<double> exponential(3.0);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit;
    std::uniform_int_distribution<std::int64_t> wide(-(1LL << 62), 1LL << 62);
    const double big = std::numeric_limits<double>::max();
    expect_sorting_agrees<double>([&](auto& rng) { return exponential(rng); }, 5, 7000);
    expect_sorting_agrees<double>([&](auto& rng) { return exponential(rng); }, 9, 550);  // small nodes
    expect_sorting_agrees<double>([&](auto& rng) { return std::round(normal(rng) * 500) / 500; }, 5, 7000);
    expect_sorting_agrees<double>([&](auto& rng) { return unit(rng) < 0.01 ? normal(rng) * 1e12 : normal(rng); }, 5, 7000);
    // Positive and negative zero compare equal, so these checks hold whichever of the two is
    // picked.
    expect_sorting_agrees<double>([&](auto& rng) { return unit(rng) < 0.3 ? (unit(rng) < 0.5 ? 0.0 : -0.0) : normal(rng); },
                                  5, 7000);
    // About 7 rows in 7000 are extreme, half on each side, while the grid runs from 0.01 to 0.99
    // and leaves some 70 rows beyond each end. The range overflows to infinity, yet no expected
    // quantile interpolates between the extremes.
    expect_sorting_agrees<double>([&](auto& rng) { return unit(rng) < 0.001 ? (unit(rng) < 0.5 ? -big : big) : normal(rng); },
                                  4, 7000);
    // Subnormal doubles are multiples of 2^-1074, so a unit scaled by 2^-1060 spans only 2^14
    // steps.
    expect_sorting_agrees<double>([&](auto& rng) { return std::ldexp(normal(rng), -1060); }, 4, 7000);  // subnormal
    // Half of the values shrink to within 2^22 of zero and form a dense cluster inside a range of
    // about 2^63.
    expect_sorting_agrees<std::int64_t>([&](auto& rng) { return unit(rng) < 0.5 ? wide(rng) : wide(rng) / (1LL << 40); },
                                        5, 7000);
}

TEST(SplitSearch, NanSortsLastAndPoisonsQuantiles) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> v{3, nan, 1, nan, 1};
    auto d = ss::distinct_values(v);
    // The two NaNs count as one distinct value, although NaN does not compare equal to itself.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[1], 3);
    EXPECT_TRUE(std::isnan(d[2]));
    EXPECT_TRUE(ss::has_two_distinct(std::vector<double>{nan, 1}));
    EXPECT_FALSE(ss::has_two_distinct(std::vector<double>{nan, nan}));
    auto t = ss::continuous_thresholds(v, std::vector<double>{0.25, 0.5});
    // Both levels give NaN, and the repeated threshold is kept once.
    ASSERT_EQ(t.values.size(), 1u);
    EXPECT_TRUE(std::isnan(t.values[0]));
}

TEST(SplitSearch, ManyDistinctValuesFallBackToSorting) {
    std::vector<std::int64_t> v;
    // 3000 and its multiples map to 0, so the 5000 rows cover each of 0 to 2999, with 1 to 2000
    // appearing twice.
    for (std::int64_t i = 5000; i > 0; --i) v.push_back(i % 3000);
    auto d = ss::distinct_values(v);
    ASSERT_EQ(d.size(), 3000u);
    EXPECT_EQ(d.front(), 0);
    EXPECT_EQ(d.back(), 2999);
}

TEST(SplitSearch, SignedZerosAreLeftToNumpy) {
    EXPECT_TRUE(ss::mixed_zeros(std::vector<double>{0.0, -0.0, 1.0}));
    EXPECT_FALSE(ss::mixed_zeros(std::vector<double>{-0.0, -0.0, 1.0}));
}

TEST(SplitSearch, NarrowIntegerRangesAtTheEdgesOfInt64) {
    constexpr auto low = std::numeric_limits<std::int64_t>::min(), high = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(ss::distinct_values(std::vector<std::int64_t>{low + 2, low, low + 2, low + 1}),
              (std::vector<std::int64_t>{low, low + 1, low + 2}));
    // The span from -1 to the maximum is 2^63, one more than int64 can hold, so a signed
    // subtraction would overflow.
    EXPECT_EQ(ss::distinct_values(std::vector<std::int64_t>{high, high - 3, -1, high}),
              (std::vector<std::int64_t>{-1, high - 3, high}));
    EXPECT_EQ(ss::quantiles(std::vector<std::int64_t>{high, high - 4, high - 4, high - 4, high}, std::vector<double>{0.5, 0.75}),
              (std::vector<double>{static_cast<double>(high - 4), static_cast<double>(high)}));
}

TEST(SplitSearch, IntegerDifferencesWrapAsNumpy) {
    std::vector<std::int64_t> extreme{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    // NumPy subtracts in int64: max - min wraps to -1.
    auto q = ss::quantiles(extreme, std::vector<double>{0.25});
    EXPECT_EQ(q[0], static_cast<double>(extreme[0]) + (-1.0) * 0.25);
}

// Thresholds from the distinct values and their counts are those of the values themselves: random
// values (few and many distinct, ints and doubles) on grids of several steps, and the median of
// nodes too small for a grid.
TEST(SplitSearch, CountedValuesGiveTheThresholdsOfTheValues) {
    std::mt19937_64 rng(17);
    auto expect_same = [](const ss::Thresholds& a, const ss::Thresholds& b) {
        EXPECT_EQ(a.values, b.values);
        EXPECT_EQ(a.median_is_largest, b.median_is_largest);
        EXPECT_EQ(a.ambiguous, b.ambiguous);
    };
    auto counted = [](auto values) {
        using T = typename decltype(values)::value_type;
        // Equal values must be adjacent for the run counting below: 3, 1, 3 becomes the values 1,
        // 3 with counts 1, 2. The argument is a copy, so the caller's order is untouched.
        std::sort(values.begin(), values.end());
        std::vector<T> distinct;
        std::vector<std::size_t> counts;
        for (T v : values) {
            if (distinct.empty() || distinct.back() != v) distinct.push_back(v), counts.push_back(0);
            ++counts.back();
        }
        return std::pair{distinct, counts};
    };
    for (std::size_t n : {1u, 2u, 3u, 7u, 40u, 1000u, 5000u}) {
        for (int spread : {1, 3, 50, 1 << 20}) {
            std::vector<std::int64_t> ints(n);
            std::vector<double> doubles(n);
            std::uniform_int_distribution<std::int64_t> pick(-spread, spread);
            for (std::size_t i = 0; i < n; ++i) ints[i] = pick(rng), doubles[i] = static_cast<double>(pick(rng)) / 7.0 + 0.5;
            // The value 1e9 lies above any draw, since the widest spread gives at most about
            // 149797.
            if (n > 3) ints[0] = ints[1] = spread, doubles[0] = doubles[1] = 1e9;  // a repeated largest value
            for (double min_samples : {1.0, 2.0, 0.3 * static_cast<double>(n), 0.6 * static_cast<double>(n)}) {
                // With 2 samples out of 3 rows the grid is empty, so the comparison then covers
                // the median and its flag.
                const auto grid = ss::quantile_grid(ss::quantile_step(min_samples, static_cast<double>(n)));
                auto [di, ci] = counted(ints);
                expect_same(ss::counted_thresholds(di, ci, grid), ss::continuous_thresholds(ints, grid));
                auto [dd, cd] = counted(doubles);
                expect_same(ss::counted_thresholds(dd, cd, grid), ss::continuous_thresholds(doubles, grid));
            }
        }
    }
}

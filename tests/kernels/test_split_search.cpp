#include "kernels/split_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace ss = orva::kernels::split_search;

// Expected values are what numpy.quantile / numpy.unique print for the same inputs.
TEST(SplitSearch, GridFollowsNodeSize) {
    EXPECT_TRUE(ss::quantile_grid(ss::quantile_step(2, 3)).empty());
    EXPECT_EQ(ss::quantile_grid(ss::quantile_step(2, 4)), std::vector<double>{0.5});
    EXPECT_EQ(ss::quantile_grid(ss::quantile_step(2, 5)), std::vector<double>{0.4});
    auto g20 = ss::quantile_grid(ss::quantile_step(2, 20));
    ASSERT_EQ(g20.size(), 9u);
    EXPECT_EQ(g20[2], 0.30000000000000004);
    EXPECT_EQ(ss::quantile_grid(ss::quantile_step(2, 1000)).size(), 99u);
    EXPECT_EQ(ss::quantile_grid(ss::quantile_step(0, 10)).size(), 99u);
}

TEST(SplitSearch, QuantilesAndFallbacks) {
    std::vector<std::int64_t> four{1, 2, 3, 4};
    auto t = ss::continuous_thresholds(four, std::vector<double>{0.5});
    EXPECT_EQ(t.values, std::vector<double>{2.5});

    std::vector<double> median_largest{1, 5, 5};
    t = ss::continuous_thresholds(median_largest, {});
    EXPECT_TRUE(t.median_is_largest);

    std::vector<double> two{1, 2};
    t = ss::continuous_thresholds(two, {});
    EXPECT_FALSE(t.median_is_largest);
    EXPECT_EQ(t.values, std::vector<double>{1.5});

    std::vector<double> top{0, 5, 5, 5};
    EXPECT_EQ(ss::continuous_thresholds(top, std::vector<double>{0.5}).values, std::vector<double>{5.0});

    // np.quantile([0.1, 0.7], 0.75) takes the second form of the interpolation: 0.55
    std::vector<double> pair{0.1, 0.7};
    EXPECT_EQ(ss::quantiles_sorted(pair, std::vector<double>{0.75})[0], 0.7 - (0.7 - 0.1) * 0.25);
}

TEST(SplitSearch, NanSortsLastAndPoisonsQuantiles) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    auto sorted = ss::sorted_values(std::vector<double>{3, nan, 1, nan, 1});
    ASSERT_TRUE(sorted);
    auto d = ss::distinct_sorted(*sorted);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[1], 3);
    EXPECT_TRUE(std::isnan(d[2]));
    EXPECT_EQ(ss::count_distinct_sorted(*sorted), 3u);
    auto t = ss::continuous_thresholds(*sorted, std::vector<double>{0.25, 0.5});
    ASSERT_EQ(t.values.size(), 1u);
    EXPECT_TRUE(std::isnan(t.values[0]));
}

TEST(SplitSearch, SignedZerosAreLeftToNumpy) {
    EXPECT_FALSE(ss::sorted_values(std::vector<double>{0.0, -0.0, 1.0}));
    EXPECT_TRUE(ss::sorted_values(std::vector<double>{-0.0, -0.0, 1.0}));
}

TEST(SplitSearch, IntegerDifferencesWrapAsNumpy) {
    std::vector<std::int64_t> extreme{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    // NumPy subtracts in int64: max - min wraps to -1.
    auto q = ss::quantiles_sorted(extreme, std::vector<double>{0.25});
    EXPECT_EQ(q[0], static_cast<double>(extreme[0]) + (-1.0) * 0.25);
}

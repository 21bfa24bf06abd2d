#include "kernels/row_subsets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace orva::kernels;

TEST(RowSubsets, GathersAColumnOfARowMajorMatrix) {
    const std::vector<double> matrix{0, 1, 2, 10, 11, 12, 20, 21, 22};  // 3 x 3
    const std::vector<std::int64_t> positions{2, 0, 2};
    std::vector<double> out(3);
    gather_rows(matrix.data() + 1, 3, positions, out.data());
    EXPECT_EQ(out, (std::vector<double>{21, 1, 21}));
}

TEST(RowSubsets, NonNegativeWithinALimit) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> values;
        double limit;
        bool want;
    } cases[] = {
        {{}, 1.0, true},          {{0, 2, nan}, 7.0, true},  {{0, 2, nan}, 6.0, false},  // 3 values x 2
        {{1, -0.5}, 1e300, false}, {{1, inf}, 1e300, false}, {{-0.0, 0.0}, 1.0, true},
    };
    for (const auto& c : cases) EXPECT_EQ(non_negative_within(c.values, c.limit), c.want);
}

TEST(RowSubsets, FlaggedPositionsAscend) {
    const std::vector<std::uint8_t> flags{0, 1, 1, 0, 2, 0};  // any non-zero byte is true
    EXPECT_EQ(flagged_positions(flags.data(), flags.size()), (std::vector<std::int64_t>{1, 2, 4}));
    EXPECT_TRUE(flagged_positions(flags.data(), 1).empty());
}

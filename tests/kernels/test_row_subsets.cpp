/*
 * Checks the helpers that select rows and handle masks: gathering a strided column, testing values
 * against a limit, listing flagged positions, and packing masks into 64-bit words and back.
 * Expected results are small hand-worked cases, except for the masks, which are compared with
 * words built bit by bit.
 */
#include "kernels/row_subsets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace orva::kernels;

TEST(RowSubsets, GathersAColumnOfARowMajorMatrix) {
    const std::vector<double> matrix{0, 1, 2, 10, 11, 12, 20, 21, 22};  // 3 x 3
    const std::vector<std::int64_t> positions{2, 0, 2};
    std::vector<double> out(3);
    // Starting at element 1 with a step of 3 reads the middle column: position 2 is element 1 + 2
    // * 3, which is 21. Positions may repeat and come in any order.
    gather_rows(matrix.data() + 1, 3, positions, out.data());
    EXPECT_EQ(out, (std::vector<double>{21, 1, 21}));
}

TEST(RowSubsets, NonNegativeWithinALimit) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The count times the largest value must stay below the limit: 3 x 2 = 6 passes 7.0 but not
    // 6.0. NaN is passed over as a value yet counted.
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

TEST(RowSubsets, PacksAndUnpacksMasksAsTheirBits) {
    // Every size around the words and bytes of the packing, against bits set one row at a time;
    // a byte other than 0 or 1 in a mask is true.
    std::mt19937_64 rng(7);
    for (std::size_t n : {0, 1, 7, 8, 9, 63, 64, 65, 127, 128, 129, 1000, 4099}) {
        std::vector<unsigned char> bytes(n);
        for (auto& b : bytes) b = rng() % 3 == 0 ? 0 : (rng() % 5 == 0 ? 0x80 | (rng() & 0x7F) : 1);
        // Rounds up to whole words, so 65 rows take two and 0 rows none. Whole words are compared,
        // so unused high bits must be zero.
        std::vector<std::uint64_t> want((n + 63) / 64, 0);
        for (std::size_t i = 0; i < n; ++i) want[i / 64] |= std::uint64_t{bytes[i] != 0} << (i % 64);
        const auto bits = pack_mask(std::span<const bool>(reinterpret_cast<const bool*>(bytes.data()), n));
        ASSERT_EQ(bits, want) << n;
        // One byte more than the mask, preset to 9, shows a write past the end.
        std::vector<unsigned char> back(n + 1, 9);
        unpack_mask(bits, n, reinterpret_cast<bool*>(back.data()));
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(back[i], bytes[i] != 0 ? 1 : 0) << n << " " << i;
        EXPECT_EQ(back[n], 9);  // nothing written past the mask
    }
}

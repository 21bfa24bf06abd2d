#include "kernels/shuffle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace k = orva::kernels;

namespace {

// The generator seeded as the reference Mersenne Twister seeds it (init_genrand).
k::Mt19937 seeded(std::uint32_t seed) {
    std::array<std::uint32_t, k::Mt19937::kWords> key{};
    key[0] = seed;
    for (std::uint32_t i = 1; i < key.size(); ++i) key[i] = 1812433253U * (key[i - 1] ^ (key[i - 1] >> 30)) + i;
    return k::Mt19937(key, k::Mt19937::kWords);
}

}  // namespace

TEST(Mt19937, GivesTheReferenceSequence) {
    k::Mt19937 rng = seeded(5489);
    EXPECT_EQ(rng.next32(), 3499211612U);
    EXPECT_EQ(rng.next32(), 581869302U);
    for (int i = 2; i < 9999; ++i) rng.next32();
    EXPECT_EQ(rng.next32(), 4123659995U);  // the 10000th output
}

TEST(Mt19937, IntervalStaysWithinItsBoundAndReachesIt) {
    k::Mt19937 rng = seeded(1);
    EXPECT_EQ(rng.interval(0), 0U);
    std::vector<int> seen(6, 0);
    for (int i = 0; i < 600; ++i) ++seen.at(rng.interval(5));
    for (int count : seen) EXPECT_GT(count, 50);
}

TEST(Shuffle, PermutesAndLeavesShortRangesAlone) {
    k::Mt19937 rng = seeded(3);
    std::vector<int> values(50);
    std::iota(values.begin(), values.end(), 0);
    k::shuffle_one_dimensional(rng, std::span<int>(values));
    std::vector<int> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 50; ++i) EXPECT_EQ(sorted[i], i);
    EXPECT_NE(values, sorted);
    const std::size_t before = rng.position();
    std::vector<int> one{7};
    k::shuffle_one_dimensional(rng, std::span<int>(one));
    EXPECT_EQ(rng.position(), before);  // a single value draws nothing
}

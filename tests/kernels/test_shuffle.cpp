/*
 * Checks the Mersenne Twister and the shuffles built on it against a deliberately simple loop.
 * Generators started at equal positions go through the fast and the plain route, and then both the
 * resulting order and the generator state must agree. Comparing state matters because a route that
 * used one draw too many could still give the right order now and go wrong on the next call. The
 * same pattern covers skipped shuffles, recorded shuffles and counts per code.
 */
#include "kernels/shuffle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace k = orva::kernels;

namespace {

// The generator seeded as the reference Mersenne Twister seeds it (init_genrand).
k::Mt19937 seeded(std::uint32_t seed) {
    std::array<std::uint32_t, k::Mt19937::kWords> key{};
    key[0] = seed;
    for (std::uint32_t i = 1; i < key.size(); ++i) key[i] = 1812433253U * (key[i - 1] ^ (key[i - 1] >> 30)) + i;
    // Starting at position kWords marks the block as used up, so the first draw produces a fresh
    // block instead of returning the raw key words.
    return k::Mt19937(key, k::Mt19937::kWords);
}

// A seeded generator moved to some position inside its block.
k::Mt19937 somewhere(std::uint32_t seed) {
    k::Mt19937 rng = seeded(seed);
    // Gives between 0 and 699 draws: seed 1 makes 37, seed 19 makes 703 % 700 = 3. The upper part
    // of that range passes the 624 words of one block, so some starts lie in a second block.
    for (std::uint32_t i = 0; i < seed * 37 % 700; ++i) rng.next32();
    return rng;
}

// The shuffle written plainly: a bounded draw per position, then the swap.
template <class T>
void plain_shuffle(k::Mt19937& rng, std::vector<T>& values) {
    // The bound given to interval is inclusive. The test reads i before the decrement, so three
    // values draw with bounds 2 and then 1, and lengths 0 and 1 draw nothing.
    for (std::size_t i = values.size(); i-- > 1;) std::swap(values[i], values[rng.interval(static_cast<std::uint32_t>(i))]);
}

void expect_same_state(const k::Mt19937& a, const k::Mt19937& b) {
    EXPECT_EQ(a.position(), b.position());
    EXPECT_EQ(a.key(), b.key());
}

// Lengths around the powers of two, where the draw mask changes, and some others.
std::vector<std::size_t> lengths() {
    std::vector<std::size_t> out{0, 1, 2, 3, 5, 7, 100, 1000, 1999, 2000, 4097};
    for (std::size_t power : {4, 8, 16, 64, 512, 1024, 2048})
        for (std::size_t len : {power - 1, power, power + 1, power + 2, power + 9}) out.push_back(len);
    return out;
}

}  // namespace

TEST(Mt19937, GivesTheReferenceSequence) {
    k::Mt19937 rng = seeded(5489);
    EXPECT_EQ(rng.next32(), 3499211612U);
    EXPECT_EQ(rng.next32(), 581869302U);
    // Two outputs are already taken and this loop takes 9997 more, which leaves the 10000th for
    // the next check.
    for (int i = 2; i < 9999; ++i) rng.next32();
    EXPECT_EQ(rng.next32(), 4123659995U);  // the 10000th output
}

TEST(Mt19937, IntervalStaysWithinItsBoundAndReachesIt) {
    k::Mt19937 rng = seeded(1);
    EXPECT_EQ(rng.interval(0), 0U);
    std::vector<int> seen(6, 0);
    // Six values share 600 draws, about 100 each, and the seed is fixed, so the result is the same
    // on each run. A draw above 5 would make at() throw.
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

TEST(Shuffle, EqualsThePlainLoopInOrderAndState) {
    std::uint32_t seed = 0;
    for (std::size_t len : lengths()) {
        SCOPED_TRACE(len);
        ++seed;
        // Three copies of one starting state, one for each route, so that none of them disturbs
        // the draws of another.
        k::Mt19937 fast = somewhere(seed), plain = somewhere(seed), in_place = somewhere(seed);
        std::vector<int> a(len), b(len);
        std::vector<std::uint32_t> c(len);
        std::iota(a.begin(), a.end(), 0);
        std::iota(b.begin(), b.end(), 0);
        std::iota(c.begin(), c.end(), 0U);
        for (int round = 0; round < 3; ++round) {  // the second and third start from a shuffled order
            k::shuffle_one_dimensional(fast, std::span<int>(a));
            plain_shuffle(plain, b);
            in_place.shuffle_words(c.data(), c.size());
        }
        EXPECT_EQ(a, b);
        EXPECT_EQ(std::vector<int>(c.begin(), c.end()), b);
        expect_same_state(fast, plain);
        expect_same_state(in_place, plain);
    }
    // values that are not plain bytes are swapped as they are
    k::Mt19937 fast = somewhere(5), plain = somewhere(5);
    std::vector<std::string> a{"a", "bb", "ccc", "dddd", "e", "ff", "g"}, b = a;
    k::shuffle_one_dimensional(fast, std::span<std::string>(a));
    plain_shuffle(plain, b);
    EXPECT_EQ(a, b);
}

TEST(Shuffle, SkippingAdvancesAsShuffling) {
    std::uint32_t seed = 100;
    for (std::size_t len : lengths()) {
        for (std::size_t count : {1, 3, 40}) {
            SCOPED_TRACE(std::to_string(len) + " x " + std::to_string(count));
            ++seed;
            k::Mt19937 skipped = somewhere(seed), plain = somewhere(seed);
            // Must use up exactly the draws that count shuffles of len values would, without
            // having any values to move.
            skipped.skip_shuffles(len, count);
            std::vector<char> values(len);
            for (std::size_t c = 0; c < count; ++c) plain_shuffle(plain, values);
            expect_same_state(skipped, plain);
            EXPECT_EQ(skipped.next32(), plain.next32());
        }
    }
}

TEST(Shuffle, CountsSetEntriesPerCodeAfterEachShuffle) {
    struct Case {
        std::size_t length, set, k;
    };
    // few codes (a pass per code) and many (counted position by position); empty and full masks
    const std::vector<Case> cases{{300, 40, 1}, {300, 40, 2}, {257, 128, 3}, {1025, 1, 8},  {1025, 600, 9},
                                  {513, 200, 40}, {64, 0, 2},  {64, 64, 5},   {2, 1, 2},    {1, 1, 2}};
    std::uint32_t seed = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " " + std::to_string(c.set) + " " + std::to_string(c.k));
        ++seed;
        k::Mt19937 codes_rng = seeded(seed);
        std::vector<std::int64_t> codes(c.length);
        // Codes run from 0 to k - 1 because the bound is inclusive. With k = 1 the bound is 0 and
        // each code is 0.
        for (auto& code : codes) code = codes_rng.interval(static_cast<std::uint32_t>(c.k - 1));
        std::vector<std::uint8_t> mask(c.length, 0), plain_mask(c.length, 0);
        std::fill_n(mask.begin(), c.set, 1);
        std::fill_n(plain_mask.begin(), c.set, 1);
        const std::size_t samples = 25;
        // Real counts are never negative, so a slot left unwritten would still show -1.
        std::vector<std::int64_t> counts(samples * c.k, -1);
        k::Mt19937 fast = somewhere(seed), plain = somewhere(seed), recorder = somewhere(seed);
        k::shuffled_code_counts(fast, mask, codes, c.k, samples, counts);
        // recorded first, then swapped and counted, gives the same
        std::vector<std::uint32_t> drawn(samples * c.length);
        // The buffer has one entry per position per sample, 25 * 300 = 7500 in the first case.
        k::record_shuffles(recorder, c.length, samples, drawn);
        std::vector<std::uint8_t> replayed_mask(c.length, 0);
        std::fill_n(replayed_mask.begin(), c.set, 1);
        std::vector<std::int64_t> replayed(samples * c.k, -1);
        k::recorded_code_counts(drawn, replayed_mask, codes, c.k, samples, replayed);
        EXPECT_EQ(replayed, counts);
        // Both routes must also leave the mask in the order of the last shuffle, since each sample
        // shuffles the mask left by the one before.
        EXPECT_EQ(replayed_mask, mask);
        expect_same_state(recorder, fast);
        for (std::size_t s = 0; s < samples; ++s) {
            plain_shuffle(plain, plain_mask);
            std::vector<std::int64_t> expected(c.k, 0);
            for (std::size_t p = 0; p < c.length; ++p) expected[codes[p]] += plain_mask[p];
            // Row s holds the k counts of sample s: with k = 3, sample 2 is read from entries 6 to
            // 8.
            EXPECT_EQ(std::vector<std::int64_t>(counts.begin() + s * c.k, counts.begin() + (s + 1) * c.k), expected);
        }
        EXPECT_EQ(mask, plain_mask);
        expect_same_state(fast, plain);
    }
}

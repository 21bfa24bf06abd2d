/*
 * Checks the Hellinger distance on hand-worked counts, then checks the pair test against an
 * independent recomputation on random segments. Each round draws a parent segment and a child
 * inside it, and feeds the pair test shuffles recorded beforehand. The expected distance is
 * recounted row by row, and the expected significance comes from a second generator with the same
 * seed, which shuffles and counts in one step. The two agree only if both generators start from
 * the same state and use the same segment size and sample count.
 */
#include "kernels/hellinger.hpp"

#include "kernels/shuffle.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

using namespace orva::kernels;

namespace {

Mt19937 generator(std::uint32_t seed) {
    std::array<std::uint32_t, Mt19937::kWords> key;
    std::mt19937 fill(seed);
    for (auto& w : key) w = fill();
    return Mt19937(key, Mt19937::kWords);
}

// The segment's rows as the pair tests read them: codes of the target by first appearance within
// the segment for the null distribution, members by first appearance for the distance.
hellinger::Parent parent_of(const std::vector<std::int64_t>& whole, const std::vector<char>& rows, std::size_t codes) {
    // With rows of codes 5, 2, 5 all in the segment, factorized is 0, 1, 0, counts is 2, 1, and
    // member maps 5 to 0 and 2 to 1. Codes that have no row in the segment keep member -1.
    hellinger::Parent pt;
    std::vector<std::int64_t> local(codes, -1);
    pt.member.assign(codes, -1);
    for (std::size_t p = 0; p < whole.size(); ++p) {
        if (!rows[p]) continue;
        auto c = static_cast<std::size_t>(whole[p]);
        if (local[c] < 0) {
            local[c] = static_cast<std::int64_t>(pt.counts.size());
            pt.counts.push_back(0.0);
            pt.member[c] = static_cast<std::int64_t>(pt.members++);
        }
        pt.factorized.push_back(local[c]);
        pt.counts[static_cast<std::size_t>(local[c])] += 1.0;
        ++pt.size;
    }
    return pt;
}

}  // namespace

TEST(Hellinger, FromCounts) {
    std::vector<double> a{2, 2}, b{4, 0};
    EXPECT_DOUBLE_EQ(hellinger::from_counts(a, 4, a, 4), 0.0);
    // The shares are 0.5, 0.5 against 1, 0, so the squared root differences are (sqrt(0.5) - 1)^2
    // and 0.5.
    EXPECT_DOUBLE_EQ(hellinger::from_counts(a, 4, b, 4),
                     std::sqrt(std::pow(std::sqrt(0.5) - 1.0, 2) + 0.5) / std::sqrt(2.0));
    EXPECT_THROW(hellinger::from_counts(a, 0, b, 4), std::domain_error);
    EXPECT_DOUBLE_EQ(hellinger::from_counts({}, 0, {}, 0), 0.0);  // no member to share: no division
}

TEST(Hellinger, PairTestFromRecordedShufflesMatchesTheDrawnOnes) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        const std::size_t n = 50 + rng() % 400, codes = 1 + rng() % 6, samples = 200;
        std::vector<std::int64_t> whole(n);
        std::vector<char> parent_rows(n), child_rows(n);
        for (std::size_t p = 0; p < n; ++p) {
            whole[p] = static_cast<std::int64_t>(rng() % codes);
            // Row 0 is in both segments, so neither size is 0, which from_counts rejects with a
            // domain_error when there are members.
            parent_rows[p] = p == 0 || rng() % 3 != 0;
            child_rows[p] = parent_rows[p] && (p == 0 || rng() % 2 == 0);
        }
        const hellinger::Parent pt = parent_of(whole, parent_rows, codes);
        std::unique_ptr<bool[]> prow(new bool[n]), crow(new bool[n]);
        for (std::size_t p = 0; p < n; ++p) prow[p] = parent_rows[p], crow[p] = child_rows[p];

        Mt19937 recording = generator(round);
        std::vector<std::uint32_t> drawn(pt.size * samples);
        record_shuffles(recording, pt.size, samples, drawn);
        const auto [distance, significance] = hellinger::pair_test(whole, prow.get(), crow.get(), pt, samples, drawn);

        // the distance from the counts of the two segments, members in order of first appearance
        std::vector<double> c1(pt.members), c2(pt.members);
        double lc = 0;
        for (std::size_t p = 0; p < n; ++p) {
            if (!parent_rows[p]) continue;
            auto m = static_cast<std::size_t>(pt.member[static_cast<std::size_t>(whole[p])]);
            c1[m] += 1;
            if (child_rows[p]) c2[m] += 1, lc += 1;
        }
        const double expected = hellinger::from_counts(c1, double(pt.size), c2, lc);
        EXPECT_DOUBLE_EQ(distance, expected);

        // the significance from the same shuffles drawn and counted in one step
        Mt19937 drawing = generator(round);
        std::vector<std::uint8_t> mask(pt.size, 0);
        // Only the number of ones matters to the subset size: every shuffle marks lc of the
        // parent's rows.
        std::fill_n(mask.begin(), static_cast<std::size_t>(lc), std::uint8_t{1});
        const std::size_t k = pt.counts.size();
        std::vector<std::int64_t> counts(samples * k);
        shuffled_code_counts(drawing, mask, pt.factorized, k, samples, counts);
        std::size_t at_least = 0;
        for (std::size_t t = 0; t < samples; ++t) {
            std::vector<double> subset(k);
            for (std::size_t c = 0; c < k; ++c) subset[c] = double(counts[t * k + c]);
            // Ties count as at least as far, so the comparison is exact; both sides sum their
            // members in the same first-appearance order.
            at_least += hellinger::from_counts(pt.counts, double(pt.size), subset, lc) >= expected;
        }
        EXPECT_DOUBLE_EQ(significance, double(at_least) / double(samples));
    }
}

#include "kernels/correlation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

using namespace orva::kernels;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// U by the definition: every pair compared.
double brute_u(const std::vector<double>& a, const std::vector<double>& b) {
    double u = 0.0;
    for (double p : a)
        for (double q : b) u += p > q ? 1.0 : (p == q ? 0.5 : 0.0);
    return u;
}

}  // namespace

TEST(MannWhitneyU, CountsPairsAndHalfTies) {
    EXPECT_EQ(mann_whitney_u(std::vector<double>{1, 2, 3}, std::vector<double>{2, 5}), 1.5);
    EXPECT_EQ(mann_whitney_u(std::vector<double>{4, 4}, std::vector<double>{4, 4, 4}), 3.0);
    EXPECT_TRUE(std::isnan(mann_whitney_u(std::vector<double>{1, kNaN}, std::vector<double>{2})));

    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> small(0, 6);  // many ties
    for (int round = 0; round < 200; ++round) {
        std::vector<double> a(rng() % 40 + 1), b(rng() % 40 + 1);
        for (auto& v : a) v = small(rng) * 0.5 - 1.0;
        for (auto& v : b) v = small(rng) * 0.5 - 1.0;
        if (round % 3 == 0) a[0] = -0.0, b[0] = 0.0;  // signed zeros are ties
        EXPECT_EQ(mann_whitney_u(a, b), brute_u(a, b));
    }
}

TEST(RankBiserial, WorkedValueAndSign) {
    // Two categories of 13 and 19 values, U of the first against the second = 205.
    std::vector<std::int64_t> codes;
    std::vector<double> values;
    for (int i = 0; i < 13; ++i) codes.push_back(0), values.push_back(i < 10 ? 18.5 : 4.5);
    for (int i = 0; i < 19; ++i) codes.push_back(1), values.push_back(i);
    std::vector<double> a(values.begin(), values.begin() + 13), b(values.begin() + 13, values.end());
    ASSERT_EQ(brute_u(a, b), 205.0);
    EXPECT_EQ(rank_biserial(codes, values, 2), 2.0 * 205 / (13 * 19) - 1);
    for (auto& c : codes) c = 1 - c;  // listing the other category first flips the sign
    EXPECT_EQ(rank_biserial(codes, values, 2), 2.0 * (13 * 19 - 205) / (13 * 19) - 1);
    EXPECT_DOUBLE_EQ(rank_biserial(codes, values, 2), -0.6599190283400809);
}

TEST(RankBiserial, LargestAbsoluteValueEarliestOnTies) {
    // Pairs: (0,1) -> -1, (0,2) -> 1, (1,2) -> 1: equal magnitudes, the first pair wins.
    std::vector<std::int64_t> codes{0, 1, 2};
    EXPECT_EQ(rank_biserial(codes, std::vector<double>{1, 2, 0}, 3), -1.0);
    // Constant values: every pair is 0.
    EXPECT_EQ(rank_biserial(codes, std::vector<double>{3, 3, 3}, 3), 0.0);
    EXPECT_TRUE(std::isnan(rank_biserial(std::vector<std::int64_t>{0, 0}, std::vector<double>{1, 2}, 1)));
}

TEST(RankBiserial, NaNPairValueOnlyWinsFirst) {
    std::vector<std::int64_t> codes{0, 0, 1, 2};
    // Category 0 holds a NaN: pairs (0,1), (0,2) are NaN, (1,2) is -1; the first NaN is kept.
    EXPECT_TRUE(std::isnan(rank_biserial(codes, std::vector<double>{kNaN, 1, 5, 9}, 3)));
    // Category 2 holds the NaN: (0,1) = 1 is chosen, the later NaN never replaces it.
    std::vector<std::int64_t> codes2{0, 1, 2};
    EXPECT_EQ(rank_biserial(codes2, std::vector<double>{5, 1, kNaN}, 3), 1.0);
}

TEST(CrossTable, CountsSkipsMissingAndDropsEmpty) {
    // Row code 1 only ever meets a missing column code: its row disappears.
    std::vector<std::int64_t> rows{0, 1, 2, 0, 2, 2}, cols{0, -1, 1, 1, 0, 1};
    CrossTable t = cross_tabulate(rows, cols, 3, 3);
    EXPECT_EQ(t.rows, 2u);
    EXPECT_EQ(t.cols, 2u);
    EXPECT_EQ(t.counts, (std::vector<std::int64_t>{1, 1, 1, 2}));
}

TEST(CramersV, WorkedValueWithoutContinuityCorrection) {
    std::vector<std::int64_t> table{12, 4, 4, 12};
    EXPECT_EQ(chi_squared(table, 2, 2), 8.0);
    EXPECT_EQ(cramers_v(table, 2, 2), 0.5);
    std::vector<double> dtable{12, 4, 4, 12};
    EXPECT_EQ(cramers_v(dtable, 2, 2), 0.5);
    // A table of one row divides by zero: infinity or NaN, never a crash.
    std::vector<std::int64_t> one_row{3, 4};
    EXPECT_FALSE(std::isfinite(cramers_v(one_row, 1, 2)));
}

TEST(TextCodes, FirstSeenAndSortedOrder) {
    // "b", "a", "ab", "b" in records of width 2 (NUL padded)
    std::u32string buffer = {U'b', 0, U'a', 0, U'a', U'b', U'b', 0};
    std::span<const char32_t> records(buffer.data(), buffer.size());
    CategoryCodes seen = text_codes(records, 2, false);
    EXPECT_EQ(seen.categories, 3u);
    EXPECT_EQ(seen.codes, (std::vector<std::int64_t>{0, 1, 2, 0}));
    CategoryCodes sorted = text_codes(records, 2, true);
    EXPECT_EQ(sorted.codes, (std::vector<std::int64_t>{2, 0, 1, 2}));  // "a" < "ab" < "b"
    EXPECT_EQ(text_codes({}, 0, true).categories, 0u);
}

TEST(IntegerCodes, FirstSeenAndSortedOrder) {
    std::vector<std::int64_t> values{5, -3, 5, 0, -3, std::numeric_limits<std::int64_t>::min()};
    CategoryCodes seen = integer_codes(std::span<const std::int64_t>(values), false);
    EXPECT_EQ(seen.categories, 4u);
    EXPECT_EQ(seen.codes, (std::vector<std::int64_t>{0, 1, 0, 2, 1, 3}));
    EXPECT_EQ(integer_codes(std::span<const std::int64_t>(values), true).codes,
              (std::vector<std::int64_t>{3, 1, 3, 2, 1, 0}));
    // Above the signed range, unsigned values keep their order.
    std::vector<std::uint64_t> wide{std::numeric_limits<std::uint64_t>::max(), 1, 1};
    EXPECT_EQ(integer_codes(std::span<const std::uint64_t>(wide), true).codes, (std::vector<std::int64_t>{1, 0, 0}));
    EXPECT_EQ(integer_codes(std::span<const std::int64_t>(), true).categories, 0u);
}

TEST(FloatCodes, SignedZerosJoinAndNaNIsMissing) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::vector<double> values{-0.0, 2.5, nan, 0.0, -inf, 2.5, -nan};
    CategoryCodes seen = float_codes(values, false);
    EXPECT_EQ(seen.categories, 3u);
    EXPECT_EQ(seen.codes, (std::vector<std::int64_t>{0, 1, -1, 0, 2, 1, -1}));
    EXPECT_EQ(float_codes(values, true).codes, (std::vector<std::int64_t>{1, 2, -1, 1, 0, 2, -1}));
}

// Codes by the definition: 0, 1, ... in order of first appearance (or of value), -0.0 with 0.0,
// NaN -1.
static std::vector<std::int64_t> reference_float_codes(const std::vector<double>& values, bool sorted) {
    std::map<double, std::int64_t> first;
    for (double v : values)
        if (!std::isnan(v)) first.emplace(v, static_cast<std::int64_t>(first.size()));
    if (sorted) {
        std::int64_t i = 0;
        for (auto& [value, code] : first) code = i++;
    }
    std::vector<std::int64_t> out;
    for (double v : values) out.push_back(std::isnan(v) ? -1 : first.at(v));
    return out;
}

// Whole numbers in a narrow range (read through a table) and values that are not (read through the
// hash index) give the codes of the definition alike.
TEST(FloatCodes, NarrowWholeNumbersAndOtherValuesAgreeWithTheDefinition) {
    std::mt19937_64 rng(7);
    struct Case {
        double low, high;
        bool whole;
    };
    for (Case c : {Case{0, 5, true}, Case{-3, 3, true}, Case{1e17, 1e17 + 4096, true}, Case{0, 1e6, true},
                   Case{-2, 2, false}, Case{0, 70000, true}}) {
        for (std::size_t n : {0, 1, 5, 300, 5000}) {
            std::uniform_real_distribution<double> pick(c.low, c.high);
            std::vector<double> values;
            for (std::size_t i = 0; i < n; ++i) {
                double v = c.whole ? std::floor(pick(rng)) : pick(rng);
                if (i % 17 == 3) v = kNaN;
                if (i % 23 == 5) v = (i % 2) ? -0.0 : 0.0;
                values.push_back(v);
            }
            for (bool sorted : {false, true}) {
                CategoryCodes got = float_codes(values, sorted);
                std::vector<std::int64_t> want = reference_float_codes(values, sorted);
                EXPECT_EQ(got.codes, want) << c.low << ".." << c.high << " n=" << n << " sorted=" << sorted;
                std::int64_t top = -1;
                for (auto w : want) top = std::max(top, w);
                EXPECT_EQ(got.categories, static_cast<std::size_t>(top + 1));
            }
        }
    }
    std::vector<double> all_missing{kNaN, kNaN};
    EXPECT_EQ(float_codes(all_missing, true).codes, (std::vector<std::int64_t>{-1, -1}));
    EXPECT_EQ(float_codes(all_missing, true).categories, 0u);
}

TEST(CrossTable, AtPositionsIsTheTableOfTheSubsetsOwnCodes) {
    // Whole columns coded by value; subsets read in place against their own codes (the subset's
    // values re-coded 0.. in order), on small tables and on tables wider than the subset.
    std::mt19937_64 rng(11);
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = rng() % 300 + 1, rows = round % 2 ? rng() % 6 + 1 : rng() % 9000 + 2000,
                          cols = rng() % 4 + 1;
        std::vector<std::int64_t> a(n), b(n);
        for (auto& v : a) v = static_cast<std::int64_t>(rng() % (rows + 1)) - 1;  // -1: missing
        for (auto& v : b) v = static_cast<std::int64_t>(rng() % (cols + 1)) - 1;
        std::vector<std::int64_t> positions;
        for (std::size_t r = 0; r < n; ++r)
            if (rng() % 3) positions.push_back(static_cast<std::int64_t>(r));
        auto recoded = [&](const std::vector<std::int64_t>& codes, std::size_t& categories) {
            std::map<std::int64_t, std::int64_t> order;
            for (auto p : positions)
                if (codes[p] >= 0) order[codes[p]] = 0;
            std::int64_t next = 0;
            for (auto& [code, rank] : order) rank = next++;
            categories = order.size();
            std::vector<std::int64_t> out;
            for (auto p : positions) out.push_back(codes[p] < 0 ? -1 : order[codes[p]]);
            return out;
        };
        std::size_t ra = 0, rb = 0;
        const auto sa = recoded(a, ra), sb = recoded(b, rb);
        const CrossTable want = cross_tabulate(sa, sb, ra, rb), got = cross_tabulate_at(a, b, rows, cols, positions);
        ASSERT_EQ(got.rows, want.rows);
        ASSERT_EQ(got.cols, want.cols);
        ASSERT_EQ(got.counts, want.counts);
    }
}

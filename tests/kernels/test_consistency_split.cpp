#include "kernels/consistency_split.hpp"
#include "kernels/confusion.hpp"
#include "kernels/summation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <cstdint>
#include <limits>
#include <vector>

using namespace orva::kernels::consistency_split;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Rows split by `<=` and `==` (a missing value never on the left), values from the terms of the
// rows of each side in each group, and no value below ten rows or without terms.
TEST(ConsistencySplit, SidesAndGroups) {
    // 60 rows: values 0..5 repeating, row 59 missing; terms 0.1 on even rows, 0.3 on odd rows.
    std::vector<double> column, terms;
    std::vector<std::uint8_t> even, first;
    std::vector<std::int64_t> rows;
    for (int r = 0; r < 60; ++r) {
        rows.push_back(r);
        column.push_back(r == 59 ? kNaN : r % 6);
        terms.push_back(r % 2 ? 0.3 : 0.1);
        even.push_back(r % 2 == 0);
        first.push_back(r < 15);
    }
    std::vector<Group> groups{{terms}, {terms, even}, {terms, first}, {{}}};
    const std::vector<double> candidates{2.0, 5.0, kNaN};

    // Expected values: numpy.round(1 - numpy.mean(terms[side & group]), 2).
    auto below = splits(rows, column, Rule::AtOrBelow, candidates, groups);
    ASSERT_EQ(below.size(), 3u);
    const Split& at2 = below[0];
    EXPECT_EQ(at2.left.rows, 30);
    EXPECT_EQ(at2.right.rows, 30);  // the missing row among them
    const std::vector<std::pair<std::int64_t, double>> left{{30, 0.83}, {20, 0.9}, {9, kNaN}, {0, kNaN}};
    const std::vector<std::pair<std::int64_t, double>> right{{30, 0.77}, {10, 0.9}, {6, kNaN}, {0, kNaN}};
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (const auto& [side, expected] : {std::pair{&at2.left, left[g]}, std::pair{&at2.right, right[g]}}) {
            EXPECT_EQ(side->groups[g].rows, expected.first) << g;
            if (std::isnan(expected.second)) EXPECT_TRUE(std::isnan(side->groups[g].value)) << g;
            else EXPECT_EQ(side->groups[g].value, expected.second) << g;
        }
    }
    EXPECT_EQ(below[1].left.rows, 59);
    EXPECT_EQ(below[1].right.rows, 1);
    EXPECT_EQ(below[2].left.rows, 0);
    EXPECT_EQ(below[2].right.rows, 60);

    auto equal = splits(rows, column, Rule::Equal, candidates, groups);
    EXPECT_EQ(equal[0].left.rows, 10);
    EXPECT_EQ(equal[0].right.rows, 50);
    EXPECT_EQ(equal[2].left.rows, 0);

    // The whole node as one side.
    const Side all = whole(rows, groups);
    EXPECT_EQ(all.rows, 60);
    const std::vector<std::pair<std::int64_t, double>> node{{60, 0.8}, {30, 0.9}, {15, 0.81}};
    for (std::size_t g = 0; g < node.size(); ++g) {
        EXPECT_EQ(all.groups[g].rows, node[g].first) << g;
        EXPECT_EQ(all.groups[g].value, node[g].second) << g;
    }
    EXPECT_EQ(all.groups[3].rows, 0);
    EXPECT_TRUE(std::isnan(all.groups[3].value));
}

// A side's terms are added in the order of the node's rows by NumPy's pairwise summation: adding
// them one after the other would lose every 0.875 up to row 8 and give 0.62.
TEST(ConsistencySplit, MeanAsNumpyAddsInRowOrder) {
    std::vector<double> terms(16, 0.875);
    terms[0] = 9007199254740992.0;  // 2^53
    terms[8] = -9007199254740992.0;
    std::vector<double> column(16, 1.0);
    std::vector<std::int64_t> rows;
    for (int r = 0; r < 16; ++r) rows.push_back(r);
    std::vector<Group> groups{{terms}};
    const std::vector<double> candidates{1.0};
    auto s = splits(rows, column, Rule::AtOrBelow, candidates, groups);
    // numpy.round(1 - numpy.mean(terms), 2)
    EXPECT_EQ(s[0].left.groups[0].value, 0.23);
}

// Every candidate's sides against their terms gathered in row order and added as NumPy adds them,
// on random nodes: values with ties and missing values, a constant column, terms of 0/1 predictions
// against the mean of five (sums at a rounding boundary of the two places are common there), terms
// of any size and a group with negative or infinite terms; candidates unsorted, repeated, missing;
// the sides read from the values or from the column's groups of equal values (-0.0 with 0.0).
TEST(ConsistencySplit, EveryCandidateAsTheTermsInRowOrderGiveIt) {
    std::mt19937_64 rng(11);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    for (int trial = 0; trial < 60; ++trial) {
        const std::size_t table = 40 + rng() % 400;
        std::vector<double> column(table), fifths(table), any(table), odd(table);
        std::vector<std::uint8_t> member(table);
        const int kind = trial % 3;
        for (std::size_t r = 0; r < table; ++r) {
            column[r] = kind == 0 ? static_cast<double>(rng() % 7) : kind == 1 ? 2.5 : std::round(uniform(0, 50)) / 2;
            if (rng() % 10 == 0) column[r] = kNaN;
            if (rng() % 13 == 0) column[r] = -0.0;
            const double p = static_cast<double>(rng() % 2);
            double mean = 0;
            for (int k = 0; k < 5; ++k) mean += static_cast<double>(rng() % 2);
            fifths[r] = std::fabs(p - mean / 5);
            any[r] = uniform(0, 3);
            odd[r] = rng() % 50 == 0 ? (rng() % 2 ? -1.0 : std::numeric_limits<double>::infinity()) : fifths[r];
            member[r] = rng() % 3 != 0;
        }
        std::vector<std::int64_t> rows;
        for (std::size_t r = 0; r < table; ++r)
            if (rng() % 4) rows.push_back(static_cast<std::int64_t>(r));
        std::shuffle(rows.begin(), rows.end(), rng);
        std::vector<double> candidates;
        for (std::size_t c = 0; c < 12; ++c) candidates.push_back(column[rows[rng() % rows.size()]]);
        candidates.push_back(100.0);
        candidates.push_back(-1.0);
        const std::vector<Group> groups{{fifths}, {fifths, member}, {any, member}, {odd}};
        const orva::kernels::drift_split::ColumnIndex index = orva::kernels::drift_split::column_index(column, {});
        for (const auto& [rule, indexed] : {std::pair{Rule::AtOrBelow, false}, std::pair{Rule::Equal, false},
                                            std::pair{Rule::AtOrBelow, true}, std::pair{Rule::Equal, true}}) {
            const auto got = indexed ? splits(node_terms(rows, groups), column, &index, rule, candidates)
                                     : splits(rows, column, rule, candidates, groups);
            for (std::size_t c = 0; c < candidates.size(); ++c) {
                const double v = candidates[c];
                std::vector<std::vector<double>> sides(2 * groups.size());
                std::int64_t left_rows = 0;
                for (std::int64_t r : rows) {
                    const bool left = rule == Rule::AtOrBelow ? column[r] <= v : column[r] == v;
                    left_rows += left;
                    for (std::size_t g = 0; g < groups.size(); ++g)
                        if (groups[g].member.empty() || groups[g].member[r])
                            sides[2 * g + !left].push_back(groups[g].terms[r]);
                }
                ASSERT_EQ(got[c].left.rows, left_rows);
                ASSERT_EQ(got[c].right.rows, static_cast<std::int64_t>(rows.size()) - left_rows);
                for (std::size_t g = 0; g < groups.size(); ++g) {
                    for (int side = 0; side < 2; ++side) {
                        const std::vector<double>& terms = sides[2 * g + side];
                        const GroupValue& value = (side ? got[c].right : got[c].left).groups[g];
                        ASSERT_EQ(value.rows, static_cast<std::int64_t>(terms.size()));
                        if (terms.size() < 10) {
                            ASSERT_TRUE(std::isnan(value.value));
                            continue;
                        }
                        const double expected =
                            orva::kernels::round_like_numpy(1.0 - orva::kernels::numpy_mean(terms), 2);
                        ASSERT_EQ(std::memcmp(&value.value, &expected, sizeof expected), 0)
                            << trial << " " << c << " " << g << " " << side << " " << indexed << ": " << value.value << " " << expected;
                    }
                }
            }
        }
    }
}

/*
 * Checks the skew kernels, which give the absolute gap between the positive shares of two row
 * groups, against hand-worked fractions and a plain recount. Rows owns the three flag columns and
 * hands them over as Groups; a test then picks rows by mask, by list, by threshold or by category
 * code. The randomised tests build a mask that says the same as the kernel's selection and pass it
 * to reference_skew. Results are compared for exact equality, so kernel and recount must arrive at
 * the same double.
 */
#include "kernels/issue_split.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace orva::kernels::issue_split;

namespace {

// The plain computation: counts of the selected rows, shares, absolute difference.
double reference_skew(const std::vector<std::uint8_t>& priv, const std::vector<std::uint8_t>& unpriv,
                      const std::vector<std::uint8_t>& pos, const std::vector<std::uint8_t>& select) {
    // p and u count the selected rows of each group, pp and up their positives; pos is added as a
    // number, so its flags must be 0 or 1.
    std::int64_t p = 0, pp = 0, u = 0, up = 0;
    for (std::size_t i = 0; i < select.size(); ++i) {
        if (!select[i]) continue;
        if (priv[i]) ++p, pp += pos[i];
        if (unpriv[i]) ++u, up += pos[i];
    }
    // An empty group has share 0.0. Dividing 0 by 0 would give NaN, which equals nothing and would
    // fail every exact comparison.
    double us = u > 0 ? double(up) / double(u) : 0.0, ps = p > 0 ? double(pp) / double(p) : 0.0;
    return std::fabs(us - ps);
}

struct Rows {
    std::vector<std::uint8_t> priv, unpriv, pos;
    Groups groups() const { return {priv, unpriv, pos}; }
};

}  // namespace

TEST(IssueSkew, SharesAndEmptyGroups) {
    // Rows: priv+pos, priv, unpriv+pos, unpriv+pos, a row in neither group (positive).
    Rows r{{1, 1, 0, 0, 0}, {0, 0, 1, 1, 0}, {1, 0, 1, 1, 1}};
    std::vector<std::uint8_t> all{1, 1, 1, 1, 1};
    EXPECT_EQ(skew(r.groups(), all), 0.5);  // |1 - 1/2|
    std::vector<std::uint8_t> unpriv_only{0, 0, 1, 1, 1};
    EXPECT_EQ(skew(r.groups(), unpriv_only), 1.0);  // no privileged row: share 0.0
    std::vector<std::uint8_t> neither{0, 0, 0, 0, 1};
    EXPECT_EQ(skew(r.groups(), neither), 0.0);
    // A value in both groups counts in both shares.
    Rows both{{1, 1}, {1, 0}, {1, 0}};
    std::vector<std::uint8_t> two{1, 1};
    EXPECT_EQ(skew(both.groups(), two), 0.5);  // |1 - 1/2|
    std::vector<std::uint8_t> short_select{1};
    EXPECT_THROW(skew(both.groups(), short_select), std::invalid_argument);
    // Index 2 is one past the last of the two rows.
    const std::vector<std::size_t> outside{2};
    EXPECT_THROW(skew_of_rows(both.groups(), outside), std::out_of_range);
}

TEST(IssueSkew, ListedRowsAsTheirMask) {
    std::mt19937 rng(11);
    for (int round = 0; round < 100; ++round) {
        const std::size_t n = 1 + rng() % 60;
        Rows r;
        std::vector<std::uint8_t> select(n);
        std::vector<std::size_t> listed;
        for (std::size_t i = 0; i < n; ++i) {
            r.priv.push_back(rng() % 2), r.unpriv.push_back(rng() % 3 == 0), r.pos.push_back(rng() % 2);
            // The assignment stores the row's flag and tests it at once, so mask and list describe
            // the same rows, the list ascending and without repeats.
            if ((select[i] = rng() % 2)) listed.push_back(i);
        }
        ASSERT_EQ(skew_of_rows(r.groups(), listed), reference_skew(r.priv, r.unpriv, r.pos, select));
    }
}

TEST(IssueSkew, ThresholdsMatchRowByRowSides) {
    std::mt19937_64 gen(7);
    std::uniform_int_distribution<int> bit(0, 1), small(0, 9);
    for (int round = 0; round < 20; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>(round) * 13;
        Rows r;
        std::vector<double> values;
        for (std::size_t i = 0; i < n; ++i) {
            r.priv.push_back(static_cast<std::uint8_t>(bit(gen)));
            // Keeps the groups disjoint: a privileged row is never unprivileged, while a row may
            // be in neither.
            r.unpriv.push_back(static_cast<std::uint8_t>(!r.priv.back() && bit(gen)));
            r.pos.push_back(static_cast<std::uint8_t>(bit(gen)));
            values.push_back(small(gen) == 0 ? NAN : small(gen) * 0.5 - 1.0);  // ties, negative values and NaNs
        }
        // -2.0 lies below every value and leaves the left side empty; 3.5 is the largest possible
        // value and leaves the right side empty. NaN empties both.
        std::vector<double> thresholds{-2.0, -1.0, -0.0, 0.0, 0.75, 1.0, 3.5, 10.0, NAN};
        auto got = threshold_skews(r.groups(), values, thresholds);
        ASSERT_EQ(got.size(), thresholds.size());
        for (std::size_t k = 0; k < thresholds.size(); ++k) {
            std::vector<std::uint8_t> lhs(n), rhs(n);
            for (std::size_t i = 0; i < n; ++i) {
                lhs[i] = values[i] <= thresholds[k];
                // Not the complement of lhs: a NaN value fails both comparisons and belongs to
                // neither side.
                rhs[i] = values[i] > thresholds[k];
            }
            EXPECT_EQ(got[k].left, reference_skew(r.priv, r.unpriv, r.pos, lhs)) << round << " " << k;
            EXPECT_EQ(got[k].right, reference_skew(r.priv, r.unpriv, r.pos, rhs)) << round << " " << k;
        }
    }
}

TEST(IssueSkew, Categories) {
    Rows r{{1, 0, 1, 0, 1, 0}, {0, 1, 0, 1, 0, 1}, {1, 1, 0, 1, 1, 0}};
    std::vector<std::int64_t> codes{0, 0, 1, 1, -1, 2};
    auto got = category_skews(r.groups(), codes, 4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], 0.0);  // 1 vs 1
    EXPECT_EQ(got[1], 1.0);  // unpriv 1 vs priv 0
    EXPECT_EQ(got[2], 0.0);  // unpriv 0, no privileged row
    EXPECT_EQ(got[3], 0.0);  // no rows; the missing value (-1) belongs to no category
    // With 4 categories the codes run from 0 to 3, so 5 throws, whereas -1 above is accepted as
    // missing.
    std::vector<std::int64_t> bad{0, 0, 5, 1, 1, 1};
    EXPECT_THROW(category_skews(r.groups(), bad, 4), std::out_of_range);
}

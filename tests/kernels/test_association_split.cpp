/*
 * Checks the scores of two columns within every side of a split and every group of rows, by
 * rebuilding each side's rows and measuring them directly. In the threshold layout, threshold j
 * owns side 2j for bins up to j and side 2j + 1 for the bins above; in the category layout each
 * bin is a side. Pearson scores come as intervals that must hold the two-pass correlation or say
 * unknown. Cramér's V must equal the directly tabulated value exactly, with both ends of the
 * interval the same.
 */
#include "kernels/association_split.hpp"

#include "kernels/correlation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace orva::kernels::association_split;

namespace {

// The two-pass correlation of the selected rows, as NumPy's corrcoef computes it (in double).
double two_pass(const std::vector<double>& a, const std::vector<double>& b) {
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
    ma /= a.size(), mb /= b.size();
    double saa = 0, sbb = 0, sab = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        saa += (a[i] - ma) * (a[i] - ma), sbb += (b[i] - mb) * (b[i] - mb), sab += (a[i] - ma) * (b[i] - mb);
    // Dividing by one root after the other follows corrcoef's order of steps; a single division by
    // the root of the product could round differently. A constant column gives 0 / 0, which is
    // NaN.
    return sab / std::sqrt(saa) / std::sqrt(sbb);
}

}  // namespace

TEST(AssociationSplit, PearsonIntervalsHoldEverySideWithinEachGroup) {
    std::mt19937 rng(7);
    std::normal_distribution<double> normal(1000.0, 3.0);
    const std::size_t n = 3000;
    std::vector<double> a(n), b(n), column(n);
    std::vector<std::uint8_t> group(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Whole numbers spread around 10, so many rows lie exactly on a threshold and test that
        // equality goes left.
        column[i] = std::floor(normal(rng)) - 990.0;
        a[i] = normal(rng);
        b[i] = 0.3 * a[i] + normal(rng);
        // The value is 1 or 2, so each row is in exactly one group, about two thirds of them in
        // group 0.
        group[i] = static_cast<std::uint8_t>(1 + (rng() % 3 == 0));  // bit 0 or bit 1
    }
    const std::vector<double> thresholds{5.0, 8.0, 10.0, 12.0, 15.0};
    std::vector<std::int32_t> bin(n);
    // lower_bound makes bin <= j the same as column <= thresholds[j], the test used below to
    // rebuild the sides. Five thresholds give six bins, the last for values above 15.
    for (std::size_t i = 0; i < n; ++i)
        bin[i] = static_cast<std::int32_t>(std::lower_bound(thresholds.begin(), thresholds.end(), column[i]) -
                                           thresholds.begin());
    Input in;
    in.bin = bin, in.bins = thresholds.size() + 1, in.group = group, in.groups = 2, in.a = a, in.b = b;
    const Result r = score(in);
    ASSERT_EQ(r.sides, 2 * thresholds.size());
    for (std::size_t j = 0; j < thresholds.size(); ++j) {
        for (int right = 0; right < 2; ++right) {
            std::int64_t rows = 0;
            for (std::size_t g = 0; g < 2; ++g) {
                std::vector<double> sa, sb;
                for (std::size_t i = 0; i < n; ++i) {
                    const bool left = column[i] <= thresholds[j];
                    // Skips the rows of the other side: with right = 0 a row must be left, with
                    // right = 1 it must not be.
                    if (left != !right) continue;
                    // Counted in the first group's pass only, and before the group test, since
                    // r.rows holds a side's rows whatever their group.
                    rows += g == 0;
                    if ((group[i] >> g) & 1) sa.push_back(a[i]), sb.push_back(b[i]);
                }
                const Value v = r.at(2 * j + right, g);
                const double expected = two_pass(sa, sb);
                EXPECT_FALSE(v.unknown);
                EXPECT_LE(v.lo, expected);
                EXPECT_GE(v.hi, expected);
                // Without a limit on the width, an interval as loose as [-1, 1] would pass the two
                // checks above.
                EXPECT_LT(v.hi - v.lo, 1e-9);
            }
            EXPECT_EQ(r.rows[2 * j + right], rows);
        }
    }
}

TEST(AssociationSplit, PearsonIntervalsHoldUnderCancellation) {
    // Bins far apart (the node's centre far from each side's own mean) with small spreads: the
    // sums cancel heavily, and the interval must still hold the two-pass value (or say unknown).
    struct Case {
        double offset, spread;
    };
    for (const Case c : {Case{1e3, 1.0}, Case{1e6, 1e-3}, Case{1e9, 1.0}, Case{1e12, 1e-2}, Case{-1e15, 3.0}}) {
        std::mt19937 rng(11);
        std::normal_distribution<double> normal(0.0, 1.0);
        const std::size_t n = 2000, bins = 4;
        std::vector<double> a(n), b(n);
        std::vector<std::int32_t> bin(n);
        for (std::size_t i = 0; i < n; ++i) {
            bin[i] = static_cast<std::int32_t>(i % bins);
            // With offset 1e12 the bins sit near 0, 1e12, 2e12 and 3e12 and the node's mean near
            // 1.5e12, while the left side of threshold 0 spreads by only 1e-2. Squares around 1e24
            // must then cancel down to about 1e-4 a row, far beyond a double's 16 or so digits.
            a[i] = c.offset * bin[i] + c.spread * normal(rng);
            // Within a bin b follows a at half its slope plus noise; odd bins are also shifted
            // down by the offset, so b's sums cancel too.
            b[i] = 0.5 * (a[i] - c.offset * bin[i]) + c.spread * normal(rng) - c.offset * (bin[i] % 2);
        }
        Input in;
        in.bin = bin, in.bins = bins, in.a = a, in.b = b;
        const Result r = score(in);
        for (std::size_t j = 0; j + 1 < bins; ++j) {
            for (int right = 0; right < 2; ++right) {
                std::vector<double> sa, sb;
                for (std::size_t i = 0; i < n; ++i)
                    if ((bin[i] <= static_cast<std::int32_t>(j)) == !right) sa.push_back(a[i]), sb.push_back(b[i]);
                const Value v = r.at(2 * j + right, 0);
                // Unknown is an accepted answer here, unlike in the test before, but an interval
                // that is given must hold the value.
                if (v.unknown) continue;
                const double expected = two_pass(sa, sb);
                EXPECT_LE(v.lo, expected) << c.offset << " " << j << " " << right;
                EXPECT_GE(v.hi, expected) << c.offset << " " << j << " " << right;
            }
        }
    }
}

TEST(AssociationSplit, PearsonNaNAndUnknownSides) {
    // Category sides: 0 one row; 1 a missing value; 2 an integer constant; 3 a fractional constant;
    // 4 an infinite value; 5 an ordinary side.
    std::vector<std::int32_t> bin{0, 1, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4, 5, 5, 5, -1};
    std::vector<double> a{1, 1, NAN, 3, 4, 4, 4, 0.1, 0.1, 1, INFINITY, 2, 1, 2, 4, 9};
    std::vector<double> b{1, 2, 3, 4, 1, 2, 3, 1, 2, 1, 2, 3, 1, 3, 2, 9};
    Input in;
    in.layout = Layout::Category, in.bin = bin, in.bins = 6, in.a = a, in.b = b;
    const Result r = score(in);
    // These three are certainly NaN, not merely unknown: one row has no spread, a missing value
    // spreads through the sums, and the mean of 4, 4, 4 is exactly 4, which leaves 0 / 0.
    for (std::size_t side : {0, 1, 2}) {
        EXPECT_TRUE(std::isnan(r.at(side, 0).lo)) << side;
        EXPECT_FALSE(r.at(side, 0).unknown) << side;
    }
    // A fractional constant such as 0.1 can round in sums and means and leave a tiny false spread,
    // so NaN is not claimed for it.
    EXPECT_TRUE(r.at(3, 0).unknown);
    EXPECT_TRUE(r.at(4, 0).unknown);
    // The means are 7/3 and 2, so the products sum to 4/3 - 1/3 + 0 = 1 and the squares to 14/3
    // and 2, whose product is 28/3. The result is about 0.327.
    const double expected = 1.0 / std::sqrt(28.0 / 3.0);  // a = 1, 2, 4 against b = 1, 3, 2
    EXPECT_LE(r.at(5, 0).lo, expected);
    EXPECT_GE(r.at(5, 0).hi, expected);
    // Rows with a NaN or an infinite value still count towards their side.
    EXPECT_EQ(r.rows, (std::vector<std::int64_t>{1, 3, 3, 2, 3, 3}));
}

TEST(AssociationSplit, CramersVHasTheBitsOfTheSideTable) {
    std::mt19937 rng(3);
    const std::size_t n = 800;
    std::vector<std::int32_t> bin(n), ca(n), cb(n);
    for (std::size_t i = 0; i < n; ++i) {
        bin[i] = static_cast<std::int32_t>(rng() % 4);
        ca[i] = static_cast<std::int32_t>(rng() % 5) - (rng() % 20 == 0);  // a few missing values
        // rng() makes this sum unsigned, so cb stays within 0 to 2 even where ca is -1 and bin is
        // 0.
        cb[i] = static_cast<std::int32_t>((ca[i] + bin[i] + rng() % 2) % 3);
    }
    Input in;
    in.measure = Measure::CramersV, in.bin = bin, in.bins = 4, in.ca = ca, in.cb = cb, in.ka = 5, in.kb = 3;
    const Result r = score(in);
    for (std::size_t j = 0; j < 3; ++j) {
        // The left side of threshold j holds bins 0..j; row 0 of the table (code 0) is empty when
        // only code -1 and up appear, and dropped as the measure drops it.
        std::vector<std::int64_t> codes_a, codes_b;
        for (std::size_t i = 0; i < n; ++i)
            if (bin[i] <= static_cast<std::int32_t>(j)) codes_a.push_back(ca[i]), codes_b.push_back(cb[i]);
        const auto table = orva::kernels::cross_tabulate(codes_a, codes_b, 5, 3);
        const double expected = orva::kernels::cramers_v(table.counts, table.rows, table.cols);
        // Exact equality, not nearness: the measure depends on whole counts only, so the same
        // table must give the same bits.
        EXPECT_EQ(r.at(2 * j, 0).lo, expected);
        EXPECT_EQ(r.at(2 * j, 0).hi, expected);
    }
}

// Cramér's V of every side within every group, and the rows of every side, by layout and by the
// rows' groups (none, one group read from the flags, two), against the table of the side's rows
// within the group as the measure tabulates it. Rows on no side (bin -1), rows in neither group and
// rows with a missing code are among them.
TEST(AssociationSplit, CramersVWithinEachGroupOfEverySide) {
    struct Case {
        Layout layout;
        std::size_t groups;
        bool flags;
    };
    for (const Case c : {Case{Layout::Category, 1, false}, Case{Layout::Threshold, 1, false},
                         Case{Layout::Category, 1, true}, Case{Layout::Threshold, 1, true},
                         Case{Layout::Category, 2, true}, Case{Layout::Threshold, 2, true}}) {
        std::mt19937 rng(11);
        const std::size_t n = 3000, bins = 4;
        std::vector<std::int32_t> bin(n), ca(n), cb(n);
        std::vector<std::uint8_t> group(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Draws -1 to 3, so about a fifth of the rows lie on no side.
            bin[i] = static_cast<std::int32_t>(rng() % (bins + 1)) - 1;
            ca[i] = static_cast<std::int32_t>(rng() % 5) - (rng() % 20 == 0);
            cb[i] = static_cast<std::int32_t>((rng() % 3 + (ca[i] > 2)) % 3) - (rng() % 25 == 0);
            group[i] = static_cast<std::uint8_t>(rng() % 4);  // neither, either or both groups
        }
        Input in;
        in.measure = Measure::CramersV, in.layout = c.layout, in.bin = bin, in.bins = bins;
        in.ca = ca, in.cb = cb, in.ka = 5, in.kb = 3;
        // Without flags the group input stays unset and every row of a side counts. With flags and
        // one group, only rows with bit 0 set do.
        if (c.flags) in.group = group;
        in.groups = c.groups;
        const Result r = score(in);
        // Four bins make 4 category sides, or 3 thresholds with 2 sides each, which is 6.
        const std::size_t sides = c.layout == Layout::Category ? bins : 2 * (bins - 1);
        ASSERT_EQ(r.sides, sides);
        for (std::size_t s = 0; s < sides; ++s) {
            auto in_side = [&](std::int32_t b) {
                // Must come first: -1 <= j holds for every threshold, so these rows would
                // otherwise land on each left side.
                if (b < 0) return false;
                if (c.layout == Layout::Category) return b == static_cast<std::int32_t>(s);
                const auto j = static_cast<std::int32_t>(s / 2);
                return s % 2 == 0 ? b <= j : b > j;
            };
            std::int64_t rows = 0;
            for (std::size_t i = 0; i < n; ++i) rows += in_side(bin[i]);
            EXPECT_EQ(r.rows[s], rows);
            for (std::size_t g = 0; g < c.groups; ++g) {
                std::vector<std::int64_t> codes_a, codes_b;
                std::int64_t count = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    if (!in_side(bin[i]) || (c.flags && !((group[i] >> g) & 1))) continue;
                    ++count;
                    codes_a.push_back(ca[i]), codes_b.push_back(cb[i]);
                }
                // Makes sure each comparison rests on at least two rows and not on an empty table.
                ASSERT_GE(count, 2);
                const auto table = orva::kernels::cross_tabulate(codes_a, codes_b, 5, 3);
                const double expected = orva::kernels::cramers_v(table.counts, table.rows, table.cols);
                EXPECT_EQ(r.at(s, g).lo, expected) << "side " << s << " group " << g;
                EXPECT_EQ(r.at(s, g).hi, expected);
            }
        }
    }
}

/*
 * Checks how values and category codes are turned into bin numbers and how scored sides are folded
 * into bounds for a split. Random inputs are compared with std::lower_bound, or with the same
 * codes held as bytes, and -1 marks a missing value throughout. The continuous plan is held to the
 * same threshold binning. The bounds are tested on as::Result objects filled by hand, so no
 * scoring runs here.
 */
#include "kernels/association_bins.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace orva::kernels::association_bins;
namespace as = orva::kernels::association_split;

TEST(AssociationBins, ThresholdBinsAreTheLowerBoundPlaces) {
    std::mt19937 rng(3);
    for (int round = 0; round < 300; ++round) {
        std::vector<double> t;
        // Zero to eight draws, so the empty threshold list comes up too; every number then falls
        // in bin 0.
        for (std::size_t k = rng() % 9; k > 0; --k) t.push_back(static_cast<double>(rng() % 20));
        std::sort(t.begin(), t.end());
        t.erase(std::unique(t.begin(), t.end()), t.end());
        ASSERT_TRUE(ascending(t));
        std::vector<double> values;
        // Half steps from -1.0 to 20.5 put values below, on, between and above thresholds drawn
        // from 0 to 19.
        for (int i = 0; i < 40; ++i) values.push_back(rng() % 10 == 0 ? std::nan("") : (rng() % 44) / 2.0 - 1.0);
        const std::vector<std::int32_t> bin = threshold_bins(values, t);
        for (std::size_t i = 0; i < values.size(); ++i) {
            // A value equal to a threshold takes that threshold's bin: with t = {2, 5}, 2 gives 0,
            // 3 gives 1 and 6 gives 2. So bin <= j says the same as value <= t[j]. NaN is tested
            // first, because lower_bound would put it in bin 0.
            const auto expected = std::isnan(values[i]) ? -1 : std::lower_bound(t.begin(), t.end(), values[i]) - t.begin();
            ASSERT_EQ(bin[i], expected) << values[i];
        }
    }
    EXPECT_FALSE(ascending(std::vector<double>{1.0, 1.0}));
    EXPECT_FALSE(ascending(std::vector<double>{std::nan("")}));
}

TEST(AssociationBins, CategoryBinsNumberCodesByFirstAppearance) {
    const std::vector<std::int32_t> code{9, 3, 1, 9, 3, 0, 2, 1};  // code 9 is no node row's
    const std::vector<std::int64_t> rows{1, 2, 4, 5, 6, 7};           // codes 3, 1, 3, 0, 2, 1
    const std::vector<char> missing{0, 0, 1, 0, 0, 0, 0, 0, 0, 0};    // code 2 stands for a missing value
    const CategoryPlan p = category_plan(code, rows, missing);
    EXPECT_EQ(p.order, (std::vector<std::int32_t>{3, 1, 0, 2}));
    // The missing code 2 keeps its place in the order, but its row gets bin -1 and not 3.
    EXPECT_EQ(p.bin, (std::vector<std::int32_t>{0, 1, 0, 2, -1, 1}));
    // The same codes as bytes plan alike, on random codes too.
    const std::vector<std::uint8_t> bytes(code.begin(), code.end());
    const CategoryPlan b = category_plan(bytes, rows, missing);
    EXPECT_EQ(b.order, p.order);
    EXPECT_EQ(b.bin, p.bin);
    std::mt19937 rng(5);
    for (int round = 0; round < 50; ++round) {
        // At most 256 codes, so the largest is 255 and the copy to bytes below loses nothing.
        const std::size_t k = 1 + rng() % 256;
        std::vector<std::int32_t> wide(300);
        for (auto& c : wide) c = static_cast<std::int32_t>(rng() % k);
        std::vector<char> gaps(k);
        for (auto& g : gaps) g = rng() % 7 == 0;
        std::vector<std::int64_t> some;
        for (std::int64_t i = 0; i < 300; ++i)
            if (rng() % 3) some.push_back(i);
        const CategoryPlan w = category_plan(wide, some, gaps);
        const CategoryPlan n = category_plan(std::vector<std::uint8_t>(wide.begin(), wide.end()), some, gaps);
        ASSERT_EQ(w.order, n.order);
        ASSERT_EQ(w.bin, n.bin);
    }
}

TEST(AssociationBins, MedianIsNumPysMedian) {
    std::vector<double> odd{5.0, 1.0, 3.0}, even{4.0, 1.0, 3.0, 2.0}, missing{1.0, std::nan("")}, none;
    EXPECT_EQ(median_value(odd), 3.0);
    EXPECT_EQ(median_value(even), 2.5);
    EXPECT_FALSE(median_value(missing));
    EXPECT_FALSE(median_value(none));
    const double big = std::numeric_limits<double>::max();
    std::vector<double> overflow{big, big};
    EXPECT_TRUE(std::isinf(*median_value(overflow)));  // (big + big) / 2 as NumPy's mean adds them
}

TEST(AssociationBins, ContinuousPlanBinsByItsCandidates) {
    const std::vector<double> constant{2.0, 2.0, 2.0};
    EXPECT_FALSE(plan_continuous(constant, std::vector<double>{0.5}).two);
    const std::vector<double> values{1.0, 4.0, 2.0, std::nan(""), 3.0};
    const ContinuousPlan median = plan_continuous(values, {});
    EXPECT_TRUE(median.two && median.median);
    EXPECT_FALSE(median.median_known);  // a missing value: NumPy's own median
    const std::vector<double> clean{1.0, 4.0, 2.0, 3.0};
    const ContinuousPlan m = plan_continuous(clean, {});
    ASSERT_TRUE(m.median_known && m.binned);
    // The middle values of 1, 2, 3, 4 give (2 + 3) / 2 = 2.5, so 1 and 2 go to bin 0, and 4 and 3
    // to bin 1.
    EXPECT_EQ(m.thresholds.values, std::vector<double>{2.5});
    EXPECT_EQ(m.bin, (std::vector<std::int32_t>{0, 1, 0, 1}));
    const ContinuousPlan q = plan_continuous(clean, std::vector<double>{0.25, 0.5, 0.75});
    ASSERT_TRUE(q.binned);
    EXPECT_EQ(q.bin, threshold_bins(clean, q.thresholds.values));
}

TEST(AssociationBins, SplitBoundsFoldTheSidesAsTheScorersDo) {
    as::Result r;
    r.groups = 1;
    // Threshold layout, one candidate: left 5 rows r in [-0.4, -0.2], right 3 rows r = 0.3.
    r.sides = 2;
    r.rows = {5, 3};
    r.values = {{-0.4, -0.2, false}, {0.3, 0.3, false}};
    // The larger absolute value of the two sides counts: |left| lies in [0.2, 0.4] and |right| is
    // 0.3, so lo = max(0.2, 0.3) and hi = max(0.4, 0.3).
    auto b = split_bounds(r, false, 2, 0, false, 2.0);
    EXPECT_FALSE(b.unknown);
    EXPECT_DOUBLE_EQ(b.lo, 0.3);
    EXPECT_DOUBLE_EQ(b.hi, 0.4);
    // A side with no more rows than min_samples is left out; fewer than two rows on a side: 0.
    b = split_bounds(r, false, 2, 0, false, 3.0);
    EXPECT_DOUBLE_EQ(b.lo, 0.2);
    EXPECT_DOUBLE_EQ(b.hi, 0.4);
    r.rows = {1, 7};
    // The single row on the left makes the whole split 0, although the right side has 7 rows and a
    // value of 0.3.
    b = split_bounds(r, false, 2, 0, false, 0.0);
    EXPECT_EQ(b.lo, 0.0);
    EXPECT_EQ(b.hi, 0.0);
    // NaN skipped, unknown carried.
    r.rows = {5, 5};
    r.values = {{std::nan(""), std::nan(""), false}, {0.0, 0.0, true}};
    b = split_bounds(r, false, 2, 0, false, 0.0);
    EXPECT_TRUE(b.unknown);
    // Correlation: |p - u| within each side of at least min_samples rows; categorical sides are bins.
    as::Result c;
    c.groups = 2;
    c.sides = 2;
    c.rows = {4, 2};
    // Values run side by side with the groups inside: side 0 holds 0.5 and [0.1, 0.2], side 1
    // holds 0.9 and -0.9.
    c.values = {{0.5, 0.5, false}, {0.1, 0.2, false}, {0.9, 0.9, false}, {-0.9, -0.9, false}};
    // Only side 0 has the 4 rows asked for, giving |0.5 - [0.1, 0.2]| = [0.3, 0.4]. Exactly 4 is
    // enough here, while the threshold case above needs more than min_samples.
    b = split_bounds(c, true, 2, 0, true, 4.0);
    EXPECT_DOUBLE_EQ(b.lo, 0.3);
    EXPECT_DOUBLE_EQ(b.hi, 0.4);
    // Side 1 now counts as well, and its 0.9 + 0.9 = 1.8 exceeds side 0's 0.4.
    b = split_bounds(c, true, 2, 0, true, 2.0);
    EXPECT_DOUBLE_EQ(b.lo, 1.8);
    EXPECT_TRUE(table_fits(2, 2, 4, 2));
    EXPECT_FALSE(table_fits(as::kMaxTableCells, 2, 1, 1));
}

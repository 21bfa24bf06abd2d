#include "kernels/contingency.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace ck = orva::kernels::contingency;

namespace {

std::vector<std::int32_t> bins(const std::vector<double>& values, const std::vector<double>& breakpoints,
                               std::int32_t missing = 99) {
    std::vector<std::int32_t> out(values.size());
    ck::classes_from_bins(values, breakpoints, missing, out);
    return out;
}

std::vector<double> table_of(const std::vector<std::int32_t>& t, std::size_t nt, const std::vector<std::int32_t>& f,
                             std::size_t nf) {
    ck::ClassList target{t, nt}, feature{f, nf};
    return ck::conditional_table(ck::joint_counts(target, feature), ck::class_counts(feature), t.size(), f.size());
}

}  // namespace

TEST(Contingency, BinsFollowDigitize) {
    // Breakpoints of the values 1..20 at the levels 0.0 .. 0.9.
    std::vector<double> bp{1, 2.9, 4.8, 6.7, 8.6, 10.5, 12.4, 14.3, 16.2, 18.1};
    EXPECT_EQ(bins({1, 3, 18.1, 19, 20, 0.5}, bp), (std::vector<std::int32_t>{0, 1, 9, 9, 9, -1}));
    // Equal breakpoints: a value on the repeated one takes the highest bin of the run.
    EXPECT_EQ(bins({5, 5, 4, 7}, {4, 5, 5, 5, 6}), (std::vector<std::int32_t>{3, 3, 0, 4}));
    // One breakpoint: everything at or above it is the single bin; NaN is the missing class.
    EXPECT_EQ(bins({2, 9, std::nan("")}, {2}, 1), (std::vector<std::int32_t>{0, 0, 1}));
    EXPECT_THROW(bins({1}, {2, 1}), std::invalid_argument);
    EXPECT_THROW(bins({1}, {1, std::nan("")}), std::invalid_argument);
}

TEST(Contingency, CodesAreRanked) {
    std::vector<std::int64_t> codes{0, 1, -1, 2, 0};
    std::vector<std::int32_t> rank{2, 0, 1}, out(codes.size());
    ck::classes_from_codes(codes, rank, 3, out);
    EXPECT_EQ(out, (std::vector<std::int32_t>{2, 0, 3, 1, 2}));
    std::vector<std::int64_t> bad{3};
    std::vector<std::int32_t> one(1);
    EXPECT_THROW(ck::classes_from_codes(bad, rank, 3, one), std::out_of_range);
}

TEST(Contingency, WorkedExampleWithClassesOfTheOtherDataset) {
    // Targets 0, 0, 1, 1; feature a, a, b, b; classes a, b, c (c only in the other dataset).
    auto table = table_of({0, 0, 1, 1}, 2, {0, 0, 1, 1}, 3);
    ASSERT_EQ(table.size(), 6u);
    EXPECT_EQ(table[0], 1.0);
    EXPECT_EQ(table[1], 0.0);
    EXPECT_TRUE(std::isnan(table[2]));
    EXPECT_EQ(table[3], 0.0);
    EXPECT_EQ(table[4], 1.0);
    EXPECT_TRUE(std::isnan(table[5]));
}

TEST(Contingency, SameBitsAsThePlainComputation) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 20; ++round) {
        const std::size_t n = 1 + rng() % 3000, nt = 1 + rng() % 5, nf = 1 + rng() % 12;
        std::vector<std::int32_t> t(n), f(n);
        for (auto& x : t) x = static_cast<std::int32_t>(rng() % nt);
        for (auto& x : f) x = static_cast<std::int32_t>(rng() % nf);
        // The plain computation: add one per row, divide by the rows, then by each class share.
        std::vector<double> plain(nt * nf, 0.0), share(nf, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            plain[t[i] * nf + f[i]] += 1;
            share[f[i]] += 1;
        }
        for (auto& s : share) s = s / static_cast<double>(n);
        for (auto& c : plain) c = c / static_cast<double>(n);
        for (std::size_t c = 0; c < plain.size(); ++c) plain[c] = plain[c] / share[c % nf];

        auto table = table_of(t, nt, f, nf);
        ASSERT_EQ(table.size(), plain.size());
        for (std::size_t c = 0; c < plain.size(); ++c) {
            if (std::isnan(plain[c]))
                EXPECT_TRUE(std::isnan(table[c]));
            else
                EXPECT_EQ(table[c], plain[c]) << "round " << round << " cell " << c;
        }
    }
}

TEST(Contingency, CountsOverTheTargetRows) {
    std::vector<std::int32_t> t{0, 1}, f{1, 1, 0};
    ck::ClassList target{t, 2}, feature{f, 2};
    EXPECT_EQ(ck::joint_counts(target, feature), (std::vector<std::int64_t>{0, 1, 0, 1}));
    EXPECT_EQ(ck::class_counts(feature), (std::vector<std::int64_t>{1, 2}));
    // A feature list shorter than the target list, and classes outside their range.
    EXPECT_THROW(ck::joint_counts(ck::ClassList{f, 2}, ck::ClassList{t, 2}), std::out_of_range);
    EXPECT_THROW(ck::joint_counts(ck::ClassList{t, 1}, feature), std::out_of_range);
    std::vector<std::int32_t> below{-1};
    EXPECT_THROW(ck::class_counts(ck::ClassList{below, 2}), std::out_of_range);
    // No feature class: an empty table; no target rows: NaN (0 / 0) without an error.
    EXPECT_TRUE(ck::conditional_table({}, {}, 2, 2).empty());
    std::vector<std::int64_t> joint{0, 0}, counts{0};
    auto empty_rows = ck::conditional_table(joint, counts, 0, 0);
    EXPECT_TRUE(std::isnan(empty_rows[0]) && std::isnan(empty_rows[1]));
}

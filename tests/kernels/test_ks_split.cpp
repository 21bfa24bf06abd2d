#include "kernels/ks_split.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace orva::kernels;

// Values worked out by hand from the two empirical distribution functions.
TEST(KsStatistic, AgainstWholeSample) {
    std::vector<double> whole{1, 2, 3, 4};
    auto s = ks_sample(whole);
    EXPECT_EQ(s.values, (std::vector<double>{1, 2, 3, 4}));
    std::vector<double> same{1, 2, 3, 4}, low{1, 2}, high{3, 4};
    EXPECT_EQ(ks_statistic(s, same), 0.0);
    EXPECT_EQ(ks_statistic(s, low), 0.5);   // at 2: 2/4 - 2/2 = -0.5
    EXPECT_EQ(ks_statistic(s, high), 0.5);  // at 2: 2/4 - 0 = 0.5
}

TEST(KsStatistic, TiesCountedUpToEachValue) {
    std::vector<double> whole{0, 0, 0, 1, 1, 5};
    auto s = ks_sample(whole);
    EXPECT_EQ(s.counts_le, (std::vector<std::int64_t>{3, 5, 6}));
    std::vector<double> group{1, 1};
    EXPECT_EQ(ks_statistic(s, group), 3.0 / 6.0 - 0.0);
}

TEST(SplitScores, SmallSidesAndNaN) {
    std::vector<double> y{1, 2, 3, 4, 5, 6};
    auto s = ks_sample(y);
    std::vector<double> column{0, 0, 1, 1, NAN, 2};
    std::vector<double> thresholds{0, 0.5, 1, 2, NAN};
    auto scores = split_scores_continuous(s, column, y, thresholds);
    ASSERT_EQ(scores.size(), 5u);
    // <= 0 : {1,2} vs {3,4,6}; the larger side distance is the low side's 4/6 - 1 ... computed below.
    std::vector<double> lo{1, 2}, hi{3, 4, 6};
    double expect = std::max(ks_statistic(s, lo), ks_statistic(s, hi));
    EXPECT_EQ(scores[0], expect);
    EXPECT_EQ(scores[1], expect);
    EXPECT_EQ(scores[3], 0.0);  // nothing above the largest value
    EXPECT_EQ(scores[4], 0.0);  // NaN matches no row
}

TEST(SplitScores, CategoricalCodes) {
    std::vector<double> y{1, 2, 3, 4, 5, 6};
    auto s = ks_sample(y);
    std::vector<std::int64_t> codes{0, 0, 1, 1, -1, 1};
    std::vector<std::int64_t> candidates{0, 1, -1};
    auto scores = split_scores_categorical(s, codes, y, candidates);
    std::vector<double> a{1, 2}, rest{3, 4, 5, 6};
    EXPECT_EQ(scores[0], std::max(ks_statistic(s, a), ks_statistic(s, rest)));
    std::vector<double> b{3, 4, 6}, not_b{1, 2, 5};
    EXPECT_EQ(scores[1], std::max(ks_statistic(s, b), ks_statistic(s, not_b)));
    EXPECT_EQ(scores[2], 0.0);
}

// p-values of the two-sample test with its default method on samples of these sizes whose
// statistic is `d` (computed from counts, before the exact method rounds it to its lattice).
TEST(KsPvalue, ExactAsTheTestGivesIt) {
    struct Case {
        std::int64_t n1, n2;
        double d, p, lattice_d;
    };
    const Case cases[] = {
        {7, 5, 0.5142857142857142, 0.3282828282828283, 0.5142857142857142},
        {30, 30, 0.16666666666666674, 0.8079631540901643, 0.16666666666666666},  // equal sizes
        {400, 251, 0.2129980079681275, 1.280921499150483e-06, 0.21299800796812748},
        {9000, 10000, 0.1606111111111111, 4.5269469402467056e-107, 0.16061111111111112},
        // wide bands, whose early columns hold runs of zeros; the last one's share is subnormal
        {6000, 5000, 0.17, 2.8867361979585e-69, 0.17},
        {9999, 7001, 0.12, 4.258088838105818e-52, 0.12000000171421227},
        {3000, 2000, 0.5, 2.4053939919254857e-273, 0.5},
        {9000, 8000, 0.3, 8.404e-321, 0.3},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(ks_exact_method(c.n1, c.n2));
        const KsExact r = ks_exact_pvalue(c.n1, c.n2, c.d);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.p, c.p) << c.n1 << " " << c.n2;
        EXPECT_EQ(r.d, c.lattice_d);
    }
    EXPECT_EQ(ks_exact_pvalue(4, 6, 0.0).p, 1.0);
    EXPECT_FALSE(ks_exact_method(10001, 3));
    EXPECT_EQ(ks_asymptotic_size(10001, 3), 3.0);     // 30003 / 10004 = 2.999...
    EXPECT_EQ(ks_asymptotic_size(20000, 20000), 10000.0);
}

// Many p-values at once (walks as waves, or side by side, of unequal lengths, ending at different
// times, some with runs of zeros) give the bits each gives alone, however many lanes advance together.
TEST(KsPvalue, BatchGivesTheSingleValues) {
    std::vector<KsQuery> queries;
    for (std::int64_t n1 : {1, 3, 17, 250, 999})
        for (std::int64_t n2 : {1, 2, 17, 40, 701})
            for (double d : {0.0, 0.01, 0.2, 0.55, 1.0}) queries.push_back({n1, n2, d});
    for (double d : {0.17, 0.3}) queries.push_back({6000, 5000, d});
    queries.push_back({3000, 2000, 0.5});
    queries.push_back({9999, 7001, 0.12});
    std::vector<KsExact> single;
    for (const KsQuery& q : queries) single.push_back(ks_exact_pvalue(q.n1, q.n2, q.d));
    for (Walks walks : {Walks::Fastest, Walks::Lanes, Walks::Plain}) {
        for (std::size_t lanes : {1, 3, 4, 9, 12, 16}) {
            std::vector<KsExact> out(queries.size());
            std::size_t next = 0;
            ks_exact_pvalues(queries, out, [&] { return next++; }, lanes, walks);
            for (std::size_t q = 0; q < queries.size(); ++q) {
                EXPECT_EQ(out[q].p, single[q].p) << q << " lanes " << lanes << " walks " << static_cast<int>(walks);
                EXPECT_EQ(out[q].d, single[q].d) << q;
                EXPECT_EQ(out[q].ok, single[q].ok) << q;
            }
        }
    }
}

// Floors lie below the p-values, by no more than a few orders of magnitude where those are normal
// numbers (past 1e-290 there is none).
TEST(KsPvalue, FloorsBelowThePvalues) {
    std::uint64_t state = 12345;
    auto next = [&] { return (state = state * 6364136223846793005ULL + 1442695040888963407ULL) >> 11; };
    auto uniform = [&] { return static_cast<double>(next()) / 9007199254740992.0; };
    for (int k = 0; k < 200; ++k) {
        const std::int64_t most = k < 10 ? 9999 : 2999;
        const auto n1 = static_cast<std::int64_t>(2 + next() % most), n2 = static_cast<std::int64_t>(2 + next() % most);
        const double d = 0.45 * uniform();
        const double p = ks_exact_pvalue(n1, n2, d).p, floor = ks_exact_floor(n1, n2, d);
        EXPECT_LE(floor, p) << n1 << " " << n2 << " " << d;
        EXPECT_LE(ks_exact_floor(n1, n2, d, Floor::Peak), floor) << n1 << " " << n2 << " " << d;
        if (p > 1e-280) EXPECT_GT(floor, p * 1e-4) << n1 << " " << n2 << " " << d;
    }
    EXPECT_EQ(ks_exact_floor(40, 70, 0.0), 1.0);
    // Smirnov's sum, every term of it in long double.
    auto smirnov_sum = [](std::int64_t n, double x) {
        long double sum = 0;
        for (std::int64_t j = 0; j <= static_cast<std::int64_t>(std::floor(n * (1 - x))); ++j) {
            const long double a = 1 - x - static_cast<long double>(j) / n, b = x + static_cast<long double>(j) / n;
            if (a <= 0) continue;
            sum += std::exp(std::lgamma(static_cast<long double>(n) + 1) - std::lgamma(static_cast<long double>(j) + 1) -
                            std::lgamma(static_cast<long double>(n - j) + 1) + (n - j) * std::log(a) + (j - 1) * std::log(b));
        }
        return static_cast<double>(x * sum);
    };
    auto bounds_hold = [&](std::int64_t n, double x) {
        const double sum = smirnov_sum(n, x), floor = smirnov_floor(n, x);
        EXPECT_LE(floor, sum) << n << " " << x;
        EXPECT_LE(smirnov_floor(n, x, Floor::Peak), floor) << n << " " << x;
        EXPECT_GE(smirnov_ceiling(n, x), sum) << n << " " << x;
        const double close = smirnov_sum_ceiling(n, x);
        EXPECT_GE(close, sum) << n << " " << x;
        if (sum > 1e-280) EXPECT_LE(close, sum * (1 + 2e-6 + 2e-7 * std::fabs(std::log(sum)))) << n << " " << x;
        if (n * x * x < 20) EXPECT_LT(smirnov_ceiling(n, x), sum * 1e2) << n << " " << x;  // close at moderate tails
        if (sum > 1e-280) EXPECT_GT(floor, sum * 1e-3) << n << " " << x;
    };
    for (int k = 0; k < 60; ++k) {
        const auto n = static_cast<std::int64_t>(141 + next() % 20000);
        bounds_hold(n, std::sqrt(2.2 / n) + uniform() * (std::sqrt(370.0 / n) - std::sqrt(2.2 / n)));
    }
    // Sizes of the largest nodes, at the edges of the tables of log-factorials.
    for (std::int64_t n : {65535, 65536, 65537, 131073, 300001})
        for (double nxx : {3.0, 40.0}) bounds_hold(n, std::sqrt(nxx / static_cast<double>(n)));
    // Where n x^2 is small the sum's terms spread widest: the point floor holds it within a factor
    // of a few (and twice it the two-sided tail, at least the one-sided one).
    for (int k = 0; k < 60; ++k) {
        const auto n = static_cast<std::int64_t>(141 + next() % 20000);
        const double x = (0.05 + uniform()) * std::sqrt(2.2 / n);
        const double sum = smirnov_sum(n, x), point = smirnov_point_floor(n, x);
        EXPECT_LE(point, sum) << n << " " << x;
        EXPECT_LE(point, smirnov_floor(n, x, Floor::Peak)) << n << " " << x;
        EXPECT_GT(point, sum * 0.1) << n << " " << x;
    }
    EXPECT_EQ(smirnov_point_floor(100, 0.0), 0.0);
    EXPECT_EQ(smirnov_point_floor(100, 0.6), 0.0);  // past every value: nothing to count
    for (std::int64_t n : {1, 2, 5, 30, 140}) {  // few values: Massart's bound from n x^2 = 2 up
        for (double x = std::sqrt(2.0 / n) + 1e-9; x < 1.0; x += 0.01) EXPECT_GE(smirnov_ceiling(n, x), smirnov_sum(n, x)) << n << " " << x;
    }
    // The close ceiling at every size and tail, values n x and n (1 - x) whole among them (where a
    // term's base is 0 or its rounding hides it).
    for (std::int64_t n : {1, 2, 5, 30, 140, 1000})
        for (double x = 0.001; x < 1.0; x += 0.0137) {
            for (double at : {x, std::round(x * n) / n}) {
                if (!(at > 0.0 && at < 1.0)) continue;
                const double sum = smirnov_sum(n, at);
                EXPECT_GE(smirnov_sum_ceiling(n, at), sum) << n << " " << at;
                if (sum > 1e-280)
                    EXPECT_LE(smirnov_sum_ceiling(n, at), sum * (1 + 2e-6 + 2e-7 * std::fabs(std::log(sum)))) << n << " " << at;
            }
        }
    EXPECT_EQ(smirnov_sum_ceiling(100, 0.0), 1.0);
    EXPECT_EQ(smirnov_sum_ceiling(100, 1.0), 1.0);
    EXPECT_EQ(smirnov_ceiling(100, 0.1), 1.0);
    EXPECT_EQ(smirnov_floor(100, 0.0), 0.0);
    EXPECT_EQ(smirnov_floor(100, 1.0), 0.0);
}

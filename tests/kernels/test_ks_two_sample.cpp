#include "kernels/ks_two_sample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

using namespace orva::kernels;

namespace {

// The NumPy computation written out: both samples sorted, the counts at or below every pooled
// value by binary search, the differences of the shares, the larger of the greatest and the
// negated least (clipped to [0, 1]).
template <class T>
double reference_statistic(std::vector<T> x, std::vector<T> y) {
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& pooled : {x, y})
        for (T v : pooled) {
            const auto i = std::upper_bound(x.begin(), x.end(), v) - x.begin();
            const auto j = std::upper_bound(y.begin(), y.end(), v) - y.begin();
            const double diff = static_cast<double>(i) / static_cast<double>(x.size()) -
                                static_cast<double>(j) / static_cast<double>(y.size());
            lo = std::min(lo, diff);
            hi = std::max(hi, diff);
        }
    const double min_s = std::min(1.0, std::max(0.0, -lo));
    return min_s > hi ? min_s : hi;
}

// Eight threads taking the work items as they come, so that stretches and chunks end anywhere.
void threaded(std::size_t n, std::size_t, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i);
        });
    for (auto& t : threads) t.join();
}

template <class T>
void expect_reference(const std::vector<T>& x, const std::vector<T>& y) {
    const double expected = reference_statistic(x, y);
    for (const Spread& spread : {Spread(serial_spread), Spread(threaded)}) {
        const KsTwoSample s = ks_two_sample(std::span<const T>(x), std::span<const T>(y), spread);
        EXPECT_FALSE(s.missing);
        EXPECT_EQ(s.d, expected) << "sizes " << x.size() << " and " << y.size();
    }
}

}  // namespace

TEST(KsTwoSample, HandWorked) {
    // At 2: 2/4 - 0/2 = 0.5; at 4 both reach 1.
    const std::vector<double> x{1, 2, 3, 4}, y{3, 4};
    EXPECT_EQ(ks_two_sample(std::span<const double>(x), std::span<const double>(y)).d, 0.5);
    // Ties across the samples count up to each value: at 0, 3/4 - 1/2.
    const std::vector<std::int64_t> a{0, 0, 0, 5}, b{0, 5};
    EXPECT_EQ(ks_two_sample(std::span<const std::int64_t>(a), std::span<const std::int64_t>(b)).d, 0.25);
}

TEST(KsTwoSample, RandomSamplesWithTiesAgainstReference) {
    std::mt19937_64 rng(7);
    for (std::size_t n1 : {1u, 2u, 17u, 3000u, 200000u})
        for (std::size_t n2 : {1u, 5u, 4096u, 150001u}) {
            std::normal_distribution<double> normal(0.0, 1.0);
            std::uniform_int_distribution<int> small(-3, 3);
            std::vector<double> x(n1), y(n2);
            std::vector<std::int64_t> xi(n1), yi(n2);
            for (auto& v : x) v = normal(rng);
            for (auto& v : y) v = 0.1 + normal(rng);
            for (auto& v : xi) v = small(rng);
            for (auto& v : yi) v = small(rng) + (n2 % 2);
            expect_reference(x, y);
            expect_reference(xi, yi);
            // Rounded values: long runs of ties that straddle the stretches of the walk.
            for (auto& v : x) v = std::round(v * 4) / 4;
            for (auto& v : y) v = std::round(v * 4) / 4;
            expect_reference(x, y);
        }
}

TEST(KsTwoSample, ExtremeValues) {
    constexpr auto inf = std::numeric_limits<double>::infinity();
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min(), highest = std::numeric_limits<std::int64_t>::max();
    std::mt19937_64 rng(3);
    // -0.0 equals 0.0, the infinities and the subnormals order as values.
    const std::vector<double> specials{-0.0, 0.0, inf, -inf, 5e-324, -5e-324, 1.7976931348623157e308, -2.5, 2.5};
    std::vector<double> x(100000), y(70000);
    std::uniform_int_distribution<std::size_t> pick(0, specials.size() - 1);
    for (auto& v : x) v = specials[pick(rng)];
    for (auto& v : y) v = specials[pick(rng) / 2 * 2];
    expect_reference(x, y);
    const std::vector<double> zeros{-0.0, -0.0}, positive_zeros{0.0};
    EXPECT_EQ(ks_two_sample(std::span<const double>(zeros), std::span<const double>(positive_zeros)).d, 0.0);
    // Integers at the limits of int64, with one outlier far from the rest (the range's leading
    // digit then holds nearly every key).
    std::vector<std::int64_t> xi(120000), yi(90000);
    std::uniform_int_distribution<std::int64_t> near(0, 1000000), any(lowest, highest);
    for (auto& v : xi) v = near(rng);
    for (auto& v : yi) v = near(rng) + 10;
    xi[5] = highest;
    yi[7] = lowest;
    expect_reference(xi, yi);
    for (auto& v : xi) v = any(rng);
    for (auto& v : yi) v = any(rng) % 2 ? highest : lowest;
    expect_reference(xi, yi);
    // Every value the same: the statistic is 0.
    const std::vector<std::int64_t> same(50000, highest), one{highest};
    expect_reference(same, one);
}

TEST(KsTwoSample, MissingAndEmpty) {
    const std::vector<double> with_nan{1.0, NAN}, plain{1.0, 2.0}, empty;
    for (auto [x, y] : {std::pair{&with_nan, &plain}, {&plain, &with_nan}, {&with_nan, &empty}}) {
        const KsTwoSample s = ks_two_sample(std::span<const double>(*x), std::span<const double>(*y));
        EXPECT_TRUE(s.missing);
        EXPECT_TRUE(std::isnan(s.d));
    }
    const KsTwoSample s = ks_two_sample(std::span<const double>(empty), std::span<const double>(plain));
    EXPECT_FALSE(s.missing);
    EXPECT_TRUE(std::isnan(s.d));
    // A NaN among many values, where the sort samples keys and elsewhere, on threads.
    std::vector<double> many(100000);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = std::sin(static_cast<double>(i));
    for (std::size_t at : {std::size_t{0}, std::size_t{24}, many.size() - 1}) {
        std::vector<double> x = many;
        x[at] = NAN;
        EXPECT_TRUE(ks_two_sample(std::span<const double>(x), std::span<const double>(many), threaded).missing) << at;
        EXPECT_TRUE(ks_two_sample(std::span<const double>(many), std::span<const double>(x), threaded).missing) << at;
    }
}

TEST(RadixSort, SortsAsComparisons) {
    std::mt19937_64 rng(11);
    std::vector<std::vector<std::uint64_t>> cases;
    for (std::size_t n : {3000u, 300000u}) {
        std::vector<std::uint64_t> wide(n), narrow(n), skewed(n);
        for (auto& v : wide) v = rng();
        for (auto& v : narrow) v = 1000 + rng() % 300;
        for (auto& v : skewed) v = rng() % 2 ? 0 : (rng() % 5 == 0 ? ~std::uint64_t{0} : rng() % 1000);
        // Keys the sort's sample misses: every position it could read holds 5, the rest lie on both
        // sides of it; and two clusters far apart, each of distinct keys.
        std::vector<std::uint64_t> unsampled(n), clusters(n);
        for (std::size_t i = 0; i < n; ++i)
            unsampled[i] = n <= 4096 || i % (n / 4096) == 0 ? 5 : rng() >> (rng() % 2 ? 1 : 61);
        for (auto& v : clusters) v = (rng() % 100 == 0 ? std::uint64_t{1} << 62 : 0) + rng() % 100000;
        cases.insert(cases.end(), {wide, narrow, skewed, unsampled, clusters});
    }
    for (auto keys : cases) {
        std::vector<std::uint64_t> expected = keys, scratch(keys.size());
        std::sort(expected.begin(), expected.end());
        radix_sort(keys, scratch, threaded);
        EXPECT_EQ(keys, expected);
    }
}

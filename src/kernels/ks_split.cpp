#include "kernels/ks_split.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace orva::kernels {

KsSample ks_sample(std::span<const double> data) {
    std::vector<double> sorted(data.begin(), data.end());
    std::sort(sorted.begin(), sorted.end());
    KsSample s;
    s.n = static_cast<std::int64_t>(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (!s.values.empty() && s.values.back() == sorted[i]) {
            s.counts_le.back() = static_cast<std::int64_t>(i) + 1;
        } else {
            s.values.push_back(sorted[i]);
            s.counts_le.push_back(static_cast<std::int64_t>(i) + 1);
        }
    }
    return s;
}

double ks_statistic(const KsSample& whole, std::span<const double> group) {
    // Both step functions only change at values of `whole` (the group's values are among them), so
    // evaluating the difference there covers every point of the concatenated samples.
    const double n1 = static_cast<double>(whole.n);
    const double n2 = static_cast<double>(group.size());
    double lo = 0.0, hi = 0.0;
    bool first = true;
    std::size_t j = 0;
    for (std::size_t i = 0; i < whole.values.size(); ++i) {
        const double v = whole.values[i];
        while (j < group.size() && group[j] <= v) ++j;
        const double d = static_cast<double>(whole.counts_le[i]) / n1 - static_cast<double>(j) / n2;
        if (first || d < lo) lo = d;
        if (first || d > hi) hi = d;
        first = false;
    }
    double min_s = std::clamp(-lo, 0.0, 1.0);
    double d = min_s > hi ? min_s : hi;
    // Up to 10000 values per sample the test computes its p-value exactly and reports the statistic
    // as the nearest multiple of 1 / lcm(n1, n2).
    const std::int64_t a = whole.n, b = static_cast<std::int64_t>(group.size());
    if (std::max(a, b) <= 10000) {
        const std::int64_t g = std::gcd(a, b), ag = a / g, bg = b / g;
        if (static_cast<double>(ag) < 2147483647.0 / static_cast<double>(bg)) {
            const double lcm = static_cast<double>(ag * b);
            d = std::nearbyint(d * lcm) / lcm;
        }
    }
    return d;
}

namespace {

// Rows of the node ordered by target value, so that each side comes out sorted by one pass.
std::vector<std::size_t> order_by_target(std::span<const double> target) {
    std::vector<std::size_t> order(target.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return target[a] < target[b]; });
    return order;
}

template <typename InLeft, typename InRight>
double score_split(const KsSample& whole, std::span<const double> target, const std::vector<std::size_t>& order,
                   std::vector<double>& left, std::vector<double>& right, InLeft in_left, InRight in_right) {
    left.clear();
    right.clear();
    for (std::size_t r : order) {
        if (in_left(r))
            left.push_back(target[r]);
        else if (in_right(r))
            right.push_back(target[r]);
    }
    if (right.size() < 2 || left.size() < 2) return 0.0;
    double running = 0.0;
    for (const auto* side : {&left, &right}) {
        double d = ks_statistic(whole, *side);
        running = running > d ? running : d;
    }
    return running;
}

}  // namespace

std::vector<double> split_scores_continuous(const KsSample& whole, std::span<const double> column,
                                            std::span<const double> target,
                                            std::span<const double> thresholds) {
    auto order = order_by_target(target);
    std::vector<double> left, right, out;
    out.reserve(thresholds.size());
    for (double t : thresholds)
        out.push_back(score_split(
            whole, target, order, left, right, [&](std::size_t r) { return column[r] <= t; },
            [&](std::size_t r) { return column[r] > t; }));
    return out;
}

std::vector<double> split_scores_categorical(const KsSample& whole, std::span<const std::int64_t> codes,
                                             std::span<const double> target,
                                             std::span<const std::int64_t> candidates) {
    auto order = order_by_target(target);
    std::vector<double> left, right, out;
    out.reserve(candidates.size());
    for (std::int64_t c : candidates) {
        // A missing value equals nothing, itself included.
        const bool missing = c < 0;
        out.push_back(score_split(
            whole, target, order, left, right, [&](std::size_t r) { return !missing && codes[r] == c; },
            [&](std::size_t r) { return missing || codes[r] != c; }));
    }
    return out;
}

bool ks_exact_method(std::int64_t n1, std::int64_t n2) { return std::max(n1, n2) <= 10000; }

namespace {

// Paths from (0, 0) to (m, n) that leave the band |n x / g - m y / g| < h, as a share of all paths,
// one column of the lattice at a time (the recurrence for the share itself, which keeps small
// p-values exact).
double outside_band(std::int64_t m, std::int64_t n, std::int64_t g, std::int64_t h) {
    if (m < n) std::swap(m, n);
    const std::int64_t mg = m / g, ng = n / g;
    std::int64_t minj = 0;
    std::int64_t maxj = std::min(static_cast<std::int64_t>(std::ceil(static_cast<double>(h) / static_cast<double>(mg))), n + 1);
    std::int64_t curlen = maxj - minj;
    const std::int64_t len = std::min(2 * maxj + 2, n + 1);
    std::vector<double> a(static_cast<std::size_t>(len), 1.0);
    std::fill(a.begin() + minj, a.begin() + maxj, 0.0);
    for (std::int64_t i = 1; i <= m; ++i) {
        const std::int64_t lastminj = minj, lastlen = curlen;
        minj = std::max(static_cast<std::int64_t>(std::floor(static_cast<double>(ng * i - h) / static_cast<double>(mg))) + 1,
                        std::int64_t{0});
        minj = std::min(minj, n);
        maxj = std::min(static_cast<std::int64_t>(std::ceil(static_cast<double>(ng * i + h) / static_cast<double>(mg))), n + 1);
        if (maxj <= minj) return 1.0;
        double val = minj == 0 ? 0.0 : 1.0;
        const double di = static_cast<double>(i);
        for (std::int64_t jj = 0; jj < maxj - minj; ++jj) {
            const std::int64_t j = jj + minj;
            val = (a[jj + minj - lastminj] * di + val * static_cast<double>(j)) / static_cast<double>(i + j);
            a[jj] = val;
        }
        curlen = maxj - minj;
        if (lastlen > curlen) std::fill(a.begin() + curlen, a.begin() + std::min(lastlen, len), 1.0);
    }
    return a[maxj - minj - 1];
}

// Equal sizes: 2 (A0 (1 - A1 (1 - A2 (...)))) with the terms of the alternating series, each over
// binom(2n, n).
double outside_square(std::int64_t n, std::int64_t h) {
    double p = 0.0;
    for (auto k = static_cast<std::int64_t>(std::floor(static_cast<double>(n) / static_cast<double>(h))); k >= 0; --k) {
        double p1 = 1.0;
        for (std::int64_t j = 0; j < h; ++j)
            p1 = static_cast<double>(n - k * h - j) * p1 / static_cast<double>(n + k * h + j + 1);
        p = p1 * (1.0 - p);
    }
    return 2 * p;
}

}  // namespace

KsExact ks_exact_pvalue(std::int64_t n1, std::int64_t n2, double d) {
    const std::int64_t g = std::gcd(n1, n2);
    const std::int64_t lcm = (n1 / g) * n2;
    const auto h = static_cast<std::int64_t>(std::nearbyint(d * static_cast<double>(lcm)));
    KsExact out;
    out.d = static_cast<double>(h) * 1.0 / static_cast<double>(lcm);
    if (h == 0) return out;
    out.p = n1 == n2 ? outside_square(n1, h) : outside_band(n1, n2, g, h);
    out.ok = 0 <= out.p && out.p <= 1;
    return out;
}

double ks_asymptotic_size(std::int64_t n1, std::int64_t n2) {
    const double m = static_cast<double>(std::max(n1, n2)), n = static_cast<double>(std::min(n1, n2));
    return std::nearbyint(m * n / (m + n));
}

}  // namespace orva::kernels

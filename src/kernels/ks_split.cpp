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

}  // namespace orva::kernels

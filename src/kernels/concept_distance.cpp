#include "kernels/concept_distance.hpp"

#include "kernels/summation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace orva::kernels::concept_distance {
namespace {

// The shares divided by their sum, when all are finite and non-negative and the sum is positive.
std::optional<std::vector<double>> normalised(std::span<const double> shares) {
    for (double v : shares)
        if (!(v >= 0.0) || std::isinf(v)) return std::nullopt;
    const double total = pairwise_sum(shares);
    if (!(total > 0.0) || std::isinf(total)) return std::nullopt;
    std::vector<double> out(shares.size());
    for (std::size_t i = 0; i < shares.size(); ++i) out[i] = shares[i] / total;
    return out;
}

std::optional<double> finite(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

double rel_entr(double x, double y) noexcept {
    if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
    if (x > 0 && y > 0) {
        const double ratio = x / y;
        // Close shares: the logarithm of 1 + the relative difference keeps its precision.
        if (0.5 < ratio && ratio < 2) return x * std::log1p((x - y) / y);
        if (std::numeric_limits<double>::min() < ratio && ratio < std::numeric_limits<double>::infinity())
            return x * std::log(ratio);
        return x * (std::log(x) - std::log(y));
    }
    if (x == 0 && y >= 0) return 0.0;
    return std::numeric_limits<double>::infinity();
}

std::optional<double> kl_divergence(std::span<const double> p, std::span<const double> q) {
    if (p.empty() || p.size() != q.size()) return std::nullopt;
    auto pk = normalised(p), qk = normalised(q);
    if (!pk || !qk) return std::nullopt;
    std::vector<double> terms(pk->size());
    for (std::size_t i = 0; i < terms.size(); ++i) terms[i] = rel_entr((*pk)[i], (*qk)[i]);
    // A share of q that is zero where p's is not makes the divergence infinite (no term is -inf).
    const double sum = pairwise_sum(terms);
    if (sum == std::numeric_limits<double>::infinity()) return sum;
    return finite(sum);
}

std::optional<double> jensen_shannon(std::span<const double> p, std::span<const double> q) {
    if (p.empty() || p.size() != q.size()) return std::nullopt;
    auto pn = normalised(p), qn = normalised(q);
    if (!pn || !qn) return std::nullopt;
    const std::size_t n = pn->size();
    std::vector<double> left(n), right(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double m = ((*pn)[i] + (*qn)[i]) / 2.0;
        left[i] = rel_entr((*pn)[i], m);
        right[i] = rel_entr((*qn)[i], m);
    }
    const double js = pairwise_sum(left) + pairwise_sum(right);
    if (std::isnan(js)) return std::nullopt;
    // The two divergences are never negative: a sum that rounds below zero is 0.
    return finite(std::sqrt(std::max(js, 0.0) / 2.0));
}

std::optional<double> earth_mover(std::span<const double> u, std::span<const double> v) {
    auto factors = earth_mover_factors(u, v);
    if (!factors) return std::nullopt;
    std::vector<double> terms(factors->distances.size());
    for (std::size_t i = 0; i < terms.size(); ++i) terms[i] = factors->distances[i] * factors->widths[i];
    return finite(pairwise_sum(terms));
}

std::optional<Factors> earth_mover_factors(std::span<const double> u, std::span<const double> v) {
    if (u.empty() || v.empty()) return std::nullopt;
    for (auto sample : {u, v})
        for (double x : sample)
            if (!std::isfinite(x)) return std::nullopt;
    std::vector<double> us(u.begin(), u.end()), vs(v.begin(), v.end());
    std::sort(us.begin(), us.end());
    std::sort(vs.begin(), vs.end());
    std::vector<double> all(us.size() + vs.size());
    std::merge(us.begin(), us.end(), vs.begin(), vs.end(), all.begin());
    // Between two successive values, each distribution function is the share of its sample at or
    // below the lower one.
    Factors out{std::vector<double>(all.size() - 1), std::vector<double>(all.size() - 1)};
    const auto nu = static_cast<double>(us.size()), nv = static_cast<double>(vs.size());
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        const auto at_u = std::upper_bound(us.begin(), us.end(), all[i]) - us.begin();
        const auto at_v = std::upper_bound(vs.begin(), vs.end(), all[i]) - vs.begin();
        const double cdf_u = static_cast<double>(at_u) / nu, cdf_v = static_cast<double>(at_v) / nv;
        out.distances[i] = std::fabs(cdf_u - cdf_v);
        out.widths[i] = all[i + 1] - all[i];
    }
    return out;
}

}  // namespace orva::kernels::concept_distance

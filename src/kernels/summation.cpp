/*
 * Adds doubles in one fixed order, since regrouping the additions can change the last bits; the
 * mean divides that same sum by the count.
 */
#include "kernels/summation.hpp"

#include <limits>

namespace orva::kernels {
namespace {

constexpr std::size_t kBlock = 128;

double pairwise(const double* a, std::size_t n) noexcept {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= kBlock) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        // The tail is added after this fold, one value at a time: for n = 20, a[16] to a[19].
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    // For n = 200, 100 becomes 96, leaving 104 on the right; n2 is at least 64 here, so the
    // recursion ends.
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

}  // namespace

double pairwise_sum(std::span<const double> values) noexcept {
    return pairwise(values.data(), values.size());
}

double numpy_mean(std::span<const double> values) noexcept {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    return pairwise_sum(values) / static_cast<double>(values.size());
}

}  // namespace orva::kernels

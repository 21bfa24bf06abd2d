#include "kernels/row_subsets.hpp"

#include <algorithm>
#include <cmath>

namespace orva::kernels {

void gather_rows(const double* column, std::size_t stride, std::span<const std::int64_t> positions,
                 double* out) noexcept {
    for (std::size_t k = 0; k < positions.size(); ++k) out[k] = column[static_cast<std::size_t>(positions[k]) * stride];
}

bool non_negative_within(std::span<const double> values, double limit) noexcept {
    double top = 0.0;
    for (const double v : values) {
        if (std::isnan(v)) continue;
        if (!(v >= 0.0) || std::isinf(v)) return false;
        top = std::max(top, v);
    }
    return top * static_cast<double>(values.size()) < limit;
}

}  // namespace orva::kernels

#include "kernels/row_subsets.hpp"

#include <algorithm>
#include <cmath>

namespace orva::kernels {

void gather_rows(const double* column, std::size_t stride, std::span<const std::int64_t> positions,
                 double* out) noexcept {
    for (std::size_t k = 0; k < positions.size(); ++k) out[k] = column[static_cast<std::size_t>(positions[k]) * stride];
}

std::size_t count_flagged(const std::uint8_t* flags, std::size_t n) noexcept {
    // Counted in lanes of bytes that each take at most 255 flags before they are added up, which
    // the compiler turns into vector code.
    constexpr std::size_t kLanes = 32, kBlock = 255 * kLanes;
    std::size_t count = 0, i = 0;
    while (n - i >= kLanes) {
        const std::size_t end = i + std::min(kBlock, (n - i) / kLanes * kLanes);
        std::uint8_t lanes[kLanes] = {};
        for (; i < end; i += kLanes)
            for (std::size_t k = 0; k < kLanes; ++k) lanes[k] += flags[i + k] != 0;
        for (std::uint8_t lane : lanes) count += lane;
    }
    for (; i < n; ++i) count += flags[i] != 0;
    return count;
}

std::vector<std::int64_t> flagged_positions(const std::uint8_t* flags, std::size_t n) {
    std::vector<std::int64_t> out;
    out.reserve(count_flagged(flags, n));
    for (std::size_t r = 0; r < n; ++r)
        if (flags[r] != 0) out.push_back(static_cast<std::int64_t>(r));
    return out;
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

std::vector<std::uint64_t> pack_mask(std::span<const bool> mask) {
    std::vector<std::uint64_t> words((mask.size() + 63) / 64, 0);
    for (std::size_t i = 0; i < mask.size(); ++i) words[i / 64] |= std::uint64_t{mask[i]} << (i % 64);
    return words;
}

void unpack_mask(std::span<const std::uint64_t> bits, std::size_t size, bool* out) noexcept {
    for (std::size_t i = 0; i < size; ++i) out[i] = (bits[i / 64] >> (i % 64)) & 1;
}

}  // namespace orva::kernels

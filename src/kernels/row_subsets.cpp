#include "kernels/row_subsets.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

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
    const std::size_t n = mask.size();
    std::vector<std::uint64_t> words((n + 63) / 64, 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(mask.data());
    // Eight rows to a byte at a time: each row's byte made 0 or 1 (any other byte, as NumPy reads
    // it, true), then gathered by one multiplication, which puts the byte of row k on bit 56 + k
    // (no two rows' bits meet, so nothing carries).
    const std::size_t whole = n / 8;
    for (std::size_t b = 0; b < whole; ++b) {
        std::uint64_t x;
        std::memcpy(&x, bytes + 8 * b, sizeof x);
        constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
        x = ((((x & kLow7) + kLow7) | x) & kHigh) >> 7;
        if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
        const std::uint64_t packed = (x * 0x0102040810204080ull) >> 56;
        words[b / 8] |= packed << (8 * (b % 8));
    }
    for (std::size_t i = 8 * whole; i < n; ++i) words[i / 64] |= std::uint64_t{bytes[i] != 0} << (i % 64);
    return words;
}

void unpack_mask(std::span<const std::uint64_t> bits, std::size_t size, bool* out) noexcept {
    // A byte of bits as the eight bools it holds, from a table.
    static constexpr auto kBools = [] {
        std::array<std::array<unsigned char, 8>, 256> table{};
        for (unsigned v = 0; v < 256; ++v)
            for (unsigned k = 0; k < 8; ++k) table[v][k] = static_cast<unsigned char>((v >> k) & 1);
        return table;
    }();
    const std::size_t whole = size / 8;
    auto* o = reinterpret_cast<unsigned char*>(out);
    for (std::size_t b = 0; b < whole; ++b)
        std::memcpy(o + 8 * b, kBools[(bits[b / 8] >> (8 * (b % 8))) & 0xFF].data(), 8);
    for (std::size_t i = 8 * whole; i < size; ++i) out[i] = (bits[i / 64] >> (i % 64)) & 1;
}

}  // namespace orva::kernels

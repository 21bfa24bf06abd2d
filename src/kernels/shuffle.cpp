#include "kernels/shuffle.hpp"

namespace orva::kernels {

namespace {
constexpr std::size_t kShift = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
constexpr std::uint32_t kUpper = 0x80000000U;
constexpr std::uint32_t kLower = 0x7fffffffU;
}  // namespace

Mt19937::Mt19937(const std::array<std::uint32_t, kWords>& key, std::size_t position) : key_(key), pos_(position) {
    temper();
}

void Mt19937::temper() noexcept {
    for (std::size_t i = 0; i < kWords; ++i) {
        std::uint32_t y = key_[i];
        y ^= (y >> 11);
        y ^= (y << 7) & 0x9d2c5680U;
        y ^= (y << 15) & 0xefc60000U;
        y ^= (y >> 18);
        tempered_[i] = y;
    }
}

void Mt19937::reload() noexcept {
    std::size_t i = 0;
    for (; i < kWords - kShift; ++i) {
        std::uint32_t y = (key_[i] & kUpper) | (key_[i + 1] & kLower);
        key_[i] = key_[i + kShift] ^ (y >> 1) ^ (-(y & 1U) & kMatrixA);
    }
    for (; i < kWords - 1; ++i) {
        std::uint32_t y = (key_[i] & kUpper) | (key_[i + 1] & kLower);
        key_[i] = key_[i + kShift - kWords] ^ (y >> 1) ^ (-(y & 1U) & kMatrixA);
    }
    std::uint32_t y = (key_[kWords - 1] & kUpper) | (key_[0] & kLower);
    key_[kWords - 1] = key_[kShift - 1] ^ (y >> 1) ^ (-(y & 1U) & kMatrixA);
    temper();
    pos_ = 0;
}

void shuffle_counting(Mt19937& rng, std::span<std::uint8_t> mask, std::span<const std::int64_t> codes,
                      std::span<double> counts) noexcept {
    for (std::size_t i = mask.size(); i-- > 1;) {
        const std::size_t j = rng.interval(static_cast<std::uint32_t>(i));
        // A set entry that changes position moves its count from one code to the other.
        const double moved = static_cast<double>(static_cast<int>(mask[i]) - static_cast<int>(mask[j]));
        counts[static_cast<std::size_t>(codes[i])] -= moved;
        counts[static_cast<std::size_t>(codes[j])] += moved;
        std::swap(mask[i], mask[j]);
    }
}

}  // namespace orva::kernels

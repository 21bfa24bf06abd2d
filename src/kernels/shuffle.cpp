#include "kernels/shuffle.hpp"

namespace orva::kernels {

namespace {
constexpr std::size_t kShift = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
constexpr std::uint32_t kUpper = 0x80000000U;
constexpr std::uint32_t kLower = 0x7fffffffU;
}  // namespace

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
    pos_ = 0;
}

std::uint32_t Mt19937::next32() noexcept {
    if (pos_ >= kWords) reload();
    std::uint32_t y = key_[pos_++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    return y;
}

std::uint32_t Mt19937::interval(std::uint32_t max) noexcept {
    if (max == 0) return 0;
    std::uint32_t mask = max;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    std::uint32_t value;
    while ((value = (next32() & mask)) > max) {
    }
    return value;
}

}  // namespace orva::kernels

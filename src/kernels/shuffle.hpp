// Random permutations drawn exactly as NumPy's legacy generator draws them.
//
// `Mt19937` is the Mersenne Twister in the state layout NumPy's legacy `RandomState` exposes through
// `get_state()` (624 key words and a position), and `shuffle_one_dimensional` is the Fisher-Yates
// pass that `RandomState.shuffle` makes over a one-dimensional array: from the last position down to
// position 1, swap with a position drawn uniformly from [0, i] by masked rejection of 32-bit draws.
// Given the same state, both consume the same numbers and leave the same order and the same state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace orva::kernels {

class Mt19937 {
public:
    static constexpr std::size_t kWords = 624;

    Mt19937(const std::array<std::uint32_t, kWords>& key, std::size_t position);

    std::uint32_t next32() noexcept {
        if (pos_ >= kWords) reload();
        return tempered_[pos_++];
    }
    // A uniform integer in [0, max], as NumPy's legacy bounded draw for a `max` below 2^32: the
    // first draw that, masked to the smallest all-ones mask covering `max`, does not exceed it.
    std::uint32_t interval(std::uint32_t max) noexcept {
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

    const std::array<std::uint32_t, kWords>& key() const noexcept { return key_; }
    std::size_t position() const noexcept { return pos_; }

private:
    void reload() noexcept;
    void temper() noexcept;
    std::array<std::uint32_t, kWords> key_;
    std::array<std::uint32_t, kWords> tempered_;  // the outputs of the key words, made a block at a time
    std::size_t pos_;
};

// Shuffles `values` in place as `RandomState.shuffle` shuffles a one-dimensional array of the same
// length (at most 2^32 entries).
template <class T>
void shuffle_one_dimensional(Mt19937& rng, std::span<T> values) noexcept {
    for (std::size_t i = values.size(); i-- > 1;) {
        std::size_t j = rng.interval(static_cast<std::uint32_t>(i));
        std::swap(values[i], values[j]);
    }
}

// Shuffles a mask of 0/1 bytes as `shuffle_one_dimensional` does, keeping `counts[codes[p]]` equal
// to the number of set entries p whose code is codes[p] (`counts` must hold those counts on entry;
// every code must index `counts`).
void shuffle_counting(Mt19937& rng, std::span<std::uint8_t> mask, std::span<const std::int64_t> codes,
                      std::span<double> counts) noexcept;

}  // namespace orva::kernels

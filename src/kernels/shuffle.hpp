// Random permutations drawn exactly as NumPy's legacy generator draws them.
//
// `Mt19937` is the Mersenne Twister in the state layout NumPy's legacy `RandomState` exposes through
// `get_state()` (624 key words and a position), and `shuffle_one_dimensional` is the Fisher-Yates
// pass that `RandomState.shuffle` makes over a one-dimensional array: from the last position down to
// position 1, swap with a position drawn uniformly from [0, i] by masked rejection of 32-bit draws.
// Given the same state, both consume the same numbers and leave the same order and the same state.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace orva::kernels {

class Mt19937 {
public:
    static constexpr std::size_t kWords = 624;

    Mt19937(const std::array<std::uint32_t, kWords>& key, std::size_t position);

    std::uint32_t next32() noexcept {
        if (pos_ >= kWords) reload();
        return tempered_[pos_++];
    }
    // The smallest all-ones mask covering `max` (0 for 0).
    static std::uint32_t covering_mask(std::uint32_t max) noexcept {
        return max == 0 ? 0U : ~std::uint32_t{0} >> std::countl_zero(max);
    }
    // A uniform integer in [0, max], as NumPy's legacy bounded draw for a `max` below 2^32: the
    // first draw that, masked to the smallest all-ones mask covering `max`, does not exceed it.
    std::uint32_t interval(std::uint32_t max) noexcept {
        if (max == 0) return 0;
        const std::uint32_t mask = covering_mask(max);
        std::uint32_t value;
        while ((value = (next32() & mask)) > max) {
        }
        return value;
    }

    // The positions one shuffle of `length` entries (at most 2^32) swaps with, as it draws them:
    // drawn[i] for every i from length - 1 down to 1 (drawn[0] is left as it is). No branch depends
    // on a draw.
    void shuffle_positions(std::size_t length, std::uint32_t* drawn) noexcept;

    // One shuffle of `length` entries (at most 2^32) in place, each swap made as its draw is taken.
    void shuffle_words(std::uint32_t* values, std::size_t length) noexcept;

    // Advances the generator as `count` shuffles of `length` entries do, permuting nothing.
    void skip_shuffles(std::size_t length, std::size_t count) noexcept;

    const std::array<std::uint32_t, kWords>& key() const noexcept { return key_; }
    std::size_t position() const noexcept { return pos_; }

private:
    void reload() noexcept;
    template <class Draw>
    void each_draw(std::size_t length, Draw draw) noexcept;
    std::array<std::uint32_t, kWords> key_;
    std::array<std::uint32_t, kWords> tempered_;  // the outputs of the key words, made a block at a time
    std::size_t pos_;
};

// Shuffles `values` in place as `RandomState.shuffle` shuffles a one-dimensional array of the same
// length (at most 2^32 entries).
template <class T>
void shuffle_one_dimensional(Mt19937& rng, std::span<T> values) {
    std::vector<std::uint32_t> drawn(values.size());
    rng.shuffle_positions(values.size(), drawn.data());
    for (std::size_t i = values.size(); i-- > 1;) std::swap(values[i], values[drawn[i]]);
}

// `samples` shuffles of a mask of 0/1 bytes one after the other, as `shuffle_one_dimensional` makes
// them; after shuffle s, the number of set entries p with codes[p] == c goes to counts[s * k + c].
// Every code is below k; `counts` holds samples * k entries; the mask has fewer than 2^32 entries.
void shuffled_code_counts(Mt19937& rng, std::span<std::uint8_t> mask, std::span<const std::int64_t> codes,
                          std::size_t k, std::size_t samples, std::span<std::int64_t> counts);

// The same in two steps, so that the swaps and counts need not wait for the generator: the positions
// of `samples` shuffles of `length` entries drawn one after the other (shuffle s's at
// drawn[s * length + i] for i in [1, length); `drawn` holds samples * length entries) ...
void record_shuffles(Mt19937& rng, std::size_t length, std::size_t samples, std::span<std::uint32_t> drawn) noexcept;

// ... and the mask shuffled and counted as `shuffled_code_counts` does, by the shuffles recorded for
// its length.
void recorded_code_counts(std::span<const std::uint32_t> drawn, std::span<std::uint8_t> mask,
                          std::span<const std::int64_t> codes, std::size_t k, std::size_t samples,
                          std::span<std::int64_t> counts);

}  // namespace orva::kernels

#include "kernels/shuffle.hpp"
#include "kernels/vector_targets.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orva::kernels {

namespace {
constexpr std::size_t kShift = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
constexpr std::uint32_t kUpper = 0x80000000U;
constexpr std::uint32_t kLower = 0x7fffffffU;

inline std::uint32_t twist(std::uint32_t far, std::uint32_t here, std::uint32_t next) noexcept {
    const std::uint32_t y = (here & kUpper) | (next & kLower);
    return far ^ (y >> 1) ^ (-(y & 1U) & kMatrixA);
}

inline std::uint32_t tempered(std::uint32_t y) noexcept {
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    return y;
}

// Codes of at most this many distinct values are counted with one pass over the mask per code.
constexpr std::size_t kFewCodes = 8;

// The next block of key words and their outputs. Three runs without a dependence shorter than a
// vector: the first reads only old words ahead of it, the second old words ahead and new words 227
// behind, the last wraps round to word 0. Made for the wider vectors where the processor has them.
ORVA_X86_CLONES("avx512f", "avx2", "default") void next_block(std::uint32_t* k, std::uint32_t* out) noexcept {
    constexpr std::size_t n = Mt19937::kWords;
    for (std::size_t i = 0; i < n - kShift; ++i) k[i] = twist(k[i + kShift], k[i], k[i + 1]);
    for (std::size_t i = n - kShift; i < n - 1; ++i) k[i] = twist(k[i + kShift - n], k[i], k[i + 1]);
    k[n - 1] = twist(k[kShift - 1], k[n - 1], k[0]);
    for (std::size_t i = 0; i < n; ++i) out[i] = tempered(k[i]);
}
}  // namespace

Mt19937::Mt19937(const std::array<std::uint32_t, kWords>& key, std::size_t position) : key_(key), pos_(position) {
    for (std::size_t i = 0; i < kWords; ++i) tempered_[i] = tempered(key_[i]);
}

void Mt19937::reload() noexcept {
    next_block(key_.data(), tempered_.data());
    pos_ = 0;
}

void Mt19937::skip_shuffles(std::size_t length, std::size_t count) noexcept {
    if (length < 2) return;
    // Draws as signed lanes: the masked draws and the bounds stay below 2^31 wherever the blocks are
    // used, so that a signed comparison is the unsigned one.
    using Lanes = std::int32_t __attribute__((vector_size(16)));
    constexpr std::uint32_t kLanes = 4, kRuns = 4, kBlock = kLanes * kRuns;
    for (std::size_t s = 0; s < count; ++s) {
        std::uint32_t i = static_cast<std::uint32_t>(length - 1);
        while (i > 0) {
            const std::uint32_t mask = covering_mask(i), floor = mask >> 1;
            const bool blocks = mask < 0x80000000U;
            while (i > floor) {
                if (pos_ >= kWords) reload();
                const std::uint32_t* words = tempered_.data();
                std::size_t p = pos_;
                // Draws a block at a time while the block cannot reach the next mask. Draw b of a block
                // is accepted when it is at most i less the acceptances before it: at most i - b, it is
                // accepted, above i rejected, whatever came before; the block is settled at once unless
                // a draw falls in between. The position stays in every lane, so that a settled block
                // moves it without leaving the vectors.
                if (blocks) {
                    const Lanes m = Lanes{} + static_cast<std::int32_t>(mask);
                    Lanes at = Lanes{} + static_cast<std::int32_t>(i);
                    while (i > floor + kBlock && p + kBlock <= kWords) {
                        Lanes taken[kRuns], unsettled{};
                        for (std::uint32_t r = 0; r < kRuns; ++r) {
                            const std::int32_t first = static_cast<std::int32_t>(r * kLanes);
                            const Lanes behind = Lanes{first, first + 1, first + 2, first + 3};
                            Lanes drawn;
                            std::memcpy(&drawn, words + p + r * kLanes, sizeof drawn);
                            drawn &= m;
                            taken[r] = drawn <= at;  // -1 where accepted
                            unsettled |= taken[r] & (drawn > at - behind);
                        }
                        unsettled |= __builtin_shufflevector(unsettled, unsettled, 2, 3, 0, 1);
                        unsettled |= __builtin_shufflevector(unsettled, unsettled, 1, 0, 3, 2);
                        if (unsettled[0] == 0) {
                            Lanes sum = (taken[0] + taken[1]) + (taken[2] + taken[3]);
                            sum += __builtin_shufflevector(sum, sum, 2, 3, 0, 1);
                            sum += __builtin_shufflevector(sum, sum, 1, 0, 3, 2);
                            at += sum;
                            p += kBlock;
                        } else {
                            for (std::uint32_t b = 0; b < kBlock; ++b, ++p) i -= (words[p] & mask) <= i;
                            at = Lanes{} + static_cast<std::int32_t>(i);
                        }
                        i = static_cast<std::uint32_t>(at[0]);
                    }
                }
                for (; p < kWords && i > floor; ++p) i -= (words[p] & mask) <= i;
                pos_ = p;
            }
        }
    }
}

// The draws of one shuffle of `length` entries: draw(i, value) for every draw, masked, for position
// i (taken when value <= i, else drawn again).
template <class Draw>
void Mt19937::each_draw(std::size_t length, Draw draw) noexcept {
    if (length < 2) return;
    std::uint32_t i = static_cast<std::uint32_t>(length - 1);
    while (i > 0) {
        const std::uint32_t mask = covering_mask(i), floor = mask >> 1;  // the mask holds while i > floor
        while (i > floor) {
            if (pos_ >= kWords) reload();
            const std::uint32_t* words = tempered_.data();
            std::size_t p = pos_;
            for (; p < kWords && i > floor; ++p) {
                const std::uint32_t value = words[p] & mask;
                draw(i, value);
                i -= value <= i;
            }
            pos_ = p;
        }
    }
}

void Mt19937::shuffle_positions(std::size_t length, std::uint32_t* drawn) noexcept {
    // a rejected draw is written over by the next one for the same position
    each_draw(length, [drawn](std::uint32_t i, std::uint32_t value) { drawn[i] = value; });
}

void Mt19937::shuffle_words(std::uint32_t* values, std::size_t length) noexcept {
    // a rejected draw swaps the entry with itself
    each_draw(length, [values](std::uint32_t i, std::uint32_t value) {
        const std::uint32_t j = value <= i ? value : i;
        const std::uint32_t a = values[i], b = values[j];
        values[i] = b;
        values[j] = a;
    });
}

namespace {

// Swaps and counts of shuffles of one mask: the mask as whole words (they swap quicker than bytes,
// with no partial stores to forward) and the counts of its set entries per code after each shuffle.
class CodeCounter {
public:
    CodeCounter(std::span<const std::uint8_t> mask, std::span<const std::int64_t> codes, std::size_t k)
        : words_(mask.begin(), mask.end()), codes_(codes), k_(k) {
        for (std::uint32_t m : words_) set_ += m;
        if (k <= kFewCodes) {
            narrow_.resize(codes.size());
            for (std::size_t p = 0; p < codes.size(); ++p) narrow_[p] = static_cast<std::uint32_t>(codes[p]);
        }
    }
    // Swaps as a shuffle that drew `to` does, then counts into out[0, k).
    void shuffle_and_count(const std::uint32_t* to, std::int64_t* out) noexcept {
        const std::size_t n = words_.size();
        std::uint32_t* m = words_.data();
        for (std::size_t i = n; i-- > 1;) std::swap(m[i], m[to[i]]);
        count(out);
    }
    // Shuffles as the generator draws, then counts into out[0, k).
    void shuffle_and_count(Mt19937& rng, std::int64_t* out) noexcept {
        rng.shuffle_words(words_.data(), words_.size());
        count(out);
    }
    // The counts of the set entries per code into out[0, k).
    void count(std::int64_t* out) noexcept {
        const std::size_t n = words_.size();
        const std::uint32_t* m = words_.data();
        if (k_ == 0) return;
        if (k_ <= kFewCodes) {
            // a pass per code but the last, whose count is the rest
            std::int64_t rest = set_;
            for (std::uint32_t c = 0; c + 1 < k_; ++c) {
                std::uint32_t found = 0;
                for (std::size_t p = 0; p < n; ++p) found += m[p] & (narrow_[p] == c);
                out[c] = found;
                rest -= found;
            }
            out[k_ - 1] = rest;
        } else {
            std::fill(out, out + k_, 0);
            for (std::size_t p = 0; p < n; ++p) out[codes_[p]] += m[p];
        }
    }
    void copy_to(std::span<std::uint8_t> mask) const { std::copy(words_.begin(), words_.end(), mask.begin()); }

private:
    std::vector<std::uint32_t> words_;
    std::span<const std::int64_t> codes_;
    std::size_t k_;
    std::int64_t set_ = 0;
    std::vector<std::uint32_t> narrow_;
};

}  // namespace

void shuffled_code_counts(Mt19937& rng, std::span<std::uint8_t> mask, std::span<const std::int64_t> codes,
                          std::size_t k, std::size_t samples, std::span<std::int64_t> counts) {
    CodeCounter counter(mask, codes, k);
    for (std::size_t s = 0; s < samples; ++s) counter.shuffle_and_count(rng, counts.data() + s * k);
    counter.copy_to(mask);
}

void record_shuffles(Mt19937& rng, std::size_t length, std::size_t samples, std::span<std::uint32_t> drawn) noexcept {
    for (std::size_t s = 0; s < samples; ++s) rng.shuffle_positions(length, drawn.data() + s * length);
}

void recorded_code_counts(std::span<const std::uint32_t> drawn, std::span<std::uint8_t> mask,
                          std::span<const std::int64_t> codes, std::size_t k, std::size_t samples,
                          std::span<std::int64_t> counts) {
    const std::size_t n = mask.size();
    CodeCounter counter(mask, codes, k);
    for (std::size_t s = 0; s < samples; ++s) counter.shuffle_and_count(drawn.data() + s * n, counts.data() + s * k);
    counter.copy_to(mask);
}

}  // namespace orva::kernels

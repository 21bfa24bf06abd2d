#include "kernels/ks_two_sample.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace orva::kernels {

namespace {

// The digits the sort splits by: first (over threads) of 8 to 16 bits, about 16 keys to a bucket,
// then of 8 bits; buckets of up to 64 keys are sorted by comparisons.
constexpr int kTopDigitBits = 16;
constexpr int kDigitBits = 8;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr std::size_t kSmallBucket = 64;
constexpr std::size_t kLongest = std::size_t{1} << 32;
// Values a chunk of the work holds at least (below it, threads cost more than they save).
constexpr std::size_t kChunk = 1 << 16;
constexpr std::size_t kMaxChunks = 64;

std::size_t chunks_for(std::size_t n) { return std::clamp<std::size_t>(n / kChunk, 1, kMaxChunks); }

// The start of chunk c of n values cut into `chunks` nearly equal parts.
std::size_t chunk_begin(std::size_t n, std::size_t chunks, std::size_t c) { return n / chunks * c + std::min(c, n % chunks); }

// The shift that makes (key - least) >> shift a digit of `bits` bits for keys up to `greatest`.
int digit_shift(std::uint64_t least, std::uint64_t greatest, int bits) {
    return std::max(0, static_cast<int>(std::bit_width(greatest - least)) - bits);
}

// Sorts keys[0, n) in place, `scratch` as long, on this thread: keys that are `base` plus a number
// below 2^bits, split by the leading digit of that number.
void sort_range(std::uint64_t* keys, std::uint64_t* scratch, std::size_t n, std::uint64_t base, int bits) {
    for (;;) {
        if (n <= kSmallBucket) {
            std::sort(keys, keys + n);
            return;
        }
        if (bits == 0) return;  // all equal
        const int shift = std::max(0, bits - kDigitBits);
        std::array<std::size_t, kBuckets + 1> bounds{};
        for (std::size_t i = 0; i < n; ++i) ++bounds[((keys[i] - base) >> shift) + 1];
        const std::size_t buckets = std::size_t{1} << (bits - shift);
        const auto full = std::find(bounds.begin() + 1, bounds.begin() + 1 + buckets, n);
        if (full != bounds.begin() + 1 + buckets) {
            // One digit for every key: on to the next one.
            base += static_cast<std::uint64_t>(full - bounds.begin() - 1) << shift;
            bits = shift;
            continue;
        }
        for (std::size_t b = 0; b < buckets; ++b) bounds[b + 1] += bounds[b];
        std::array<std::size_t, kBuckets + 1> place = bounds;
        for (std::size_t i = 0; i < n; ++i) scratch[place[(keys[i] - base) >> shift]++] = keys[i];
        std::copy(scratch, scratch + n, keys);
        for (std::size_t b = 0; b < buckets; ++b)
            if (bounds[b + 1] - bounds[b] > 1)
                sort_range(keys + bounds[b], scratch + bounds[b], bounds[b + 1] - bounds[b],
                           base + (static_cast<std::uint64_t>(b) << shift), shift);
        return;
    }
}

}  // namespace

void serial_spread(std::size_t n, std::size_t, const std::function<void(std::size_t)>& work) {
    for (std::size_t i = 0; i < n; ++i) work(i);
}

namespace {

// Sorts several key sequences at once, each with its scratch as long as it: the first split runs
// over chunks of every sequence on the threads (the range, the count of each digit in each chunk,
// and each chunk's keys into their places, after those of the same digit in the chunks before
// it), then the buckets of every sequence are sorted apart, on the threads too. A sequence with a
// `fill` has its keys written by it, chunk by chunk, as the range is taken; the sort stops (false)
// when one of them reports a key it cannot order.
struct Sortable {
    std::span<std::uint64_t> keys, scratch;
    std::function<bool(std::size_t begin, std::size_t end)> fill = nullptr;
};

bool sort_all(const std::vector<Sortable>& all, const Spread& spread) {
    struct Chunk {
        std::size_t of, begin, end;
    };
    std::vector<Chunk> chunks;
    std::size_t total = 0;
    for (std::size_t s = 0; s < all.size(); ++s) {
        // At most 8 chunks a sequence: each keeps a count for every digit.
        const std::size_t n = all[s].keys.size(), k = std::min<std::size_t>(chunks_for(n), 8);
        total += n;
        if (n > 0)
            for (std::size_t c = 0; c < k; ++c) chunks.push_back({s, chunk_begin(n, k, c), chunk_begin(n, k, c + 1)});
    }
    std::vector<std::uint64_t> leasts(chunks.size()), greatests(chunks.size());
    std::vector<char> unordered(chunks.size(), 0);
    spread(chunks.size(), total, [&](std::size_t c) {
        const Sortable& sequence = all[chunks[c].of];
        if (sequence.fill && !sequence.fill(chunks[c].begin, chunks[c].end)) unordered[c] = 1;
        const auto [lo, hi] = std::minmax_element(sequence.keys.begin() + chunks[c].begin, sequence.keys.begin() + chunks[c].end);
        leasts[c] = *lo;
        greatests[c] = *hi;
    });
    if (std::find(unordered.begin(), unordered.end(), 1) != unordered.end()) return false;
    struct Split {
        std::uint64_t least = ~std::uint64_t{0}, greatest = 0;
        int shift = 0;
        std::size_t buckets = 0;
        std::vector<std::size_t> bounds;
    };
    std::vector<Split> splits(all.size());
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        Split& split = splits[chunks[c].of];
        split.least = std::min(split.least, leasts[c]);
        split.greatest = std::max(split.greatest, greatests[c]);
    }
    for (std::size_t s = 0; s < all.size(); ++s) {
        Split& split = splits[s];
        // Sorted whole below: small sequences, and those too long for the counts' 32 bits.
        if (all[s].keys.size() <= kSmallBucket || all[s].keys.size() >= kLongest) split.greatest = split.least;
        if (!(split.least < split.greatest)) continue;
        const int bits = std::clamp(static_cast<int>(std::bit_width(all[s].keys.size())) - 4, kDigitBits, kTopDigitBits);
        split.shift = digit_shift(split.least, split.greatest, bits);
        split.buckets = std::size_t{1} << (std::bit_width(split.greatest - split.least) - split.shift);
    }
    std::size_t most_buckets = 1;
    for (const Split& split : splits) most_buckets = std::max(most_buckets, split.buckets);
    auto split_of = [&](const Chunk& c) -> const Split* {
        const Split& split = splits[c.of];
        return split.least < split.greatest ? &split : nullptr;
    };
    std::vector<std::vector<std::uint32_t>> places(chunks.size());
    spread(chunks.size(), total, [&](std::size_t c) {
        const Split* split = split_of(chunks[c]);
        if (!split) return;
        places[c].assign(split->buckets, 0);
        const auto keys = all[chunks[c].of].keys;
        for (std::size_t i = chunks[c].begin; i < chunks[c].end; ++i) ++places[c][(keys[i] - split->least) >> split->shift];
    });
    for (std::size_t s = 0; s < all.size(); ++s) {
        Split& split = splits[s];
        if (!(split.least < split.greatest)) continue;
        split.bounds.assign(split.buckets + 1, 0);
        for (std::size_t b = 0; b < split.buckets; ++b) {
            std::size_t at = split.bounds[b];
            for (std::size_t c = 0; c < chunks.size(); ++c) {
                if (chunks[c].of != s) continue;
                const std::size_t k = places[c][b];
                places[c][b] = static_cast<std::uint32_t>(at);
                at += k;
            }
            split.bounds[b + 1] = at;
        }
    }
    spread(chunks.size(), total, [&](std::size_t c) {
        const Split* split = split_of(chunks[c]);
        if (!split) return;
        const auto keys = all[chunks[c].of].keys;
        const auto scratch = all[chunks[c].of].scratch;
        auto& place = places[c];
        for (std::size_t i = chunks[c].begin; i < chunks[c].end; ++i)
            scratch[place[(keys[i] - split->least) >> split->shift]++] = keys[i];
    });
    // Every bucket of every sequence, and the small sequences whole.
    spread(all.size() * most_buckets, total, [&](std::size_t b) {
        const auto keys = all[b / most_buckets].keys;
        const auto scratch = all[b / most_buckets].scratch;
        const Split& split = splits[b / most_buckets];
        const std::size_t bucket = b % most_buckets;
        if (keys.size() <= kSmallBucket || keys.size() >= kLongest) {
            if (bucket == 0) std::sort(keys.begin(), keys.end());
            return;
        }
        if (!(split.least < split.greatest) || bucket >= split.buckets) return;  // all keys equal, or no such digit
        const std::size_t begin = split.bounds[bucket], size = split.bounds[bucket + 1] - begin;
        if (size == 0) return;
        std::copy(scratch.begin() + begin, scratch.begin() + begin + size, keys.begin() + begin);
        sort_range(keys.data() + begin, scratch.data() + begin, size,
                   split.least + (static_cast<std::uint64_t>(bucket) << split.shift), split.shift);
    });
    return true;
}

}  // namespace

void radix_sort(std::span<std::uint64_t> keys, std::span<std::uint64_t> scratch, const Spread& spread) {
    sort_all({{keys, scratch}}, spread);
}

double ks_larger_difference(double lo, double hi) {
    const double min_s = std::clamp(-lo, 0.0, 1.0);
    return min_s > hi ? min_s : hi;
}

double ks_statistic_sorted(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b, const Spread& spread) {
    const double n1 = static_cast<double>(a.size()), n2 = static_cast<double>(b.size());
    // The pooled values are cut at values of the larger sample into stretches walked apart: a
    // stretch holds the pooled values from its first value up to those below the next stretch's
    // first value, and both counts at its start are those of the values below its first value.
    const std::span<const std::uint64_t> cut = a.size() >= b.size() ? a : b;
    const std::size_t chunks = std::min(chunks_for(a.size() + b.size()), cut.size());
    std::vector<std::uint64_t> firsts(chunks);
    for (std::size_t c = 0; c < chunks; ++c) firsts[c] = cut[chunk_begin(cut.size(), chunks, c)];
    firsts[0] = 0;  // the first stretch starts at the least key
    std::vector<double> lows(chunks, std::numeric_limits<double>::infinity()),
        highs(chunks, -std::numeric_limits<double>::infinity());
    spread(chunks, a.size() + b.size(), [&](std::size_t c) {
        const std::uint64_t first = firsts[c];
        const bool last = c + 1 == chunks;
        const std::uint64_t end = last ? 0 : firsts[c + 1];
        if (!last && end == first) return;  // a stretch of ties taken by a later one
        std::size_t i = static_cast<std::size_t>(std::lower_bound(a.begin(), a.end(), first) - a.begin());
        std::size_t j = static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), first) - b.begin());
        double lo = lows[c], hi = highs[c];
        while (i < a.size() || j < b.size()) {
            const std::uint64_t v = j == b.size() || (i < a.size() && a[i] < b[j]) ? a[i] : b[j];
            if (!last && v >= end) break;
            while (i < a.size() && a[i] == v) ++i;
            while (j < b.size() && b[j] == v) ++j;
            const double diff = static_cast<double>(i) / n1 - static_cast<double>(j) / n2;
            lo = std::min(lo, diff);
            hi = std::max(hi, diff);
        }
        lows[c] = lo;
        highs[c] = hi;
    });
    return ks_larger_difference(*std::min_element(lows.begin(), lows.end()), *std::max_element(highs.begin(), highs.end()));
}

namespace {

template <class T>
KsTwoSample statistic(std::span<const T> x, std::span<const T> y, const Spread& spread) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t n1 = x.size(), n2 = y.size(), n = n1 + n2;
    // Both samples' keys in one block, the sort's scratch in another, neither written before use
    // (so the pages are first touched on the threads).
    std::unique_ptr<std::uint64_t[]> keys(new std::uint64_t[n]), scratch(new std::uint64_t[n]);
    const std::span<std::uint64_t> a(keys.get(), n1), b(keys.get() + n1, n2);
    // Keys as the sort takes each chunk's range; a NaN has none.
    auto fill = [](std::span<const T> values, std::span<std::uint64_t> out) {
        return [values, out](std::size_t begin, std::size_t end) {
            bool any_nan = false;
            for (std::size_t i = begin; i < end; ++i) {
                if constexpr (std::is_floating_point_v<T>) any_nan |= std::isnan(values[i]);
                out[i] = ks_key(values[i]);
            }
            return !any_nan;
        };
    };
    if (!sort_all({{a, {scratch.get(), n1}, fill(x, a)}, {b, {scratch.get() + n1, n2}, fill(y, b)}}, spread))
        return {true, nan};
    if (n1 == 0 || n2 == 0) return {false, nan};
    return {false, ks_statistic_sorted(a, b, spread)};
}

}  // namespace

KsTwoSample ks_two_sample(std::span<const double> x, std::span<const double> y, const Spread& spread) {
    return statistic(x, y, spread);
}

KsTwoSample ks_two_sample(std::span<const std::int64_t> x, std::span<const std::int64_t> y, const Spread& spread) {
    return statistic(x, y, spread);
}

}  // namespace orva::kernels

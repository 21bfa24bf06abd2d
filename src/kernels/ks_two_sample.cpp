#include "kernels/ks_two_sample.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace orva::kernels {

namespace {

// The digits the sort splits by: of 12 bits first (over threads), of 8 bits below; buckets of up to
// 2048 keys are sorted by comparisons.
constexpr int kTopDigitBits = 12;
constexpr std::size_t kTopBuckets = std::size_t{1} << kTopDigitBits;
constexpr int kDigitBits = 8;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr std::size_t kSmallBucket = 2048;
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

// Sorts keys[0, n) in place, `scratch` as long, on this thread.
void sort_range(std::uint64_t* keys, std::uint64_t* scratch, std::size_t n) {
    if (n <= kSmallBucket) {
        std::sort(keys, keys + n);
        return;
    }
    const auto [lo, hi] = std::minmax_element(keys, keys + n);
    const std::uint64_t least = *lo, greatest = *hi;
    if (least == greatest) return;
    const int shift = digit_shift(least, greatest, kDigitBits);
    std::array<std::size_t, kBuckets + 1> bounds{};
    for (std::size_t i = 0; i < n; ++i) ++bounds[((keys[i] - least) >> shift) + 1];
    for (std::size_t b = 0; b < kBuckets; ++b) bounds[b + 1] += bounds[b];
    std::array<std::size_t, kBuckets + 1> place = bounds;
    for (std::size_t i = 0; i < n; ++i) scratch[place[(keys[i] - least) >> shift]++] = keys[i];
    std::copy(scratch, scratch + n, keys);
    for (std::size_t b = 0; b < kBuckets; ++b)
        if (bounds[b + 1] - bounds[b] > 1) sort_range(keys + bounds[b], scratch + bounds[b], bounds[b + 1] - bounds[b]);
}

}  // namespace

void serial_spread(std::size_t n, std::size_t, const std::function<void(std::size_t)>& work) {
    for (std::size_t i = 0; i < n; ++i) work(i);
}

void radix_sort(std::span<std::uint64_t> keys, std::span<std::uint64_t> scratch, const Spread& spread) {
    const std::size_t n = keys.size();
    if (n <= kSmallBucket) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    // The first split runs over chunks of the keys on the threads: the range, the count of each
    // digit in each chunk, and each chunk's keys into their places (a chunk's keys of a digit after
    // those of the chunks before it); then the buckets are sorted apart, on the threads too.
    const std::size_t chunks = chunks_for(n);
    std::vector<std::uint64_t> leasts(chunks), greatests(chunks);
    spread(chunks, n, [&](std::size_t c) {
        const auto [lo, hi] = std::minmax_element(keys.begin() + chunk_begin(n, chunks, c), keys.begin() + chunk_begin(n, chunks, c + 1));
        leasts[c] = *lo;
        greatests[c] = *hi;
    });
    const std::uint64_t least = *std::min_element(leasts.begin(), leasts.end());
    const std::uint64_t greatest = *std::max_element(greatests.begin(), greatests.end());
    if (least == greatest) return;
    const int shift = digit_shift(least, greatest, kTopDigitBits);
    auto digit = [least, shift](std::uint64_t k) { return static_cast<std::size_t>((k - least) >> shift); };
    std::vector<std::vector<std::size_t>> places(chunks, std::vector<std::size_t>(kTopBuckets, 0));
    spread(chunks, n, [&](std::size_t c) {
        auto& count = places[c];
        for (std::size_t i = chunk_begin(n, chunks, c), e = chunk_begin(n, chunks, c + 1); i < e; ++i) ++count[digit(keys[i])];
    });
    std::vector<std::size_t> bounds(kTopBuckets + 1, 0);
    for (std::size_t b = 0; b < kTopBuckets; ++b) {
        std::size_t at = bounds[b];
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t k = places[c][b];
            places[c][b] = at;
            at += k;
        }
        bounds[b + 1] = at;
    }
    spread(chunks, n, [&](std::size_t c) {
        auto& place = places[c];
        for (std::size_t i = chunk_begin(n, chunks, c), e = chunk_begin(n, chunks, c + 1); i < e; ++i)
            scratch[place[digit(keys[i])]++] = keys[i];
    });
    spread(kTopBuckets, n, [&](std::size_t b) {
        const std::size_t begin = bounds[b], size = bounds[b + 1] - begin;
        if (size == 0) return;
        std::copy(scratch.begin() + begin, scratch.begin() + begin + size, keys.begin() + begin);
        sort_range(keys.data() + begin, scratch.data() + begin, size);
    });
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
    const std::size_t chunks = chunks_for(n);
    std::vector<char> nan_in(chunks, 0);
    spread(chunks, n, [&](std::size_t c) {
        bool any_nan = false;
        for (std::size_t i = chunk_begin(n, chunks, c), e = chunk_begin(n, chunks, c + 1); i < e; ++i) {
            const T v = i < n1 ? x[i] : y[i - n1];
            if constexpr (std::is_floating_point_v<T>) any_nan |= std::isnan(v);
            keys[i] = ks_key(v);
        }
        nan_in[c] = any_nan;
    });
    if (std::find(nan_in.begin(), nan_in.end(), 1) != nan_in.end()) return {true, nan};
    if (n1 == 0 || n2 == 0) return {false, nan};
    const std::span<std::uint64_t> a(keys.get(), n1), b(keys.get() + n1, n2);
    radix_sort(a, {scratch.get(), n1}, spread);
    radix_sort(b, {scratch.get() + n1, n2}, spread);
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

#include "kernels/ks_two_sample.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace orva::kernels {

namespace {

// The sort splits each sequence into buckets of consecutive key ranges, about kBucketKeys keys to
// a bucket as a sample of the keys foretells, by a table over the leading 16 bits of a key's
// offset from the sample's least key; then sorts every bucket apart, split by digits of up to 12
// bits into runs of up to 16 keys, which a last insertion pass over the bucket puts in order.
constexpr int kTableBits = 16;
constexpr std::size_t kSampled = 4096;
constexpr std::size_t kBucketKeys = 4096;
constexpr std::size_t kMostBuckets = 256;
constexpr int kDigitBits = 12;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr std::size_t kSmallBucket = 16;
// Sequences this long are sorted by comparisons whole (the counts are of 32 bits).
constexpr std::size_t kLongest = std::size_t{1} << 32;
// Values a chunk of the work holds at least (below it, threads cost more than they save).
constexpr std::size_t kChunk = 1 << 16;
constexpr std::size_t kMaxChunks = 64;
// Chunks a sequence is cut into for the split, at most.
constexpr std::size_t kMaxSplitChunks = 16;

std::size_t chunks_for(std::size_t n) { return std::clamp<std::size_t>(n / kChunk, 1, kMaxChunks); }

// The start of chunk c of n values cut into `chunks` nearly equal parts.
std::size_t chunk_begin(std::size_t n, std::size_t chunks, std::size_t c) { return n / chunks * c + std::min(c, n % chunks); }

// Splits keys[0, n) in place, `scratch` as long, on this thread, into runs of at most kSmallBucket
// keys in order of their ranges (the runs themselves unsorted): keys that are `base` plus a number
// below 2^bits, split by the leading digit of that number, of about as many bits as the keys
// need to fall one or two to a digit.
void split_range(std::uint64_t* keys, std::uint64_t* scratch, std::size_t n, std::uint64_t base, int bits) {
    std::array<std::uint32_t, kBuckets + 1> bounds;
    for (;;) {
        if (n <= kSmallBucket || bits == 0) return;  // bits == 0: all equal
        const int digit = std::min({bits, kDigitBits, static_cast<int>(std::bit_width(n)) + 1});
        const int shift = bits - digit;
        const std::size_t buckets = std::size_t{1} << digit;
        std::fill(bounds.begin(), bounds.begin() + buckets + 1, 0);
        for (std::size_t i = 0; i < n; ++i) ++bounds[((keys[i] - base) >> shift) + 1];
        const auto full = std::find(bounds.begin() + 1, bounds.begin() + 1 + buckets, n);
        if (full != bounds.begin() + 1 + buckets) {
            // One digit for every key: on to the next one.
            base += static_cast<std::uint64_t>(full - bounds.begin() - 1) << shift;
            bits = shift;
            continue;
        }
        // bounds[b] the start of digit b's keys, and once they are placed, their end.
        for (std::size_t b = 0; b < buckets; ++b) bounds[b + 1] += bounds[b];
        for (std::size_t i = 0; i < n; ++i) scratch[bounds[(keys[i] - base) >> shift]++] = keys[i];
        std::copy(scratch, scratch + n, keys);
        for (std::size_t b = 0, begin = 0; b < buckets; begin = bounds[b++])
            if (bounds[b] - begin > kSmallBucket)
                split_range(keys + begin, scratch + begin, bounds[b] - begin, base + (static_cast<std::uint64_t>(b) << shift),
                            shift);
        return;
    }
}

// Sorts keys[0, n) in place, `scratch` as long, on this thread (n below 2^32): split into short
// runs in order, then each key moved back past the greater ones before it (none beyond its run).
void sort_range(std::uint64_t* keys, std::uint64_t* scratch, std::size_t n) {
    if (n < 2) return;
    const auto [lo, hi] = std::minmax_element(keys, keys + n);
    split_range(keys, scratch, n, *lo, static_cast<int>(std::bit_width(*hi - *lo)));
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint64_t v = keys[i];
        std::size_t j = i;
        for (; j > 0 && keys[j - 1] > v; --j) keys[j] = keys[j - 1];
        keys[j] = v;
    }
}

}  // namespace

void serial_spread(std::size_t n, std::size_t, const std::function<void(std::size_t)>& work) {
    for (std::size_t i = 0; i < n; ++i) work(i);
}

namespace {

// Sorts several key sequences at once, each with its scratch as long as it, on the threads: each
// sequence's buckets are planned from a sample of its keys; then, over chunks of all sequences, the
// count of each bucket in each chunk, and each chunk's keys into their bucket's place (after those
// of the chunks before it) in the scratch; then every bucket of every sequence is sorted apart into
// `keys`. A sequence's keys are those `key(s, i)` gives (and a key it cannot order, false, stops
// the sort: false).
struct Sortable {
    std::span<std::uint64_t> keys, scratch;
};

template <class Key>
bool sort_all(const std::vector<Sortable>& all, const Key& key, const Spread& spread) {
    // Each sequence's plan: the table from the leading bits of a key's offset from `least` (keys
    // below it in the first bucket, above the table in the last) to its bucket.
    struct Plan {
        std::uint64_t least = 0;
        int shift = 0;
        std::size_t buckets = 0;  // none: the sequence is sorted whole by comparisons
        std::vector<std::uint8_t> table;
        std::vector<std::size_t> bounds;
    };
    std::vector<Plan> plans(all.size());
    for (std::size_t s = 0; s < all.size(); ++s) {
        const std::size_t n = all[s].keys.size();
        if (n <= kBucketKeys || n >= kLongest) continue;
        Plan& plan = plans[s];
        std::vector<std::uint64_t> sample;
        sample.reserve(kSampled);
        for (std::size_t k = 0; k < kSampled; ++k) {
            std::uint64_t v;
            if (key(s, k * (n / kSampled), v)) sample.push_back(v);
        }
        if (sample.empty()) continue;
        std::sort(sample.begin(), sample.end());
        plan.least = sample.front();
        plan.shift = std::max(0, static_cast<int>(std::bit_width(sample.back() - plan.least)) - kTableBits);
        const std::size_t buckets = std::clamp<std::size_t>(n / kBucketKeys, 1, kMostBuckets);
        const std::size_t per_bucket = (sample.size() + buckets - 1) / buckets;
        plan.table.assign(std::size_t{1} << kTableBits, 0);
        // Each table entry's bucket: a new bucket starts at an entry once the sampled keys of the
        // entries before it in the bucket reach their share.
        std::size_t bucket = 0, in_bucket = 0, k = 0;
        for (std::size_t entry = 0; entry < plan.table.size(); ++entry) {
            if (in_bucket >= per_bucket && bucket + 1 < buckets) {
                ++bucket;
                in_bucket = 0;
            }
            plan.table[entry] = static_cast<std::uint8_t>(bucket);
            for (; k < sample.size() && ((sample[k] - plan.least) >> plan.shift) == entry; ++k) ++in_bucket;
        }
        plan.buckets = bucket + 1;
    }
    struct Chunk {
        std::size_t of, begin, end;
    };
    std::vector<Chunk> chunks;
    std::size_t total = 0;
    for (std::size_t s = 0; s < all.size(); ++s) {
        const std::size_t n = all[s].keys.size(), k = std::min(chunks_for(n), kMaxSplitChunks);
        total += n;
        if (n > 0)
            for (std::size_t c = 0; c < k; ++c) chunks.push_back({s, chunk_begin(n, k, c), chunk_begin(n, k, c + 1)});
    }
    auto bucket_of = [](const Plan& plan, std::uint64_t v) {
        const std::uint64_t offset = v < plan.least ? 0 : (v - plan.least) >> plan.shift;
        return plan.table[std::min<std::uint64_t>(offset, (std::uint64_t{1} << kTableBits) - 1)];
    };
    std::vector<char> unordered(chunks.size(), 0);
    std::vector<std::array<std::uint32_t, kMostBuckets>> places(chunks.size());
    spread(chunks.size(), total, [&](std::size_t c) {
        const std::size_t s = chunks[c].of;
        const Plan& plan = plans[s];
        const auto keys = all[s].keys;
        bool ordered = true;
        for (std::size_t i = chunks[c].begin; i < chunks[c].end; ++i) ordered &= key(s, i, keys[i]);
        unordered[c] = !ordered;
        if (plan.buckets == 0) return;
        places[c].fill(0);
        for (std::size_t i = chunks[c].begin; i < chunks[c].end; ++i) ++places[c][bucket_of(plan, keys[i])];
    });
    if (std::find(unordered.begin(), unordered.end(), 1) != unordered.end()) return false;
    std::size_t most_buckets = 1;
    for (std::size_t s = 0; s < all.size(); ++s) {
        Plan& plan = plans[s];
        most_buckets = std::max(most_buckets, plan.buckets);
        if (plan.buckets == 0) continue;
        plan.bounds.assign(plan.buckets + 1, 0);
        std::size_t at = 0;
        for (std::size_t b = 0; b < plan.buckets; ++b) {
            for (std::size_t c = 0; c < chunks.size(); ++c) {
                if (chunks[c].of != s) continue;
                const std::size_t k = places[c][b];
                places[c][b] = static_cast<std::uint32_t>(at);
                at += k;
            }
            plan.bounds[b + 1] = at;
        }
    }
    spread(chunks.size(), total, [&](std::size_t c) {
        const Plan& plan = plans[chunks[c].of];
        if (plan.buckets == 0) return;
        const auto keys = all[chunks[c].of].keys;
        const auto scratch = all[chunks[c].of].scratch;
        auto& place = places[c];
        for (std::size_t i = chunks[c].begin; i < chunks[c].end; ++i) scratch[place[bucket_of(plan, keys[i])]++] = keys[i];
    });
    // Every bucket of every sequence (the largest first), and the sequences without buckets whole.
    std::vector<std::pair<std::size_t, std::size_t>> tasks;  // (sequence, bucket)
    for (std::size_t s = 0; s < all.size(); ++s) {
        if (plans[s].buckets == 0) tasks.emplace_back(s, 0);
        for (std::size_t b = 0; b < plans[s].buckets; ++b)
            if (plans[s].bounds[b + 1] > plans[s].bounds[b]) tasks.emplace_back(s, b);
    }
    auto task_size = [&](const std::pair<std::size_t, std::size_t>& t) {
        const Plan& plan = plans[t.first];
        return plan.buckets == 0 ? all[t.first].keys.size() : plan.bounds[t.second + 1] - plan.bounds[t.second];
    };
    std::stable_sort(tasks.begin(), tasks.end(), [&](const auto& x, const auto& y) { return task_size(x) > task_size(y); });
    spread(tasks.size(), total, [&](std::size_t t) {
        const auto [s, bucket] = tasks[t];
        const Plan& plan = plans[s];
        const auto keys = all[s].keys;
        if (plan.buckets == 0) {
            if (keys.size() >= kLongest) std::sort(keys.begin(), keys.end());
            else sort_range(keys.data(), all[s].scratch.data(), keys.size());
            return;
        }
        const std::size_t begin = plan.bounds[bucket], size = plan.bounds[bucket + 1] - begin;
        std::uint64_t* out = keys.data() + begin;
        std::uint64_t* scratch = all[s].scratch.data() + begin;
        std::copy(scratch, scratch + size, out);
        sort_range(out, scratch, size);
    });
    return true;
}

}  // namespace

void radix_sort(std::span<std::uint64_t> keys, std::span<std::uint64_t> scratch, const Spread& spread) {
    sort_all({{keys, scratch}}, [&](std::size_t, std::size_t i, std::uint64_t& out) {
        out = keys[i];
        return true;
    }, spread);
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
        const bool last = c + 1 == chunks;
        if (!last && firsts[c + 1] == firsts[c]) return;  // a stretch of ties taken by a later one
        auto at = [&](std::span<const std::uint64_t> s, std::uint64_t key) {
            return static_cast<std::size_t>(std::lower_bound(s.begin(), s.end(), key) - s.begin());
        };
        std::size_t i = at(a, firsts[c]), j = at(b, firsts[c]);
        const std::size_t a_end = last ? a.size() : at(a, firsts[c + 1]), b_end = last ? b.size() : at(b, firsts[c + 1]);
        // The difference is taken before every pooled value, and kept where that value is not the
        // one before it (where the counts are those at or below the value before it); elsewhere it
        // is replaced by 0, a difference every walk has (at the greatest value). The differences at
        // the stretch's start and end are those at the values before them, or 0.
        double lo = 0.0, hi = 0.0;
        auto difference = [&] { return static_cast<double>(i) / n1 - static_cast<double>(j) / n2; };
        auto keep = [&](double diff) {
            lo = std::min(lo, diff);
            hi = std::max(hi, diff);
        };
        keep(difference());
        std::uint64_t before = firsts[c];  // (at worst the start's difference is kept twice)
        while (i < a_end && j < b_end) {
            const std::uint64_t u = a[i], v = b[j];
            const bool from_a = u <= v;
            const std::uint64_t value = from_a ? u : v;
            const double diff = difference();
            keep(value != before ? diff : 0.0);
            before = value;
            i += from_a;
            j += !from_a;
        }
        for (; i < a_end; ++i) {
            if (a[i] != before) keep(difference());
            before = a[i];
        }
        for (; j < b_end; ++j) {
            if (b[j] != before) keep(difference());
            before = b[j];
        }
        keep(difference());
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
    // Keys as the sort takes them; a NaN has none.
    const std::span<const T> values[2] = {x, y};
    const auto key = [&values](std::size_t s, std::size_t i, std::uint64_t& out) {
        const T v = values[s][i];
        out = ks_key(v);
        if constexpr (std::is_floating_point_v<T>) return !std::isnan(v);
        return true;
    };
    if (!sort_all({{a, {scratch.get(), n1}}, {b, {scratch.get() + n1, n2}}}, key, spread)) return {true, nan};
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

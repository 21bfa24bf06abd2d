// Histograms of samples: bucket edges, counts per bucket and counts per category.
//
// Every result equals what NumPy (`numpy.histogram` with explicit edges, `numpy.percentile` with
// linear interpolation, the in-place rescaling of a float array) and `collections.Counter` give on
// the same data, to the last bit. NaN follows NumPy's sort order: it is larger than every number
// and equal to itself.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace orva::kernels {

// Bucket count when the caller gives none: max(10, round(1 + 3.322 * log10(n))), rounding halves to
// even. An empty sample (n = 0) gets 10.
std::int64_t default_bucket_count(std::size_t n) noexcept;

// The grid of `bins` + 1 percentages k / bins * 100 for k = 0 .. bins (bins >= 1).
std::vector<double> percentage_grid(std::int64_t bins);

// Rescales `values` in place onto [lo, lo + span]: subtract the smallest value, multiply by span
// divided by the largest value after that, add lo. `span` is (max - min) of the target interval as
// the caller's own arithmetic computes it. The minimum and maximum propagate NaN. `values` must not
// be empty.
void scale_range(std::span<double> values, double lo, double span) noexcept;

// Smallest and largest value; NaN when any value is NaN. `values` must not be empty.
struct MinMax {
    double min, max;
};
MinMax min_max(std::span<const double> values) noexcept;
struct MinMaxInt {
    std::int64_t min, max;
};
MinMaxInt min_max(std::span<const std::int64_t> values) noexcept;

// The percentiles (0..100) of `data` by linear interpolation between the closest ranks. Integer
// data interpolates as NumPy does on integer arrays (the difference of the two neighbours is taken
// in integers). NaN anywhere in the data gives NaN for every percentile. `data` is reordered; it
// must not be empty.
std::vector<double> percentiles(std::span<double> data, std::span<const double> percents);
std::vector<double> percentiles(std::span<std::int64_t> data, std::span<const double> percents);

// True when some edge is larger than the next one (IEEE comparison: NaN never counts), which is
// what makes NumPy reject the edges.
bool edges_decrease(std::span<const double> edges) noexcept;
bool edges_decrease(std::span<const std::int64_t> edges) noexcept;

// Counts per bucket for explicit edges: bucket i holds the values v with edge[i] <= v < edge[i+1],
// the last bucket also the values equal to the last edge; values outside are counted nowhere. The
// comparisons are done in int64 when values and edges are both integers, otherwise in double (an
// integer converted as NumPy converts it). One count per pair of neighbouring edges. Edges that are
// not ascending give NumPy's result for them too (a difference of cumulative counts).
template <class V, class E>
std::vector<std::int64_t> bucket_counts(std::span<const V> values, std::span<const E> edges);

// The bucket in which `bucket_counts` counts each value (-1: none), for at least two edges in
// ascending order without NaN; none for other edges.
template <class V, class E>
std::optional<std::vector<std::int32_t>> value_buckets(std::span<const V> values, std::span<const E> edges);
// The same of ints at float edges, each int compared with the edges exactly, as Python compares an
// int with a float (not as its nearest double).
std::optional<std::vector<std::int32_t>> exact_buckets(std::span<const std::int64_t> values,
                                                       std::span<const double> edges);

// count[i] / n for each count.
std::vector<double> shares(std::span<const std::int64_t> counts, std::size_t n);

// ---------------------------------------------------------------------------------------------
// Categories

// Counts of two samples per category. The categories are the distinct values of the expected
// sample followed by the new sample, in order of first appearance; `expected[i]` and `actual[i]`
// count the values of each sample equal to category i.
struct CategoryCounts {
    std::vector<std::int64_t> expected;
    std::vector<std::int64_t> actual;
    std::size_t size() const noexcept { return expected.size(); }
};

// Assigns each value of a stream its category index, in order of first appearance, under the
// equality `eq` and a hash consistent with it. A value that is not equal to itself (NaN) is a
// category of its own that no other value joins, as a `Counter` keyed by equality treats it.
template <class K, class Hash, class Eq>
class FirstSeenIndex {
public:
    FirstSeenIndex(Hash hash, Eq eq) : hash_(hash), eq_(eq), slots_(64, 0), mask_(63) {}

    // The category of `key`; `created` tells whether it is new.
    std::size_t index(const K& key, bool& created) {
        if (!eq_(key, key)) {
            created = true;
            return count_++;
        }
        const std::uint64_t h = mix(static_cast<std::uint64_t>(hash_(key)));
        std::size_t slot = h & mask_;
        while (std::uint32_t s = slots_[slot]) {
            const std::size_t entry = s - 1;
            if (hashes_[entry] == h && eq_(keys_[entry], key)) {
                created = false;
                return categories_[entry];
            }
            slot = (slot + 1) & mask_;
        }
        created = true;
        keys_.push_back(key);
        hashes_.push_back(h);
        categories_.push_back(count_);
        slots_[slot] = static_cast<std::uint32_t>(keys_.size());
        if (keys_.size() * 2 > slots_.size()) grow();
        return count_++;
    }

    std::size_t size() const noexcept { return count_; }

private:
    static std::uint64_t mix(std::uint64_t x) noexcept {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }
    void grow() {
        slots_.assign(slots_.size() * 2, 0);
        mask_ = slots_.size() - 1;
        for (std::size_t e = 0; e < keys_.size(); ++e) {
            std::size_t slot = hashes_[e] & mask_;
            while (slots_[slot]) slot = (slot + 1) & mask_;
            slots_[slot] = static_cast<std::uint32_t>(e + 1);
        }
    }

    Hash hash_;
    Eq eq_;
    std::vector<K> keys_;
    std::vector<std::uint64_t> hashes_;
    std::vector<std::size_t> categories_;
    std::vector<std::uint32_t> slots_;
    std::size_t mask_;
    std::size_t count_ = 0;
};

// Category counts under `eq`/`hash` (see FirstSeenIndex); a value not equal to itself makes a
// category counted in neither sample.
template <class K, class Hash, class Eq>
CategoryCounts count_categories(std::span<const K> expected, std::span<const K> actual, Hash hash, Eq eq) {
    FirstSeenIndex<K, Hash, Eq> index(hash, eq);
    CategoryCounts out;
    auto add = [&](std::span<const K> sample, std::vector<std::int64_t>& counts) {
        for (const K& v : sample) {
            bool created = false;
            std::size_t c = index.index(v, created);
            if (created) {
                out.expected.push_back(0);
                out.actual.push_back(0);
            }
            if (eq(v, v)) ++counts[c];
        }
    };
    add(expected, out.expected);
    add(actual, out.actual);
    return out;
}

// Integer and floating-point samples (0.0 and -0.0 are one category; each NaN is its own).
CategoryCounts count_categories(std::span<const std::int64_t> expected, std::span<const std::int64_t> actual);
CategoryCounts count_categories(std::span<const double> expected, std::span<const double> actual);

}  // namespace orva::kernels

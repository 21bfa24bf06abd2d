// The statistic of the two-sided two-sample Kolmogorov-Smirnov test on two raw samples, with the
// same bits as the NumPy computation: both samples sorted, the counts of each sample at or below
// every value of the pooled sample (`searchsorted(..., side="right")`), each divided by its sample's
// size in float64, and the larger of the greatest difference and the negated least one.
//
// The samples are sorted as keys that order as the values do (-0.0 keyed as 0.0, so equal values
// have equal keys), both samples at once: split into buckets of key ranges in chunks that the
// caller's `Spread` may put on threads, then every bucket sorted apart on them; the walk over both
// sorted samples is cut into stretches of the pooled values in the same way, each a merge whose
// only branch is its loop's.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace orva::kernels {

// Runs `work(i)` for every i in [0, n), in any order and on any threads; `size` is the whole work
// in values (a hint of what threads pay for). The default runs them one after the other here.
using Spread = std::function<void(std::size_t n, std::size_t size, const std::function<void(std::size_t)>& work)>;
void serial_spread(std::size_t n, std::size_t size, const std::function<void(std::size_t)>& work);

// Keys whose unsigned order is the values' order (a NaN's key is meaningless).
inline std::uint64_t ks_key(double v) {
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    const auto bits = std::bit_cast<std::uint64_t>(v + 0.0);  // + 0.0 turns -0.0 into 0.0
    return (bits & sign) ? ~bits : bits | sign;
}
inline std::uint64_t ks_key(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63); }

// Sorts the keys ascending, `scratch` as long as they: split into buckets of about equal size as a
// sample of the keys foretells, each bucket split by the leading digits of its range into short
// runs that a pass of insertions puts in order.
void radix_sort(std::span<std::uint64_t> keys, std::span<std::uint64_t> scratch, const Spread& spread = serial_spread);

// The statistic from the least and the greatest difference of the two distribution functions.
double ks_larger_difference(double lo, double hi);

// The statistic of two sorted, non-empty key sequences.
double ks_statistic_sorted(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                           const Spread& spread = serial_spread);

// The statistic of two raw samples: `missing` when either holds a NaN (the statistic is then NaN),
// the statistic NaN as well when either is empty.
struct KsTwoSample {
    bool missing = false;
    double d = 0.0;
};
KsTwoSample ks_two_sample(std::span<const double> x, std::span<const double> y, const Spread& spread = serial_spread);
KsTwoSample ks_two_sample(std::span<const std::int64_t> x, std::span<const std::int64_t> y,
                          const Spread& spread = serial_spread);

}  // namespace orva::kernels

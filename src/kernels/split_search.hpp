// Candidate values of the segment trees' best-split search, computed as NumPy computes them.
//
// A categorical feature is tried at each of its distinct values (the order and values of
// `numpy.unique`: ascending, one NaN at the end); a continuous feature at the distinct values of its
// quantiles (NumPy's default, linear, method) on a grid whose step depends on the node size and the
// tree's minimum segment size, or, when the grid is empty, at the median. The results feed split
// choices and the rule texts, so they must be NumPy's to the last bit: the interpolation below is
// NumPy's `_lerp`, including its second form for fractions of one half and more. Quantiles read only
// the order statistics they need: from the counts of the distinct values where values repeat, else
// by selection; nothing sorts all values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orva::kernels::split_search {

// The probabilities of the quantile grid for a node of `n` rows: step = max(min_samples / n, 0.01),
// then i * step for i = 1 .. floor(1 / step) - 1 (empty when the step exceeds one half).
double quantile_step(double min_samples, double n) noexcept;
std::vector<double> quantile_grid(double step);

// Both a negative and a positive zero among the values. NumPy's unstable sort leaves their order,
// and so which one `numpy.unique` reports, to chance: callers leave such values to NumPy.
bool mixed_zeros(std::span<const double> values) noexcept;

// `numpy.unique` (NaNs collapsed into one, at the end); values without mixed zeros.
std::vector<double> distinct_values(std::span<const double> values);
std::vector<std::int64_t> distinct_values(std::span<const std::int64_t> values);

// At least two distinct values (all NaNs counting as one value).
bool has_two_distinct(std::span<const double> values) noexcept;
bool has_two_distinct(std::span<const std::int64_t> values) noexcept;

// `numpy.quantile(values, probabilities)` of non-empty values (all NaN when a NaN is among them).
// Integers are subtracted in 64-bit integers, as NumPy subtracts them, then interpolated.
std::vector<double> quantiles(std::span<const double> values, std::span<const double> probabilities);
std::vector<double> quantiles(std::span<const std::int64_t> values, std::span<const double> probabilities);

// The thresholds a continuous feature is tried at.
struct Thresholds {
    std::vector<double> values;  // ascending, distinct
    // The grid was empty and the median equals the largest value: the caller replaces the single
    // threshold (the median, held in `values`) by the mean of the values.
    bool median_is_largest = false;
    // The quantiles hold both a negative and a positive zero (see mixed_zeros): the caller asks
    // NumPy itself.
    bool ambiguous = false;
};
// `values`: the node's values of the feature (at least one); `grid`: the probabilities.
Thresholds continuous_thresholds(std::span<const double> values, std::span<const double> grid);
Thresholds continuous_thresholds(std::span<const std::int64_t> values, std::span<const double> grid);
// The same of values given as their distinct values (ascending, at least one, no NaN, no mixed
// zeros) and how often each occurs (each at least once).
Thresholds counted_thresholds(std::span<const double> distinct, std::span<const std::size_t> counts,
                              std::span<const double> grid);
Thresholds counted_thresholds(std::span<const std::int64_t> distinct, std::span<const std::size_t> counts,
                              std::span<const double> grid);

}  // namespace orva::kernels::split_search

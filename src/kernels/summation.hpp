// Floating-point sums that give the same bits as NumPy's reductions.
//
// NumPy adds float64 arrays by pairwise summation: blocks of up to 128 values are summed with eight
// running accumulators, larger ranges are split in two at a multiple of eight. Any result that must
// match `numpy.sum`/`numpy.mean` to the last bit goes through these functions.
#pragma once

#include <cstddef>
#include <span>

namespace orva::kernels {

// Sum of `values` exactly as `numpy.add.reduce` computes it on a contiguous float64 array.
double pairwise_sum(std::span<const double> values) noexcept;

// `numpy.mean` of a contiguous float64 array (NaN for an empty one, as NumPy gives).
double numpy_mean(std::span<const double> values) noexcept;

}  // namespace orva::kernels

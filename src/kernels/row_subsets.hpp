// Reading the rows of a subset (a segment, a group within it) out of whole columns held in place:
// the values at a list of row positions, and the checks a step makes of them before handing them
// to a NumPy/SciPy function; and a subset's mask held as bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orva::kernels {

// out[k] = column[positions[k] * stride]: the values at `positions` of a column whose values lie
// `stride` apart (a column of a row-major matrix has the matrix's width as its stride).
void gather_rows(const double* column, std::size_t stride, std::span<const std::int64_t> positions,
                 double* out) noexcept;

// The count of the non-zero entries of `flags` (`n` of them).
std::size_t count_flagged(const std::uint8_t* flags, std::size_t n) noexcept;

// The positions of the non-zero entries of `flags` (`n` of them, truth values as NumPy holds
// them), ascending.
std::vector<std::int64_t> flagged_positions(const std::uint8_t* flags, std::size_t n);

// Whether every value is NaN or a finite number >= 0, and the number of values times the largest
// of them stays below `limit` (so that no partial sum can reach it).
bool non_negative_within(std::span<const double> values, double limit) noexcept;

// A mask as bits, 64 rows to a word: row i is bit i % 64 of word i / 64.
std::vector<std::uint64_t> pack_mask(std::span<const bool> mask);

// The `size` rows of a mask `pack_mask` packed into `bits`, one bool each into `out`.
void unpack_mask(std::span<const std::uint64_t> bits, std::size_t size, bool* out) noexcept;

}  // namespace orva::kernels

// Association between two columns: the Mann-Whitney U counts behind the rank-biserial correlation
// and the chi-squared statistic behind Cramér's V.
//
// Both give the same bits as the SciPy/NumPy computations they replace: U is an exact count (pairs
// greater plus one half per tie, what SciPy's rank sums give), and the chi-squared sum runs in the
// same order with the same operations (the square taken with `pow`, as NumPy's `** 2` does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orva::kernels {

// Mann-Whitney U of sample `a` against sample `b`: the number of pairs (p from a, q from b) with
// p > q plus one half per pair with p == q. NaN when either sample holds a NaN. Both samples must be
// sorted ascending (NaNs, if any, anywhere).
double mann_whitney_u_sorted(std::span<const double> a, std::span<const double> b) noexcept;

// Mann-Whitney U of two unsorted samples (copies and sorts them).
double mann_whitney_u(std::span<const double> a, std::span<const double> b);

// Rank-biserial correlation between a categorical column given by `codes` (0 .. categories-1, in
// the order the categories are paired) and the continuous `values` of the same length.
//
// Every pair of categories (a, b) with a < b, ordered by a then b, gets 2 * U(a, b) / (n_a * n_b) - 1;
// the result is the pair value of largest absolute value, the earliest on equal absolute values
// (a NaN first value is kept, a later NaN never replaces the value chosen). Categories without
// values give NaN pair values. NaN when there are fewer than two categories.
double rank_biserial(std::span<const std::int64_t> codes, std::span<const double> values,
                     std::size_t categories);

// Table of counts, row-major.
struct CrossTable {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<std::int64_t> counts;
};

// Counts the (row code, column code) pairs of two aligned code columns. Positions where either code
// is negative (a missing value) are not counted; rows and columns left without any count are
// dropped, the others keep their order.
CrossTable cross_tabulate(std::span<const std::int64_t> row_codes, std::span<const std::int64_t> col_codes,
                          std::size_t rows, std::size_t cols);

// The table that cross_tabulate gives for the codes at `positions` of two aligned code columns,
// counted in place: the rows of a subset read from codes of the whole columns. Codes that order
// the categories order the subset's categories alike, so the table is the one the subset's own
// codes would give.
CrossTable cross_tabulate_at(std::span<const std::int64_t> row_codes, std::span<const std::int64_t> col_codes,
                             std::size_t rows, std::size_t cols, std::span<const std::int64_t> positions);

// Pearson's chi-squared statistic of a table of counts (row-major, `rows` by `cols`), no continuity
// correction: the sum over rows (outer) and columns (inner) of pow(c - E, 2) / E with
// E = row_sum * col_sum / n. Row and column sums and n are those NumPy gives for the same table.
double chi_squared(std::span<const std::int64_t> counts, std::size_t rows, std::size_t cols);
double chi_squared(std::span<const double> counts, std::size_t rows, std::size_t cols);

// Cramér's V of a table of counts: sqrt(chi2 / n / min(rows - 1, cols - 1)), no bias correction.
double cramers_v(std::span<const std::int64_t> counts, std::size_t rows, std::size_t cols);
double cramers_v(std::span<const double> counts, std::size_t rows, std::size_t cols);

// Category codes of a column of fixed-width texts (`width` code points per value, padded with NULs,
// as NumPy stores str arrays): 0, 1, ... in order of first appearance, or, when `sorted`, in the
// order of the texts (code point by code point, a prefix first, as the interpreter orders str).
struct CategoryCodes {
    std::vector<std::int64_t> codes;
    std::size_t categories = 0;
};
CategoryCodes text_codes(std::span<const char32_t> records, std::size_t width, bool sorted);

// The same codes of whole numbers, ordered by value when `sorted`.
CategoryCodes integer_codes(std::span<const std::int64_t> values, bool sorted);
CategoryCodes integer_codes(std::span<const std::uint64_t> values, bool sorted);
// ... and of floats, -0.0 with 0.0, NaN coded -1 (as pandas codes missing values).
CategoryCodes float_codes(std::span<const double> values, bool sorted);

}  // namespace orva::kernels

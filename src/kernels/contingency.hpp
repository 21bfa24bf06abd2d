// Contingency counting: rows are put into classes (a target's and a feature's), the rows of every
// pair of classes are counted, and the counts become the table of P(target class | feature class).
//
// Classes are indices 0..k-1 into a sorted class list that the caller owns. They come either from
// the codes of `pandas.factorize` (ranked by the sorted order of the distinct values) or from
// quantile breakpoints (bins as `numpy.digitize` numbers them); a missing value gets its own class.
//
// The divisions are done in the order and with the operands of the plain computation
// (count / rows of the target list, then / (class count / rows of the feature list)), so every
// cell has the same bits as the NumPy result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orva::kernels::contingency {

// The class of every row from factorize codes: `rank[code]` for a code >= 0 and `missing` for -1.
// Throws std::out_of_range for a code outside [-1, rank.size()).
void classes_from_codes(std::span<const std::int64_t> codes, std::span<const std::int32_t> rank,
                        std::int32_t missing, std::span<std::int32_t> out);

// The class of every value from ascending breakpoints: the number of breakpoints less than or equal
// to the value, minus one (the bin of `numpy.digitize(values, breakpoints)` minus one; a value below
// the first breakpoint gets -1). A NaN value gets `missing`. Throws std::invalid_argument when the
// breakpoints are not ascending (NumPy rejects them too), or contain NaN.
void classes_from_bins(std::span<const double> values, std::span<const double> breakpoints, std::int32_t missing,
                       std::span<std::int32_t> out);

// One class list: the class of every row, and the number of classes.
struct ClassList {
    std::span<const std::int32_t> classes;
    std::size_t count = 0;
};

// Row-major table (target.count x feature.count) of the rows that fall into each pair of classes,
// over the first target.classes.size() rows. Throws std::out_of_range when the feature list is
// shorter than the target list or a class lies outside its list's range.
std::vector<std::int64_t> joint_counts(const ClassList& target, const ClassList& feature);

// Rows per class of one class list (throws std::out_of_range for a class outside the range).
std::vector<std::int64_t> class_counts(const ClassList& list);

// The conditional table from the joint counts (target_classes x feature_counts.size(), row-major):
// cell (t, f) = (joint / target_rows) / (feature_counts[f] / feature_rows). A feature class without
// rows gives NaN cells (0 / 0); no division raises.
std::vector<double> conditional_table(std::span<const std::int64_t> joint, std::span<const std::int64_t> feature_counts,
                                      std::size_t target_rows, std::size_t feature_rows);

}  // namespace orva::kernels::contingency

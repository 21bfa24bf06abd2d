// The bins and bounds of the issue trees' native split scores (proxy and correlation trees): a
// node's rows put into bins by a split column (category codes, or the candidate thresholds), and
// the bounds of each candidate's split score from the association measures of its sides
// (kernels/association_split), folded as the trees' general scorers fold them.
#pragma once

#include "kernels/association_split.hpp"
#include "kernels/best_pick.hpp"
#include "kernels/split_search.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orva::kernels::association_bins {

// The bin of value `v` among ascending thresholds `t`: how many of them lie below it (the place
// `std::lower_bound` finds), searched without branches.
std::int32_t bin_of(std::span<const double> t, double v);

// Whether thresholds are numbers in strictly ascending order (bins need them so).
bool ascending(std::span<const double> t);

// The bin of every value among the thresholds (-1 for a missing value).
std::vector<std::int32_t> threshold_bins(std::span<const double> values, std::span<const double> t);

// A categorical split column over a node's rows: the codes met, in order of first appearance, and
// the rows' bins, numbered in that order (-1 for a missing value).
struct CategoryPlan {
    std::vector<std::int32_t> order;
    std::vector<std::int32_t> bin;
};
// `code[rows[i]]` is the code of node row i (every code below `missing.size()`); `missing[c]`
// whether code c stands for a missing value. Codes of a column of few categories may come as
// bytes: the node's rows then read a quarter of the memory.
CategoryPlan category_plan(std::span<const std::int32_t> code, std::span<const std::int64_t> rows,
                           std::span<const char> missing);
CategoryPlan category_plan(std::span<const std::uint8_t> code, std::span<const std::int64_t> rows,
                           std::span<const char> missing);

// `numpy.median` of values: the middle value, or the mean of the two middle ones, added to NumPy's
// zero start as its mean adds them; none where a value is missing (NumPy's own then) or there is
// none. Reorders `values`.
std::optional<double> median_value(std::vector<double>& values);

// A continuous split column's candidates over a node's values and the values' bins by them.
struct ContinuousPlan {
    bool two = false;              // at least two distinct values: the column splits the node
    bool median = false;           // the candidate is the median (no quantile levels)
    bool median_known = false;     // ... worked out here (else NumPy's own, a value missing)
    split_search::Thresholds thresholds;  // the candidates (the median alone when `median`)
    bool binned = false;           // `bin` holds the values' bins (candidates usable natively)
    std::vector<std::int32_t> bin;
};
// `grid`: the node's quantile levels (empty: the median is the candidate).
ContinuousPlan plan_continuous(std::span<const double> values, std::span<const double> grid);

// Whether a Cramér table of `ka` x `kb` cells per bin and group fits the kernel.
bool table_fits(std::size_t ka, std::size_t kb, std::size_t bins, std::size_t groups);

// The bounds of the split score of entry `e` of a scored split column: its sides' measures folded
// as the general scorers fold them. The proxy tree (`correlation` false) takes the greatest |r| of
// the sides with more than `min_samples` rows; the correlation tree the greatest |r_p - r_u| of the
// sides with at least `min_samples` rows; NaN measures are skipped, the fold starts at 0. A
// threshold candidate with a side of fewer than two rows scores 0. `categorical`: one entry, a side
// per bin; else two sides per threshold entry.
best_pick::Bounds split_bounds(const association_split::Result& r, bool categorical, std::size_t bins,
                               std::size_t e, bool correlation, double min_samples);

}  // namespace orva::kernels::association_bins

// Association measures over every candidate split of a node at once: Pearson's correlation and
// Cramér's V of two variables, on each side of each candidate split, within each row group.
//
// The rows of a node are put into bins by the split column (the candidate thresholds' lower bounds,
// or category codes); sums (Pearson) or count tables (Cramér) are gathered per bin and group in one
// pass and then added over the bins that make up each side.
//
// Cramér's V comes out with the bits of the measure over the side's rows (the same table goes to
// kernels::cramers_v). Pearson's correlation from sums cannot have the bits of the two-pass
// computation over the side's rows, so it comes as an interval known to hold that value (`lo` ..
// `hi`), or as `unknown` where the sums cannot bound it (a constant side of non-integer values,
// infinite values); NaN is reported only where the two-pass computation gives NaN too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orva::kernels::association_split {

enum class Measure { Pearson, CramersV };

// How the bins make sides: `Threshold` with bins 0..C for C candidates (a row in bin b lies at or
// below candidate j when b <= j, above it otherwise), two sides per candidate (left, right);
// `Category` with one side per bin.
enum class Layout { Threshold, Category };

struct Input {
    Measure measure = Measure::Pearson;
    Layout layout = Layout::Threshold;
    // Per node row: its bin in [0, bins), or -1 for a row on no side.
    std::span<const std::int32_t> bin;
    std::size_t bins = 0;
    // Per node row: bit g set when the row belongs to group g (groups <= 2). Empty: every row is in
    // the single group 0.
    std::span<const std::uint8_t> group;
    std::size_t groups = 1;
    // Pearson: the two variables of every node row (NaN for a missing value), and the values the
    // sums shift them by (pearson_centre of `a` and `b`; worked out here when not given).
    std::span<const double> a, b;
    std::optional<std::pair<double, double>> centre;
    // Cramér's V: the codes of the two variables (-1 for a missing value, not counted), the first
    // giving the table's rows; `ka`, `kb` codes each.
    std::span<const std::int32_t> ca, cb;
    std::size_t ka = 0, kb = 0;
};

// The measure of one side within one group: the value lies in [lo, hi] (lo == hi when exact); NaN
// in both when the measure is NaN; `unknown` when it cannot be told from the sums.
struct Value {
    double lo = 0.0, hi = 0.0;
    bool unknown = false;
};

struct Result {
    std::size_t sides = 0, groups = 1;
    std::vector<std::int64_t> rows;  // rows of each side (all groups)
    std::vector<Value> values;       // side-major: values[side * groups + group]
    const Value& at(std::size_t side, std::size_t group) const { return values[side * groups + group]; }
};

// Cells a Cramér table per bin and group may take before the caller should measure otherwise.
inline constexpr std::size_t kMaxTableCells = std::size_t{1} << 22;

Result score(const Input& in);

// The means of `a` and `b` over the rows where both are finite (0 where none is): Pearson's sums
// over the node's rows are shifted by them, so that they lose little to cancellation.
std::pair<double, double> pearson_centre(std::span<const double> a, std::span<const double> b);

}  // namespace orva::kernels::association_split

// Split scoring for the issue-segment skew tree: the skew of a set of rows (the absolute difference
// between the positive-outcome shares of the unprivileged and the privileged rows), for every
// candidate split of one column in one pass.
//
// Shares are integer counts divided in float64 (0.0 for a group without rows), as the plain
// computation divides its counts, so every score has the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orva::kernels::issue_split {

// The node's rows, one byte (0 or 1) per row in each span: privileged, unprivileged, positive.
struct Groups {
    std::span<const std::uint8_t> privileged;
    std::span<const std::uint8_t> unprivileged;
    std::span<const std::uint8_t> positive;
};

// Skew of the rows where `select` is non-zero.
double skew(const Groups& groups, std::span<const std::uint8_t> select);
// Skew of the rows listed (each below the rows of `groups`).
double skew_of_rows(const Groups& groups, std::span<const std::size_t> rows);

// Skew of the two sides of each threshold: `values <= t` (first) and `values > t` (second). A NaN
// value lies on neither side; a NaN threshold leaves both sides empty.
struct SideScores {
    double left = 0.0;
    double right = 0.0;
};
std::vector<SideScores> threshold_skews(const Groups& groups, std::span<const double> values,
                                        std::span<const double> thresholds);

// Skew of the rows of each category: `codes` hold 0 .. categories-1 (a negative code, a missing
// value, belongs to no category).
std::vector<double> category_skews(const Groups& groups, std::span<const std::int64_t> codes, std::size_t categories);

}  // namespace orva::kernels::issue_split

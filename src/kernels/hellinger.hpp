// The Hellinger distance on value counts and its significance test for pairs of segments (a
// segment and a subset of its rows), from shuffles recorded beforehand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace orva::kernels::hellinger {

// Repetitions of the null distribution the distance takes its significance from.
inline constexpr std::size_t kNullSamples = 1000;

// Hellinger distance of two distributions given as counts per member over the same members, in
// member order, with the sample sizes as denominators. A size of 0 with a member to share throws
// std::domain_error("division by zero").
double from_counts(std::span<const double> counts1, double len1, std::span<const double> counts2, double len2);

// The rows of the larger segment of pairs, as the test reads them.
struct Parent {
    std::vector<std::int64_t> factorized;  // the codes the null distribution counts, of the segment's rows
    std::vector<double> counts;            // their counts
    std::vector<std::int64_t> member;      // member of the distance (first appearance in the segment) per code
    std::size_t members = 0, size = 0;     // members met; rows
};

// One pair's test: the distance between the targets of the segment and of its subset (rows where
// both masks hold), members in order of first appearance in the segment, and the share of `samples`
// subsets of the subset's size of the segment's rows (shuffles recorded in `drawn`, `parent.size`
// entries each) whose distance is at least that. `whole` codes the target of every row.
std::pair<double, double> pair_test(std::span<const std::int64_t> whole, const bool* parent_rows,
                                    const bool* child_rows, const Parent& parent, std::size_t samples,
                                    std::span<const std::uint32_t> drawn);

}  // namespace orva::kernels::hellinger

/*
 * Measures how far a subset of a segment lies from the whole segment, and how often a random
 * subset of the same size lies at least as far. `pair_test` tallies both groups in one pass and
 * gets the observed distance from `from_counts`, then puts the counts of each recorded shuffle
 * through that same function. The shuffles come in ready-made, so nothing random is drawn here.
 */
#include "kernels/hellinger.hpp"

#include "kernels/shuffle.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orva::kernels::hellinger {

double from_counts(std::span<const double> counts1, double len1, std::span<const double> counts2, double len2) {
    double sum = 0.0;
    for (std::size_t i = 0; i < counts1.size(); ++i) {
        // Tested inside the loop, so empty counts give 0 even with a size of 0.
        if (len1 == 0.0 || len2 == 0.0) throw std::domain_error("division by zero");
        double d = std::sqrt(counts1[i] / len1) - std::sqrt(counts2[i] / len2);
        sum += d * d;
    }
    return std::sqrt(sum) / std::sqrt(2.0);
}

std::pair<double, double> pair_test(std::span<const std::int64_t> whole, const bool* parent_rows,
                                    const bool* child_rows, const Parent& pt, std::size_t samples,
                                    std::span<const std::uint32_t> drawn) {
    const std::size_t n = whole.size(), lp = pt.size, k = pt.counts.size();
    // the distance of the two segments' targets, members in order of first appearance
    std::vector<double> c1(pt.members, 0.0), c2(pt.members, 0.0);
    std::size_t lc = 0;
    for (std::size_t p = 0; p < n; ++p) {
        if (!parent_rows[p]) continue;
        const auto m = static_cast<std::size_t>(pt.member[static_cast<std::size_t>(whole[p])]);
        c1[m] += 1.0;
        if (child_rows[p]) {
            c2[m] += 1.0;
            ++lc;
        }
    }
    const double distance = from_counts(c1, static_cast<double>(lp), c2, static_cast<double>(lc));
    // the null distribution: subsets of the child's size of the parent's rows
    std::vector<std::uint8_t> mask(lp, 0);
    // One flag per subset row: `lc` must not exceed `lp`, which holds while `parent_rows` flags
    // exactly `lp` rows.
    std::fill_n(mask.begin(), lc, std::uint8_t{1});
    std::vector<std::int64_t> counts(samples * k);
    recorded_code_counts(drawn, mask, pt.factorized, k, samples, counts);
    std::vector<double> subset(k);
    std::size_t at_least = 0;
    for (std::size_t t = 0; t < samples; ++t) {
        for (std::size_t c = 0; c < k; ++c) subset[c] = static_cast<double>(counts[t * k + c]);
        at_least += from_counts(pt.counts, static_cast<double>(lp), subset, static_cast<double>(lc)) >= distance;
    }
    // With 30 of 1000 subsets at least as far, the significance is 0.03.
    return {distance, static_cast<double>(at_least) / static_cast<double>(samples)};
}

}  // namespace orva::kernels::hellinger

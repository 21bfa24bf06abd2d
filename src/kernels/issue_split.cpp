/*
 * Tallies rows into four integer counts and turns a tally into a skew only at the end. The entry
 * points check the span lengths first, since the tallying indexes the flags unchecked, then fill
 * one tally for a set of rows, or one per threshold bin or category code. Integer tallies add and
 * subtract exactly, so threshold scoring gets both sides of a split from a running sum without
 * rescanning the rows. No state outlives a call.
 */
#include "kernels/issue_split.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orva::kernels::issue_split {
namespace {

// The four counts behind a skew.
struct Counts {
    std::int64_t priv = 0, priv_pos = 0, unpriv = 0, unpriv_pos = 0;

    void add(const Groups& g, std::size_t row) noexcept {
        const std::int64_t pos = g.positive[row] ? 1 : 0;
        // The two flags are tested independently: a row with both set counts in both groups, a row
        // with neither in none.
        if (g.privileged[row]) priv += 1, priv_pos += pos;
        if (g.unprivileged[row]) unpriv += 1, unpriv_pos += pos;
    }
    Counts plus(const Counts& o) const noexcept {
        return {priv + o.priv, priv_pos + o.priv_pos, unpriv + o.unpriv, unpriv_pos + o.unpriv_pos};
    }
    Counts minus(const Counts& o) const noexcept {
        return {priv - o.priv, priv_pos - o.priv_pos, unpriv - o.unpriv, unpriv_pos - o.unpriv_pos};
    }
    // A group without rows has share 0.0, which avoids 0/0: 3 positives of 4 unprivileged rows and
    // no privileged rows give 0.75.
    double skew() const noexcept {
        const double u = unpriv > 0 ? static_cast<double>(unpriv_pos) / static_cast<double>(unpriv) : 0.0;
        const double p = priv > 0 ? static_cast<double>(priv_pos) / static_cast<double>(priv) : 0.0;
        return std::fabs(u - p);
    }
};

void check(const Groups& g, std::size_t rows) {
    if (g.privileged.size() != rows || g.unprivileged.size() != rows || g.positive.size() != rows)
        throw std::invalid_argument("issue_split: group flags and rows differ in length");
}

}  // namespace

double skew(const Groups& groups, std::span<const std::uint8_t> select) {
    check(groups, select.size());
    Counts c;
    for (std::size_t i = 0; i < select.size(); ++i)
        if (select[i]) c.add(groups, i);
    return c.skew();
}

double skew_of_rows(const Groups& groups, std::span<const std::size_t> rows) {
    // Compares the spans with each other only; the listed rows are bounds-checked one by one
    // below.
    check(groups, groups.privileged.size());
    Counts c;
    for (std::size_t i : rows) {
        if (i >= groups.privileged.size()) throw std::out_of_range("issue_split: row out of range");
        c.add(groups, i);
    }
    return c.skew();
}

std::vector<SideScores> threshold_skews(const Groups& groups, std::span<const double> values,
                                        std::span<const double> thresholds) {
    check(groups, values.size());
    // The thresholds that are numbers, ascending. Every valued row is counted once, in the bin of
    // the first threshold at or above its value (the last bin: above them all); the left side of a
    // threshold is then the sum of the bins up to its own, the right side the rest of the valued rows.
    std::vector<std::size_t> order;
    // NaN would break the strict weak ordering that the sort and the binary search need. Its
    // result keeps the default 0.0 scores.
    for (std::size_t k = 0; k < thresholds.size(); ++k)
        if (!std::isnan(thresholds[k])) order.push_back(k);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return thresholds[a] < thresholds[b]; });
    std::vector<double> sorted;
    sorted.reserve(order.size());
    for (std::size_t k : order) sorted.push_back(thresholds[k]);
    std::vector<Counts> bins(sorted.size() + 1);
    Counts all;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (std::isnan(v)) continue;
        // A value equal to a threshold falls in that threshold's bin, which makes the left side
        // `<=`. With thresholds 2 and 5, the values 1, 2, 3, 9 go to bins 0, 0, 1, 2.
        const auto bin = static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin());
        bins[bin].add(groups, i);
        all.add(groups, i);
    }
    std::vector<SideScores> out(thresholds.size());
    Counts left;
    for (std::size_t j = 0; j < order.size(); ++j) {
        left = left.plus(bins[j]);
        // Written at the threshold's position in the input, not its sorted rank. A repeated
        // threshold adds an empty bin and so gets the same scores.
        out[order[j]] = {left.skew(), all.minus(left).skew()};
    }
    return out;
}

std::vector<double> category_skews(const Groups& groups, std::span<const std::int64_t> codes, std::size_t categories) {
    check(groups, codes.size());
    std::vector<Counts> counts(categories);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int64_t c = codes[i];
        // Must come before the cast, which would turn a negative code into a huge index and throw.
        if (c < 0) continue;
        if (static_cast<std::size_t>(c) >= categories) throw std::out_of_range("issue_split: category code out of range");
        counts[static_cast<std::size_t>(c)].add(groups, i);
    }
    std::vector<double> out;
    out.reserve(categories);
    for (const Counts& c : counts) out.push_back(c.skew());
    return out;
}

}  // namespace orva::kernels::issue_split

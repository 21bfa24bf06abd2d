/*
 * Counts the non-missing values of an integer or a double column outside a closed range. Two
 * integer bounds are compared with the integers directly; in the other cases both bounds go
 * through as_double first, and one that a double can't hold ends the call with nullopt before a
 * value is read.
 */
#include "kernels/value_range.hpp"

#include <cmath>

namespace orva::kernels {

namespace {

constexpr std::int64_t kExactLimit = std::int64_t{1} << 53;  // every integer up to here is a double

bool exact_double(std::int64_t v) { return v >= -kExactLimit && v <= kExactLimit; }

// The bound as a double, when it is one exactly.
std::optional<double> as_double(RangeBound b) {
    if (!b.integral) return b.d;
    if (!exact_double(b.i)) return std::nullopt;
    return static_cast<double>(b.i);
}

}  // namespace

std::optional<std::int64_t> count_outside(std::span<const std::int64_t> values, std::span<const std::uint8_t> missing,
                                          RangeBound low, RangeBound high) {
    const bool masked = !missing.empty();
    std::int64_t outside = 0;
    if (low.integral && high.integral) {
        // `|` adds one at most: with low 5 and high 3, the value 4 fails both tests and still
        // counts once.
        for (std::size_t k = 0; k < values.size(); ++k)
            if (!(masked && missing[k])) outside += (values[k] < low.i) | (values[k] > high.i);
        return outside;
    }
    // A double bound: every value compared must be a double exactly.
    auto lo = as_double(low), hi = as_double(high);
    if (!lo || !hi) return std::nullopt;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (masked && missing[k]) continue;
        // Checked after the mask, so a huge integer in a missing row doesn't refuse the count.
        if (!exact_double(values[k])) return std::nullopt;
        const double v = static_cast<double>(values[k]);
        outside += !(v >= *lo && v <= *hi);
    }
    return outside;
}

std::optional<std::int64_t> count_outside(std::span<const double> values, std::span<const std::uint8_t> missing,
                                          RangeBound low, RangeBound high) {
    auto lo = as_double(low), hi = as_double(high);
    if (!lo || !hi) return std::nullopt;
    const bool masked = !missing.empty();
    std::int64_t outside = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double v = values[k];
        if (masked ? missing[k] != 0 : std::isnan(v)) continue;
        // Written as a negation so that a NaN, for which both comparisons are false, counts as
        // outside.
        outside += !(v >= *lo && v <= *hi);
    }
    return outside;
}

}  // namespace orva::kernels

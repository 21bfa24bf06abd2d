// Values of a column that lie outside a closed range, counted the way a comparison of the
// interpreter's numbers counts them: exactly, whatever mix of integers and doubles meets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orva::kernels {

// One end of a range: an integer or a double (never NaN).
struct RangeBound {
    bool integral;
    std::int64_t i;
    double d;
};

// The non-missing values of a column outside [low, high]. A value is missing where `missing` (one
// byte per value, may be empty) is set; without such a mask a NaN double is missing. With a mask, a
// NaN the mask lets through is outside any range. nullopt when an integer and a double meet that a
// double cannot both hold exactly (magnitudes beyond 2^53): the caller then counts another way.
std::optional<std::int64_t> count_outside(std::span<const std::int64_t> values, std::span<const std::uint8_t> missing,
                                          RangeBound low, RangeBound high);
std::optional<std::int64_t> count_outside(std::span<const double> values, std::span<const std::uint8_t> missing,
                                          RangeBound low, RangeBound high);

}  // namespace orva::kernels

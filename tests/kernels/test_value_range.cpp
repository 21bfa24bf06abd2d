#include "kernels/value_range.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

using orva::kernels::count_outside;
using orva::kernels::RangeBound;

namespace {

RangeBound integer(std::int64_t i) { return {true, i, 0.0}; }
RangeBound real(double d) { return {false, 0, d}; }

constexpr std::int64_t kBig = (std::int64_t{1} << 53) + 1;  // the first integer no double holds

}  // namespace

// Integers against integer and double ends, the ends inclusive, masked values skipped; a mix that a
// double cannot hold exactly is refused rather than rounded.
TEST(ValueRange, Integers) {
    const std::vector<std::int64_t> values{-3, 0, 5, 10, 11, kBig};
    const std::vector<std::uint8_t> mask{0, 0, 0, 0, 0, 1};
    struct Case {
        RangeBound low, high;
        std::vector<std::uint8_t> missing;
        std::optional<std::int64_t> outside;
    };
    const Case cases[] = {
        {integer(0), integer(10), mask, 2},               // -3 and 11
        {integer(0), integer(10), {}, 3},                 // kBig counts without the mask
        {integer(-3), integer(kBig), {}, 0},              // integer ends compare exactly
        {real(-0.5), real(10.5), mask, 2},
        {real(0.0), real(5.0), mask, 3},
        {real(0.0), real(5.0), {}, std::nullopt},         // kBig against a double
        {integer(0), integer(kBig), {}, 1},               // -3 only
        {integer(0), real(1e300), mask, 1},
        {integer(kBig), real(1e300), mask, std::nullopt},  // an end no double holds
    };
    for (const Case& c : cases)
        EXPECT_EQ(count_outside(std::span<const std::int64_t>(values), c.missing, c.low, c.high), c.outside);
}

// Doubles: a NaN is missing without a mask and outside with one; infinities compare as numbers.
TEST(ValueRange, Doubles) {
    const double nan = std::nan(""), inf = INFINITY;
    const std::vector<double> values{nan, -inf, 0.5, 1.0, 2.0, 2.5, inf};
    const std::vector<std::uint8_t> mask{0, 0, 0, 1, 0, 0, 1};
    struct Case {
        RangeBound low, high;
        std::vector<std::uint8_t> missing;
        std::optional<std::int64_t> outside;
    };
    const Case cases[] = {
        {integer(1), integer(2), {}, 4},       // -inf, 0.5, 2.5, inf
        {integer(1), integer(2), mask, 4},     // nan, -inf, 0.5, 2.5
        {real(0.5), real(2.5), {}, 2},
        {real(-inf), real(inf), {}, 0},
        {real(-inf), real(inf), mask, 1},      // the NaN let through
        {integer(kBig), integer(kBig), {}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(count_outside(std::span<const double>(values), c.missing, c.low, c.high), c.outside);
}

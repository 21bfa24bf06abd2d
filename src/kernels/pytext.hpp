// Text forms of plain values written exactly as the Python interpreter writes them with `str()`.
//
// Stored checksums are digests of these texts, so every function here must give the interpreter's
// characters to the last one: integers in decimal, floats in the shortest form that reads back to
// the same number (the interpreter's `repr` rules for switching to exponent notation), booleans as
// True/False, and timestamps as pandas writes a `Timestamp`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace orva::kernels {

// Room for the longest text any function below writes.
inline constexpr std::size_t kValueTextMax = 32;

// `str(int)`.
std::size_t write_int(std::int64_t v, char* out) noexcept;
std::size_t write_uint(std::uint64_t v, char* out) noexcept;

// `str(float)` (= `repr`): nan, inf, -inf, -0.0, 0.1, 1e+16, 1e-05, 123.0 ...
std::size_t write_float(double v, char* out) noexcept;

// `str(bool)`.
std::size_t write_bool(bool v, char* out) noexcept;

// The value NumPy and pandas use for a missing datetime64 (NaT).
inline constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

// `str()` of the pandas Timestamp that is `ns` nanoseconds after 1970-01-01 00:00:00 (no time zone):
// "2021-03-04 05:06:07", with ".ffffff" when it has microseconds and nine fraction digits when it has
// nanoseconds; "NaT" for kNaT.
std::size_t write_timestamp_ns(std::int64_t ns, char* out) noexcept;

}  // namespace orva::kernels

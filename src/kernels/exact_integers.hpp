// The integers a double holds exactly: those within 2^53 of zero.
#pragma once

#include <cstdint>

namespace orva::kernels {

inline constexpr std::int64_t kExactIntegerLimit = std::int64_t{1} << 53;
inline constexpr double kExactDoubleLimit = static_cast<double>(kExactIntegerLimit);

}  // namespace orva::kernels

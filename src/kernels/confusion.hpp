// Confusion counts of predictions against labels, for the whole population or for two groups of a
// protected attribute at once, in a single pass over the rows.
//
// Elements are compared as NumPy compares them: two integer (or boolean) values exactly, anything
// involving a float as float64 (an int64 element is converted to float64 first, as NumPy casts it).
// A `Scalar` of kind None equals no element, as `array == None` is all False for numeric arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orva::kernels {

enum class ValueKind : std::uint8_t { Bool, Int64, Float64 };

// A strided one-dimensional column of NumPy elements (bool as one byte, int64, float64).
struct Column {
    const std::byte* data = nullptr;
    std::ptrdiff_t stride = 0;  // in bytes
    ValueKind kind = ValueKind::Int64;
};

// A single value compared with every element of a column.
struct Scalar {
    enum class Kind : std::uint8_t { None, Int, Float };
    Kind kind = Kind::None;
    std::int64_t i = 0;
    double d = 0.0;  // the value as float64 (also for an integer)

    static Scalar none() noexcept { return {}; }
    static Scalar integer(std::int64_t v) noexcept { return {Kind::Int, v, static_cast<double>(v)}; }
    static Scalar real(double v) noexcept { return {Kind::Float, 0, v}; }
};

// The built-in count metrics, each a share of rows:
// - Accuracy: rows where pred == label / rows with a label, NaN being no label (the value then
//   rounded to 2 places);
// - OutcomeRate: rows where pred == label and label == outcome / rows where label == outcome
//   (the true positive rate with the positive outcome, the true negative rate with the negative);
// - DemographicParity: rows where pred == outcome / all rows.
enum class CountMetric : std::uint8_t { Accuracy, OutcomeRate, DemographicParity };

struct Share {
    std::int64_t numerator = 0;
    std::int64_t denominator = 0;

    bool operator==(const Share&) const = default;
};

// What a metric reads: the predictions, the labels (not read by demographic parity; may be null
// there) and the outcome label (not read by accuracy).
struct MetricInputs {
    CountMetric metric;
    Column pred;
    const Column* label = nullptr;
    Scalar outcome;
};

// Which rows belong to the privileged and to the unprivileged group: either the protected column
// with the two value sets (a row belongs to a group when its value equals one of the group's values;
// the groups may overlap), or two ready one-byte masks (0 or 1 per row).
struct Groups {
    const Column* protected_values = nullptr;
    std::span<const Scalar> privileged;
    std::span<const Scalar> unprivileged;
    const std::uint8_t* privileged_mask = nullptr;
    const std::uint8_t* unprivileged_mask = nullptr;
};

struct GroupShares {
    Share privileged;
    Share unprivileged;
};

Share count_share(std::size_t rows, const MetricInputs& in) noexcept;

GroupShares count_group_shares(std::size_t rows, const MetricInputs& in, const Groups& groups) noexcept;

// `numpy.round(x, decimals)` for decimals >= 0: x * 10**decimals, rounded half to even, divided back.
double round_like_numpy(double x, int decimals) noexcept;

// numerator / denominator as a float64 division, NaN when the denominator is 0.
double rate(std::int64_t numerator, std::int64_t denominator) noexcept;

// The metric's value: the share (NaN without a denominator), rounded to 2 places for accuracy.
double metric_value(CountMetric metric, const Share& share) noexcept;

}  // namespace orva::kernels

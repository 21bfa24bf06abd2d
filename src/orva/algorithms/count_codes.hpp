// The built-in count metrics of the segment trees, counted per row: each row's part in a metric's
// numerator and denominator (per protected group for a difference) as a code, so that the value of
// any set of rows follows from its rows per code, as orva.metrics gives it.
#pragma once

#include "kernels/confusion.hpp"
#include "pykit/pykit.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace orva::trees {

namespace py = pybind11;
namespace k = orva::kernels;

// A built-in count metric: what it counts, the outcome label it reads and the registered rate it
// delegates to (whose own handler it consults), as orva.metrics defines them.
struct CountMetricKind {
    const char* name;
    k::CountMetric metric;
    const char* outcome;   // the configuration key of its outcome label, or null
    const char* delegate;  // or null
};

inline constexpr CountMetricKind kCountMetrics[] = {
    {"accuracy", k::CountMetric::Accuracy, nullptr, nullptr},
    {"true_pos_rate", k::CountMetric::OutcomeRate, "positive_outcome_label", nullptr},
    {"true_neg_rate", k::CountMetric::OutcomeRate, "negative_outcome_label", nullptr},
    {"demographic_parity", k::CountMetric::DemographicParity, "positive_outcome_label", nullptr},
    {"equal_odds_tpr", k::CountMetric::OutcomeRate, "positive_outcome_label", "true_pos_rate"},
    {"equal_odds_tnr", k::CountMetric::OutcomeRate, "negative_outcome_label", "true_neg_rate"},
    {"equal_opportunity", k::CountMetric::OutcomeRate, "positive_outcome_label", "true_pos_rate"},
};

// Bits of a row's code: its part in the numerator and the denominator of the metric over all rows
// (or over the privileged group), and over the unprivileged group.
inline constexpr std::int32_t kNumerator = 1, kDenominator = 2, kUnprivilegedNumerator = 4, kUnprivilegedDenominator = 8;
inline constexpr std::int32_t kCodes = 16;

// A one-dimensional boolean array of `rows` entries, as NumPy gives `a <op> b` element-wise; none
// when the comparison gives anything else.
std::optional<std::vector<std::uint8_t>> truth_values(py::handle values, std::size_t rows);

// `numpy.isin(values, test)` as truth values, for a one-dimensional array of `rows` objects: read in
// place where the values are exact str and `test` is one, or a list or tuple of them; none where
// NumPy gives anything but such an array.
std::optional<std::vector<std::uint8_t>> group_members(py::handle values, py::handle test, std::size_t rows);

// Each row's code for `kind` over `rows` rows: predictions, labels, the kind's outcome label and, for
// the difference between the groups (`diff`), the protected values with each group's values, as
// metric_diff takes them. None when the values do not compare element-wise (or, for accuracy between
// the groups, where a label is missing); a comparison's error propagates.
std::optional<std::vector<std::int32_t>> count_codes(const CountMetricKind& kind, bool diff, py::handle predictions,
                                                     py::handle label, py::handle outcome, py::handle protected_,
                                                     py::handle privileged, py::handle unprivileged,
                                                     std::size_t rows);

// One side of a candidate: its rows and the rows per code.
struct SideCounts {
    std::int64_t rows = 0;
    std::array<std::int64_t, kCodes> codes{};

    k::Share share(std::int32_t numerator, std::int32_t denominator) const {
        k::Share s;
        for (std::int32_t c = 0; c < kCodes; ++c) {
            if (c & numerator) s.numerator += codes[c];
            if (c & denominator) s.denominator += codes[c];
        }
        return s;
    }
};

// The metric's value from a share, as orva.metrics gives it.
py::object share_value(k::CountMetric metric, const k::Share& share);

// A set of rows' score: the metric, or the privileged value minus the unprivileged one (NaN when the
// latter is 0). Accuracy over all rows says how many rows it left out for having no label.
py::object side_value(k::CountMetric metric, bool diff, const SideCounts& side);

}  // namespace orva::trees

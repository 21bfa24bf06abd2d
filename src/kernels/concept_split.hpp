// Scoring one side of a candidate split of a concept-drift segment tree from its counts: every row
// is in one class of the score feature and one of the target, coded as one bucket
// `feature * targets + target` of the drift split counts, so that a side's bucket counts of the
// base and of the comparison rows are its two contingency tables.
//
// A side's tables of P(target class | feature class) list either every class (`fixed`) or the
// classes present among the side's base and comparison rows, in ascending order; their cells have
// the bits of the contingency kernel. The side's score is the largest distance between a column of
// the base table and the same column of the comparison table, where neither holds NaN (a class
// without rows on that side) and the distance is a number; the first measured column is taken as
// it is, a later one when the largest so far is not greater; without any, 0.0.
#pragma once

#include "kernels/drift_split.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orva::kernels::concept_split {

using Side = drift_split::Side;

struct Classes {
    std::size_t feature = 0, target = 0;
    bool fixed = false;  // every class is listed, present or not
};

// The two conditional tables of a side, row-major (targets x features).
struct Tables {
    std::size_t targets = 0, features = 0;
    std::vector<double> base, comparison;
};

// A side's tables; none when the side has no base or no comparison rows (the side scores 0.0).
std::optional<Tables> side_tables(const drift_split::Side& side, const Classes& classes);

// The counts of a side made of the given rows of the two samples (buckets coded as above).
drift_split::Side side_of_rows(std::span<const std::int32_t> x_buckets, std::span<const std::int32_t> y_buckets,
                               std::span<const std::int64_t> x_rows, std::span<const std::int64_t> y_rows,
                               std::size_t buckets);

enum class Measure { KullbackLeibler, JensenShannon, EarthMover };

// The distance of one column: measured, passed over (NaN in the column), or left to the caller
// (the kernel does not answer; the caller asks the measure itself and sets the value).
struct ColumnDistance {
    enum class State { Measured, Skipped, Unanswered } state = State::Skipped;
    double value = 0.0;
};

// The distances of every column; with no measure every column without NaN is left to the caller.
std::vector<ColumnDistance> column_distances(const Tables& tables, std::optional<Measure> measure);

// Column j of one table.
std::vector<double> table_column(const Tables& tables, bool base, std::size_t j);

// The largest distance as the side's score: `measured` false gives 0.0 (no column measured).
struct Largest {
    bool measured = false;
    double value = 0.0;
};
Largest largest(std::span<const ColumnDistance> distances);

}  // namespace orva::kernels::concept_split

/*
 * Turns the bucket counts of a side into two conditional tables over the same classes, measures
 * the distance between matching columns, and reduces those distances to one score. The path runs
 * from side_of_rows or ready counts to side_tables, column_distances and largest. A column the
 * kernel cannot measure stays Unanswered, so a caller has to fill in its distance before calling
 * largest, which passes over whatever is not Measured. Both tables share one list of features and
 * one of targets, which is what makes column j comparable between them.
 */
#include "kernels/concept_split.hpp"

#include "kernels/concept_distance.hpp"
#include "kernels/contingency.hpp"

#include <cmath>

namespace orva::kernels::concept_split {

namespace {

// The classes listed in a side's tables: all of them, or those holding rows of either sample.
std::vector<std::size_t> listed(const drift_split::Side& side, const Classes& classes, bool feature) {
    // With 3 target classes, feature 2 and target 1 share bucket 2 * 3 + 1 = 7. A class is listed
    // as soon as one of its buckets holds a row of either sample, so a class seen in just one
    // sample still appears in both tables.
    const std::size_t count = feature ? classes.feature : classes.target;
    std::vector<std::size_t> out;
    for (std::size_t c = 0; c < count; ++c) {
        bool present = classes.fixed;
        const std::size_t other = feature ? classes.target : classes.feature;
        for (std::size_t o = 0; o < other && !present; ++o) {
            const std::size_t bucket = feature ? c * classes.target + o : o * classes.target + c;
            present = side.x[bucket] > 0 || side.y[bucket] > 0;
        }
        if (present) out.push_back(c);
    }
    return out;
}

// The joint counts go out target by target, matching the row-major (targets x features) layout of
// Tables. The feature totals run over every target class, listed or not; an unlisted one adds 0.
std::vector<double> conditional(const std::vector<std::int64_t>& counts, std::int64_t rows,
                                const std::vector<std::size_t>& features, const std::vector<std::size_t>& targets,
                                std::size_t target_classes) {
    std::vector<std::int64_t> joint;
    joint.reserve(features.size() * targets.size());
    for (std::size_t t : targets)
        for (std::size_t f : features) joint.push_back(counts[f * target_classes + t]);
    std::vector<std::int64_t> per_feature(features.size(), 0);
    for (std::size_t i = 0; i < features.size(); ++i)
        for (std::size_t t = 0; t < target_classes; ++t) per_feature[i] += counts[features[i] * target_classes + t];
    const auto n = static_cast<std::size_t>(rows);
    return contingency::conditional_table(joint, per_feature, n, n);
}

}  // namespace

std::optional<Tables> side_tables(const drift_split::Side& side, const Classes& classes) {
    // Without this exit a sample of zero rows would reach the table computation.
    if (side.n_x == 0 || side.n_y == 0) return std::nullopt;
    const std::vector<std::size_t> features = listed(side, classes, true), targets = listed(side, classes, false);
    Tables t{targets.size(), features.size(), {}, {}};
    t.base = conditional(side.x, side.n_x, features, targets, classes.target);
    t.comparison = conditional(side.y, side.n_y, features, targets, classes.target);
    return t;
}

// Each code must lie in 0 to buckets - 1 and each row within its sample, as neither is checked
// here. A row listed twice counts twice.
drift_split::Side side_of_rows(std::span<const std::int32_t> x_buckets, std::span<const std::int32_t> y_buckets,
                               std::span<const std::int64_t> x_rows, std::span<const std::int64_t> y_rows,
                               std::size_t buckets) {
    drift_split::Side side;
    side.n_x = static_cast<std::int64_t>(x_rows.size());
    side.n_y = static_cast<std::int64_t>(y_rows.size());
    side.x.assign(buckets, 0);
    side.y.assign(buckets, 0);
    for (std::int64_t r : x_rows) ++side.x[static_cast<std::size_t>(x_buckets[static_cast<std::size_t>(r)])];
    for (std::int64_t r : y_rows) ++side.y[static_cast<std::size_t>(y_buckets[static_cast<std::size_t>(r)])];
    return side;
}

std::vector<double> table_column(const Tables& tables, bool base, std::size_t j) {
    const std::vector<double>& cells = base ? tables.base : tables.comparison;
    std::vector<double> out(tables.targets);
    for (std::size_t i = 0; i < tables.targets; ++i) out[i] = cells[i * tables.features + j];
    return out;
}

// A column with NaN keeps the default Skipped state. With no measure given, d stays empty and the
// column becomes Unanswered.
std::vector<ColumnDistance> column_distances(const Tables& tables, std::optional<Measure> measure) {
    std::vector<ColumnDistance> out(tables.features);
    for (std::size_t j = 0; j < tables.features; ++j) {
        const std::vector<double> p = table_column(tables, true, j), q = table_column(tables, false, j);
        auto has_nan = [](const std::vector<double>& v) {
            for (double d : v)
                if (std::isnan(d)) return true;
            return false;
        };
        if (has_nan(p) || has_nan(q)) continue;
        std::optional<double> d;
        if (measure == Measure::KullbackLeibler) d = concept_distance::kl_divergence(p, q);
        else if (measure == Measure::JensenShannon) d = concept_distance::jensen_shannon(p, q);
        else if (measure == Measure::EarthMover) d = concept_distance::earth_mover(p, q);
        if (!d) out[j].state = ColumnDistance::State::Unanswered;
        else if (!std::isnan(*d)) out[j] = {ColumnDistance::State::Measured, *d};
    }
    return out;
}

Largest largest(std::span<const ColumnDistance> distances) {
    Largest out;
    for (std::size_t j = 0; j < distances.size(); ++j) {
        const ColumnDistance& d = distances[j];
        if (d.state != ColumnDistance::State::Measured || std::isnan(d.value)) continue;
        // A distance of 0.0 also replaces the initial 0.0, so a side whose columns all agree still
        // ends up as measured.
        if (j == 0 || !(out.value > d.value)) out = {true, d.value};
    }
    return out;
}

}  // namespace orva::kernels::concept_split

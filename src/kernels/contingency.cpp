/*
 * Puts rows into classes, counts them and divides the counts into conditional shares. The two
 * classifying functions fill a buffer the caller has sized, one class per row; such arrays, paired
 * with their class count, are what the counting functions read, and conditional_table divides the
 * resulting counts. Nothing is kept between calls. Bad input ends in an exception, and a code out
 * of range is found only when its row is reached, so earlier rows are already written by then.
 */
#include "kernels/contingency.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace orva::kernels::contingency {
namespace {

void check_size(std::size_t got, std::size_t want) {
    if (got != want)
        throw std::invalid_argument("output has " + std::to_string(got) + " elements for " + std::to_string(want) +
                                    " rows");
}

[[noreturn]] void class_out_of_range(std::int64_t cls, std::size_t count) {
    throw std::out_of_range("class " + std::to_string(cls) + " outside the " + std::to_string(count) + " classes");
}

}  // namespace

void classes_from_codes(std::span<const std::int64_t> codes, std::span<const std::int32_t> rank,
                        std::int32_t missing, std::span<std::int32_t> out) {
    check_size(out.size(), codes.size());
    const auto k = static_cast<std::int64_t>(rank.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int64_t code = codes[i];
        if (code >= 0 && code < k)
            out[i] = rank[static_cast<std::size_t>(code)];
        else if (code == -1)
            out[i] = missing;
        else
            throw std::out_of_range("code " + std::to_string(code) + " outside the " + std::to_string(k) + " codes");
    }
}

void classes_from_bins(std::span<const double> values, std::span<const double> breakpoints, std::int32_t missing,
                       std::span<std::int32_t> out) {
    check_size(out.size(), values.size());
    // Checked before anything is written, because the binary search below needs ascending order.
    // Equal neighbours pass; NaN needs its own test since every ordered comparison with it is
    // false.
    for (std::size_t j = 0; j < breakpoints.size(); ++j) {
        if (std::isnan(breakpoints[j]) || (j > 0 && breakpoints[j] < breakpoints[j - 1]))
            throw std::invalid_argument("bins must be monotonically increasing or decreasing");
    }
    const double* first = breakpoints.data();
    const double* last = first + breakpoints.size();
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        // NaN has to be caught here: no breakpoint compares greater than it, so the search would
        // put it in the last class.
        if (std::isnan(v)) {
            out[i] = missing;
            continue;
        }
        // With open right edges: the number of breakpoints <= v.
        out[i] = static_cast<std::int32_t>(std::upper_bound(first, last, v) - first) - 1;
    }
}

std::vector<std::int64_t> joint_counts(const ClassList& target, const ClassList& feature) {
    // The loop indexes the feature list by target row, so a shorter one would be read past its
    // end.
    if (feature.classes.size() < target.classes.size())
        throw std::out_of_range("the feature list has fewer rows than the target list");
    const std::size_t nf = feature.count;
    std::vector<std::int64_t> table(target.count * nf, 0);
    const auto tk = static_cast<std::int64_t>(target.count);
    const auto fk = static_cast<std::int64_t>(nf);
    for (std::size_t i = 0; i < target.classes.size(); ++i) {
        const std::int64_t t = target.classes[i];
        const std::int64_t f = feature.classes[i];
        if (t < 0 || t >= tk) class_out_of_range(t, target.count);
        // Without this check a too large f would land in the next target class's row: with nf = 3,
        // t = 0 and f = 3 is cell 3, the start of row 1.
        if (f < 0 || f >= fk) class_out_of_range(f, nf);
        ++table[static_cast<std::size_t>(t) * nf + static_cast<std::size_t>(f)];
    }
    return table;
}

std::vector<std::int64_t> class_counts(const ClassList& list) {
    std::vector<std::int64_t> counts(list.count, 0);
    const auto k = static_cast<std::int64_t>(list.count);
    for (std::int32_t c : list.classes) {
        if (c < 0 || c >= k) class_out_of_range(c, list.count);
        ++counts[static_cast<std::size_t>(c)];
    }
    return counts;
}

std::vector<double> conditional_table(std::span<const std::int64_t> joint, std::span<const std::int64_t> feature_counts,
                                      std::size_t target_rows, std::size_t feature_rows) {
    const std::size_t nf = feature_counts.size();
    // Also keeps the remainders by nf below from dividing by zero.
    if (nf == 0) return {};
    if (joint.size() % nf != 0) throw std::invalid_argument("joint counts do not fill whole rows");
    std::vector<double> share(nf);
    for (std::size_t f = 0; f < nf; ++f)
        share[f] = static_cast<double>(feature_counts[f]) / static_cast<double>(feature_rows);
    std::vector<double> table(joint.size());
    const auto rows = static_cast<double>(target_rows);
    // In row-major order cell % nf is the feature class. A joint count of 2 in 10 target rows,
    // with the class holding 5 of 10 feature rows, gives 0.2 / 0.5 = 0.4.
    for (std::size_t cell = 0; cell < joint.size(); ++cell)
        table[cell] = (static_cast<double>(joint[cell]) / rows) / share[cell % nf];
    return table;
}

}  // namespace orva::kernels::contingency

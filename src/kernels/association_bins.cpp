/*
 * Turns a split column into bin numbers for a node's rows, and turns the association measures of
 * the resulting sides into bounds on a split's score. Category codes are numbered by first
 * appearance, while continuous values are placed among ascending thresholds found from a quantile
 * grid or the median. Bin -1 keeps a row off every side. The folding step works on a scored result
 * whose sides follow the same layout as the bins: one side per category bin, or a left and right
 * pair per threshold.
 */
#include "kernels/association_bins.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orva::kernels::association_bins {

namespace as = association_split;
using best_pick::Bounds;

std::int32_t bin_of(std::span<const double> t, double v) {
    if (t.empty()) return 0;
    const double* base = t.data();
    // Halving keeps the answer within the n entries from `base`. For t = {1, 3, 5} and v = 4,
    // `base` moves to 3, stays there as 5 is not below 4, and the last comparison adds one: bin 2.
    // A value equal to a threshold is not counted past it, so 3 gets bin 1.
    for (std::size_t n = t.size(); n > 1;) {
        const std::size_t half = n / 2;
        base = base[half] < v ? base + half : base;
        n -= half;
    }
    return static_cast<std::int32_t>(base - t.data()) + (*base < v);
}

bool ascending(std::span<const double> t) {
    // The NaN test matters for the first entry, which has no neighbour to fail against. Equal
    // neighbours fail too, and an empty list passes.
    for (std::size_t j = 0; j < t.size(); ++j)
        if (std::isnan(t[j]) || (j > 0 && !(t[j - 1] < t[j]))) return false;
    return true;
}

std::vector<std::int32_t> threshold_bins(std::span<const double> values, std::span<const double> t) {
    std::vector<std::int32_t> bin(values.size(), -1);
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isnan(values[i])) bin[i] = bin_of(t, values[i]);
    return bin;
}

namespace {

template <typename Code>
CategoryPlan plan_categories(std::span<const Code> code, std::span<const std::int64_t> rows,
                             std::span<const char> missing) {
    CategoryPlan p;
    p.bin.assign(rows.size(), -1);
    std::vector<std::int32_t> remap(missing.size(), -1);
    // Plain pointers: the stores into the plan cannot alias the codes read.
    const Code* codes = code.data();
    const std::int64_t* at = rows.data();
    const char* missed = missing.data();
    std::int32_t* bin = p.bin.data();
    std::int32_t* place = remap.data();
    const std::size_t n = rows.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The code indexes `place` and `missed` unchecked, so it must lie in 0 to missing.size() -
        // 1.
        const auto c = static_cast<std::size_t>(codes[static_cast<std::size_t>(at[i])]);
        // A missing code also takes a place in `order`, though its rows keep -1. Codes 7, 2, 7
        // with 2 missing give order {7, 2} and bins {0, -1, 0}.
        if (place[c] < 0) {
            place[c] = static_cast<std::int32_t>(p.order.size());
            p.order.push_back(static_cast<std::int32_t>(c));
        }
        if (!missed[c]) bin[i] = place[c];
    }
    return p;
}

}  // namespace

CategoryPlan category_plan(std::span<const std::int32_t> code, std::span<const std::int64_t> rows,
                           std::span<const char> missing) {
    return plan_categories(code, rows, missing);
}

CategoryPlan category_plan(std::span<const std::uint8_t> code, std::span<const std::int64_t> rows,
                           std::span<const char> missing) {
    return plan_categories(code, rows, missing);
}

std::optional<double> median_value(std::vector<double>& values) {
    // NaN has to be ruled out first, since it breaks the ordering `nth_element` relies on.
    const bool missing = std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
    if (missing || values.empty()) return std::nullopt;
    const std::size_t half = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half), values.end());
    const double upper = values[half];
    double m = 0.0 + upper;
    if (values.size() % 2 == 0) {
        // After `nth_element` the lower half is unsorted but holds nothing above `upper`, so its
        // maximum is the other middle value: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
        const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half));
        m = (0.0 + lower + upper) / 2.0;
    }
    return m;
}

ContinuousPlan plan_continuous(std::span<const double> values, std::span<const double> grid) {
    ContinuousPlan c;
    c.two = split_search::has_two_distinct(values);
    if (!c.two) return c;
    if (grid.empty()) {
        c.median = true;
        std::vector<double> scratch(values.begin(), values.end());  // the median reorders what it reads
        if (auto m = median_value(scratch)) c.median_known = true, c.thresholds.values = {*m};
    } else {
        c.thresholds = split_search::continuous_thresholds(values, grid);
    }
    // From here on, an early return leaves `binned` false and `bin` empty, while the flags and
    // thresholds found so far stay readable.
    if ((c.median && !c.median_known) || c.thresholds.ambiguous) return c;
    const std::vector<double>& t = c.thresholds.values;
    if (t.empty() || !ascending(t)) return c;
    c.bin = threshold_bins(values, t);
    c.binned = true;
    return c;
}

bool table_fits(std::size_t ka, std::size_t kb, std::size_t bins, std::size_t groups) {
    return ka * kb * bins * groups <= as::kMaxTableCells;
}

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// |v| (none for NaN).
std::optional<Bounds> magnitude(const as::Value& v) {
    if (v.unknown) return Bounds{0.0, kInfinity, true};
    if (std::isnan(v.lo)) return std::nullopt;
    const double a = std::fabs(v.lo), b = std::fabs(v.hi);
    // An interval that spans zero can have magnitude 0: [-0.2, 0.5] gives [0, 0.5], but [-0.5,
    // -0.2] gives [0.2, 0.5].
    return Bounds{v.lo <= 0 && v.hi >= 0 ? 0.0 : std::min(a, b), std::max(a, b), false};
}

// |p - u| (none when either is NaN).
std::optional<Bounds> difference(const as::Value& p, const as::Value& u) {
    if (p.unknown || u.unknown) return Bounds{0.0, kInfinity, true};
    if (std::isnan(p.lo) || std::isnan(u.lo)) return std::nullopt;
    // The extremes pair opposite ends: [0.5, 0.6] minus [0.1, 0.2] spans 0.3 to 0.5.
    return magnitude(as::Value{p.lo - u.hi, p.hi - u.lo, false});
}

}  // namespace

Bounds split_bounds(const as::Result& r, bool categorical, std::size_t bins, std::size_t e, bool correlation,
                    double min_samples) {
    Bounds run;
    auto fold = [&](std::size_t side) {
        // This counts the side's rows over all groups, not those of one group.
        const double rows = static_cast<double>(r.rows[side]);
        std::optional<Bounds> m;
        if (correlation) {
            if (!(rows >= min_samples)) return;
            m = difference(r.at(side, 0), r.at(side, 1));
        } else {
            if (!(rows > min_samples)) return;
            m = magnitude(r.at(side, 0));
        }
        if (!m) return;  // NaN: skipped
        if (m->unknown) run.unknown = true;
        // The greatest of several values lies between the greatest low and the greatest high:
        // [0.2, 0.4] and [0.3, 0.35] fold to [0.3, 0.4].
        run.lo = std::max(run.lo, m->lo);
        run.hi = std::max(run.hi, m->hi);
    };
    if (categorical) {
        for (std::size_t side = 0; side < bins; ++side) fold(side);
    } else {
        if (r.rows[2 * e] < 2 || r.rows[2 * e + 1] < 2) return run;
        fold(2 * e);
        fold(2 * e + 1);
    }
    return run;
}

}  // namespace orva::kernels::association_bins

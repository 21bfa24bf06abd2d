#include "kernels/split_search.hpp"

#include <algorithm>
#include <cmath>

namespace orva::kernels::split_search {

namespace {

bool less_nan_last(double a, double b) noexcept {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Both a negative and a positive zero among the values.
bool mixed_zeros(std::span<const double> values) noexcept {
    bool negative = false, positive = false;
    for (double v : values) {
        if (v != 0.0) continue;
        (std::signbit(v) ? negative : positive) = true;
        if (negative && positive) return true;
    }
    return false;
}

// NumPy's `_lerp(a, b, t)` on float64 values.
double lerp(double a, double diff, double b, double t) noexcept {
    if (t >= 0.5) return b - diff * (1.0 - t);
    return a + diff * t;
}

// NumPy's linear quantile of sorted values at `p`; `at(i)` is the value at position i (as double)
// and `diff(i, j)` NumPy's difference of the values at j and i, taken in the values' own type.
template <typename At, typename Diff>
double quantile_at(std::size_t n, double p, At at, Diff diff) {
    double virtual_index = static_cast<double>(n - 1) * p;
    double previous = std::floor(virtual_index);
    double next = previous + 1.0;
    if (virtual_index >= static_cast<double>(n) - 1.0) previous = next = -1.0;
    if (virtual_index < 0.0) previous = next = 0.0;
    if (std::isnan(virtual_index)) previous = next = -1.0;
    auto index = [n](double i) { return i < 0 ? n - 1 : static_cast<std::size_t>(i); };
    double gamma = virtual_index - previous;
    std::size_t lo = index(previous), hi = index(next);
    return lerp(at(lo), diff(lo, hi), at(hi), gamma);
}

template <typename T>
std::size_t count_distinct(std::span<const T> sorted) noexcept {
    if (sorted.empty()) return 0;
    std::size_t count = 1;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(sorted[i])) return count + (std::isnan(sorted[i - 1]) ? 0 : 1);
        }
        if (sorted[i] != sorted[i - 1]) ++count;
    }
    return count;
}

template <typename T>
std::vector<T> distinct(std::span<const T> sorted) {
    std::vector<T> out;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(sorted[i])) {
                out.push_back(sorted[i]);
                break;
            }
        }
        if (i == 0 || sorted[i] != sorted[i - 1]) out.push_back(sorted[i]);
    }
    return out;
}

template <typename T>
Thresholds thresholds(std::span<const T> sorted, std::span<const double> grid) {
    Thresholds result;
    if (!grid.empty()) {
        std::vector<double> points = quantiles_sorted(sorted, grid);
        result.ambiguous = mixed_zeros(points);
        std::sort(points.begin(), points.end(), less_nan_last);
        result.values = distinct<double>(points);
        return result;
    }
    const double half[] = {0.5};
    double median = quantiles_sorted(sorted, half)[0];
    result.values.push_back(median);
    // The largest value: NaN when a NaN is among the values (NumPy's maximum propagates it).
    double largest = static_cast<double>(sorted.back());
    result.median_is_largest = median == largest;
    return result;
}

}  // namespace

double quantile_step(double min_samples, double n) noexcept {
    double share = min_samples / n;
    return share > 0.01 ? share : 0.01;
}

std::vector<double> quantile_grid(double step) {
    std::vector<double> grid;
    double k = std::floor(1.0 / step);
    for (double i = 1.0; i < k; i += 1.0) grid.push_back(i * step);
    return grid;
}

std::optional<std::vector<double>> sorted_values(std::span<const double> values) {
    if (mixed_zeros(values)) return std::nullopt;
    std::vector<double> out(values.begin(), values.end());
    std::sort(out.begin(), out.end(), less_nan_last);
    return out;
}

std::vector<std::int64_t> sorted_values(std::span<const std::int64_t> values) {
    std::vector<std::int64_t> out(values.begin(), values.end());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<double> distinct_sorted(std::span<const double> sorted) { return distinct(sorted); }
std::vector<std::int64_t> distinct_sorted(std::span<const std::int64_t> sorted) { return distinct(sorted); }
std::size_t count_distinct_sorted(std::span<const double> sorted) noexcept { return count_distinct(sorted); }
std::size_t count_distinct_sorted(std::span<const std::int64_t> sorted) noexcept { return count_distinct(sorted); }

std::vector<double> quantiles_sorted(std::span<const double> sorted, std::span<const double> probabilities) {
    std::vector<double> out;
    out.reserve(probabilities.size());
    bool has_nan = !sorted.empty() && std::isnan(sorted.back());
    for (double p : probabilities) {
        if (has_nan) {
            out.push_back(std::nan(""));
            continue;
        }
        out.push_back(quantile_at(
            sorted.size(), p, [&](std::size_t i) { return sorted[i]; },
            [&](std::size_t i, std::size_t j) { return sorted[j] - sorted[i]; }));
    }
    return out;
}

std::vector<double> quantiles_sorted(std::span<const std::int64_t> sorted, std::span<const double> probabilities) {
    std::vector<double> out;
    out.reserve(probabilities.size());
    for (double p : probabilities) {
        out.push_back(quantile_at(
            sorted.size(), p, [&](std::size_t i) { return static_cast<double>(sorted[i]); },
            [&](std::size_t i, std::size_t j) {
                // NumPy subtracts in int64, wrapping on overflow.
                auto d = static_cast<std::uint64_t>(sorted[j]) - static_cast<std::uint64_t>(sorted[i]);
                return static_cast<double>(static_cast<std::int64_t>(d));
            }));
    }
    return out;
}

Thresholds continuous_thresholds(std::span<const double> sorted, std::span<const double> grid) {
    return thresholds(sorted, grid);
}
Thresholds continuous_thresholds(std::span<const std::int64_t> sorted, std::span<const double> grid) {
    return thresholds(sorted, grid);
}

}  // namespace orva::kernels::split_search

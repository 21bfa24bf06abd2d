#include "kernels/split_search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

namespace orva::kernels::split_search {

namespace {

bool less_nan_last(double a, double b) noexcept {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

template <typename T>
bool is_nan(T v) noexcept {
    if constexpr (std::is_floating_point_v<T>) return std::isnan(v);
    return false;
}

template <typename T>
bool has_nan(std::span<const T> values) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        for (T v : values)
            if (std::isnan(v)) return true;
    }
    return false;
}

// The bits of a value, as the key of the distinct-value table.
template <typename T>
std::uint64_t key_of(T v) noexcept {
    if constexpr (std::is_floating_point_v<T>) return std::bit_cast<std::uint64_t>(v);
    return static_cast<std::uint64_t>(v);
}

// Integers whose range is not much wider than their number: counted in an array indexed by value,
// which lists them in order without hashing or sorting. False (nothing done) for other values.
template <typename T>
bool tally_by_range(std::span<const T> values, std::vector<T>& out, std::vector<std::size_t>* counts) {
    if constexpr (!std::is_integral_v<T>) {
        return false;
    } else {
        if (values.empty() || values.size() >= (std::size_t{1} << 32)) return false;
        auto [low, high] = std::minmax_element(values.begin(), values.end());
        const auto base = static_cast<std::uint64_t>(*low);
        const std::uint64_t width = static_cast<std::uint64_t>(*high) - base;
        if (width >= 2 * values.size() + 1024) return false;
        std::vector<std::uint32_t> seen(width + 1, 0);
        for (T v : values) ++seen[static_cast<std::uint64_t>(v) - base];
        for (std::uint64_t k = 0; k <= width; ++k) {
            if (!seen[k]) continue;
            out.push_back(static_cast<T>(base + k));
            if (counts) counts->push_back(seen[k]);
        }
        return true;
    }
}

// The distinct values (NaNs left out) of `values` in ascending order, with how often each occurs
// when `counts` is given, by value (tally_by_range) or by an open-addressing table; given up
// (false) once more than `limit` distinct values are met, where sorting everything is cheaper.
// Sets `nan` when a NaN is met.
template <typename T>
bool tally_by_table(std::span<const T> values, std::size_t limit, std::vector<T>& out,
                    std::vector<std::size_t>* counts, bool& nan) {
    nan = false;
    if (tally_by_range(values, out, counts)) return true;
    std::size_t capacity = 64;
    while (capacity < 2 * limit) capacity <<= 1;
    // Each used slot holds 1 + the position of its value in `out`.
    std::vector<std::uint32_t> slots(capacity, 0);
    std::size_t mask = capacity - 1;
    std::vector<std::size_t> seen;
    for (T v : values) {
        if (is_nan(v)) {
            nan = true;
            continue;
        }
        std::uint64_t h = key_of(v) * 0x9E3779B97F4A7C15ull;
        std::size_t i = static_cast<std::size_t>(h >> 32) & mask;
        while (slots[i] && out[slots[i] - 1] != v) i = (i + 1) & mask;
        if (slots[i]) {
            if (counts) ++seen[slots[i] - 1];
            continue;
        }
        if (out.size() == limit) return false;
        out.push_back(v);
        if (counts) seen.push_back(1);
        slots[i] = static_cast<std::uint32_t>(out.size());
    }
    if (!counts) {
        std::sort(out.begin(), out.end());
        return true;
    }
    std::vector<std::uint32_t> order(out.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::uint32_t>(k);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return out[a] < out[b]; });
    std::vector<T> sorted(out.size());
    counts->resize(out.size());
    for (std::size_t k = 0; k < order.size(); ++k) sorted[k] = out[order[k]], (*counts)[k] = seen[order[k]];
    out.swap(sorted);
    return true;
}

// The number of distinct values past which the table gives way to sorting or selection.
std::size_t table_limit(std::size_t n) noexcept { return std::max<std::size_t>(1024, n / 16); }

// The number of distinct values past which order statistics are selected rather than counted: a
// table that would hold most of a small node's values costs a sort of them, where selection reads
// them a few times.
std::size_t counting_limit(std::size_t n) noexcept { return std::max<std::size_t>(16, n / 16); }

template <typename T>
std::vector<T> distinct(std::span<const T> values) {
    std::vector<T> out;
    bool nan = false;
    if (tally_by_table<T>(values, table_limit(values.size()), out, nullptr, nan)) {
        if constexpr (std::is_floating_point_v<T>) {
            if (nan) out.push_back(std::nan(""));
        }
        return out;
    }
    std::vector<T> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end(), [](T a, T b) { return less_nan_last(a, b); });
    out.clear();
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (is_nan(sorted[i])) {
            out.push_back(sorted[i]);
            break;
        }
        if (i == 0 || sorted[i] != sorted[i - 1]) out.push_back(sorted[i]);
    }
    return out;
}

template <typename T>
bool two_distinct(std::span<const T> values) noexcept {
    if (values.empty()) return false;
    T first = values[0];
    for (T v : values) {
        if (is_nan(v) != is_nan(first)) return true;
        if (!is_nan(v) && v != first) return true;
    }
    return false;
}

// NumPy's difference b - a in the values' own type, as a double.
double difference(double a, double b) noexcept { return b - a; }
double difference(std::int64_t a, std::int64_t b) noexcept {
    // NumPy subtracts in int64, wrapping on overflow.
    auto d = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    return static_cast<double>(static_cast<std::int64_t>(d));
}

// Puts the values of the ascending positions [kb, ke) (counted from `offset`, the position of
// `first`) in their sorted places: the middle position by selection, then each half by recursion.
template <typename T>
void multiselect(T* first, T* last, const std::size_t* kb, const std::size_t* ke, std::size_t offset) {
    while (kb != ke && last - first > 1) {
        const std::size_t* mid = kb + (ke - kb) / 2;
        T* nth = first + (*mid - offset);
        std::nth_element(first, nth, last);
        multiselect(first, nth, kb, mid, offset);
        offset = *mid + 1;
        first = nth + 1;
        kb = mid + 1;
    }
}

// The order statistics at the ascending positions `needed` (at least one) of NaN-free values, read
// by spreading the values over buckets of equal width between the smallest and the largest value
// and selecting only within the buckets that hold a needed position: two passes over the values
// where multiselect partitions them once per level. A value's bucket never decreases as the value
// grows (each step of its computation is monotone), so the buckets hold consecutive runs of the
// sorted values. False (nothing done) for few values, an infinite range, or values crowded into the
// buckets needed, where selecting over all of them costs the same.
template <typename T>
bool bucket_statistics(std::span<const T> values, const std::vector<std::size_t>& needed, std::vector<T>& out,
                       T& largest) {
    const std::size_t n = values.size();
    if (n < 1024 || n >= (std::size_t{1} << 32)) return false;
    const auto [low_at, high_at] = std::minmax_element(values.begin(), values.end());
    const T low = *low_at, high = *high_at;
    largest = high;
    if (low == high) {
        out.assign(needed.size(), low);
        return true;
    }
    const double base = static_cast<double>(low), width = static_cast<double>(high) - base;
    if (!std::isfinite(width) || !(width > 0.0)) return false;
    const std::size_t buckets = std::min<std::size_t>(n / 4, std::size_t{1} << 16);
    const double scale = static_cast<double>(buckets) / width;
    if (!std::isfinite(scale)) return false;
    auto bucket_of = [&](T v) {
        const double at = (static_cast<double>(v) - base) * scale;
        return at < static_cast<double>(buckets - 1) ? static_cast<std::size_t>(at) : buckets - 1;
    };
    std::vector<std::uint32_t> start(buckets + 1, 0);
    for (T v : values) ++start[bucket_of(v) + 1];
    for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
    // The buckets that hold a needed position, and where each gathers its values.
    std::vector<std::uint32_t> gather(buckets, UINT32_MAX);
    std::vector<std::size_t> chosen;
    std::uint32_t gathered = 0;
    for (std::size_t k : needed) {
        const auto b = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), k) - start.begin()) - 1;
        if (gather[b] != UINT32_MAX) continue;
        gather[b] = gathered;
        gathered += start[b + 1] - start[b];
        chosen.push_back(b);
    }
    if (gathered > n / 2) return false;
    std::vector<T> work(gathered);
    std::vector<std::uint32_t> next(gather);
    for (T v : values) {
        const std::size_t b = bucket_of(v);
        if (next[b] != UINT32_MAX) work[next[b]++] = v;
    }
    out.resize(needed.size());
    std::size_t i = 0;
    for (std::size_t b : chosen) {
        // The needed positions in bucket b: sorted positions start[b] .. start[b + 1] - 1.
        std::size_t j = i;
        while (j < needed.size() && needed[j] < start[b + 1]) ++j;
        T* first = work.data() + gather[b];
        multiselect(first, first + (start[b + 1] - start[b]), needed.data() + i, needed.data() + j, start[b]);
        for (; i < j; ++i) out[i] = first[needed[i] - start[b]];
    }
    return true;
}

// The order statistics at the ascending positions `needed` of values given as their distinct values
// (ascending) and how often each occurs, and the largest value.
template <typename T>
std::vector<T> counted_statistics(std::span<const T> distinct, std::span<const std::size_t> counts,
                                  const std::vector<std::size_t>& needed, T& largest) {
    std::vector<T> out;
    out.reserve(needed.size());
    std::size_t j = 0, below = counts[0];  // values up to and including distinct[j]
    for (std::size_t k : needed) {
        while (below <= k) below += counts[++j];
        out.push_back(distinct[j]);
    }
    largest = distinct.back();
    return out;
}

// The order statistics at the ascending positions `needed` of NaN-free values, and the largest
// value. Where the values repeat (few distinct ones; no mixed signed zeros, whose order is chance)
// each statistic is read from the cumulative counts of the distinct values, else the values are
// put in place by selection (within buckets of values where that narrows it). Order statistics are
// values, so every way gives the same.
template <typename T>
std::vector<T> order_statistics(std::span<const T> values, const std::vector<std::size_t>& needed, T& largest) {
    std::vector<T> out;
    out.reserve(needed.size());
    bool counted = true;
    if constexpr (std::is_floating_point_v<T>) counted = !mixed_zeros(values);
    std::vector<T> distinct;
    std::vector<std::size_t> counts;
    bool nan = false;
    if (counted && tally_by_table(values, counting_limit(values.size()), distinct, &counts, nan))
        return counted_statistics<T>(distinct, counts, needed, largest);
    if (!needed.empty() && bucket_statistics(values, needed, out, largest)) return out;
    std::vector<T> work(values.begin(), values.end());
    multiselect(work.data(), work.data() + work.size(), needed.data(), needed.data() + needed.size(), 0);
    for (std::size_t k : needed) out.push_back(work[k]);
    largest = *std::max_element(work.begin(), work.end());
    return out;
}

// NumPy's linear quantiles of `n` NaN-free values whose order statistics `statistics(needed,
// largest)` reads; `largest` receives the largest value.
template <typename T, typename Statistics>
std::vector<double> linear_quantiles_of(std::size_t n, std::span<const double> probabilities, T& largest,
                                        Statistics statistics) {
    struct Point {
        std::size_t lo, hi;
        double gamma;
    };
    std::vector<Point> points;
    std::vector<std::size_t> needed;
    for (double p : probabilities) {
        double virtual_index = static_cast<double>(n - 1) * p;
        double previous = std::floor(virtual_index);
        double next = previous + 1.0;
        if (virtual_index >= static_cast<double>(n) - 1.0) previous = next = -1.0;
        if (virtual_index < 0.0) previous = next = 0.0;
        if (std::isnan(virtual_index)) previous = next = -1.0;
        auto index = [n](double i) { return i < 0 ? n - 1 : static_cast<std::size_t>(i); };
        Point pt{index(previous), index(next), virtual_index - previous};
        points.push_back(pt);
        needed.push_back(pt.lo);
        needed.push_back(pt.hi);
    }
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    std::vector<T> stats = statistics(needed, largest);
    auto at = [&](std::size_t k) { return stats[std::lower_bound(needed.begin(), needed.end(), k) - needed.begin()]; };
    std::vector<double> out;
    out.reserve(points.size());
    for (const Point& pt : points) {
        T lo = at(pt.lo), hi = at(pt.hi);
        double a = static_cast<double>(lo), b = static_cast<double>(hi);
        double diff = difference(lo, hi);
        out.push_back(pt.gamma >= 0.5 ? b - diff * (1.0 - pt.gamma) : a + diff * pt.gamma);
    }
    return out;
}

template <typename T>
std::vector<double> linear_quantiles(std::span<const T> values, std::span<const double> probabilities, T& largest) {
    return linear_quantiles_of(values.size(), probabilities, largest, [&](const std::vector<std::size_t>& needed, T& top) {
        return order_statistics(values, needed, top);
    });
}

template <typename T>
std::vector<double> quantiles_of(std::span<const T> values, std::span<const double> probabilities) {
    if (has_nan(values)) return std::vector<double>(probabilities.size(), std::nan(""));
    T largest{};
    return linear_quantiles(values, probabilities, largest);
}

// The thresholds of NaN-free values (none: values with a NaN, whose quantiles are all NaN) from
// `quantiles(probabilities, largest)`.
template <typename T, typename Quantiles>
Thresholds thresholds_of(bool nan, std::span<const double> grid, Quantiles quantiles) {
    Thresholds result;
    if (!grid.empty()) {
        std::vector<double> points(grid.size(), std::nan(""));
        T largest{};
        if (!nan) points = quantiles(grid, largest);
        result.ambiguous = mixed_zeros(points);
        result.values = distinct<double>(points);
        return result;
    }
    if (nan) {
        // The median is NaN and so is NumPy's maximum: they never compare equal.
        result.values.push_back(std::nan(""));
        return result;
    }
    T largest{};
    const double half[] = {0.5};
    double median = quantiles(std::span<const double>(half), largest)[0];
    result.values.push_back(median);
    result.median_is_largest = median == static_cast<double>(largest);
    return result;
}

template <typename T>
Thresholds thresholds(std::span<const T> values, std::span<const double> grid) {
    return thresholds_of<T>(has_nan(values), grid, [&](std::span<const double> probabilities, T& largest) {
        return linear_quantiles(values, probabilities, largest);
    });
}

template <typename T>
Thresholds counted(std::span<const T> distinct, std::span<const std::size_t> counts, std::span<const double> grid) {
    std::size_t n = 0;
    for (std::size_t c : counts) n += c;
    return thresholds_of<T>(false, grid, [&](std::span<const double> probabilities, T& largest) {
        return linear_quantiles_of(n, probabilities, largest, [&](const std::vector<std::size_t>& needed, T& top) {
            return counted_statistics(distinct, counts, needed, top);
        });
    });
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

bool mixed_zeros(std::span<const double> values) noexcept {
    bool negative = false, positive = false;
    for (double v : values) {
        if (v != 0.0) continue;
        (std::signbit(v) ? negative : positive) = true;
        if (negative && positive) return true;
    }
    return false;
}

std::vector<double> distinct_values(std::span<const double> values) { return distinct(values); }
std::vector<std::int64_t> distinct_values(std::span<const std::int64_t> values) { return distinct(values); }
bool has_two_distinct(std::span<const double> values) noexcept { return two_distinct(values); }
bool has_two_distinct(std::span<const std::int64_t> values) noexcept { return two_distinct(values); }

std::vector<double> quantiles(std::span<const double> values, std::span<const double> probabilities) {
    return quantiles_of(values, probabilities);
}
std::vector<double> quantiles(std::span<const std::int64_t> values, std::span<const double> probabilities) {
    return quantiles_of(values, probabilities);
}

Thresholds continuous_thresholds(std::span<const double> values, std::span<const double> grid) {
    return thresholds(values, grid);
}
Thresholds continuous_thresholds(std::span<const std::int64_t> values, std::span<const double> grid) {
    return thresholds(values, grid);
}

Thresholds counted_thresholds(std::span<const double> distinct, std::span<const std::size_t> counts,
                              std::span<const double> grid) {
    return counted(distinct, counts, grid);
}
Thresholds counted_thresholds(std::span<const std::int64_t> distinct, std::span<const std::size_t> counts,
                              std::span<const double> grid) {
    return counted(distinct, counts, grid);
}

}  // namespace orva::kernels::split_search

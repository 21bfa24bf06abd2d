#include "kernels/histogram.hpp"

#include "kernels/thread_pool.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace orva::kernels {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NumPy's sort order: NaN after every number, equal to itself.
inline bool less(double a, double b) noexcept { return a < b || (b != b && a == a); }
inline bool less(std::int64_t a, std::int64_t b) noexcept { return a < b; }
// An int and a float (not NaN) compared exactly, as Python compares them: -1, 0 or 1 as `v` lies
// below, at or above `e`.
inline int compare_exactly(std::int64_t v, double e) noexcept {
    if (e >= 0x1p63) return -1;
    if (e < -0x1p63) return 1;
    const double whole = std::floor(e);
    const auto w = static_cast<std::int64_t>(whole);
    if (v != w) return v < w ? -1 : 1;
    return whole < e ? -1 : 0;
}
inline bool less(std::int64_t v, double e) noexcept { return compare_exactly(v, e) < 0; }
inline bool less(double e, std::int64_t v) noexcept { return compare_exactly(v, e) > 0; }

struct Less {
    template <class T>
    bool operator()(T a, T b) const noexcept {
        return less(a, b);
    }
};

// Puts the order statistics at the sorted positions [kb, ke) (absolute, `offset` being the position
// of `first`) in place, as a partition at those positions does.
template <class T>
void multiselect(T* first, T* last, const std::size_t* kb, const std::size_t* ke, std::size_t offset) {
    while (kb != ke) {
        const std::size_t* mid = kb + (ke - kb) / 2;
        T* nth = first + (*mid - offset);
        std::nth_element(first, nth, last, Less{});
        multiselect(first, nth, kb, mid, offset);
        first = nth + 1;
        offset = *mid + 1;
        kb = mid + 1;
    }
}

// a + (b - a) * t, or b - (b - a) * (1 - t) from t = 0.5 on; the difference is taken in the data's
// own type (wrapping for integers, as NumPy's integer subtraction does).
inline double lerp(double a, double b, double t) noexcept {
    const double d = b - a;
    return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}
inline double lerp(std::int64_t a, std::int64_t b, double t) noexcept {
    const auto d = static_cast<double>(
        static_cast<std::int64_t>(static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a)));
    return t >= 0.5 ? static_cast<double>(b) - d * (1.0 - t) : static_cast<double>(a) + d * t;
}

inline bool is_nan(double v) noexcept { return v != v; }
inline bool is_nan(std::int64_t) noexcept { return false; }

template <class T>
std::vector<double> percentiles_impl(std::span<T> data, std::span<const double> percents) {
    const std::size_t n = data.size();
    struct Point {
        std::size_t prev, next;
        double gamma;
    };
    std::vector<Point> points;
    std::vector<std::size_t> wanted{0, n - 1};
    points.reserve(percents.size());
    for (double p : percents) {
        const double q = p / 100.0;
        const double virt = static_cast<double>(n - 1) * q;
        Point pt;
        double prev_index;
        if (virt >= static_cast<double>(n - 1)) {
            pt.prev = pt.next = n - 1;  // the largest value; its index counts as -1 in gamma
            prev_index = -1.0;
        } else if (virt < 0) {
            pt.prev = pt.next = 0;
            prev_index = 0.0;
        } else {
            prev_index = std::floor(virt);
            pt.prev = static_cast<std::size_t>(prev_index);
            pt.next = pt.prev + 1;
        }
        pt.gamma = virt - prev_index;
        points.push_back(pt);
        wanted.push_back(pt.prev);
        wanted.push_back(pt.next);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    multiselect(data.data(), data.data() + n, wanted.data(), wanted.data() + wanted.size(), 0);

    const bool has_nan = is_nan(data[n - 1]);
    std::vector<double> out;
    out.reserve(points.size());
    for (const Point& pt : points)
        out.push_back(has_nan ? kNaN : lerp(data[pt.prev], data[pt.next], pt.gamma));
    return out;
}

template <class T>
bool decreases(std::span<const T> edges) noexcept {
    for (std::size_t i = 0; i + 1 < edges.size(); ++i)
        if (edges[i] > edges[i + 1]) return true;
    return false;
}

}  // namespace

std::int64_t default_bucket_count(std::size_t n) noexcept {
    if (n == 0) return 10;
    const double x = 1.0 + 3.322 * std::log10(static_cast<double>(n));
    return std::max<std::int64_t>(10, static_cast<std::int64_t>(std::nearbyint(x)));
}

std::vector<double> percentage_grid(std::int64_t bins) {
    std::vector<double> grid(static_cast<std::size_t>(bins) + 1);
    for (std::int64_t k = 0; k <= bins; ++k)
        grid[static_cast<std::size_t>(k)] = static_cast<double>(k) / static_cast<double>(bins) * 100.0;
    return grid;
}

MinMax min_max(std::span<const double> values) noexcept {
    double mn = values[0], mx = values[0];
    for (double v : values) {
        if (v != v) return {kNaN, kNaN};
        mn = v < mn ? v : mn;
        mx = v > mx ? v : mx;
    }
    return {mn, mx};
}

MinMaxInt min_max(std::span<const std::int64_t> values) noexcept {
    auto [mn, mx] = std::minmax_element(values.begin(), values.end());
    return {*mn, *mx};
}

void scale_range(std::span<double> values, double lo, double span) noexcept {
    const double shift = -min_max(values).min;
    for (double& v : values) v += shift;
    const double factor = span / min_max(values).max;
    for (double& v : values) v *= factor;
    for (double& v : values) v += lo;
}

std::vector<double> percentiles(std::span<double> data, std::span<const double> percents) {
    return percentiles_impl(data, percents);
}

std::vector<double> percentiles(std::span<std::int64_t> data, std::span<const double> percents) {
    return percentiles_impl(data, percents);
}

bool edges_decrease(std::span<const double> edges) noexcept { return decreases(edges); }
bool edges_decrease(std::span<const std::int64_t> edges) noexcept { return decreases(edges); }

namespace {

// The bucket of `v` among ascending edges `e[0..m]` without NaN, as the counts place it (-1: none).
template <class C, class V>
std::ptrdiff_t ascending_bucket(const C* e, std::size_t m, V v) noexcept {
    if (less(v, e[0]) || less(e[m], v)) return -1;
    if (!less(v, e[m])) return static_cast<std::ptrdiff_t>(m - 1);  // equal to the last edge
    // The last edge among the first m that is not above v.
    const C* base = e;
    std::size_t len = m;
    while (len > 1) {
        const std::size_t half = len / 2;
        base = less(v, base[half]) ? base : base + half;
        len -= half;
    }
    return base - e;
}

// Integer comparisons when values and edges are both integers, else double.
template <class V, class E>
using Compared = std::conditional_t<std::is_integral_v<V> && std::is_integral_v<E>, std::int64_t, double>;

// The buckets of `values` at the edges held as C, each value compared with them as a V.
template <class C, class V, class In, class E>
std::optional<std::vector<std::int32_t>> buckets_as(std::span<const In> values, std::span<const E> edges) {
    if (edges.size() < 2) return std::nullopt;
    const std::vector<C> e(edges.begin(), edges.end());
    const std::size_t m = e.size() - 1;
    for (std::size_t i = 0; i <= m; ++i)
        if (is_nan(e[i]) || (i < m && less(e[i + 1], e[i]))) return std::nullopt;
    std::vector<std::int32_t> out(values.size());
    const Pieces pieces(values.size(), kPieceRows);
    spread(pieces.count, values.size(), [&](std::size_t k) {
        for (std::size_t i = pieces.from(k); i < pieces.to(k); ++i)
            out[i] = static_cast<std::int32_t>(ascending_bucket(e.data(), m, static_cast<V>(values[i])));
    });
    return out;
}

}  // namespace

template <class V, class E>
std::optional<std::vector<std::int32_t>> value_buckets(std::span<const V> values, std::span<const E> edges) {
    using C = Compared<V, E>;
    return buckets_as<C, C>(values, edges);
}

std::optional<std::vector<std::int32_t>> exact_buckets(std::span<const std::int64_t> values,
                                                       std::span<const double> edges) {
    return buckets_as<double, std::int64_t>(values, edges);
}

template std::optional<std::vector<std::int32_t>> value_buckets(std::span<const double>, std::span<const double>);
template std::optional<std::vector<std::int32_t>> value_buckets(std::span<const std::int64_t>, std::span<const double>);
template std::optional<std::vector<std::int32_t>> value_buckets(std::span<const double>, std::span<const std::int64_t>);
template std::optional<std::vector<std::int32_t>> value_buckets(std::span<const std::int64_t>,
                                                                std::span<const std::int64_t>);

template <class V, class E>
std::vector<std::int64_t> bucket_counts(std::span<const V> values, std::span<const E> edges) {
    using C = Compared<V, E>;
    if (edges.size() < 2) return {};
    const std::vector<C> e(edges.begin(), edges.end());
    const std::size_t m = e.size() - 1;
    std::vector<std::int64_t> counts(m, 0);

    bool ascending = true;
    for (std::size_t i = 0; i < m; ++i)
        if (less(e[i + 1], e[i])) ascending = false;

    bool nan_edges = false;
    for (const C edge : e) nan_edges = nan_edges || is_nan(edge);

    const C first = e[0], last = e[m];
    if (ascending && !nan_edges) {
        // A NaN value fails `v >= first` and is counted nowhere, as it lies above every edge.
        if (const double range = static_cast<double>(last) - static_cast<double>(first);
            std::isfinite(range) && range > 0 && values.size() > 16 * m) {
            // A guess from a table of equal cells over [first, last], corrected against the edges:
            // a step or none for equal-width edges, a few for others.
            const std::size_t cells = 8 * m;
            const double scale = static_cast<double>(cells) / range;
            std::vector<std::uint32_t> guess(cells + 1);
            for (std::size_t c = 0, j = 0; c <= cells; ++c) {
                const double left = static_cast<double>(first) + static_cast<double>(c) / scale;
                while (j + 1 < m && static_cast<double>(e[j + 1]) <= left) ++j;
                guess[c] = static_cast<std::uint32_t>(j);
            }
            // Branch-free per value: a value outside the edges (or NaN) is tallied in a spare
            // bucket m; four interleaved tallies keep neighbouring increments independent.
            const std::size_t stride = m + 1;
            std::vector<std::int64_t> lanes(4 * stride, 0);
            std::size_t lane = 0;
            for (const V raw : values) {
                const C v = static_cast<C>(raw);
                const std::size_t inside = static_cast<std::size_t>(v >= first) & static_cast<std::size_t>(v <= last);
                C w = v > first ? v : first;  // max/min instructions: NaN becomes `first`
                w = w < last ? w : last;
                const double pos = (static_cast<double>(w) - static_cast<double>(first)) * scale;
                std::size_t j = guess[std::min(static_cast<std::size_t>(pos), cells)];
                while (j > 0 && w < e[j]) --j;
                while (j + 1 < m && !(w < e[j + 1])) ++j;
                ++lanes[lane + m + (j - m) * inside];
                lane = lane == 3 * stride ? 0 : lane + stride;
            }
            for (std::size_t i = 0; i < 4 * stride; ++i)
                if (i % stride < m) counts[i % stride] += lanes[i];
            return counts;
        }
    }

    if (ascending) {
        for (const V raw : values)
            if (const std::ptrdiff_t b = ascending_bucket(e.data(), m, static_cast<C>(raw)); b >= 0) ++counts[b];
        return counts;
    }

    // Edges out of NumPy's sort order (a NaN between numbers): counts are differences of the
    // cumulative counts below each edge (at most the last one), as NumPy derives them.
    std::vector<C> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end(), Less{});
    std::vector<std::int64_t> cum(m + 1);
    for (std::size_t j = 0; j < m; ++j)
        cum[j] = std::lower_bound(sorted.begin(), sorted.end(), e[j], Less{}) - sorted.begin();
    cum[m] = std::upper_bound(sorted.begin(), sorted.end(), e[m], Less{}) - sorted.begin();
    for (std::size_t i = 0; i < m; ++i) counts[i] = cum[i + 1] - cum[i];
    return counts;
}

template std::vector<std::int64_t> bucket_counts(std::span<const double>, std::span<const double>);
template std::vector<std::int64_t> bucket_counts(std::span<const std::int64_t>, std::span<const double>);
template std::vector<std::int64_t> bucket_counts(std::span<const double>, std::span<const std::int64_t>);
template std::vector<std::int64_t> bucket_counts(std::span<const std::int64_t>, std::span<const std::int64_t>);

std::vector<double> shares(std::span<const std::int64_t> counts, std::size_t n) {
    std::vector<double> out(counts.size());
    const auto d = static_cast<double>(n);
    for (std::size_t i = 0; i < counts.size(); ++i) out[i] = static_cast<double>(counts[i]) / d;
    return out;
}

namespace {
struct IntHash {
    std::uint64_t operator()(std::int64_t v) const noexcept { return static_cast<std::uint64_t>(v); }
};
struct IntEq {
    bool operator()(std::int64_t a, std::int64_t b) const noexcept { return a == b; }
};
struct DoubleHash {
    std::uint64_t operator()(double v) const noexcept { return std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v); }
};
struct DoubleEq {
    bool operator()(double a, double b) const noexcept { return a == b; }
};
}  // namespace

CategoryCounts count_categories(std::span<const std::int64_t> expected, std::span<const std::int64_t> actual) {
    return count_categories(expected, actual, IntHash{}, IntEq{});
}

CategoryCounts count_categories(std::span<const double> expected, std::span<const double> actual) {
    return count_categories(expected, actual, DoubleHash{}, DoubleEq{});
}

}  // namespace orva::kernels

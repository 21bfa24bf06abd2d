#include "kernels/correlation.hpp"

#include "kernels/histogram.hpp"
#include "kernels/summation.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <type_traits>

namespace orva::kernels {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The exponent is read at run time so that the compiler keeps the call to `pow` (it would turn
// pow(x, 2.0) into x * x, which differs from the library's pow in the last bit for some x).
volatile double square_exponent = 2.0;

bool has_nan(std::span<const double> v) noexcept {
    return std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
}

template <typename T>
struct ChiSquared {
    double chi2;
    T n;
};

template <typename T>
ChiSquared<T> chi_squared_impl(std::span<const T> c, std::size_t rows, std::size_t cols) {
    // Row sums reduce the contiguous axis (pairwise for floats), column sums add row after row, and
    // n is the sum of the column sums.
    std::vector<T> row_sum(rows), col_sum(cols, T{});
    for (std::size_t i = 0; i < rows; ++i) {
        auto row = c.subspan(i * cols, cols);
        if constexpr (std::is_floating_point_v<T>) {
            row_sum[i] = pairwise_sum(row);
        } else {
            T s{};
            for (T v : row) s += v;
            row_sum[i] = s;
        }
        for (std::size_t j = 0; j < cols; ++j) col_sum[j] += row[j];
    }
    T n{};
    if constexpr (std::is_floating_point_v<T>) {
        n = pairwise_sum(col_sum);
    } else {
        for (T v : col_sum) n += v;
    }
    const double dn = static_cast<double>(n);
    const double exponent = square_exponent;
    double chi2 = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            // The product stays in the table's type, as NumPy multiplies two int64 sums.
            const double expected = static_cast<double>(row_sum[i] * col_sum[j]) / dn;
            const double diff = static_cast<double>(c[i * cols + j]) - expected;
            chi2 += std::pow(diff, exponent) / expected;
        }
    }
    return {chi2, n};
}

template <typename T>
double cramers_v_impl(std::span<const T> c, std::size_t rows, std::size_t cols) {
    const auto [chi2, n] = chi_squared_impl(c, rows, cols);
    const double phi = chi2 / static_cast<double>(n);
    const double smaller = static_cast<double>(std::min(rows, cols)) - 1.0;
    return std::sqrt(phi / smaller);
}

}  // namespace

double mann_whitney_u_sorted(std::span<const double> a, std::span<const double> b) noexcept {
    if (has_nan(a) || has_nan(b)) return kNaN;
    std::int64_t less = 0, ties = 0;
    std::size_t i = 0, j = 0;
    const std::size_t na = a.size(), nb = b.size();
    while (i < na) {
        const double p = a[i];
        std::size_t run = i + 1;
        while (run < na && a[run] == p) ++run;
        while (j < nb && b[j] < p) ++j;
        std::size_t k = j;
        while (k < nb && b[k] == p) ++k;
        const auto count = static_cast<std::int64_t>(run - i);
        less += count * static_cast<std::int64_t>(j);
        ties += count * static_cast<std::int64_t>(k - j);
        i = run;
        j = k;
    }
    return static_cast<double>(less) + 0.5 * static_cast<double>(ties);
}

double mann_whitney_u(std::span<const double> a, std::span<const double> b) {
    if (has_nan(a) || has_nan(b)) return kNaN;
    std::vector<double> sa(a.begin(), a.end()), sb(b.begin(), b.end());
    std::sort(sa.begin(), sa.end());
    std::sort(sb.begin(), sb.end());
    return mann_whitney_u_sorted(sa, sb);
}

double rank_biserial(std::span<const std::int64_t> codes, std::span<const double> values,
                     std::size_t categories) {
    if (categories < 2) return kNaN;
    // Group the values by category (counting sort), then sort each group once.
    std::vector<std::size_t> start(categories + 1, 0);
    const std::size_t n = std::min(codes.size(), values.size());
    for (std::size_t r = 0; r < n; ++r) ++start[static_cast<std::size_t>(codes[r]) + 1];
    for (std::size_t c = 0; c < categories; ++c) start[c + 1] += start[c];
    std::vector<double> grouped(start.back());
    {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (std::size_t r = 0; r < n; ++r) grouped[next[static_cast<std::size_t>(codes[r])]++] = values[r];
    }
    std::vector<bool> nan_in(categories);
    for (std::size_t c = 0; c < categories; ++c) {
        auto first = grouped.begin() + static_cast<std::ptrdiff_t>(start[c]);
        auto last = grouped.begin() + static_cast<std::ptrdiff_t>(start[c + 1]);
        nan_in[c] = std::any_of(first, last, [](double v) { return std::isnan(v); });
        if (!nan_in[c]) std::sort(first, last);
    }
    auto group = [&](std::size_t c) {
        return std::span<const double>(grouped.data() + start[c], start[c + 1] - start[c]);
    };

    double best = 0.0;
    bool first_pair = true;
    for (std::size_t a = 0; a + 1 < categories; ++a) {
        for (std::size_t b = a + 1; b < categories; ++b) {
            const auto ga = group(a), gb = group(b);
            double value = kNaN;
            if (!nan_in[a] && !nan_in[b] && !ga.empty() && !gb.empty()) {
                const double u = mann_whitney_u_sorted(ga, gb);
                const auto pairs = static_cast<std::int64_t>(ga.size()) * static_cast<std::int64_t>(gb.size());
                value = 2.0 * u / static_cast<double>(pairs) - 1.0;
            }
            // The built-in maximum keyed by the absolute value: replace only on a strictly larger key.
            if (first_pair || std::fabs(value) > std::fabs(best)) best = value;
            first_pair = false;
        }
    }
    return best;
}

namespace {

// The table of counts `full` (rows x cols) without its rows and columns that hold no count.
CrossTable without_empty(const std::vector<std::int64_t>& full, std::size_t rows, std::size_t cols) {
    std::vector<bool> row_used(rows, false), col_used(cols, false);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j)
            if (full[i * cols + j] != 0) row_used[i] = col_used[j] = true;
    CrossTable t;
    t.rows = static_cast<std::size_t>(std::count(row_used.begin(), row_used.end(), true));
    t.cols = static_cast<std::size_t>(std::count(col_used.begin(), col_used.end(), true));
    t.counts.reserve(t.rows * t.cols);
    for (std::size_t i = 0; i < rows; ++i) {
        if (!row_used[i]) continue;
        for (std::size_t j = 0; j < cols; ++j)
            if (col_used[j]) t.counts.push_back(full[i * cols + j]);
    }
    return t;
}

}  // namespace

CrossTable cross_tabulate(std::span<const std::int64_t> row_codes, std::span<const std::int64_t> col_codes,
                          std::size_t rows, std::size_t cols) {
    std::vector<std::int64_t> full(rows * cols, 0);
    const std::size_t n = std::min(row_codes.size(), col_codes.size());
    for (std::size_t r = 0; r < n; ++r) {
        const std::int64_t i = row_codes[r], j = col_codes[r];
        if (i < 0 || j < 0) continue;
        ++full[static_cast<std::size_t>(i) * cols + static_cast<std::size_t>(j)];
    }
    return without_empty(full, rows, cols);
}

CrossTable cross_tabulate_at(std::span<const std::int64_t> row_codes, std::span<const std::int64_t> col_codes,
                             std::size_t rows, std::size_t cols, std::span<const std::int64_t> positions) {
    // A table of the whole columns' categories when it is small beside the subset; otherwise the
    // categories that the subset holds, in their order.
    if (rows * cols <= 4 * positions.size() + 4096) {
        std::vector<std::int64_t> full(rows * cols, 0);
        for (const std::int64_t p : positions) {
            const std::int64_t i = row_codes[static_cast<std::size_t>(p)], j = col_codes[static_cast<std::size_t>(p)];
            if (i < 0 || j < 0) continue;
            ++full[static_cast<std::size_t>(i) * cols + static_cast<std::size_t>(j)];
        }
        return without_empty(full, rows, cols);
    }
    std::vector<std::int64_t> is, js;
    is.reserve(positions.size());
    js.reserve(positions.size());
    for (const std::int64_t p : positions) {
        const std::int64_t i = row_codes[static_cast<std::size_t>(p)], j = col_codes[static_cast<std::size_t>(p)];
        if (i < 0 || j < 0) continue;
        is.push_back(i);
        js.push_back(j);
    }
    auto present = [](std::vector<std::int64_t> codes) {
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        return codes;
    };
    const std::vector<std::int64_t> row_levels = present(is), col_levels = present(js);
    CrossTable t;
    t.rows = row_levels.size();
    t.cols = col_levels.size();
    t.counts.assign(t.rows * t.cols, 0);
    auto rank = [](const std::vector<std::int64_t>& levels, std::int64_t code) {
        return static_cast<std::size_t>(std::lower_bound(levels.begin(), levels.end(), code) - levels.begin());
    };
    for (std::size_t k = 0; k < is.size(); ++k) ++t.counts[rank(row_levels, is[k]) * t.cols + rank(col_levels, js[k])];
    return t;
}

double chi_squared(std::span<const std::int64_t> counts, std::size_t rows, std::size_t cols) {
    return chi_squared_impl(counts, rows, cols).chi2;
}
double chi_squared(std::span<const double> counts, std::size_t rows, std::size_t cols) {
    return chi_squared_impl(counts, rows, cols).chi2;
}
double cramers_v(std::span<const std::int64_t> counts, std::size_t rows, std::size_t cols) {
    return cramers_v_impl(counts, rows, cols);
}
double cramers_v(std::span<const double> counts, std::size_t rows, std::size_t cols) {
    return cramers_v_impl(counts, rows, cols);
}

namespace {

// Codes 0, 1, ... of `n` values in order of first appearance (`value(r)` gives the r-th), or, when
// `sorted`, in the order of the values; a value that `missing` tells apart is coded -1.
template <class K, class Value, class Missing>
CategoryCodes first_seen_codes(std::size_t n, Value value, bool sorted, Missing missing) {
    CategoryCodes out;
    out.codes.resize(n);
    FirstSeenIndex<K, std::hash<K>, std::equal_to<>> index({}, {});
    std::vector<K> firsts;
    for (std::size_t r = 0; r < n; ++r) {
        const K key = value(r);
        if (missing(key)) {
            out.codes[r] = -1;
            continue;
        }
        bool created = false;
        out.codes[r] = static_cast<std::int64_t>(index.index(key, created));
        if (created) firsts.push_back(key);
    }
    out.categories = firsts.size();
    if (sorted && out.categories > 1) {
        std::vector<std::size_t> order(out.categories);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return firsts[a] < firsts[b]; });
        std::vector<std::int64_t> rank(out.categories);
        for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<std::int64_t>(i);
        for (auto& c : out.codes)
            if (c >= 0) c = rank[static_cast<std::size_t>(c)];
    }
    return out;
}

constexpr auto none_missing = [](const auto&) { return false; };

}  // namespace

CategoryCodes text_codes(std::span<const char32_t> records, std::size_t width, bool sorted) {
    // NUL padding sorts before every character, so padded texts order as the texts do.
    return first_seen_codes<std::u32string_view>(
        width ? records.size() / width : 0,
        [&](std::size_t r) { return std::u32string_view(records.data() + r * width, width); }, sorted,
        none_missing);
}

CategoryCodes integer_codes(std::span<const std::int64_t> values, bool sorted) {
    return first_seen_codes<std::int64_t>(values.size(), [&](std::size_t r) { return values[r]; }, sorted,
                                          none_missing);
}

CategoryCodes integer_codes(std::span<const std::uint64_t> values, bool sorted) {
    return first_seen_codes<std::uint64_t>(values.size(), [&](std::size_t r) { return values[r]; }, sorted,
                                           none_missing);
}

namespace {

// The codes of `values` when every one is NaN or a whole number and they span a narrow range (as
// category codes and small counts do): a table indexed by value stands in for the hash index, with
// the same codes in the same order. None for any other values.
std::optional<CategoryCodes> narrow_whole_codes(std::span<const double> values, bool sorted) {
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (double v : values) {
        if (std::isnan(v)) continue;
        if (!std::isfinite(v) || std::floor(v) != v) return std::nullopt;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    // Neighbouring whole numbers subtract exactly, so distinct values take distinct slots.
    const double span = low <= high ? high - low + 1.0 : 0.0;
    if (span > 65536.0 || span > 4.0 * static_cast<double>(values.size()) + 64.0) return std::nullopt;
    std::vector<std::int64_t> slot(static_cast<std::size_t>(span), -1);
    CategoryCodes out;
    out.codes.resize(values.size());
    std::int64_t next = 0;
    for (std::size_t r = 0; r < values.size(); ++r) {
        if (std::isnan(values[r])) {
            out.codes[r] = -1;
            continue;
        }
        std::int64_t& code = slot[static_cast<std::size_t>(values[r] - low)];
        if (code < 0) code = next++;
        out.codes[r] = code;
    }
    out.categories = static_cast<std::size_t>(next);
    if (sorted && out.categories > 1) {
        // The slots run in the order of the values.
        std::vector<std::int64_t> rank(out.categories);
        std::int64_t i = 0;
        for (std::int64_t code : slot)
            if (code >= 0) rank[static_cast<std::size_t>(code)] = i++;
        for (auto& c : out.codes)
            if (c >= 0) c = rank[static_cast<std::size_t>(c)];
    }
    return out;
}

}  // namespace

CategoryCodes float_codes(std::span<const double> values, bool sorted) {
    if (auto narrow = narrow_whole_codes(values, sorted)) return std::move(*narrow);
    // -0.0 joins 0.0 (they are equal); every NaN is missing.
    return first_seen_codes<double>(
        values.size(), [&](std::size_t r) { return values[r] == 0.0 ? 0.0 : values[r]; }, sorted,
        [](double v) { return std::isnan(v); });
}

}  // namespace orva::kernels

#include "kernels/association_split.hpp"

#include "kernels/correlation.hpp"
#include "kernels/exact_integers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orva::kernels::association_split {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps = std::numeric_limits<double>::epsilon();

// Sums of the rows of one bin within one group, the variables shifted by the node's means (in
// double: the bounds below allow for their rounding).
struct Sums {
    std::int64_t rows = 0, nan = 0, inf = 0;
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    double amin = kInf, amax = -kInf, bmin = kInf, bmax = -kInf;

    void add(const Sums& o) {
        rows += o.rows, nan += o.nan, inf += o.inf;
        sa += o.sa, sb += o.sb, saa += o.saa, sbb += o.sbb, sab += o.sab;
        amin = std::min(amin, o.amin), amax = std::max(amax, o.amax);
        bmin = std::min(bmin, o.bmin), bmax = std::max(bmax, o.bmax);
    }
};

Value nan_value() { return {kNaN, kNaN, false}; }
Value unknown_value() { return {-kInf, kInf, true}; }

// Whether the two-pass mean of `rows` copies of `c` is `c` itself, so that every deviation is 0
// and the correlation 0 / 0.
bool exact_constant(double c, std::int64_t rows) {
    return c == std::trunc(c) && std::fabs(c) * static_cast<double>(rows) < kExactDoubleLimit;
}

Value pearson(const Sums& s) {
    if (s.rows < 2 || s.nan > 0) return nan_value();
    if (s.inf > 0) return unknown_value();
    if (s.amin == s.amax || s.bmin == s.bmax) {
        const bool a_const = s.amin == s.amax, b_const = s.bmin == s.bmax;
        if ((a_const && exact_constant(s.amin, s.rows)) || (b_const && exact_constant(s.bmin, s.rows)))
            return nan_value();
        return unknown_value();
    }
    const long double n = static_cast<long double>(s.rows);
    const long double sa = s.sa, sb = s.sb, saa = s.saa, sbb = s.sbb, sab = s.sab;
    const long double Saa = saa - sa * sa / n, Sbb = sbb - sb * sb / n, Sab = sab - sa * sb / n;
    if (!(Saa > 0) || !(Sbb > 0)) return unknown_value();
    long double r = Sab / std::sqrt(Saa * Sbb);
    r = std::clamp(r, -1.0L, 1.0L);
    // The sums, added in double, are off by at most a few units per added term of the raw moments,
    // a cancellation that grows with the ratio of the raw to the centred moments; the two-pass
    // computation itself is off by at most a few units per row.
    const long double cond = 2 * std::sqrt(saa * sbb / (Saa * Sbb)) + saa / Saa + sbb / Sbb;
    const long double terms = n + 2;
    const double tol = static_cast<double>(8 * terms * kEps * cond + 16 * terms * kEps);
    if (!std::isfinite(tol)) return unknown_value();
    const double v = static_cast<double>(r);
    return {v - tol, v + tol, false};
}

// Cramér's V of a count table, as the measure gives it: NaN for fewer than two rows in the
// selection or fewer than two non-empty rows or columns. `kept` holds the cells, rows and columns
// of the table that are kept, reused from one side to the next.
struct CramerScratch {
    std::vector<std::int64_t> cells;
    std::vector<char> keep_row, keep_col;
};
Value cramers(std::span<const std::int64_t> table, std::size_t ka, std::size_t kb, std::int64_t rows,
              CramerScratch& kept) {
    if (rows < 2) return nan_value();
    std::vector<char>& keep_row = kept.keep_row;
    std::vector<char>& keep_col = kept.keep_col;
    std::vector<std::int64_t>& scratch = kept.cells;
    keep_row.assign(ka, 0), keep_col.assign(kb, 0);
    for (std::size_t i = 0; i < ka; ++i)
        for (std::size_t j = 0; j < kb; ++j)
            if (table[i * kb + j] != 0) keep_row[i] = keep_col[j] = 1;
    const auto r = static_cast<std::size_t>(std::count(keep_row.begin(), keep_row.end(), 1));
    const auto c = static_cast<std::size_t>(std::count(keep_col.begin(), keep_col.end(), 1));
    if (r < 2 || c < 2) return nan_value();
    scratch.clear();
    for (std::size_t i = 0; i < ka; ++i) {
        if (!keep_row[i]) continue;
        for (std::size_t j = 0; j < kb; ++j)
            if (keep_col[j]) scratch.push_back(table[i * kb + j]);
    }
    const double v = cramers_v(std::span<const std::int64_t>(scratch), r, c);
    return {v, v, false};
}

// The sides of the layout as ranges of bins [first, last).
struct SideRange {
    std::size_t first, last;
};

std::vector<SideRange> side_ranges(const Input& in) {
    std::vector<SideRange> out;
    if (in.layout == Layout::Category) {
        for (std::size_t b = 0; b < in.bins; ++b) out.push_back({b, b + 1});
    } else {
        for (std::size_t j = 0; j + 1 < in.bins; ++j) {
            out.push_back({0, j + 1});
            out.push_back({j + 1, in.bins});
        }
    }
    return out;
}

bool in_group(const Input& in, std::size_t row, std::size_t g) {
    return in.group.empty() ? g == 0 : ((in.group[row] >> g) & 1u) != 0;
}

// Sums over a run of bins, walked from the first bin or the last so that the sides of the
// threshold layout are running totals.
template <typename Bin, typename Add, typename Emit>
void walk_sides(const Input& in, const std::vector<SideRange>& sides, Add&& add, Emit&& emit, Bin&& reset) {
    if (in.layout == Layout::Category) {
        for (std::size_t s = 0; s < sides.size(); ++s) {
            reset();
            add(sides[s].first);
            emit(s);
        }
        return;
    }
    const std::size_t candidates = sides.size() / 2;
    reset();
    for (std::size_t j = 0; j < candidates; ++j) {
        add(j);
        emit(2 * j);
    }
    reset();
    for (std::size_t j = candidates; j-- > 0;) {
        add(j + 1);
        emit(2 * j + 1);
    }
}

// The rows of each bin, and of each bin within each group, and the count table of each bin within
// each group (`groups` of them, at `(bin * groups + g) * cells`), in one pass over the node's rows.
// `Groups` is the number of groups, or 0 for any other; `Flags` whether the rows' group flags are
// read (without them, every row lies in group 0 alone). The spans are read through plain pointers
// held in locals: the counts stored cannot alias them.
template <std::size_t Groups, bool Flags>
void count_tables_of(const Input& in, std::size_t groups, std::size_t cells, std::int64_t* bin_rows,
                     std::int64_t* counts, std::int64_t* tables) {
    const std::int32_t* bins = in.bin.data();
    const std::int32_t* ca = in.ca.data();
    const std::int32_t* cb = in.cb.data();
    const std::uint8_t* group = in.group.data();
    const std::size_t n = in.bin.size(), kb = in.kb;
    const std::size_t stride = Groups != 0 ? Groups : groups;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t b = bins[i];
        if (b < 0) continue;
        const auto bin = static_cast<std::size_t>(b);
        ++bin_rows[bin];
        const std::int32_t x = ca[i], y = cb[i];
        const bool coded = x >= 0 && y >= 0;
        const std::size_t cell = coded ? static_cast<std::size_t>(x) * kb + static_cast<std::size_t>(y) : 0;
        const unsigned flags = Flags ? group[i] : 1u;
        for (std::size_t g = 0; g < stride; ++g) {
            if (((flags >> g) & 1u) == 0) continue;
            ++counts[bin * stride + g];
            if (coded) ++tables[(bin * stride + g) * cells + cell];
        }
    }
}

void count_tables(const Input& in, std::size_t groups, std::size_t cells, std::int64_t* bin_rows,
                  std::int64_t* counts, std::int64_t* tables) {
    const bool flags = !in.group.empty();
    if (groups == 1) {
        if (flags) count_tables_of<1, true>(in, groups, cells, bin_rows, counts, tables);
        else count_tables_of<1, false>(in, groups, cells, bin_rows, counts, tables);
    } else if (groups == 2 && flags) {
        count_tables_of<2, true>(in, groups, cells, bin_rows, counts, tables);
    } else {
        if (flags) count_tables_of<0, true>(in, groups, cells, bin_rows, counts, tables);
        else count_tables_of<0, false>(in, groups, cells, bin_rows, counts, tables);
    }
}

}  // namespace

std::pair<double, double> pearson_centre(std::span<const double> a, std::span<const double> b) {
    long double ma = 0, mb = 0;
    std::size_t finite = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::isfinite(a[i]) && std::isfinite(b[i])) ma += a[i], mb += b[i], ++finite;
    if (!finite) return {0.0, 0.0};
    return {static_cast<double>(ma / finite), static_cast<double>(mb / finite)};
}

Result score(const Input& in) {
    Result out;
    const std::size_t groups = std::max<std::size_t>(in.groups, 1);
    const std::vector<SideRange> sides = side_ranges(in);
    out.sides = sides.size();
    out.groups = groups;
    out.rows.assign(sides.size(), 0);
    out.values.assign(sides.size() * groups, Value{});
    const std::size_t n = in.bin.size();

    std::vector<std::int64_t> bin_rows(in.bins, 0);
    // The rows of each side, from the rows of each bin.
    auto side_rows = [&] {
        std::int64_t running = 0;
        walk_sides(
            in, sides, [&](std::size_t b) { running += bin_rows[b]; }, [&](std::size_t s) { out.rows[s] = running; },
            [&] { running = 0; });
    };

    if (in.measure == Measure::Pearson) {
        for (std::size_t i = 0; i < n; ++i)
            if (in.bin[i] >= 0) ++bin_rows[static_cast<std::size_t>(in.bin[i])];
        side_rows();
        const auto [ca, cb] = in.centre ? *in.centre : pearson_centre(in.a, in.b);
        // Each row added to its bin's sums in row order.
        std::vector<Sums> bins(in.bins * groups);
        for (std::size_t i = 0; i < n; ++i) {
            if (in.bin[i] < 0) continue;
            const double a = in.a[i], b = in.b[i];
            const bool nan = std::isnan(a) || std::isnan(b), inf = !nan && (std::isinf(a) || std::isinf(b));
            const double da = a - ca, db = b - cb;
            for (std::size_t g = 0; g < groups; ++g) {
                if (!in_group(in, i, g)) continue;
                Sums& s = bins[static_cast<std::size_t>(in.bin[i]) * groups + g];
                ++s.rows;
                if (nan) {
                    ++s.nan;
                    continue;
                }
                if (inf) {
                    ++s.inf;
                    continue;
                }
                s.sa += da, s.sb += db, s.saa += da * da, s.sbb += db * db, s.sab += da * db;
                s.amin = std::min(s.amin, a), s.amax = std::max(s.amax, a);
                s.bmin = std::min(s.bmin, b), s.bmax = std::max(s.bmax, b);
            }
        }
        std::vector<Sums> running(groups);
        walk_sides(
            in, sides,
            [&](std::size_t b) {
                for (std::size_t g = 0; g < groups; ++g) running[g].add(bins[b * groups + g]);
            },
            [&](std::size_t s) {
                for (std::size_t g = 0; g < groups; ++g) out.values[s * groups + g] = pearson(running[g]);
            },
            [&] { std::fill(running.begin(), running.end(), Sums{}); });
        return out;
    }

    // Cramér's V: a count table and a row count per bin and group.
    const std::size_t cells = in.ka * in.kb;
    std::vector<std::int64_t> tables(in.bins * groups * cells, 0), counts(in.bins * groups, 0);
    count_tables(in, groups, cells, bin_rows.data(), counts.data(), tables.data());
    side_rows();
    std::vector<std::int64_t> running(groups * cells, 0), running_counts(groups, 0);
    CramerScratch scratch;
    walk_sides(
        in, sides,
        [&](std::size_t b) {
            for (std::size_t k = 0; k < groups * cells; ++k) running[k] += tables[b * groups * cells + k];
            for (std::size_t g = 0; g < groups; ++g) running_counts[g] += counts[b * groups + g];
        },
        [&](std::size_t s) {
            for (std::size_t g = 0; g < groups; ++g)
                out.values[s * groups + g] = cramers(std::span<const std::int64_t>(running).subspan(g * cells, cells),
                                                     in.ka, in.kb, running_counts[g], scratch);
        },
        [&] {
            std::fill(running.begin(), running.end(), 0);
            std::fill(running_counts.begin(), running_counts.end(), 0);
        });
    return out;
}

}  // namespace orva::kernels::association_split

#include "kernels/ks_split.hpp"
#include "kernels/ks_two_sample.hpp"
#include "kernels/vector_targets.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>

#if ORVA_X86_VECTORS
#include <immintrin.h>
#endif

namespace orva::kernels {

KsSample ks_sample(std::span<const double> data) {
    std::vector<double> sorted(data.begin(), data.end());
    std::sort(sorted.begin(), sorted.end());
    KsSample s;
    s.n = static_cast<std::int64_t>(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (!s.values.empty() && s.values.back() == sorted[i]) {
            s.counts_le.back() = static_cast<std::int64_t>(i) + 1;
        } else {
            s.values.push_back(sorted[i]);
            s.counts_le.push_back(static_cast<std::int64_t>(i) + 1);
        }
    }
    return s;
}

double ks_statistic(const KsSample& whole, std::span<const double> group) {
    // Both step functions only change at values of `whole` (the group's values are among them), so
    // evaluating the difference there covers every point of the concatenated samples.
    const double n1 = static_cast<double>(whole.n);
    const double n2 = static_cast<double>(group.size());
    double lo = 0.0, hi = 0.0;
    bool first = true;
    std::size_t j = 0;
    for (std::size_t i = 0; i < whole.values.size(); ++i) {
        const double v = whole.values[i];
        while (j < group.size() && group[j] <= v) ++j;
        const double d = static_cast<double>(whole.counts_le[i]) / n1 - static_cast<double>(j) / n2;
        if (first || d < lo) lo = d;
        if (first || d > hi) hi = d;
        first = false;
    }
    double d = ks_larger_difference(lo, hi);
    // Up to 10000 values per sample the test computes its p-value exactly and reports the statistic
    // as the nearest multiple of 1 / lcm(n1, n2).
    const std::int64_t a = whole.n, b = static_cast<std::int64_t>(group.size());
    if (std::max(a, b) <= 10000) {
        const std::int64_t g = std::gcd(a, b), ag = a / g, bg = b / g;
        if (static_cast<double>(ag) < 2147483647.0 / static_cast<double>(bg)) {
            const double lcm = static_cast<double>(ag * b);
            d = std::nearbyint(d * lcm) / lcm;
        }
    }
    return d;
}

namespace {

// Rows of the node ordered by target value, so that each side comes out sorted by one pass.
std::vector<std::size_t> order_by_target(std::span<const double> target) {
    std::vector<std::size_t> order(target.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return target[a] < target[b]; });
    return order;
}

template <typename InLeft, typename InRight>
SplitSides score_split(const KsSample& whole, std::span<const double> target, const std::vector<std::size_t>& order,
                       std::vector<double>& left, std::vector<double>& right, InLeft in_left, InRight in_right) {
    left.clear();
    right.clear();
    for (std::size_t r : order) {
        if (in_left(r))
            left.push_back(target[r]);
        else if (in_right(r))
            right.push_back(target[r]);
    }
    SplitSides out;
    out.left_rows = static_cast<std::int64_t>(left.size());
    out.right_rows = static_cast<std::int64_t>(right.size());
    if (right.size() < 2 || left.size() < 2) {
        out.left = out.right = std::nan("");
        return out;
    }
    out.left = ks_statistic(whole, left);
    out.right = ks_statistic(whole, right);
    double running = 0.0;
    for (double d : {out.left, out.right}) running = running > d ? running : d;
    out.score = running;
    return out;
}

std::vector<double> scores_of(const std::vector<SplitSides>& sides) {
    std::vector<double> out;
    out.reserve(sides.size());
    for (const auto& s : sides) out.push_back(s.score);
    return out;
}

}  // namespace

std::vector<SplitSides> split_sides_continuous(const KsSample& whole, std::span<const double> column,
                                               std::span<const double> target, std::span<const double> thresholds) {
    auto order = order_by_target(target);
    std::vector<double> left, right;
    std::vector<SplitSides> out;
    out.reserve(thresholds.size());
    for (double t : thresholds)
        out.push_back(score_split(
            whole, target, order, left, right, [&](std::size_t r) { return column[r] <= t; },
            [&](std::size_t r) { return column[r] > t; }));
    return out;
}

std::vector<SplitSides> split_sides_categorical(const KsSample& whole, std::span<const std::int64_t> codes,
                                                std::span<const double> target,
                                                std::span<const std::int64_t> candidates) {
    auto order = order_by_target(target);
    std::vector<double> left, right;
    std::vector<SplitSides> out;
    out.reserve(candidates.size());
    for (std::int64_t c : candidates) {
        // A missing value equals nothing, itself included.
        const bool missing = c < 0;
        out.push_back(score_split(
            whole, target, order, left, right, [&](std::size_t r) { return !missing && codes[r] == c; },
            [&](std::size_t r) { return missing || codes[r] != c; }));
    }
    return out;
}

std::vector<double> split_scores_continuous(const KsSample& whole, std::span<const double> column,
                                            std::span<const double> target,
                                            std::span<const double> thresholds) {
    return scores_of(split_sides_continuous(whole, column, target, thresholds));
}

std::vector<double> split_scores_categorical(const KsSample& whole, std::span<const std::int64_t> codes,
                                             std::span<const double> target,
                                             std::span<const std::int64_t> candidates) {
    return scores_of(split_sides_categorical(whole, codes, target, candidates));
}

bool ks_exact_method(std::int64_t n1, std::int64_t n2) { return std::max(n1, n2) <= 10000; }

KsLattice ks_lattice(std::int64_t n1, std::int64_t n2, double d) {
    KsLattice l;
    l.g = std::gcd(n1, n2);
    l.lcm = (n1 / l.g) * n2;
    l.h = static_cast<std::int64_t>(std::nearbyint(d * static_cast<double>(l.lcm)));
    return l;
}

namespace {

// Paths from (0, 0) to (m, n) that leave the band |n x / g - m y / g| < h, as a share of all paths,
// one column of the lattice at a time (the recurrence for the share itself, which keeps small
// p-values exact).
//
// A walk hands out its cells in runs: cells to compute one after the other by `cell`, each from the
// one below it and the one to its left. The caller computes a run (or part of one), reports how far
// it got, and asks for the next run, so that walks of several queries can advance side by side.
//
// Deep inside a wide band the shares underflow to exact zeros, and a cell whose two inputs are zero
// is zero: where the column before holds a run of zeros, the cells that read it are handed out a few
// at a time, and once the running value is zero the rest of them are filled without the arithmetic.
// The cells [lo, hi) of column i of the lattice of m values by n (m the larger, mg = m / g and ng =
// n / g) inside the band |ng i - mg j| < h: empty (hi <= lo) where the band leaves none.
struct ColumnBand {
    std::int64_t lo, hi;
};
ColumnBand column_band(std::int64_t i, std::int64_t n, std::int64_t mg, std::int64_t ng, std::int64_t h) {
    std::int64_t lo = std::max(static_cast<std::int64_t>(std::floor(static_cast<double>(ng * i - h) / static_cast<double>(mg))) + 1,
                               std::int64_t{0});
    lo = std::min(lo, n);
    const std::int64_t hi = std::min(static_cast<std::int64_t>(std::ceil(static_cast<double>(ng * i + h) / static_cast<double>(mg))), n + 1);
    return {lo, hi};
}

class BandWalk {
public:
    BandWalk(std::int64_t m, std::int64_t n, std::int64_t g, std::int64_t h) : m_(std::max(m, n)), n_(std::min(m, n)), h_(h) {
        mg_ = m_ / g, ng_ = n_ / g;
        maxj_ = column_band(0, n_, mg_, ng_, h_).hi;
        curlen_ = maxj_ - minj_;
        len_ = std::min(2 * maxj_ + 2, n_ + 1);
        a_.assign(static_cast<std::size_t>(len_), 1.0);
        std::fill(a_.begin(), a_.begin() + maxj_, 0.0);
    }

    // One cell: j runs from minj on, i + j as a float64 sum of the two exact integers.
    static double cell(double read, double val, double di, double dj) { return (read * di + val * dj) / (di + dj); }

    // Sets up the next run of cells (`run` of them from `read` and `write`, with `val`, `di`, `dj`
    // the state of `cell`); false when the walk is over (`result` then holds the share).
    bool next_run() {
        for (;;) {
            if (!in_column_) {
                if (!begin_column()) return false;
                in_column_ = true;
                jj_ = 0;
            }
            const std::int64_t len = maxj_ - minj_;
            if (jj_ < skip_from_) {
                run = skip_from_ - jj_;
            } else if (jj_ < skip_to_ && val != 0.0) {
                run = std::min(skip_to_ - jj_, kWatched);
            } else if (jj_ < skip_to_) {
                std::fill(column_write_ + jj_, column_write_ + skip_to_, 0.0);
                dj += static_cast<double>(skip_to_ - jj_);
                zeros_from_ = jj_, zeros_to_ = skip_to_;
                jj_ = skip_to_;
                continue;
            } else if (jj_ < len) {
                run = len - jj_;
            } else {
                end_column();
                in_column_ = false;
                continue;
            }
            read = column_read_ + jj_;
            write = column_write_ + jj_;
            return true;
        }
    }
    // The first `cells` cells of the run are computed, leaving `val` and `dj` as given.
    void advance(std::int64_t cells, double new_val, double new_dj) {
        jj_ += cells;
        val = new_val, dj = new_dj;
    }

    double result = 0.0;
    std::int64_t run = 0;
    double val = 0.0, di = 0.0, dj = 0.0;
    const double* read = nullptr;
    double* write = nullptr;

private:
    // Cells of a run reading zeros of the column before handed out at once.
    static constexpr std::int64_t kWatched = 8;

    bool begin_column() {
        if (i_ > m_) {
            result = a_[maxj_ - minj_ - 1];
            return false;
        }
        lastminj_ = minj_, lastlen_ = curlen_;
        const ColumnBand band = column_band(i_, n_, mg_, ng_, h_);
        minj_ = band.lo, maxj_ = band.hi;
        if (maxj_ <= minj_) {
            result = 1.0;
            return false;
        }
        val = minj_ == 0 ? 0.0 : 1.0;
        di = static_cast<double>(i_);
        dj = static_cast<double>(minj_);
        const std::int64_t off = minj_ - lastminj_, len = maxj_ - minj_;
        column_read_ = a_.data() + off;
        column_write_ = a_.data();
        // The cells that read the zeros of the column before.
        skip_from_ = skip_to_ = len;
        if (zeros_to_ > zeros_from_) {
            const std::int64_t from = std::clamp(zeros_from_ - off, std::int64_t{0}, len);
            const std::int64_t to = std::clamp(zeros_to_ - off, std::int64_t{0}, len);
            if (from < to) skip_from_ = from, skip_to_ = to;
        }
        zeros_from_ = zeros_to_ = 0;
        return true;
    }
    // Where the zeros of the column just computed lie; the cells past it that the next column reads set to 1.
    void end_column() {
        const std::int64_t len = maxj_ - minj_;
        const double* column = column_write_;
        if (zeros_to_ == zeros_from_ && len > 0 && column[len / 2] == 0.0) zeros_from_ = zeros_to_ = len / 2;
        if (zeros_to_ > zeros_from_ || (len > 0 && zeros_from_ == len / 2 && column[len / 2] == 0.0)) {
            while (zeros_from_ > 0 && column[zeros_from_ - 1] == 0.0) --zeros_from_;
            while (zeros_to_ < len && column[zeros_to_] == 0.0) ++zeros_to_;
        }
        curlen_ = len;
        if (lastlen_ > curlen_) std::fill(a_.begin() + curlen_, a_.begin() + std::min(lastlen_, len_), 1.0);
        ++i_;
    }

    std::int64_t m_, n_, h_, mg_ = 0, ng_ = 0, i_ = 1;
    std::int64_t minj_ = 0, maxj_ = 0, curlen_ = 0, len_ = 0, lastminj_ = 0, lastlen_ = 0;
    bool in_column_ = false;
    std::int64_t jj_ = 0;                          // the cells of this column computed
    const double* column_read_ = nullptr;
    double* column_write_ = nullptr;
    std::int64_t skip_from_ = 0, skip_to_ = 0;    // this column's cells that read zeros
    std::int64_t zeros_from_ = 0, zeros_to_ = 0;  // a run of zeros in the column last computed
    std::vector<double> a_;
};

double outside_band(std::int64_t m, std::int64_t n, std::int64_t g, std::int64_t h) {
    BandWalk walk(m, n, g, h);
    while (walk.next_run()) {
        double val = walk.val, dj = walk.dj;
        for (std::int64_t jj = 0; jj < walk.run; ++jj, dj += 1.0) walk.write[jj] = val = BandWalk::cell(walk.read[jj], val, walk.di, dj);
        walk.advance(walk.run, val, dj);
    }
    return walk.result;
}

#if ORVA_X86_VECTORS
// The walk of `outside_band` as a wave across the lattice, 4 V columns at a time: lane c of the V
// vectors computes column i + c, one cell behind lane c - 1, whose cell of the step before is the
// one it reads. Every cell is computed by the operations of `BandWalk::cell` from the same inputs,
// so the share comes out bit for bit; but a walk's cells no longer wait one on another, 4 V at a
// time. The columns are kept in one array by row, each written where the next one reads it no more.
template <int V>
__attribute__((target("avx2"))) double outside_band_wave(std::int64_t m, std::int64_t n, std::int64_t g, std::int64_t h) {
    constexpr int kColumns = 4 * V;
    const std::int64_t big = std::max(m, n), small = std::min(m, n), mg = big / g, ng = small / g;
    // Each column's band [minj, maxj), as the walk bounds it.
    std::vector<std::int64_t> minj(static_cast<std::size_t>(big) + 1), maxj(static_cast<std::size_t>(big) + 1);
    for (std::int64_t i = 1; i <= big; ++i) {
        const ColumnBand band = column_band(i, small, mg, ng, h);
        if (band.hi <= band.lo) return 1.0;
        minj[static_cast<std::size_t>(i)] = band.lo, maxj[static_cast<std::size_t>(i)] = band.hi;
    }
    // Column 0: inside the band below its first cell outside it; cells outside the band hold 1.
    std::vector<double> a(static_cast<std::size_t>(small) + kColumns + 8, 1.0);
    std::fill(a.begin(), a.begin() + column_band(0, small, mg, ng, h).hi, 0.0);
    std::int64_t i = 1;
    const __m256d one = _mm256_set1_pd(1.0);
    for (; i + kColumns - 1 <= big; i += kColumns) {
        alignas(32) double lo[kColumns], hi[kColumns], di[kColumns], init[kColumns], j[kColumns];
        const std::int64_t j0 = minj[static_cast<std::size_t>(i)], steps = maxj[static_cast<std::size_t>(i + kColumns - 1)] - j0 + kColumns - 1;
        for (int c = 0; c < kColumns; ++c) {
            const auto col = static_cast<std::size_t>(i + c);
            lo[c] = static_cast<double>(minj[col]), hi[c] = static_cast<double>(maxj[col]);
            di[c] = static_cast<double>(i + c), init[c] = minj[col] == 0 ? 0.0 : 1.0, j[c] = static_cast<double>(j0 - c);
        }
        __m256d vlo[V], vhi[V], vdi[V], vinit[V], jv[V], val[V], out[V];
        for (int v = 0; v < V; ++v) {
            vlo[v] = _mm256_load_pd(lo + 4 * v), vhi[v] = _mm256_load_pd(hi + 4 * v), vdi[v] = _mm256_load_pd(di + 4 * v);
            vinit[v] = _mm256_load_pd(init + 4 * v), jv[v] = _mm256_load_pd(j + 4 * v), val[v] = vinit[v], out[v] = one;
        }
        for (std::int64_t t = 0; t < steps; ++t) {
            // Lane 0 reads the column before this block; lane c the cell lane c - 1 computed a step ago.
            __m256d read[V];
            read[0] = _mm256_blend_pd(_mm256_permute4x64_pd(out[0], _MM_SHUFFLE(2, 1, 0, 0)),
                                      _mm256_broadcast_sd(&a[static_cast<std::size_t>(j0 + t)]), 1);
            for (int v = 1; v < V; ++v)
                read[v] = _mm256_blend_pd(_mm256_permute4x64_pd(out[v], _MM_SHUFFLE(2, 1, 0, 0)),
                                          _mm256_permute4x64_pd(out[v - 1], _MM_SHUFFLE(3, 3, 3, 3)), 1);
            for (int v = 0; v < V; ++v) {
                const __m256d below = _mm256_cmp_pd(jv[v], vlo[v], _CMP_LT_OQ);
                const __m256d inside = _mm256_andnot_pd(below, _mm256_cmp_pd(jv[v], vhi[v], _CMP_LT_OQ));
                const __m256d cell = _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(read[v], vdi[v]), _mm256_mul_pd(val[v], jv[v])),
                                                   _mm256_add_pd(vdi[v], jv[v]));
                val[v] = _mm256_blendv_pd(_mm256_blendv_pd(val[v], cell, inside), vinit[v], below);
                out[v] = _mm256_blendv_pd(one, cell, inside);
                jv[v] = _mm256_add_pd(jv[v], one);
            }
            // The last lane writes its column where lane 0 of the next block reads it (cells below
            // the band are never read).
            if (t >= kColumns - 1)
                a[static_cast<std::size_t>(j0 + t - (kColumns - 1))] = _mm256_cvtsd_f64(_mm256_permute4x64_pd(out[V - 1], _MM_SHUFFLE(3, 3, 3, 3)));
        }
    }
    // The last columns one at a time.
    for (; i <= big; ++i) {
        const std::int64_t lo = minj[static_cast<std::size_t>(i)], hi = maxj[static_cast<std::size_t>(i)];
        double val = lo == 0 ? 0.0 : 1.0, dj = static_cast<double>(lo);
        const double di = static_cast<double>(i);
        for (std::int64_t j = lo; j < hi; ++j, dj += 1.0) a[static_cast<std::size_t>(j)] = val = BandWalk::cell(a[static_cast<std::size_t>(j)], val, di, dj);
    }
    return a[static_cast<std::size_t>(small)];
}

// Lanes of walks advancing side by side, in groups of four: `steps` cells of each lane, lane k
// reading from rd[k] and writing to wr[k]. Each lane's cells are computed in their order by the
// operations of `BandWalk::cell`, so each walk gives the bits it gives alone; the lanes only keep
// the divider busy (four lanes to a vector of four doubles, where the processor has them).
template <int G>
__attribute__((target("avx"))) void lane_cells_avx(double* val, const double* di, double* dj, const double* const* rd,
                                                   double* const* wr, std::int64_t steps) {
    __m256d v[G], i[G], j[G];
    for (int g = 0; g < G; ++g)
        v[g] = _mm256_loadu_pd(val + 4 * g), i[g] = _mm256_loadu_pd(di + 4 * g), j[g] = _mm256_loadu_pd(dj + 4 * g);
    const __m256d one = _mm256_set1_pd(1.0);
    for (std::int64_t t = 0; t < steps; ++t) {
        for (int g = 0; g < G; ++g) {
            const double* const* r = rd + 4 * g;
            double* const* w = wr + 4 * g;
            const __m128d r01 = _mm_loadh_pd(_mm_load_sd(r[0] + t), r[1] + t);
            const __m128d r23 = _mm_loadh_pd(_mm_load_sd(r[2] + t), r[3] + t);
            const __m256d read = _mm256_insertf128_pd(_mm256_castpd128_pd256(r01), r23, 1);
            v[g] = _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(read, i[g]), _mm256_mul_pd(v[g], j[g])), _mm256_add_pd(i[g], j[g]));
            const __m128d v01 = _mm256_castpd256_pd128(v[g]), v23 = _mm256_extractf128_pd(v[g], 1);
            _mm_storel_pd(w[0] + t, v01), _mm_storeh_pd(w[1] + t, v01), _mm_storel_pd(w[2] + t, v23), _mm_storeh_pd(w[3] + t, v23);
            j[g] = _mm256_add_pd(j[g], one);
        }
    }
    for (int g = 0; g < G; ++g) _mm256_storeu_pd(val + 4 * g, v[g]), _mm256_storeu_pd(dj + 4 * g, j[g]);
}

#endif  // ORVA_X86_VECTORS

// Without AVX: the lanes' cells one after the other.
void lane_cells_plain(int width, double* val, const double* di, double* dj, const double* const* rd, double* const* wr,
                      std::int64_t steps) {
    for (std::int64_t t = 0; t < steps; ++t) {
        for (int k = 0; k < width; ++k) {
            wr[k][t] = val[k] = BandWalk::cell(rd[k][t], val[k], di[k], dj[k]);
            dj[k] += 1.0;
        }
    }
}

void lane_cells(bool avx, int groups, double* val, const double* di, double* dj, const double* const* rd, double* const* wr,
                std::int64_t steps) {
#if ORVA_X86_VECTORS
    switch (avx ? groups : 0) {
        case 4: lane_cells_avx<4>(val, di, dj, rd, wr, steps); return;
        case 3: lane_cells_avx<3>(val, di, dj, rd, wr, steps); return;
        case 2: lane_cells_avx<2>(val, di, dj, rd, wr, steps); return;
        case 1: lane_cells_avx<1>(val, di, dj, rd, wr, steps); return;
        default: break;
    }
#else
    (void)avx;
#endif
    lane_cells_plain(4 * groups, val, di, dj, rd, wr, steps);
}

// Equal sizes: 2 (A0 (1 - A1 (1 - A2 (...)))) with the terms of the alternating series, each over
// binom(2n, n).
double outside_square(std::int64_t n, std::int64_t h) {
    double p = 0.0;
    for (auto k = static_cast<std::int64_t>(std::floor(static_cast<double>(n) / static_cast<double>(h))); k >= 0; --k) {
        double p1 = 1.0;
        for (std::int64_t j = 0; j < h; ++j)
            p1 = static_cast<double>(n - k * h - j) * p1 / static_cast<double>(n + k * h + j + 1);
        p = p1 * (1.0 - p);
    }
    return 2 * p;
}

}  // namespace

namespace {

KsExact exact_pvalue(std::int64_t n1, std::int64_t n2, double d, bool wave) {
    const KsLattice l = ks_lattice(n1, n2, d);
    KsExact out;
    out.d = l.d();
    if (l.h == 0) return out;
#if ORVA_X86_VECTORS
    if (wave && n1 != n2) out.p = outside_band_wave<4>(n1, n2, l.g, l.h);
    else
#else
    (void)wave;
#endif
        out.p = n1 == n2 ? outside_square(n1, l.h) : outside_band(n1, n2, l.g, l.h);
    out.ok = 0 <= out.p && out.p <= 1;
    return out;
}

}  // namespace

KsExact ks_exact_pvalue(std::int64_t n1, std::int64_t n2, double d) { return exact_pvalue(n1, n2, d, false); }

void ks_exact_pvalues(std::span<const KsQuery> queries, std::span<KsExact> out, const std::function<std::size_t()>& next,
                      std::size_t lanes, Walks way) {
#if ORVA_X86_VECTORS
    static const bool has_avx = __builtin_cpu_supports("avx"), has_avx2 = __builtin_cpu_supports("avx2");
#else
    constexpr bool has_avx = false, has_avx2 = false;
#endif
    const bool avx = has_avx && way != Walks::Plain;
    if (has_avx2 && way == Walks::Fastest) {
        for (std::size_t q; (q = next()) < queries.size();) out[q] = exact_pvalue(queries[q].n1, queries[q].n2, queries[q].d, true);
        return;
    }
    constexpr int kMaxLanes = 16;
    // Cells one pass computes at most: what a lane without a walk reads and writes.
    constexpr std::int64_t kMaxSteps = 4096;
    const int groups = static_cast<int>(std::clamp<std::size_t>((lanes + 3) / 4, 1, kMaxLanes / 4));
    const int width = 4 * groups;
    std::unique_ptr<BandWalk> walks[kMaxLanes];
    std::size_t query[kMaxLanes] = {};
    alignas(32) double val[kMaxLanes], di[kMaxLanes], dj[kMaxLanes];
    const double* rd[kMaxLanes];
    double* wr[kMaxLanes];
    std::int64_t left[kMaxLanes];
    std::vector<double> idle(kMaxSteps, 0.0);
    auto rest = [&](int k) {
        val[k] = 0.0, di[k] = 1.0, dj[k] = 1.0, rd[k] = wr[k] = idle.data();
        left[k] = kMaxSteps;
    };
    // The lane's next run: of its walk, else of the next query's (equal sizes and lattice statistics
    // of 0 need no walk). False when there is none left.
    auto load = [&](int k) {
        for (;;) {
            if (walks[k]) {
                BandWalk& w = *walks[k];
                if (w.next_run()) {
                    val[k] = w.val, di[k] = w.di, dj[k] = w.dj, rd[k] = w.read, wr[k] = w.write, left[k] = w.run;
                    return true;
                }
                KsExact& r = out[query[k]];
                r.p = w.result;
                r.ok = 0 <= r.p && r.p <= 1;
                walks[k].reset();
            }
            const std::size_t q = next();
            if (q >= queries.size()) {
                rest(k);
                return false;
            }
            const KsQuery& qu = queries[q];
            const KsLattice l = ks_lattice(qu.n1, qu.n2, qu.d);
            if (l.h == 0 || qu.n1 == qu.n2) {
                out[q] = ks_exact_pvalue(qu.n1, qu.n2, qu.d);
                continue;
            }
            out[q] = KsExact{true, 1.0, l.d()};
            query[k] = q;
            walks[k] = std::make_unique<BandWalk>(qu.n1, qu.n2, l.g, l.h);
        }
    };
    int busy = 0;
    for (int k = 0; k < width; ++k) busy += load(k);
    while (busy > 0) {
        std::int64_t steps = kMaxSteps;
        for (int k = 0; k < width; ++k) steps = std::min(steps, left[k]);
        lane_cells(avx, groups, val, di, dj, rd, wr, steps);
        for (int k = 0; k < width; ++k) {
            if (!walks[k]) {
                rest(k);
                continue;
            }
            left[k] -= steps, rd[k] += steps, wr[k] += steps;
            if (left[k] > 0) continue;
            walks[k]->advance(walks[k]->run, val[k], dj[k]);
            busy -= !load(k);
        }
    }
}

double ks_asymptotic_size(std::int64_t n1, std::int64_t n2) {
    const double m = static_cast<double>(std::max(n1, n2)), n = static_cast<double>(std::min(n1, n2));
    return std::nearbyint(m * n / (m + n));
}

namespace {

// log k!, from tables of 2^16 values each, made on the first call that reaches them: the floors of
// the sums of large nodes ask for the same values again and again, each costlier to work out than
// the rest of the term that needs it.
constexpr int kLogFactorialBits = 16;
constexpr std::int64_t kLogFactorialSize = std::int64_t{1} << kLogFactorialBits, kLogFactorialTables = 64;
struct LogFactorials {
    std::atomic<const double*> made[kLogFactorialTables] = {};
    std::unique_ptr<double[]> owned[kLogFactorialTables];
    std::mutex making;
};
LogFactorials g_log_factorials;

double log_factorial(std::int64_t k) {
    const std::int64_t t = k >> kLogFactorialBits;
    int sign = 0;
    if (k < 0 || t >= kLogFactorialTables) return lgamma_r(static_cast<double>(k) + 1.0, &sign);
    const double* table = g_log_factorials.made[t].load(std::memory_order_acquire);
    if (!table) {
        std::lock_guard lock(g_log_factorials.making);
        std::unique_ptr<double[]>& owned = g_log_factorials.owned[t];
        if (!owned) {
            owned = std::make_unique<double[]>(kLogFactorialSize);
            for (std::int64_t i = 0; i < kLogFactorialSize; ++i)
                owned[i] = lgamma_r(static_cast<double>(t * kLogFactorialSize + i) + 1.0, &sign);
            g_log_factorials.made[t].store(owned.get(), std::memory_order_release);
        }
        table = owned.get();
    }
    return table[k & (kLogFactorialSize - 1)];
}

double log_choose(std::int64_t n, std::int64_t k) { return log_factorial(n) - log_factorial(k) - log_factorial(n - k); }

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

// The greatest of f(i) over [lo, hi] that a search for the peak of a sequence that rises, then
// falls, finds: the position and the value, one of the sequence's whatever its shape.
template <class F>
std::pair<std::int64_t, double> peak(std::int64_t lo, std::int64_t hi, F f) {
    std::pair<std::int64_t, double> best{lo, f(lo)};
    auto look = [&](std::int64_t i) {
        const double v = f(i);
        if (v > best.second) best = {i, v};
        return v;
    };
    while (hi - lo > 8) {
        const std::int64_t a = lo + (hi - lo) / 3, b = hi - (hi - lo) / 3;
        if (look(a) < look(b)) lo = a + 1;
        else hi = b - 1;
    }
    for (std::int64_t i = lo; i <= hi; ++i) look(i);
    return best;
}

// The sum of exp(f(i) - top) for i from `from` by `step` while within [lo, hi], until the terms
// fall below e^-30 (the rest weighs nothing).
template <class F>
double spread_of(double top, std::int64_t from, std::int64_t step, std::int64_t lo, std::int64_t hi, F f) {
    double sum = 0.0;
    for (std::int64_t i = from; i >= lo && i <= hi; i += step) {
        const double t = f(i) - top;
        if (t < -30.0) break;
        sum += std::exp(t);
    }
    return sum;
}

// The margin of the roundings (of the log-factorials, of the p-value computed) on a logarithm.
double rounding_margin(double log_p) { return 1e-6 + 1e-7 * std::fabs(log_p); }

// exp(log_p) less the margin, 0 below `least`.
double floor_of(double log_p, double least) {
    const double lowered = log_p - rounding_margin(log_p);
    return lowered < std::log(least) ? 0.0 : std::min(1.0, std::exp(lowered));
}

// The logarithm of P(B >= k) for B of the binomial law of n trials at one half (k > n / 2): the
// first term, then the terms after it by their ratios until they fall below e^-30 of it.
double log_half_binomial_tail(std::int64_t n, std::int64_t k) {
    const double first = log_choose(n, k) - static_cast<double>(n) * std::log(2.0);
    double term = 1.0, sum = 0.0;
    for (std::int64_t i = k; i <= n && term > 1e-13; ++i) {
        sum += term;
        term *= static_cast<double>(n - i) / static_cast<double>(i + 1);
    }
    return first + std::log(sum);
}

}  // namespace

double smirnov_point_floor(std::int64_t n, double x) {
    if (n < 1 || !(x > 0.0)) return 0.0;
    const double nd = static_cast<double>(n);
    const double bound = std::ceil(nd * 0.5 + nd * x) + 1.0;
    if (!(bound <= nd)) return 0.0;
    return floor_of(log_half_binomial_tail(n, static_cast<std::int64_t>(bound)), 1e-290);
}

double ks_exact_floor(std::int64_t n1, std::int64_t n2, double d, Floor floor) {
    const auto [g, lcm, h] = ks_lattice(n1, n2, d);
    if (h <= 0) return 1.0;
    const std::int64_t m = std::max(n1, n2), n = std::min(n1, n2), mg = m / g, ng = n / g;
    if (m + n >= 20002) return 0.0;
    // Paths through (i, j) (the point past i values of the larger sample and j of the smaller):
    // C(i + j, i) C(m - i + n - j, m - i) of all C(m + n, m). The band holds |ng i - mg j| < h.
    const double all = log_choose(m + n, m);
    auto through = [&](std::int64_t i, std::int64_t j) { return log_choose(i + j, i) + log_choose(m + n - i - j, m - i) - all; };
    // Below the band, the point of column i nearest to it (from the first column with one).
    const std::int64_t first = ceil_div(h, ng);
    if (first > m) return 0.0;
    const auto [i, top] = peak(first, m, [&](std::int64_t c) { return through(c, floor_div(ng * c - h, mg)); });
    if (floor == Floor::Peak) return floor_of(top, 1e-290);
    // Its anti-diagonal s: the points (x, s - x) below the band from x = `below` up, above it from x = `above` down.
    const std::int64_t s = i + floor_div(ng * i - h, mg);
    const std::int64_t below = ceil_div(h + mg * s, ng + mg), above = floor_div(mg * s - h, ng + mg);
    auto on_s = [&](std::int64_t x) { return through(x, s - x); };
    const std::int64_t lo = std::max<std::int64_t>(0, s - n), hi = std::min(m, s);
    const double sum = spread_of(top, std::max(below, lo), 1, lo, hi, on_s) + spread_of(top, std::min(above, hi), -1, lo, hi, on_s);
    return floor_of(top + std::log(std::max(sum, 1.0)), 1e-290);
}

double smirnov_floor(std::int64_t n, double x, Floor floor) {
    if (n < 1 || !(x > 0.0) || !(x < 1.0)) return 0.0;
    const double nd = static_cast<double>(n), nx = nd * x, log_n = std::log(nd), log_x = std::log(x);
    const double whole = log_factorial(n);
    // Terms up to the last whose base n - j - n x is at least 1: below that the rounding of n x
    // weighs on its logarithm.
    const auto last = static_cast<std::int64_t>(std::floor(nd - nx - 1.0));
    if (last < 0) return 0.0;
    auto term = [&](std::int64_t j) {
        const double a = (nd - static_cast<double>(j)) - nx, b = nx + static_cast<double>(j);
        return log_x + whole - log_factorial(j) - log_factorial(n - j) + static_cast<double>(n - j) * (std::log(a) - log_n) +
               static_cast<double>(j - 1) * (std::log(b) - log_n);
    };
    const auto [j, top] = peak(0, last, term);
    const double point = smirnov_point_floor(n, x);
    if (floor == Floor::Peak) return std::max(point, floor_of(top, 1e-290));
    const double sum = spread_of(top, j, 1, 0, last, term) + spread_of(top, j - 1, -1, 0, last, term);
    return std::max(point, floor_of(top + std::log(std::max(sum, 1.0)), 1e-290));
}

double smirnov_ceiling(std::int64_t n, double x) {
    const double exponent = 2.0 * static_cast<double>(n) * x * x;
    if (!(exponent > 4.0)) return 1.0;
    return std::exp(std::max(-exponent + rounding_margin(exponent), std::log(1e-290)));
}

double smirnov_sum_ceiling(std::int64_t n, double x) {
    if (n < 1 || !(x > 0.0) || !(x < 1.0)) return 1.0;
    const double nd = static_cast<double>(n), nx = nd * x, log_n = std::log(nd), log_x = std::log(x);
    const double whole = log_factorial(n);
    // The bases n - j - n x and n x + j are each taken a little above their value, past the rounding
    // of n x and of the sums: every term with exponents not below 0 is then no smaller than its
    // exact value. The term of j = 0 is (1 - x)^n.
    const double slack = 8.0 * std::numeric_limits<double>::epsilon() * (nx + nd);
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    auto term = [&](std::int64_t j) {
        const double a = (nd - static_cast<double>(j)) - nx + slack, b = nx + static_cast<double>(j) + slack;
        if (!(a > 0.0)) return kNone;  // past the last term
        if (j == 0) return nd * (std::log(a) - log_n);
        return log_x + whole - log_factorial(j) - log_factorial(n - j) + static_cast<double>(n - j) * (std::log(a) - log_n) +
               static_cast<double>(j - 1) * (std::log(b) - log_n);
    };
    // The terms up to n (1 - x), and one more where the rounding of n x may hide it, summed relative
    // to the greatest met so far.
    const auto last = std::min<std::int64_t>(n, static_cast<std::int64_t>(std::floor(nd - nx)) + 1);
    double top = kNone, sum = 0.0;
    for (std::int64_t j = 0; j <= last; ++j) {
        const double t = term(j);
        if (t == kNone) continue;
        if (t > top) {
            sum = sum * std::exp(top - t) + 1.0;
            top = t;
        } else {
            sum += std::exp(t - top);
        }
    }
    if (top == kNone) return 1.0;
    const double log_p = top + std::log(sum);
    return std::min(1.0, std::exp(log_p + rounding_margin(log_p)));
}

}  // namespace orva::kernels

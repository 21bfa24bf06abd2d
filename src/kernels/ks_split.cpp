#include "kernels/ks_split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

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
    double min_s = std::clamp(-lo, 0.0, 1.0);
    double d = min_s > hi ? min_s : hi;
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

namespace {

// Paths from (0, 0) to (m, n) that leave the band |n x / g - m y / g| < h, as a share of all paths,
// one column of the lattice at a time (the recurrence for the share itself, which keeps small
// p-values exact). A walk advances column by column, so that several walks can run interleaved.
//
// Deep inside a wide band the shares underflow to exact zeros, and a cell whose two inputs are zero
// is zero: where the column before holds a run of zeros, the cells that read it are zero from the
// first one the running value reaches zero at, and are filled without the arithmetic.
class BandWalk {
public:
    BandWalk(std::int64_t m, std::int64_t n, std::int64_t g, std::int64_t h) : m_(std::max(m, n)), n_(std::min(m, n)), h_(h) {
        mg_ = m_ / g, ng_ = n_ / g;
        maxj_ = std::min(static_cast<std::int64_t>(std::ceil(static_cast<double>(h) / static_cast<double>(mg_))), n_ + 1);
        curlen_ = maxj_ - minj_;
        len_ = std::min(2 * maxj_ + 2, n_ + 1);
        a_.assign(static_cast<std::size_t>(len_), 1.0);
        std::fill(a_.begin(), a_.begin() + maxj_, 0.0);
    }

    // Sets up the next column; false when the walk is over (`result` then holds the share).
    bool begin_column() {
        if (i_ > m_) {
            result = a_[maxj_ - minj_ - 1];
            return false;
        }
        lastminj_ = minj_, lastlen_ = curlen_;
        minj_ = std::max(static_cast<std::int64_t>(std::floor(static_cast<double>(ng_ * i_ - h_) / static_cast<double>(mg_))) + 1,
                         std::int64_t{0});
        minj_ = std::min(minj_, n_);
        maxj_ = std::min(static_cast<std::int64_t>(std::ceil(static_cast<double>(ng_ * i_ + h_) / static_cast<double>(mg_))), n_ + 1);
        if (maxj_ <= minj_) {
            result = 1.0;
            return false;
        }
        val = minj_ == 0 ? 0.0 : 1.0;
        di = static_cast<double>(i_);
        dj = static_cast<double>(minj_);
        const std::int64_t off = minj_ - lastminj_, len = maxj_ - minj_;
        read = a_.data() + off;
        write = a_.data();
        // The cells that read the zeros of the column before.
        skip_from_ = skip_to_ = len;
        if (zeros_to_ > zeros_from_) {
            const std::int64_t from = std::clamp(zeros_from_ - off, std::int64_t{0}, len);
            const std::int64_t to = std::clamp(zeros_to_ - off, std::int64_t{0}, len);
            if (from < to) skip_from_ = from, skip_to_ = to;
        }
        return true;
    }
    std::int64_t column_length() const { return maxj_ - minj_; }
    // The cells from 0 that may be computed without looking for zeros.
    std::int64_t plain_prefix() const { return skip_from_; }
    // The column's cells from `jj` on, the run of zeros filled, and where the zeros of this column lie.
    void finish_column(std::int64_t jj) {
        const std::int64_t len = maxj_ - minj_;
        for (; jj < skip_from_; ++jj) cell(jj);
        for (; jj < skip_to_ && val != 0.0; ++jj) cell(jj);
        zeros_from_ = zeros_to_ = 0;
        if (jj < skip_to_) {
            std::fill(write + jj, write + skip_to_, 0.0);
            dj += static_cast<double>(skip_to_ - jj);
            zeros_from_ = jj, zeros_to_ = skip_to_;
            jj = skip_to_;
        }
        for (; jj < len; ++jj) cell(jj);
        if (zeros_to_ == zeros_from_ && len > 0 && write[len / 2] == 0.0) zeros_from_ = zeros_to_ = len / 2;
        if (zeros_to_ > zeros_from_ || (len > 0 && zeros_from_ == len / 2 && write[len / 2] == 0.0)) {
            while (zeros_from_ > 0 && write[zeros_from_ - 1] == 0.0) --zeros_from_;
            while (zeros_to_ < len && write[zeros_to_] == 0.0) ++zeros_to_;
        }
    }
    // One cell of the column: j runs from minj on, i + j as a float64 sum of the two exact integers.
    void cell(std::int64_t jj) {
        val = (read[jj] * di + val * dj) / (di + dj);
        write[jj] = val;
        dj += 1.0;
    }
    void end_column() {
        curlen_ = maxj_ - minj_;
        if (lastlen_ > curlen_) std::fill(a_.begin() + curlen_, a_.begin() + std::min(lastlen_, len_), 1.0);
        ++i_;
    }

    double result = 0.0;
    double val = 0.0, di = 0.0, dj = 0.0;
    const double* read = nullptr;
    double* write = nullptr;

private:
    std::int64_t m_, n_, h_, mg_ = 0, ng_ = 0, i_ = 1;
    std::int64_t minj_ = 0, maxj_ = 0, curlen_ = 0, len_ = 0, lastminj_ = 0, lastlen_ = 0;
    std::int64_t skip_from_ = 0, skip_to_ = 0;   // this column's cells that read zeros
    std::int64_t zeros_from_ = 0, zeros_to_ = 0;  // a run of zeros in the last column computed
    std::vector<double> a_;
};

// The cells of a column of each walk up to `common`, the walks' divisions interleaved (each walk's
// own cells in their order, so each gives the bits it gives alone).
template <int K>
void interleaved_cells(BandWalk** w, std::int64_t common) {
    double val[K], di[K], dj[K];
    const double* read[K];
    double* write[K];
    for (int k = 0; k < K; ++k) val[k] = w[k]->val, di[k] = w[k]->di, dj[k] = w[k]->dj, read[k] = w[k]->read, write[k] = w[k]->write;
    std::int64_t jj = 0;
    if constexpr (K == 4) {
        // Two walks per vector of two doubles: the same operations on each element.
        typedef double pair __attribute__((vector_size(16)));
        pair v0 = {val[0], val[1]}, v1 = {val[2], val[3]};
        pair i0 = {di[0], di[1]}, i1 = {di[2], di[3]};
        pair j0 = {dj[0], dj[1]}, j1 = {dj[2], dj[3]};
        const pair one = {1.0, 1.0};
        for (; jj < common; ++jj) {
            const pair r0 = {read[0][jj], read[1][jj]}, r1 = {read[2][jj], read[3][jj]};
            v0 = (r0 * i0 + v0 * j0) / (i0 + j0);
            v1 = (r1 * i1 + v1 * j1) / (i1 + j1);
            write[0][jj] = v0[0], write[1][jj] = v0[1], write[2][jj] = v1[0], write[3][jj] = v1[1];
            j0 += one;
            j1 += one;
        }
        val[0] = v0[0], val[1] = v0[1], val[2] = v1[0], val[3] = v1[1];
        dj[0] = j0[0], dj[1] = j0[1], dj[2] = j1[0], dj[3] = j1[1];
    }
    for (; jj < common; ++jj) {
        for (int k = 0; k < K; ++k) {
            val[k] = (read[k][jj] * di[k] + val[k] * dj[k]) / (di[k] + dj[k]);
            write[k][jj] = val[k];
            dj[k] += 1.0;
        }
    }
    for (int k = 0; k < K; ++k) w[k]->val = val[k], w[k]->dj = dj[k];
}

double outside_band(std::int64_t m, std::int64_t n, std::int64_t g, std::int64_t h) {
    BandWalk walk(m, n, g, h);
    while (walk.begin_column()) {
        walk.finish_column(0);
        walk.end_column();
    }
    return walk.result;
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

KsExact ks_exact_pvalue(std::int64_t n1, std::int64_t n2, double d) {
    const std::int64_t g = std::gcd(n1, n2);
    const std::int64_t lcm = (n1 / g) * n2;
    const auto h = static_cast<std::int64_t>(std::nearbyint(d * static_cast<double>(lcm)));
    KsExact out;
    out.d = static_cast<double>(h) * 1.0 / static_cast<double>(lcm);
    if (h == 0) return out;
    out.p = n1 == n2 ? outside_square(n1, h) : outside_band(n1, n2, g, h);
    out.ok = 0 <= out.p && out.p <= 1;
    return out;
}

void ks_exact_pvalues(std::span<const KsQuery> queries, std::span<KsExact> out, const std::function<std::size_t()>& next) {
    constexpr int kLanes = 4;
    struct Lane {
        std::size_t query;
        std::unique_ptr<BandWalk> walk;
    };
    std::vector<Lane> lanes;
    auto finish = [&](Lane& lane) {
        KsExact& r = out[lane.query];
        r.p = lane.walk->result;
        r.ok = 0 <= r.p && r.p <= 1;
    };
    // Fills the free lanes with the next walks (equal sizes and lattice statistics of 0 need none).
    auto refill = [&] {
        while (lanes.size() < kLanes) {
            const std::size_t q = next();
            if (q >= queries.size()) return;
            const KsQuery& query = queries[q];
            const std::int64_t g = std::gcd(query.n1, query.n2);
            const std::int64_t lcm = (query.n1 / g) * query.n2;
            const auto h = static_cast<std::int64_t>(std::nearbyint(query.d * static_cast<double>(lcm)));
            if (h == 0 || query.n1 == query.n2) {
                out[q] = ks_exact_pvalue(query.n1, query.n2, query.d);
                continue;
            }
            out[q] = KsExact{true, 1.0, static_cast<double>(h) * 1.0 / static_cast<double>(lcm)};
            Lane lane{q, std::make_unique<BandWalk>(query.n1, query.n2, g, h)};
            if (!lane.walk->begin_column()) {
                finish(lane);
                continue;
            }
            lanes.push_back(std::move(lane));
        }
    };
    refill();
    while (!lanes.empty()) {
        BandWalk* w[kLanes];
        std::int64_t common = std::numeric_limits<std::int64_t>::max();
        for (std::size_t k = 0; k < lanes.size(); ++k) {
            w[k] = lanes[k].walk.get();
            common = std::min(common, w[k]->plain_prefix());
        }
        switch (lanes.size()) {
            case 4: interleaved_cells<4>(w, common); break;
            case 3: interleaved_cells<3>(w, common); break;
            case 2: interleaved_cells<2>(w, common); break;
            default: interleaved_cells<1>(w, common); break;
        }
        for (std::size_t k = 0; k < lanes.size();) {
            BandWalk& walk = *lanes[k].walk;
            walk.finish_column(common);
            walk.end_column();
            if (walk.begin_column()) {
                ++k;
                continue;
            }
            finish(lanes[k]);
            lanes.erase(lanes.begin() + static_cast<std::ptrdiff_t>(k));
        }
        refill();
    }
}

double ks_asymptotic_size(std::int64_t n1, std::int64_t n2) {
    const double m = static_cast<double>(std::max(n1, n2)), n = static_cast<double>(std::min(n1, n2));
    return std::nearbyint(m * n / (m + n));
}

}  // namespace orva::kernels

// Split scoring for the exploratory segment tree: the two-sample Kolmogorov-Smirnov statistic of a
// group of rows against the whole sample, and the score of every candidate split of one column.
//
// The statistic is computed from the same counts and the same float64 divisions as the NumPy
// computation (`searchsorted(..., side="right") / n` on both sorted samples, then the largest
// positive and negative difference), so it gives the same bits.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace orva::kernels {

// The first sample of every comparison, sorted once: its distinct values ascending and, for each,
// the number of values less than or equal to it.
struct KsSample {
    std::vector<double> values;
    std::vector<std::int64_t> counts_le;
    std::int64_t n = 0;
};

// `data` must hold no NaN.
KsSample ks_sample(std::span<const double> data);

// Two-sided statistic of `whole` against `group` as the two-sample test reports it (rounded to the
// grid of its exact p-value computation for samples of up to 10000 values), of `whole` against `group` (sorted ascending, non-empty, values that occur
// in `whole`; no NaN).
double ks_statistic(const KsSample& whole, std::span<const double> sorted_group);

// Score of each candidate split of a node: the larger of the two sides' statistics (never below
// 0.0), or 0.0 when a side holds fewer than 2 rows. `target` holds the node's target values row
// by row with `column`.
//   continuous: sides `column <= t` and `column > t` (a NaN goes to neither side);
//   categorical: `codes` are category codes (-1 for a missing value); sides `code == c` and
//   `code != c` (a candidate of -1 matches no row).
std::vector<double> split_scores_continuous(const KsSample& whole, std::span<const double> column,
                                            std::span<const double> target,
                                            std::span<const double> thresholds);
std::vector<double> split_scores_categorical(const KsSample& whole, std::span<const std::int64_t> codes,
                                             std::span<const double> target,
                                             std::span<const std::int64_t> candidates);

// The same candidates with what their score is made of: the rows of each side and, when both hold
// at least 2 rows, each side's statistic (NaN otherwise).
struct SplitSides {
    std::int64_t left_rows = 0, right_rows = 0;
    double left = 0.0, right = 0.0, score = 0.0;
};
std::vector<SplitSides> split_sides_continuous(const KsSample& whole, std::span<const double> column,
                                               std::span<const double> target, std::span<const double> thresholds);
std::vector<SplitSides> split_sides_categorical(const KsSample& whole, std::span<const std::int64_t> codes,
                                                std::span<const double> target,
                                                std::span<const std::int64_t> candidates);

// The p-value of the two-sided two-sample test as the test computes it with its default method: exactly
// when neither sample holds more than 10000 values, else from the asymptotic distribution (of
// `ks_asymptotic_size` values, which the caller evaluates).
bool ks_exact_method(std::int64_t n1, std::int64_t n2);
// A statistic d of samples of n1 and n2 values on the lattice of the exact computation: the nearest
// multiple h of 1 / lcm(n1, n2) (g is gcd(n1, n2)), and the statistic the test reports for it.
struct KsLattice {
    std::int64_t g = 1, lcm = 1, h = 0;
    double d() const { return static_cast<double>(h) * 1.0 / static_cast<double>(lcm); }
};
KsLattice ks_lattice(std::int64_t n1, std::int64_t n2, double d);
// The exact p-value of statistic `d` (both sizes at least 1): the share of lattice paths that leave
// the band the statistic draws, by the same recurrences and float64 operations as the test (Hodges'
// inside method for unequal sizes, the alternating series for equal ones). `d` comes back as the
// nearest multiple of 1 / lcm(n1, n2); `ok` is false when the computation does not give a
// probability, where the test falls back to the asymptotic distribution of that statistic.
struct KsExact {
    bool ok = true;
    double p = 1.0, d = 0.0;
};
KsExact ks_exact_pvalue(std::int64_t n1, std::int64_t n2, double d);
// The exact p-values of the queries whose positions `next()` hands out (until it gives one past the
// last), each into the same position of `out` as `ks_exact_pvalue` gives it, by the fastest way the
// processor has (`Walks::Fastest`): with AVX2 each walk advances 16 columns at a time, as a wave
// across the lattice; with AVX only, the walks of up to `lanes` queries (at most 16) advance side by
// side, four to a vector (`Walks::Lanes`); else one cell after the other, as elsewhere
// (`Walks::Plain`). Either of the first two keeps the divider busy. Threads share the queries
// through `next`.
struct KsQuery {
    std::int64_t n1 = 0, n2 = 0;
    double d = 0.0;
};
enum class Walks { Fastest, Lanes, Plain };
void ks_exact_pvalues(std::span<const KsQuery> queries, std::span<KsExact> out, const std::function<std::size_t()>& next,
                      std::size_t lanes = 16, Walks walks = Walks::Fastest);
// round(m n / (m + n)) as the test computes it (half to even).
double ks_asymptotic_size(std::int64_t n1, std::int64_t n2);

// Floors of p-values, at a small share of their cost: numbers below them by no more than a few
// orders of magnitude, less a margin for the rounding of either computation (0 where there is none
// to give). `ks_exact_floor` is of `ks_exact_pvalue`: the share of the paths that are outside the band at one
// step, at the points of one anti-diagonal of the lattice (each path passes one) around the point
// outside the band that most paths pass. None below 1e-290, where the walk's shares lose their precision.
// Each sums its terms around the greatest (`Floor::Sum`), or takes the greatest alone
// (`Floor::Peak`): a lower floor, at a few dozen terms' cost.
enum class Floor { Sum, Peak };
double ks_exact_floor(std::int64_t n1, std::int64_t n2, double d, Floor floor = Floor::Sum);
// `smirnov_floor` is of Smirnov's one-sided survival function for n values at x, the sum of
// Birnbaum and Tingey, x sum_j C(n, j) (1 - x - j / n)^(n - j) (x + j / n)^(j - 1) over j up to
// n (1 - x), whose terms are all positive: the terms around its greatest one (none below 1e-290).
// Either floor is at least `smirnov_point_floor`.
double smirnov_floor(std::int64_t n, double x, Floor floor = Floor::Sum);
// A floor of the same function from one point of the distribution, cheap at any n and close where
// n x^2 is moderate: where the distribution function passes one half, the sample's exceeds it by more
// than x when more than n (1/2 + x) of the n values lie at or below that point, a binomial tail at
// one half (from one past the rounded bound). Twice it is a floor of the two-sided tail.
double smirnov_point_floor(std::int64_t n, double x);
// A ceiling of the same function where n x^2 > 2 (1 elsewhere): Massart's bound exp(-2 n x^2) on
// the one-sided tail, raised by a margin for the rounding (none below 1e-290).
double smirnov_ceiling(std::int64_t n, double x);
// A close ceiling of the same function: every term of the sum, each from bases rounded up past the
// rounding of n x, raised by the margin of the roundings. It costs what the terms do (a few dozen
// operations each, far fewer than the function's own arithmetic); 1 where x is outside (0, 1).
double smirnov_sum_ceiling(std::int64_t n, double x);

}  // namespace orva::kernels

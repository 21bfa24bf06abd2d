// The two-sample Kolmogorov-Smirnov test as SciPy's `ks_2samp` reports it with its default method
// (two-sided), for many pairs of samples at once from their sizes and statistics: the searches that
// score segments by the test compute the statistics natively from counts and take the p-values here.
#pragma once

#include "kernels/drift_split.hpp"
#include "kernels/ks_split.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace orva::ks_test {

// The statistic and the p-value the test reports: exact (the statistic on its lattice) where neither
// sample holds more than 10000 values, computed natively over threads, each distinct one once; else
// from the asymptotic distribution, natively where SciPy evaluates it as 0 or with its Smirnov
// function and through SciPy elsewhere (all at once, each distinct statistic and size once). An exact
// computation that fails warns as the test does and takes the asymptotic way. Sizes at least 1; the
// GIL held. A caller that asks again and again (a tree, node by node) keeps SciPy's p-values in a
// memo of its own, by statistic and size.
struct Reported {
    double statistic = 0.0, pvalue = 1.0;
    bool warned = false;  // the exact computation failed (and warned)
};
// The statistic the test reports for the sizes and statistic of a query: on the lattice of the exact
// computation where that is taken (as `reported` gives it), else as it is.
double reported_statistic(const kernels::KsQuery& q);
using AsymptoticMemo = std::map<std::pair<double, double>, double>;
std::vector<Reported> reported(const std::vector<kernels::KsQuery>& queries, AsymptoticMemo* memo = nullptr);

// What `reported` spends on the p-value of a query, in cells of a lattice walk (a term of Smirnov's
// sum counts as 800 of them, as long as it takes; a call into SciPy's approximations as a million):
// 0 where a formula gives it.
double pvalue_cost(const kernels::KsQuery& q);
// A number the p-value `reported` gives for a query is surely at least, at a small share of its cost
// (0 where none is known): `kernels::ks_exact_floor` for exact p-values; twice
// `kernels::smirnov_floor` for those that are twice Smirnov's function where it sums its terms; half
// of it for those of SciPy's approximations (the two-sided tail is at least the one-sided one), or
// where more, three quarters of twice `kernels::smirnov_point_floor` less 0.01.
double pvalue_floor(const kernels::KsQuery& q, kernels::Floor floor = kernels::Floor::Sum);
// A number the p-value `reported` gives for a query is surely at most, at a small share of its
// cost, for those that are twice Smirnov's function where it sums its terms: twice
// `kernels::smirnov_ceiling` (Smirnov's function is the exact one-sided tail); infinity elsewhere.
double pvalue_ceiling(const kernels::KsQuery& q);
// The same, close to the p-value, for the same queries: twice `kernels::smirnov_sum_ceiling`, at
// a few dozenths of the cost of the p-value.
double pvalue_close_ceiling(const kernels::KsQuery& q);

// Gives, on any thread, the p-value `reported` gives for a query that the test takes the asymptotic
// way for, where this module computes it by Smirnov's function (or as 0); none elsewhere (the exact
// way, SciPy's approximations). Made while the interpreter is held.
using DetachedPvalue = std::function<std::optional<double>(const kernels::KsQuery&)>;
DetachedPvalue detached_pvalue();

// The test's small-sample warning for an empty sample, as SciPy gives it.
void warn_small_sample();
// The p-values of the sides of segments, as the test gives them by default on their samples: NaN
// for a side with a missing value, NaN with the small-sample warning for an empty sample, else as
// `reported` gives it.
// With `known`, the p-values it holds (by base rows, comparison rows and statistic) are taken from
// it, each warning none; the others are computed and kept there unless their computation warned.
using KnownPvalues = std::map<std::tuple<std::int64_t, std::int64_t, double>, double>;
std::vector<double> side_pvalues(const std::vector<const kernels::drift_split::KsSide*>& sides,
                                 KnownPvalues* known = nullptr);

// The p-value SciPy's `ks_2samp` reports with its defaults for two raw samples: the statistic
// computed natively (sorts and walk on the pool's threads), the p-value by SciPy's own functions
// for it (its exact computation up to 10000 values a sample, else `kstwo.sf`), NaN for a sample
// holding a NaN, NaN with the small-sample warning for an empty one. None where this way does not
// serve the samples: unless both are lists, tuples, NumPy arrays (not masked) or pandas Series that
// make one-dimensional arrays whose common type is float64 or an integer type other than uint64.
std::optional<pybind11::object> two_sample_pvalue(pybind11::handle x, pybind11::handle y);

}  // namespace orva::ks_test

#include "orva/ks_test.hpp"
#include "orva/pipelines/coded_view.hpp"

#include "kernels/thread_pool.hpp"

#include "kernels/ks_two_sample.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <span>
#include <optional>
#include <tuple>

namespace py = pybind11;

namespace orva::ks_test {

namespace {

// SciPy's Smirnov function (one-sided survival function of the statistic for n values), as its
// special-function module exports it for integer n.
using SmirnovFunction = double (*)(long, double, int);
SmirnovFunction smirnov() {
    static const SmirnovFunction f = [] {
        py::dict capi = py::module_::import("scipy.special.cython_special").attr("__pyx_capi__");
        py::capsule c = capi["__pyx_fuse_1smirnov"];
        return reinterpret_cast<SmirnovFunction>(PyCapsule_GetPointer(c.ptr(), PyCapsule_GetName(c.ptr())));
    }();
    return f;
}

// How SciPy's kstwo.sf(d, n) goes for a statistic and size: to 0 or to twice Smirnov's function
// (n d beyond 1 and below n - 1, and d >= 0.5; or up to 140 values n d^2 above 4; or above 140 values
// n d^2 at least 2.2), which are computed here by the same operations; to its matrix and series
// approximations elsewhere within those bounds, or to its formulas at the bounds of the support,
// which stay with SciPy.
enum class Asymptotic { Edge, Series, Zero, TwiceSmirnov };
Asymptotic asymptotic_way(double d, double n) {
    if (!(n >= 1) || n != std::floor(n) || n > 2147483647.0) return Asymptotic::Edge;
    if (!(d > 0.5 / n) || !(d < 1.0)) return Asymptotic::Edge;  // outside the open support
    const double t = n * d;
    if (t <= 1.0 || t >= n - 1) return Asymptotic::Edge;
    if (d >= 0.5) return Asymptotic::TwiceSmirnov;
    const double nxsquared = t * d;
    if (n <= 140) return nxsquared > 4 ? Asymptotic::TwiceSmirnov : Asymptotic::Series;
    if (nxsquared >= 370.0) return Asymptotic::Zero;
    return nxsquared >= 2.2 ? Asymptotic::TwiceSmirnov : Asymptotic::Series;
}

// kstwo.sf(d, n) clipped to [0, 1] where it is computed here; none elsewhere.
std::optional<double> asymptotic_pvalue(double d, double n) {
    switch (asymptotic_way(d, n)) {
        case Asymptotic::Zero: return 0.0;
        case Asymptotic::TwiceSmirnov: return std::clamp(2 * smirnov()(static_cast<long>(n), d, 0), 0.0, 1.0);
        case Asymptotic::Edge:
        case Asymptotic::Series: break;
    }
    return std::nullopt;
}

// Smirnov's function sums its terms (each in double-double arithmetic) up to this many values, and
// approximates it beyond.
constexpr double kSmirnovSummed = 1000000.0;

// The terms SciPy sums for kstwo.sf(d, n): about n (1 - d) where it is twice Smirnov's function
// (and sums), none elsewhere.
double smirnov_terms(double d, double n) {
    if (asymptotic_way(d, n) != Asymptotic::TwiceSmirnov || n > kSmirnovSummed) return 0.0;
    return std::floor(n * (1.0 - d)) + 1.0;
}

// The test's warning where its exact computation fails and it takes the asymptotic way.
void warn_exact_unsuccessful() {
    py::module_::import("warnings").attr("warn")("ks_2samp: Exact calculation unsuccessful. Switching to method=asymp.",
                                                 py::module_::import("builtins").attr("RuntimeWarning"),
                                                 py::arg("stacklevel") = 3);
}

}  // namespace

double reported_statistic(const kernels::KsQuery& q) {
    return kernels::ks_exact_method(q.n1, q.n2) ? kernels::ks_lattice(q.n1, q.n2, q.d).d() : q.d;
}

std::vector<Reported> reported(const std::vector<kernels::KsQuery>& queries, AsymptoticMemo* memo) {
    std::vector<Reported> out(queries.size());
    std::vector<bool> asymptotic(queries.size(), false);
    // The exact p-values, each distinct one once (the test is symmetric in the two samples).
    std::vector<std::size_t> exact_of(queries.size());
    std::vector<kernels::KsQuery> exact;
    {
        std::map<std::tuple<std::int64_t, std::int64_t, double>, std::size_t> seen;
        for (std::size_t k = 0; k < queries.size(); ++k) {
            const kernels::KsQuery& q = queries[k];
            out[k].statistic = q.d;
            if (!kernels::ks_exact_method(q.n1, q.n2)) {
                asymptotic[k] = true;
                continue;
            }
            auto [it, created] = seen.try_emplace(std::tuple{std::min(q.n1, q.n2), std::max(q.n1, q.n2), q.d}, exact.size());
            if (created) exact.push_back(q);
            exact_of[k] = it->second;
        }
    }
    std::vector<kernels::KsExact> results(exact.size());
    {
        py::gil_scoped_release release;
        // Each p-value's work is of the order of its lattice's cells: the threads take the longest
        // walks first, so that the last ones to finish are short.
        std::vector<std::size_t> order(exact.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return pvalue_cost(exact[a]) > pvalue_cost(exact[b]); });
        std::atomic<std::size_t> next{0};
        const std::size_t workers = exact.size();
        const std::size_t lanes = (exact.size() + kernels::machine_threads() - 1) / kernels::machine_threads();
        kernels::spread(workers, workers * 50000, [&](std::size_t) {
            kernels::ks_exact_pvalues(exact, results, [&] {
                const std::size_t k = next.fetch_add(1);
                return k < order.size() ? order[k] : order.size();
            }, std::min<std::size_t>(lanes, 12));
        });
    }
    // The asymptotic p-values (where the exact way does not serve or fails) on the pool's threads,
    // the costliest first: Smirnov's function keeps no state, and sums about n (1 - d) terms.
    std::vector<std::size_t> approximated;
    for (std::size_t k = 0; k < queries.size(); ++k) {
        if (!asymptotic[k]) out[k].statistic = results[exact_of[k]].d;
        if (asymptotic[k] || !results[exact_of[k]].ok) approximated.push_back(k);
    }
    std::vector<std::optional<double>> approximate(queries.size());
    if (!approximated.empty()) {
        std::vector<double> terms(queries.size(), 0.0);
        double work = 0.0;
        for (std::size_t k : approximated) {
            terms[k] = smirnov_terms(out[k].statistic, kernels::ks_asymptotic_size(queries[k].n1, queries[k].n2));
            work += terms[k];
        }
        std::stable_sort(approximated.begin(), approximated.end(), [&](std::size_t a, std::size_t b) { return terms[a] > terms[b]; });
        smirnov();  // looked up while the interpreter is held
        py::gil_scoped_release release;
        // A term in double-double arithmetic costs about what a few rows do.
        kernels::spread(approximated.size(), static_cast<std::size_t>(std::min(work * 4.0, 1e15)), [&](std::size_t i) {
            const std::size_t k = approximated[i];
            approximate[k] = asymptotic_pvalue(out[k].statistic, kernels::ks_asymptotic_size(queries[k].n1, queries[k].n2));
        });
    }
    std::vector<std::size_t> rest;
    for (std::size_t k = 0; k < queries.size(); ++k) {
        if (!asymptotic[k]) {
            const kernels::KsExact& r = results[exact_of[k]];
            if (r.ok) {
                out[k].pvalue = r.p;
                continue;
            }
            warn_exact_unsuccessful();
            out[k].warned = true;
        }
        if (approximate[k]) out[k].pvalue = *approximate[k];
        else rest.push_back(k);
    }
    // The rest through SciPy, each distinct pair once (and none the memo holds).
    AsymptoticMemo local;
    AsymptoticMemo& known = memo ? *memo : local;
    std::vector<double> d, sizes;
    for (std::size_t k : rest) {
        const double size = kernels::ks_asymptotic_size(queries[k].n1, queries[k].n2);
        if (known.try_emplace({out[k].statistic, size}, std::nan("")).second) {
            d.push_back(out[k].statistic);
            sizes.push_back(size);
        }
    }
    if (!d.empty()) {
        const auto n = static_cast<py::ssize_t>(d.size());
        py::object sf = py::module_::import("scipy.stats").attr("kstwo").attr("sf")(
            py::array_t<double>(n, d.data()), py::array_t<double>(n, sizes.data()));
        auto p = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
            py::module_::import("numpy").attr("clip")(sf, 0, 1));
        for (py::ssize_t k = 0; k < n; ++k) known[{d[static_cast<std::size_t>(k)], sizes[static_cast<std::size_t>(k)]}] = p.data()[k];
    }
    for (std::size_t k : rest)
        out[k].pvalue = known.at({out[k].statistic, kernels::ks_asymptotic_size(queries[k].n1, queries[k].n2)});
    return out;
}

double pvalue_cost(const kernels::KsQuery& q) {
    if (kernels::ks_exact_method(q.n1, q.n2)) {
        const double m = static_cast<double>(std::max(q.n1, q.n2)), n = static_cast<double>(std::min(q.n1, q.n2));
        return q.n1 == q.n2 ? m : m * std::min(n + 1, 2 * q.d * n + 1);
    }
    const double n = kernels::ks_asymptotic_size(q.n1, q.n2);
    // A call into SciPy's approximations takes from a tenth of a millisecond to tens.
    return asymptotic_way(q.d, n) == Asymptotic::Series ? 1.0e6 : 800.0 * smirnov_terms(q.d, n);
}

double pvalue_floor(const kernels::KsQuery& q, kernels::Floor floor) {
    if (kernels::ks_exact_method(q.n1, q.n2)) return kernels::ks_exact_floor(q.n1, q.n2, q.d, floor);
    const double n = kernels::ks_asymptotic_size(q.n1, q.n2);
    const auto whole = static_cast<std::int64_t>(n);
    switch (asymptotic_way(q.d, n)) {
        case Asymptotic::TwiceSmirnov: return n > kSmirnovSummed ? 0.0 : std::min(1.0, 2 * kernels::smirnov_floor(whole, q.d, floor));
        // The two-sided tail is at least the one-sided one, Smirnov's function: half its floor leaves
        // room for the approximations.
        // Where n d^2 is small, the two-sided point floor (twice the one-sided one) leaves room for
        // the approximations by a quarter of it and an absolute 0.01.
        case Asymptotic::Series:
            return std::max(0.5 * kernels::smirnov_floor(whole, q.d, floor),
                            1.5 * kernels::smirnov_point_floor(whole, q.d) - 0.01);
        case Asymptotic::Edge:
        case Asymptotic::Zero: break;
    }
    return 0.0;
}

namespace {
// Twice `one_sided`, a ceiling of Smirnov's function, for the queries whose p-value is twice that
// function where it sums its terms; infinity elsewhere.
double twice_smirnov_ceiling(const kernels::KsQuery& q, double (*one_sided)(std::int64_t, double)) {
    if (kernels::ks_exact_method(q.n1, q.n2)) return std::numeric_limits<double>::infinity();
    const double n = kernels::ks_asymptotic_size(q.n1, q.n2);
    if (smirnov_terms(q.d, n) == 0.0) return std::numeric_limits<double>::infinity();
    return std::min(1.0, 2 * one_sided(static_cast<std::int64_t>(n), q.d));
}
}  // namespace

double pvalue_ceiling(const kernels::KsQuery& q) { return twice_smirnov_ceiling(q, kernels::smirnov_ceiling); }

double pvalue_close_ceiling(const kernels::KsQuery& q) { return twice_smirnov_ceiling(q, kernels::smirnov_sum_ceiling); }

DetachedPvalue detached_pvalue() {
    smirnov();  // looked up while the interpreter is held
    return [](const kernels::KsQuery& q) -> std::optional<double> {
        if (kernels::ks_exact_method(q.n1, q.n2)) return std::nullopt;
        const double n = kernels::ks_asymptotic_size(q.n1, q.n2);
        const Asymptotic way = asymptotic_way(q.d, n);
        if (way != Asymptotic::Zero && way != Asymptotic::TwiceSmirnov) return std::nullopt;
        return asymptotic_pvalue(q.d, n);
    };
}

void warn_small_sample() {
    py::module_ policy = py::module_::import("scipy.stats._axis_nan_policy");
    py::module_::import("warnings").attr("warn")(policy.attr("too_small_1d_not_omit"), policy.attr("SmallSampleWarning"),
                                                 py::arg("stacklevel") = 2);
}

std::vector<double> side_pvalues(const std::vector<const kernels::drift_split::KsSide*>& sides, KnownPvalues* known) {
    std::vector<double> out(sides.size(), std::numeric_limits<double>::quiet_NaN());
    std::vector<std::size_t> tested;
    std::vector<kernels::KsQuery> queries;
    std::size_t small_samples = 0;
    for (std::size_t k = 0; k < sides.size(); ++k) {
        const kernels::drift_split::KsSide& side = *sides[k];
        if (side.missing) continue;
        if (side.n_x == 0 || side.n_y == 0) {
            ++small_samples;
            continue;
        }
        if (known)
            if (auto it = known->find({side.n_x, side.n_y, side.d}); it != known->end()) {
                out[k] = it->second;
                continue;
            }
        tested.push_back(k);
        queries.push_back({side.n_x, side.n_y, side.d});
    }
    const std::vector<Reported> p = reported(queries);
    for (std::size_t q = 0; q < tested.size(); ++q) {
        out[tested[q]] = p[q].pvalue;
        if (known && !p[q].warned) known->emplace(std::tuple{queries[q].n1, queries[q].n2, queries[q].d}, p[q].pvalue);
    }
    for (std::size_t k = 0; k < small_samples; ++k) warn_small_sample();
    return out;
}

namespace {

// A sample as the test reads it, when it is of a kind the native way serves.
std::optional<py::array> sample_array(py::handle sample) {
    py::module_ np = py::module_::import("numpy");
    bool served = PyList_Check(sample.ptr()) || PyTuple_Check(sample.ptr());
    if (py::isinstance(sample, np.attr("ndarray"))) served = !py::isinstance(sample, np.attr("ma").attr("MaskedArray"));
    if (!served) {
        py::object pandas = py::module_::import("sys").attr("modules").attr("get")("pandas");
        served = !pandas.is_none() && py::isinstance(sample, pandas.attr("Series"));
    }
    if (!served) return std::nullopt;
    py::array a;
    try {
        a = np.attr("asarray")(sample);
    } catch (const py::error_already_set&) {
        return std::nullopt;  // the test raises its own error
    }
    if (a.ndim() != 1) return std::nullopt;
    return a;
}

template <class T>
std::span<const T> values_of(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

template <class T>
kernels::KsTwoSample statistic_as(const py::array& x, const py::array& y) {
    using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
    const Array ax = Array::ensure(x), ay = Array::ensure(y);
    if (!ax || !ay) throw py::error_already_set();
    py::gil_scoped_release release;
    return kernels::ks_two_sample(values_of(ax), values_of(ay),
                                  [](std::size_t n, std::size_t size, const std::function<void(std::size_t)>& work) {
                                      kernels::spread(n, size, work);
                                  });
}

// Samples of text (arrays of objects, each exactly a str) as their codes among the sorted distinct
// texts of both. The test's sorts order texts by `<`, code point by code point, as the codes order
// them, so every count the test makes, and with them the statistic, is the same on the codes. None
// for any other samples, which the test takes as they are.
std::optional<std::pair<py::array, py::array>> text_codes(const py::array& x, const py::array& y) {
    for (const py::array* sample : {&x, &y}) {
        const auto items = coded::object_items(*sample);
        if (!items) return std::nullopt;
        for (py::ssize_t i = 0; i < items->size; ++i) {
            items->prefetch(i + coded::ObjectItems::kAhead);
            if (!PyUnicode_CheckExact((*items)[i])) return std::nullopt;
        }
    }
    py::object both = py::module_::import("numpy").attr("concatenate")(py::make_tuple(x, y));
    py::tuple factorized = coded::pandas().attr("factorize")(both, py::arg("sort") = true);
    py::object codes = factorized[0];
    const py::ssize_t n = x.size();
    return std::pair{py::array(codes[py::slice(0, n, 1)]), py::array(codes[py::slice(n, py::len(codes), 1)])};
}

}  // namespace

std::optional<py::object> two_sample_pvalue(py::handle x, py::handle y) {
    auto ax = sample_array(x);
    if (!ax) return std::nullopt;
    auto ay = sample_array(y);
    if (!ay) return std::nullopt;
    py::module_ np = py::module_::import("numpy");
    // Both samples are compared in their common type, as the test promotes them (with none, the
    // test raises its own error).
    py::dtype common;
    try {
        common = np.attr("result_type")(*ax, *ay);
    } catch (const py::error_already_set&) {
        return std::nullopt;
    }
    const char kind = common.kind();
    kernels::KsTwoSample s;
    if (kind == 'f' && common.itemsize() == 8) {
        s = statistic_as<double>(*ax, *ay);
    } else if (kind == 'b' || kind == 'i' || (kind == 'u' && common.itemsize() < 8)) {
        s = statistic_as<std::int64_t>(*ax, *ay);
    } else if (auto texts = kind == 'O' ? text_codes(*ax, *ay) : std::nullopt) {
        s = statistic_as<std::int64_t>(texts->first, texts->second);
    } else {
        return std::nullopt;
    }
    py::object float64 = np.attr("float64");
    if (s.missing) return float64(NAN);
    const auto n1 = static_cast<std::int64_t>(ax->size()), n2 = static_cast<std::int64_t>(ay->size());
    if (n1 == 0 || n2 == 0) {
        warn_small_sample();
        return float64(NAN);
    }
    py::object d = float64(s.d), prob;
    bool asymptotic = !kernels::ks_exact_method(n1, n2);
    if (!asymptotic) {
        py::tuple exact = py::module_::import("scipy.stats._stats_py")
                              .attr("_attempt_exact_2kssamp")(n1, n2, std::gcd(n1, n2), d, "two-sided");
        d = exact[1];
        prob = exact[2];
        if (!PyObject_IsTrue(exact[0].ptr())) {
            asymptotic = true;
            warn_exact_unsuccessful();
        }
    }
    if (asymptotic)
        prob = py::module_::import("scipy.stats").attr("kstwo").attr("sf")(d, kernels::ks_asymptotic_size(n1, n2));
    return np.attr("clip")(prob, 0, 1);
}

}  // namespace orva::ks_test

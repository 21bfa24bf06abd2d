// orva.drift_measures: drift and concept-drift measures, the decorators that register them in
// `DRIFT_MEASURES` and `CONCEPT_DRIFT_MEASURES`, and the binning of raw samples into shares.
//
// A registered measure is a stack of wrappers, each a C++ function dressed as the function it wraps:
// the binning wrapper (`binarguments`) turns the two samples into shares with the histogram
// calculator of the sample's type, the drift wrapper maps the call's arguments onto the measure's
// parameters, the concept wrapper passes them through; the drift and concept wrappers name the
// result after the measure.
#include "pykit/idioms.hpp"
#include "pykit/pykit.hpp"

#include "orva/calculation_handlers.hpp"
#include "orva/ks_test.hpp"

#include "kernels/summation.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace {

constexpr const char* kModule = "orva.drift_measures";

constexpr const char* kRegisteringDoc =
    "Register the decorated function as a measure.\n\n"
    "The decorated function returns a DriftMeasure named tuple with the name set to the function name\n"
    "and the value set to the return value.";

using pykit::unpack_pair;

py::dict copy_of(const py::dict& d) { return py::reinterpret_steal<py::dict>(PyDict_Copy(d.ptr())); }

// A pykit function named `wrapped_metric` inside `decorator`, dressed as `wrapped`.
template <typename F>
py::object make_wrapper(const char* decorator, py::object wrapped, F&& body) {
    std::string qualname = std::string(decorator) + ".<locals>.wrapped_metric";
    py::object wrapper = pykit::function("wrapped_metric", qualname, kModule, std::forward<F>(body));
    return pykit::update_wrapper(wrapper, wrapped);
}

// The drift wrapper: maps positional arguments onto the measure's parameters in order (surplus ones
// dropped), keyword arguments by name (unknown ones dropped), and calls the measure by keyword only.
// A measure with a variadic positional parameter receives the call exactly as made.
py::object drift_wrapper(py::module_ m, py::object f) {
    return make_wrapper("drift_measure", f, [m, f](py::args args, py::kwargs kwargs) -> py::object {
        py::object DriftMeasure = m.attr("DriftMeasure");
        py::object inspect = py::module_::import("inspect");
        py::object params = inspect.attr("signature")(f).attr("parameters");
        py::object var_positional = inspect.attr("Parameter").attr("VAR_POSITIONAL");
        std::vector<py::object> names;
        for (py::handle p : params.attr("values")()) {
            if (py::object(p.attr("kind")).is(var_positional)) {
                py::object value = f(*args, **kwargs);
                return DriftMeasure(f.attr("__name__"), value);
            }
            names.push_back(p.attr("name"));
        }
        py::dict argv;
        for (std::size_t i = 0; i < names.size() && i < args.size(); ++i) argv[names[i]] = args[i];
        for (auto [key, value] : kwargs)
            if (params.contains(key)) argv[key] = value;
        py::object value = f(**argv);
        return DriftMeasure(f.attr("__name__"), value);
    });
}

// The binning wrapper: the two distributions of the call (the first two positional arguments, or
// the positional one and the last keyword, or the last two keywords) are replaced by the shares the
// histogram calculator of the first one's type makes of them; all keywords also reach the calculator.
py::object binning_wrapper(py::module_ m, py::object f) {
    return make_wrapper("binarguments", f, [m, f](py::args args, py::kwargs kwargs) -> py::object {
        auto calculator_for = [&m](py::handle sample) {
            return m.attr("get_histogram_calculator")(py::type::of(sample));
        };
        py::dict remaining = copy_of(kwargs);  // the keywords this call may take distributions from
        if (args.size() >= 2) {
            py::object calculator = calculator_for(args[0]);
            auto [expected, fresh] = unpack_pair(calculator(args[0], args[1], **remaining));
            py::list binned(args);
            binned[0] = expected;
            binned[1] = fresh;
            return f(*binned, **kwargs);
        }
        py::dict argv = copy_of(kwargs);
        if (args.size() == 1) {
            py::object calculator = calculator_for(args[0]);
            py::tuple last = remaining.attr("popitem")();
            auto [expected, fresh] = unpack_pair(calculator(args[0], last[1], **remaining));
            argv[last[0]] = fresh;
            return f(expected, **argv);
        }
        if (py::len(remaining) >= 2) {
            py::tuple first = remaining.attr("popitem")();
            py::tuple second = remaining.attr("popitem")();
            py::object calculator = calculator_for(first[1]);
            auto [a, b] = unpack_pair(calculator(first[1], second[1], **remaining));
            argv[first[0]] = a;
            argv[second[0]] = b;
        }
        return f(**argv);
    });
}

// The concept wrapper: the call passes through unchanged.
py::object concept_wrapper(py::module_ m, py::object f) {
    return make_wrapper("concept_drift_measure", f, [m, f](py::args args, py::kwargs kwargs) -> py::object {
        py::object value = f(*args, **kwargs);
        return m.attr("DriftMeasure")(f.attr("__name__"), value);
    });
}

// Appends `f` to `registry` unless it is listed already; returns `f`.
py::object register_measure(py::list registry, py::object f) {
    if (!registry.contains(f)) registry.append(f);
    return f;
}

// ---------------------------------------------------------------------------------------------
// The measures

struct Deps {
    py::module_ np = py::module_::import("numpy");
    py::object rel_entr = py::module_::import("scipy.special").attr("rel_entr");
    py::module_ stats = py::module_::import("scipy.stats");
};

Deps& deps() {
    static Deps* d = new Deps();  // kept for the life of the process
    return *d;
}

// One term of the index, with the interpreter's arithmetic on whatever the shares are.
py::object sub_psi_body(py::object e_perc, py::object a_perc) {
    py::float_ small(0.0001);
    if (a_perc.equal(py::int_(0))) a_perc = small;
    if (e_perc.equal(py::int_(0))) e_perc = small;
    return (e_perc - a_perc) * deps().np.attr("log")(e_perc / a_perc);
}

// The shares as doubles when they are a float64 array or a list of floats (what binning makes).
std::optional<std::vector<double>> plain_shares(py::handle shares) {
    if (py::isinstance<py::list>(shares)) {
        std::vector<double> out;
        out.reserve(py::len(shares));
        for (py::handle v : shares) {
            if (!PyFloat_CheckExact(v.ptr())) return std::nullopt;
            out.push_back(PyFloat_AS_DOUBLE(v.ptr()));
        }
        return out;
    }
    if (py::isinstance<py::array_t<double>>(shares)) {
        auto a = py::reinterpret_borrow<py::array>(shares);
        if (a.ndim() != 1 || !a.dtype().is(py::dtype::of<double>())) return std::nullopt;
        auto d = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
        return std::vector<double>(d.data(), d.data() + d.size());
    }
    return std::nullopt;
}

py::object psi_body(py::object expected_dist, py::object new_dist) {
    if (py::len(expected_dist) == 0 || py::len(new_dist) == 0) return py::none();
    Deps& d = deps();
    auto e = plain_shares(expected_dist), a = plain_shares(new_dist);
    if (e && a && a->size() >= e->size()) {
        // The terms of sub_psi for all bins at once: one logarithm call, then NumPy's sum.
        const std::size_t n = e->size();
        std::vector<double> ratios(n), diffs(n);
        for (std::size_t i = 0; i < n; ++i) {
            double ei = (*e)[i], ai = (*a)[i];
            if (ai == 0) ai = 0.0001;
            if (ei == 0) ei = 0.0001;
            ratios[i] = ei / ai;
            diffs[i] = ei - ai;
        }
        py::array_t<double> logs = d.np.attr("log")(py::array_t<double>(n, ratios.data()));
        std::vector<double> terms(n);
        for (std::size_t i = 0; i < n; ++i) terms[i] = diffs[i] * logs.at(i);
        return d.np.attr("float64")(orva::kernels::pairwise_sum(terms));
    }
    py::list terms;
    const auto n = py::len(expected_dist);
    for (std::size_t i = 0; i < n; ++i)
        terms.append(sub_psi_body(expected_dist[py::int_(i)], new_dist[py::int_(i)]));
    return d.np.attr("sum")(terms);
}

// The test's answer where it has none for samples held as object arrays (whose NaN it cannot make):
// NaN when a sample holds a NaN, else NaN with the test's small-sample warning when one is empty, as
// for samples of numbers. None for every other pair.
std::optional<py::object> ks_undefined(py::handle expected_dist, py::handle new_dist) {
    auto object_array = [](py::handle sample) {
        return py::isinstance<py::array>(sample) && py::reinterpret_borrow<py::array>(sample).dtype().kind() == 'O';
    };
    if (!object_array(expected_dist) && !object_array(new_dist)) return std::nullopt;
    bool empty = false;
    for (py::handle sample : {expected_dist, new_dist}) {
        py::list values = deps().np.attr("ravel")(sample).attr("tolist")();
        empty = empty || py::len(values) == 0;
        for (py::handle v : values)
            if (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())))
                return deps().np.attr("float64")(NAN);
    }
    if (!empty) return std::nullopt;
    orva::ks_test::warn_small_sample();
    return deps().np.attr("float64")(NAN);
}

// SciPy's Jensen-Shannon distance (`scipy.spatial.distance.jensenshannon(p, q)`) step for step, save
// that a sum of the two divergences that rounding leaves below zero (distributions equal but for the
// rounding of their shares) counts as 0: the distance is then 0, where SciPy's square root gives NaN.
py::object jensen_shannon_distance(py::object expected_dist, py::object new_dist) {
    Deps& d = deps();
    auto shares = [&](py::handle dist) {
        py::object a = d.np.attr("asarray")(dist);
        return a / d.np.attr("sum")(a, py::arg("axis") = 0, py::arg("keepdims") = true);
    };
    py::object p = shares(expected_dist), q = shares(new_dist);
    py::object m = (p + q) / py::float_(2.0);
    auto divergence = [&](py::handle shares) { return d.np.attr("sum")(d.rel_entr(shares, m), py::arg("axis") = 0); };
    py::object js = divergence(p) + divergence(q);
    return d.np.attr("sqrt")(d.np.attr("maximum")(js, py::float_(0.0)) / py::float_(2.0));
}

py::object jensen_shannon_body(py::object expected_dist, py::object new_dist) {
    if (py::len(expected_dist) == 0 || py::len(new_dist) == 0) return py::none();
    return jensen_shannon_distance(expected_dist, new_dist);
}

}  // namespace

ORVA_MODULE("orva.drift_measures", m) {
    py::module_ typing = py::module_::import("typing");
    py::object List = typing.attr("List"), Callable = typing.attr("Callable");
    pykit::import_names(m, "orva.calculation_handlers", {"get_calculation_handler", "get_histogram_calculator"});

    pykit::make_namedtuple(m, "DriftMeasure", {"name", "value"});
    py::list drift_registry, concept_registry;
    m.attr("DRIFT_MEASURES") = drift_registry;
    m.attr("CONCEPT_DRIFT_MEASURES") = concept_registry;

    // Signatures name the typing aliases, which the module does not bind.
    py::dict typing_names;
    typing_names["List"] = List;
    typing_names["Callable"] = Callable;
    auto typed = [&](const char* text) { return pykit::Signature(text, typing_names); };

    py::object binarguments = pykit::define(
        m, "binarguments", typed("(custom_measure_callable: Callable[[List[float], List[float]], float])"),
        [m](const pykit::Args& a) { return binning_wrapper(m, a["custom_measure_callable"]); });
    pykit::with_doc(binarguments,
                    "Bin the two distributions a measure is called with before the measure sees them.\n\n"
                    "The histogram calculator registered for the type of the first distribution (the default\n"
                    "one otherwise) receives both distributions and the call's keyword arguments; the measure\n"
                    "receives the two share sequences it returns in their place.");

    py::object drift_measure = pykit::define(
        m, "drift_measure", typed("(custom_measure_callable: Callable = None, *, autobin: bool = False) -> Callable"),
        [m, drift_registry](const pykit::Args& a) -> py::object {
            py::object custom_measure_callable = a["custom_measure_callable"], autobin = a["autobin"];
            if (custom_measure_callable.is_none())
                return py::module_::import("functools").attr("partial")(m.attr("drift_measure"),
                                                                        py::arg("autobin") = autobin);
            py::object wrapper = drift_wrapper(m, custom_measure_callable);
            if (PyObject_IsTrue(autobin.ptr()) == 1) wrapper = binning_wrapper(m, wrapper);
            else if (PyErr_Occurred()) throw py::error_already_set();
            return register_measure(drift_registry, wrapper);
        });
    pykit::with_doc(drift_measure, kRegisteringDoc);

    py::object concept_drift_measure = pykit::define(
        m, "concept_drift_measure", typed("(f: Callable) -> Callable"),
        [m, concept_registry](const pykit::Args& a) {
            return register_measure(concept_registry, concept_wrapper(m, a["f"]));
        });
    pykit::with_doc(concept_drift_measure, kRegisteringDoc);

    auto measure = [&](const char* name, pykit::Body body, const char* doc) {
        py::object fn = pykit::function_from(name, name, kModule,
                                             typed("(expected_dist: List[float], new_dist: List[float]) -> float"),
                                             py::dict(m.attr("__dict__")), std::move(body));
        return pykit::with_doc(fn, doc);
    };

    m.attr("psi") = drift_measure(py::none(), py::arg("autobin") = true)(measure(
        "psi", [](const pykit::Args& a) { return psi_body(a["expected_dist"], a["new_dist"]); },
        "Calculate the PSI for a single variable given its expected and newly sampled probability distributions."));
    m.attr("jensen_shannon") = drift_measure(py::none(), py::arg("autobin") = true)(measure(
        "jensen_shannon",
        [](const pykit::Args& a) { return jensen_shannon_body(a["expected_dist"], a["new_dist"]); },
        "Calculate the jenson-shannon value given the expected and the newly sampled probability distributions."));
    m.attr("kolmogorov_smirnov") = drift_measure(measure(
        "kolmogorov_smirnov",
        [](const pykit::Args& a) -> py::object {
            py::object expected_dist = a["expected_dist"], new_dist = a["new_dist"];
            py::module_ self = py::module_::import(kModule);
            py::object handler = self.attr("get_calculation_handler")("ks_2samp", py::type::of(expected_dist));
            if (!handler.is_none()) return handler(expected_dist, new_dist)[py::int_(1)];
            if (auto undefined = ks_undefined(expected_dist, new_dist)) return *undefined;
            if (auto pvalue = orva::ks_test::two_sample_pvalue(expected_dist, new_dist)) return *pvalue;
            return deps().stats.attr("ks_2samp")(expected_dist, new_dist)[py::int_(1)];
        },
        "Calculates the Kolmogorov-Smirnov p-value for two population samples."));
    // The concept-drift measures are SciPy's distances applied to the two sequences as given.
    const std::tuple<const char*, py::object, const char*> concept_measures[] = {
        {"earth_mover_distance", deps().stats.attr("wasserstein_distance"),
         "Calculates the Earth-Mover distance between two categorical distributions"},
        {"jensen_shannon_distance", py::cpp_function(&jensen_shannon_distance),
         "Calculates the Jensen-Shannon distance between two categorical distributions."},
        {"kl_divergence", deps().stats.attr("entropy"),
         "Calculates the Kullback-Leibler divergence between two categorical distributions."},
    };
    for (const auto& [name, distance, doc] : concept_measures) {
        m.attr(name) = concept_drift_measure(measure(
            name, [distance](const pykit::Args& a) { return distance(a["expected_dist"], a["new_dist"]); },
            doc));
    }

    // The binning, one implementation with the default histogram calculator.
    py::object histogram = pykit::define(
        m, "created_expected_new_histogram",
        typed("(expected_dist: List[float], new_dist: List[float], number_of_bins: int = None, bucket_type='bins', "
              "is_categorical=False, breakpoints: List[float] = None, **kwargs)"),
        [](const pykit::Args& a) {
            return orva::calculation_handlers::expected_new_histogram(a["expected_dist"], a["new_dist"],
                                                                      a["number_of_bins"], a["bucket_type"],
                                                                      a["is_categorical"], a["breakpoints"]);
        });
    pykit::with_doc(histogram,
                    "Shares of two samples over common bins or categories.\n\n"
                    "Returns the pair (expected shares, new shares); element i of both describes the same bin or\n"
                    "category, and an empty sample gives an empty list.");
    pykit::define(m, "scale_range", pykit::as_written("(input, min, max)"), [](const pykit::Args& a) {
        return orva::calculation_handlers::scale_range(a["input"], a["min"], a["max"]);
    });
    pykit::with_doc(m.attr("scale_range"), "Rescale the array `input` in place onto [min, max] and return it.");

    py::object sub_psi = pykit::define(m, "sub_psi", "(e_perc: float, a_perc: float) -> float",
                                       [](const pykit::Args& a) { return sub_psi_body(a["e_perc"], a["a_perc"]); });
    pykit::with_doc(sub_psi,
                    "Calculate the actual PSI value from comparing the values.\n\n"
                    "Update the actual value to a very small number if equal to zero");
}

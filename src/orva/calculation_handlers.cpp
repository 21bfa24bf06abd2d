// orva.calculation_handlers: registries through which a caller replaces, for one data type, a
// calculation the system would otherwise do on plain arrays; and the default histogram calculator
// that the drift measures bin their samples with.
#include "orva/calculation_handlers.hpp"

#include "kernels/exact_integers.hpp"
#include "orva/datasets/value_order.hpp"
#include "kernels/histogram.hpp"

#include <algorithm>
#include <optional>
#include <variant>

namespace py = pybind11;

namespace orva::calculation_handlers {
namespace {

namespace kernels = orva::kernels;

pykit::ModuleGlobals module_globals("orva.calculation_handlers");

// A module global, looked up at call time as a Python function looks up its globals.
py::object global(const char* name) { return module_globals.get(name); }

// obj[key], with None in place of a missing key (KeyError); every other failure propagates.
std::optional<py::object> item_or_missing(py::handle obj, py::handle key) {
    PyObject* value = PyObject_GetItem(obj.ptr(), key.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

py::object getitem(py::handle obj, py::handle key) {
    PyObject* value = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void setitem(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// `a == b` as an `if` reads it.
bool equals(py::handle a, const char* text) {
    py::object result = py::reinterpret_steal<py::object>(
        PyObject_RichCompare(a.ptr(), py::str(text).ptr(), Py_EQ));
    if (!result) throw py::error_already_set();
    return result.cast<bool>();
}

using pykit::truthy;

const py::module_& numpy() {
    static const auto* np = new py::module_(py::module_::import("numpy"));
    return *np;
}

// ---------------------------------------------------------------------------------------------
// Samples as the kernels take them

enum class Kind { Int, Bool, Float, Text, Other };

struct Sample {
    py::handle source;
    py::array array;  // `numpy.asarray(source)`, when it is one-dimensional
    Kind kind = Kind::Other;
    std::size_t size = 0;
};

Sample sample_of(py::handle source) {
    Sample s{source};
    py::array arr = py::array::ensure(source);
    if (!arr || arr.ndim() != 1) return s;
    s.array = arr;
    s.size = static_cast<std::size_t>(arr.shape(0));
    const char kind = arr.dtype().kind();
    const auto width = arr.itemsize();
    if (kind == 'i' || (kind == 'u' && width <= 4)) s.kind = Kind::Int;
    else if (kind == 'b') s.kind = Kind::Bool;
    else if (kind == 'f' && width == 8) s.kind = Kind::Float;
    else if (kind == 'U' || kind == 'O') s.kind = Kind::Text;
    return s;
}

bool is_number(Kind k) { return k == Kind::Int || k == Kind::Float; }
bool is_integral(Kind k) { return k == Kind::Int || k == Kind::Bool; }

using IntArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

template <class T, class A>
std::span<const T> view(const A& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// A numeric sample as int64 or as double values (converted as NumPy converts them).
struct Values {
    std::variant<IntArray, DoubleArray> holder;

    static Values of(const Sample& s, bool as_double) {
        if (as_double) return {DoubleArray::ensure(s.array)};
        return {IntArray::ensure(s.array)};
    }
    template <class F>
    auto visit(F&& f) const {
        return std::visit([&](const auto& a) {
            using T = typename std::decay_t<decltype(a)>::value_type;
            return f(view<T>(a));
        }, holder);
    }
};

using Edges = std::variant<std::vector<std::int64_t>, std::vector<double>>;

// ---------------------------------------------------------------------------------------------
// Continuous samples

// A bucket count the kernels take as it is: a positive integer.
std::optional<std::int64_t> bucket_count(py::handle number_of_bins) {
    if (!PyLong_CheckExact(number_of_bins.ptr()) &&
        !py::isinstance(number_of_bins, numpy().attr("integer")))
        return std::nullopt;
    py::int_ index = py::reinterpret_steal<py::int_>(PyNumber_Index(number_of_bins.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow || v < 1) return std::nullopt;
    return v;
}

// The shares of one sample over `edges`: an empty list for an empty sample.
py::object bucket_shares(const Sample& s, const Edges& edges) {
    if (s.size == 0) return py::list();
    const bool decreasing = std::visit([](const auto& e) {
        using T = typename std::decay_t<decltype(e)>::value_type;
        return kernels::edges_decrease(std::span<const T>(e));
    }, edges);
    if (decreasing) pykit::raise(PyExc_ValueError, "`bins` must increase monotonically, when an array");
    Values values = Values::of(s, s.kind == Kind::Float);
    std::vector<double> shares;
    {
        py::gil_scoped_release release;
        std::vector<std::int64_t> counts = values.visit([&](auto v) {
            return std::visit([&](const auto& e) {
                using E = typename std::decay_t<decltype(e)>::value_type;
                return kernels::bucket_counts(v, std::span<const E>(e));
            }, edges);
        });
        shares = kernels::shares(counts, s.size);
    }
    return py::array_t<double>(static_cast<py::ssize_t>(shares.size()), shares.data());
}

// Equal-width edges from the smallest to the largest value of both samples.
std::vector<double> equal_width_edges(const Sample& e, const Sample& a, std::int64_t bins) {
    std::vector<double> grid = kernels::percentage_grid(bins);
    const Sample* parts[] = {&e, &a};
    double lo = 0.0, span = 0.0;
    if (e.kind == Kind::Int && a.kind == Kind::Int) {
        std::optional<kernels::MinMaxInt> mm;
        for (const Sample* s : parts) {
            if (s->size == 0) continue;
            IntArray v = IntArray::ensure(s->array);
            auto m = kernels::min_max(view<std::int64_t>(v));
            mm = mm ? kernels::MinMaxInt{std::min(mm->min, m.min), std::max(mm->max, m.max)} : m;
        }
        // The difference is taken in int64, as NumPy subtracts two int64 scalars.
        lo = static_cast<double>(mm->min);
        span = static_cast<double>(static_cast<std::int64_t>(static_cast<std::uint64_t>(mm->max) -
                                                             static_cast<std::uint64_t>(mm->min)));
    } else {
        std::optional<kernels::MinMax> mm;
        for (const Sample* s : parts) {
            if (s->size == 0) continue;
            DoubleArray v = DoubleArray::ensure(s->array);
            auto m = kernels::min_max(view<double>(v));
            if (!mm || m.min != m.min) mm = m;  // NaN stays, as NumPy's minimum and maximum keep it
            else if (mm->min == mm->min) mm = kernels::MinMax{std::min(mm->min, m.min), std::max(mm->max, m.max)};
        }
        lo = mm->min;
        span = mm->max - mm->min;
    }
    kernels::scale_range(grid, lo, span);
    return grid;
}

// The percentiles of both samples together at each percentage of the grid.
std::vector<double> quantile_edges(const Sample& e, const Sample& a, std::int64_t bins) {
    std::vector<double> grid = kernels::percentage_grid(bins);
    const bool ints = e.kind == Kind::Int && a.kind == Kind::Int;
    Values ve = Values::of(e, !ints), va = Values::of(a, !ints);
    py::gil_scoped_release release;
    auto joined = [&](auto tag) {
        using T = decltype(tag);
        std::vector<T> data;
        data.reserve(e.size + a.size);
        for (const Values* v : {&ve, &va})
            v->visit([&](auto s) {
                if constexpr (std::is_same_v<typename decltype(s)::value_type, T>) data.insert(data.end(), s.begin(), s.end());
            });
        return kernels::percentiles(std::span<T>(data), grid);
    };
    return ints ? joined(std::int64_t{}) : joined(double{});
}

std::optional<py::tuple> continuous_fast(const Sample& e, const Sample& a, py::handle number_of_bins,
                                         py::handle bucket_type, py::handle breakpoints) {
    if (!is_number(e.kind) || !is_number(a.kind)) return std::nullopt;
    Edges edges;
    if (!breakpoints.is_none()) {
        Sample b = sample_of(breakpoints);
        if (!is_number(b.kind)) return std::nullopt;
        if (b.kind == Kind::Int) {
            IntArray v = IntArray::ensure(b.array);
            edges = std::vector<std::int64_t>(v.data(), v.data() + v.size());
        } else {
            DoubleArray v = DoubleArray::ensure(b.array);
            edges = std::vector<double>(v.data(), v.data() + v.size());
        }
    } else {
        auto bins = bucket_count(number_of_bins);
        if (!bins) return std::nullopt;
        const bool empty = e.size + a.size == 0;
        if (equals(bucket_type, "bins")) {
            if (empty) return std::nullopt;
            edges = equal_width_edges(e, a, *bins);
        } else if (equals(bucket_type, "quantiles")) {
            if (empty) return std::nullopt;
            edges = quantile_edges(e, a, *bins);
        } else {
            edges = kernels::percentage_grid(*bins);
        }
    }
    py::object expected = bucket_shares(e, edges);
    py::object actual = bucket_shares(a, edges);
    return py::make_tuple(expected, actual);
}

// The computation as written with NumPy, for the inputs the kernels do not take as they are.
py::tuple continuous_generic(py::handle expected_dist, py::handle new_dist, py::handle combined,
                             py::handle number_of_bins, py::handle bucket_type, py::handle breakpoints) {
    const py::module_& np = numpy();
    py::object edges = py::reinterpret_borrow<py::object>(breakpoints);
    if (edges.is_none()) {
        py::object bins = py::reinterpret_borrow<py::object>(number_of_bins);
        py::object grid = np.attr("arange")(0, bins + py::int_(1)) / bins * py::int_(100);
        if (equals(bucket_type, "bins")) {
            edges = scale_range(grid, np.attr("min")(combined), np.attr("max")(combined));
        } else if (equals(bucket_type, "quantiles")) {
            py::list points;
            for (py::handle p : grid) points.append(np.attr("percentile")(combined, p));
            edges = np.attr("stack")(points);
        } else {
            edges = grid;
        }
    }
    auto shares = [&](py::handle sample) -> py::object {
        const py::ssize_t n = py::len(sample);
        if (n == 0) return py::list();
        return py::object(np.attr("histogram")(sample, edges)[py::int_(0)]) / py::int_(n);
    };
    py::object expected = shares(expected_dist);
    py::object actual = shares(new_dist);
    return py::make_tuple(expected, actual);
}

// ---------------------------------------------------------------------------------------------
// Categorical samples

py::list category_shares(const std::vector<std::int64_t>& counts, std::size_t n) {
    py::list out;
    if (n == 0) return out;
    for (double share : kernels::shares(counts, n)) out.append(share);
    return out;
}

// Whether counting the source's items meets the very values of its array: a NumPy array (a
// subclass may yield other items) or a pandas Series.
bool iterates_as_array(py::handle source) {
    if (Py_TYPE(source.ptr()) == reinterpret_cast<PyTypeObject*>(numpy().attr("ndarray").ptr())) return true;
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("pandas")) return false;
    return py::isinstance(source, modules["pandas"].attr("Series"));
}

// Object keys as a dict tells them apart: the same object, or equal text, or equal floats; only
// str, float and None are taken.
struct ObjectHash {
    std::uint64_t operator()(PyObject* o) const noexcept { return static_cast<std::uint64_t>(PyObject_Hash(o)); }
};
struct ObjectEq {
    bool operator()(PyObject* a, PyObject* b) const noexcept {
        if (a == b) return true;
        if (Py_TYPE(a) != Py_TYPE(b)) return false;
        if (PyUnicode_CheckExact(a)) return PyUnicode_Compare(a, b) == 0;
        if (PyFloat_CheckExact(a)) return PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b);
        return false;
    }
};

// The items of a text or object sample, when each is a str, a float or None.
std::optional<py::array> object_items(const Sample& s) {
    py::array objects = s.array.dtype().kind() == 'U'
                            ? py::array(s.array.attr("astype")(py::module_::import("builtins").attr("object")))
                            : s.array;
    objects = py::array::ensure(objects, py::array::c_style);
    auto** items = static_cast<PyObject**>(const_cast<void*>(objects.data()));
    for (py::ssize_t i = 0; i < objects.size(); ++i) {
        PyObject* o = items[i];
        if (!PyUnicode_CheckExact(o) && !PyFloat_CheckExact(o) && o != Py_None) return std::nullopt;
    }
    return objects;
}

// Converts an integer sample to doubles when every value converts exactly (so that it meets the
// float values of the other sample as Python compares an int with a float).
std::optional<DoubleArray> exact_doubles(const Sample& s) {
    if (s.kind == Kind::Float) return DoubleArray::ensure(s.array);
    IntArray ints = IntArray::ensure(s.array);
    constexpr std::int64_t limit = orva::kernels::kExactIntegerLimit;
    for (std::int64_t v : view<std::int64_t>(ints))
        if (v > limit || v < -limit) return std::nullopt;
    return DoubleArray::ensure(s.array);
}

std::optional<py::tuple> categorical_fast(const Sample& e, const Sample& a) {
    if (!iterates_as_array(e.source) || !iterates_as_array(a.source)) return std::nullopt;
    kernels::CategoryCounts counts;
    if (is_integral(e.kind) && is_integral(a.kind)) {
        IntArray ve = IntArray::ensure(e.array), va = IntArray::ensure(a.array);
        py::gil_scoped_release release;
        counts = kernels::count_categories(view<std::int64_t>(ve), view<std::int64_t>(va));
    } else if (e.kind != Kind::Text && a.kind != Kind::Text) {
        auto ve = exact_doubles(e), va = exact_doubles(a);
        if (!ve || !va) return std::nullopt;
        py::gil_scoped_release release;
        counts = kernels::count_categories(view<double>(*ve), view<double>(*va));
    } else {
        auto oe = object_items(e), oa = object_items(a);
        if (!oe || !oa) return std::nullopt;
        auto items = [](const py::array& arr) {
            return std::span<PyObject* const>(static_cast<PyObject* const*>(arr.data()),
                                              static_cast<std::size_t>(arr.size()));
        };
        counts = kernels::count_categories(items(*oe), items(*oa), ObjectHash{}, ObjectEq{});
    }
    return py::make_tuple(category_shares(counts.expected, e.size), category_shares(counts.actual, a.size));
}

py::tuple categorical_generic(py::handle expected_dist, py::handle new_dist, py::handle combined) {
    py::object Counter = py::module_::import("collections").attr("Counter");
    py::object expected_counter = Counter(expected_dist);
    py::object actual_counter = Counter(new_dist);
    py::object combined_counter = Counter(combined);
    auto shares = [&](py::handle sample, py::handle counter) {
        py::list out;
        const py::ssize_t n = py::len(sample);
        if (n == 0) return out;
        py::int_ total(n);
        for (py::handle key : combined_counter) out.append(getitem(counter, key) / total);
        return out;
    };
    py::list expected = shares(expected_dist, expected_counter);
    py::list actual = shares(new_dist, actual_counter);
    return py::make_tuple(expected, actual);
}

// Real numbers whose difference and conversion to float64 the kernel may take as double values.
bool plain_number(py::handle v) {
    return PyLong_CheckExact(v.ptr()) || PyFloat_Check(v.ptr()) ||
           py::isinstance(v, numpy().attr("integer"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

py::object get_histogram_calculator(py::handle atype) {
    if (auto handler = item_or_missing(global("HISTOGRAM_CALCULATION_HANDLERS"), atype)) return *handler;
    return global("default_histogram_handler");
}

py::object get_calculation_handler(py::handle calculation_name, py::handle atype) {
    py::object handlers = getitem(global("GENERIC_CALCULATION_HANDLERS"), calculation_name);
    if (auto handler = item_or_missing(handlers, atype)) return *handler;
    return py::none();
}

namespace {
// Whether the kernel scales `input` in place to the values NumPy's in-place operations give: a
// NumPy array itself (not a subclass, whose operators may differ), of float64, C-contiguous,
// writeable and not empty, between bounds that are plain real numbers (see plain_number). Every
// other input takes NumPy's operations, with their errors.
bool scales_natively(py::handle input, py::handle min, py::handle max) {
    if (Py_TYPE(input.ptr()) != reinterpret_cast<PyTypeObject*>(numpy().attr("ndarray").ptr())) return false;
    if (!plain_number(min) || !plain_number(max)) return false;
    py::array arr = py::reinterpret_borrow<py::array>(input);
    return py::isinstance<py::array_t<double, py::array::c_style>>(arr) && arr.size() > 0 && arr.writeable();
}
}  // namespace

py::object scale_range(py::handle input, py::handle min, py::handle max) {
    py::object result = py::reinterpret_borrow<py::object>(input);
    const py::module_& np = numpy();
    if (scales_natively(input, min, max)) {
        py::array arr = py::reinterpret_borrow<py::array>(input);
        const double span = py::float_(py::reinterpret_borrow<py::object>(max) - py::reinterpret_borrow<py::object>(min));
        const double lo = py::float_(py::reinterpret_borrow<py::object>(min));
        std::span<double> values(static_cast<double*>(arr.mutable_data()), static_cast<std::size_t>(arr.size()));
        kernels::scale_range(values, lo, span);
        return result;
    }
    auto inplace = [&](binaryfunc op, py::handle value) {
        PyObject* r = op(result.ptr(), value.ptr());
        if (!r) throw py::error_already_set();
        result = py::reinterpret_steal<py::object>(r);
    };
    inplace(PyNumber_InPlaceAdd, -np.attr("min")(result));
    inplace(PyNumber_InPlaceMultiply,
            (py::reinterpret_borrow<py::object>(max) - py::reinterpret_borrow<py::object>(min)) / np.attr("max")(result));
    inplace(PyNumber_InPlaceAdd, min);
    return result;
}

namespace {
// Whether a float64 array (or Series) holds a NaN.
bool floats_hold_nan(py::handle values) {
    py::object array = py::reinterpret_borrow<py::object>(values);
    if (!py::isinstance<py::array>(array) && py::hasattr(array, "to_numpy")) array = array.attr("to_numpy")();
    if (!py::isinstance<py::array_t<double>>(array)) return false;
    auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
    return std::any_of(a.data(), a.data() + a.size(), [](double v) { return std::isnan(v); });
}
}  // namespace

py::tuple expected_new_histogram(py::handle expected_given, py::handle new_given, py::handle number_of_bins,
                                 py::handle bucket_type, py::handle is_categorical, py::handle breakpoints) {
    py::object expected_dist = py::reinterpret_borrow<py::object>(expected_given);
    py::object new_dist = py::reinterpret_borrow<py::object>(new_given);
    if (!truthy(is_categorical)) {
        // Real numbers held as objects are binned as float64 where a NaN is among the samples (see
        // floats_where_nan): NumPy's histogram of objects sorts them, and a NaN lands anywhere.
        const datasets::RealObjects re = datasets::real_objects(expected_dist), ra = datasets::real_objects(new_dist);
        if ((re.real || ra.real) &&
            (re.nan || ra.nan || floats_hold_nan(expected_dist) || floats_hold_nan(new_dist))) {
            auto as_floats = [](py::object& sample, const datasets::RealObjects& r) {
                if (r.real) sample = numpy().attr("asarray")(sample, py::arg("dtype") = "float64");
            };
            as_floats(expected_dist, re);
            as_floats(new_dist, ra);
        }
    }
    const Sample e = sample_of(expected_dist), a = sample_of(new_dist);
    // One-dimensional samples of kinds that always concatenate take the kernels' road; the others
    // are joined by NumPy first, so that its errors come first, as they would.
    auto numeric = [](Kind k) { return is_number(k) || k == Kind::Bool; };
    const bool simple = (numeric(e.kind) && numeric(a.kind)) || (e.kind == Kind::Text && a.kind == Kind::Text);
    py::object combined;
    auto join = [&]() {
        if (!combined) combined = numpy().attr("concatenate")(py::make_tuple(expected_dist, new_dist));
        return combined;
    };
    std::size_t n = e.size + a.size;
    if (!simple) n = static_cast<std::size_t>(py::len(join()));

    py::object bins = py::reinterpret_borrow<py::object>(number_of_bins);
    if (bins.is_none() && breakpoints.is_none()) bins = py::int_(kernels::default_bucket_count(n));

    if (truthy(is_categorical)) {
        if (simple)
            if (auto r = categorical_fast(e, a)) return *r;
        // The categories are the samples' own values: joined by NumPy, numbers beside text would
        // turn into text (and large integers beside floats into floats) and never be found again
        // in their own sample.
        return categorical_generic(expected_dist, new_dist,
                                   py::module_::import("itertools").attr("chain")(expected_dist, new_dist));
    }
    if (simple)
        if (auto r = continuous_fast(e, a, bins, bucket_type, breakpoints)) return *r;
    return continuous_generic(expected_dist, new_dist, join(), bins, bucket_type, breakpoints);
}

}  // namespace orva::calculation_handlers

ORVA_MODULE("orva.calculation_handlers", m) {
    namespace ch = orva::calculation_handlers;
    m.doc() = "Abstract away calculation details";
    ch::module_globals.bind(m);

    m.attr("HISTOGRAM_CALCULATION_HANDLERS") = py::dict();
    m.attr("GENERIC_CALCULATION_HANDLERS") =
        py::module_::import("collections").attr("defaultdict")(py::module_::import("builtins").attr("dict"));

    using pykit::as_written;
    using pykit::Args;
    pykit::define(m, "scale_range", as_written("(input, min, max)"),
                  [](const Args& a) { return ch::scale_range(a["input"], a["min"], a["max"]); });

    pykit::define(m, "default_histogram_handler",
                  as_written("(expected_dist, new_dist, number_of_bins=None, bucket_type='bins', is_categorical=False, "
                             "breakpoints=None, **kwargs)"),
                  [](const Args& a) {
                      return ch::expected_new_histogram(a["expected_dist"], a["new_dist"], a["number_of_bins"],
                                                        a["bucket_type"], a["is_categorical"], a["breakpoints"]);
                  });

    pykit::define(m, "register_histogram_handler", as_written("(atype, handler)"), [](const Args& a) {
        ch::setitem(ch::global("HISTOGRAM_CALCULATION_HANDLERS"), a["atype"], a["handler"]);
    });

    pykit::define(m, "proxy_calculation_for_type", as_written("(calculation_name, atype)"), [](const Args& a) {
        py::object calculation_name = a["calculation_name"], atype = a["atype"];
        return pykit::function_from(
            "wrapped_register", "proxy_calculation_for_type.<locals>.wrapped_register", "orva.calculation_handlers",
            as_written("(handler)"), py::dict(), [calculation_name, atype](const Args& w) {
                py::object handler = w["handler"];
                ch::setitem(ch::getitem(ch::global("GENERIC_CALCULATION_HANDLERS"), calculation_name), atype, handler);
                return handler;
            });
    });

    pykit::define(m, "get_histogram_calculator", as_written("(atype)"),
                  [](const Args& a) { return ch::get_histogram_calculator(a["atype"]); });
    pykit::define(m, "get_calculation_handler", as_written("(calculation_name, atype)"),
                  [](const Args& a) { return ch::get_calculation_handler(a["calculation_name"], a["atype"]); });
}

// orva.measures: correlation measures between two columns, each returning a `Measure`, and the
// catalogue `CORRELATION_MEASURES` that `correlation_measure` fills.
//
// Cramér's V and the rank-biserial correlation count natively (kernels/correlation) when the columns
// are plain numbers or text; other columns take the pandas/SciPy route with the same result.
#include "pykit/pykit.hpp"
#include "pykit/idioms.hpp"

#include "kernels/correlation.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

namespace py = pybind11;
namespace kernels = orva::kernels;

namespace {

using Int64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

struct Deps {
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    py::module_ stats = py::module_::import("scipy.stats");
    py::object counter = py::module_::import("collections").attr("Counter");
    py::object infer_dtype = py::module_::import("pandas.api.types").attr("infer_dtype");
};

Deps& deps() {
    static Deps* d = new Deps();  // kept for the life of the process
    return *d;
}

using pykit::equals;

py::object nan() { return deps().np.attr("nan"); }
py::object float64(double v) { return deps().np.attr("float64")(v); }

using pykit::span_of;

// ---------------------------------------------------------------------------------------------
// Cramér's V

// Category codes of a one-dimensional column of plain numbers or text: in the order pandas groups
// the values (`sorted`) or in order of first appearance, missing values coded -1. None for columns
// of other kinds.
struct Codes {
    Int64Array codes;
    std::size_t categories;
};

std::optional<Codes> category_codes(py::handle column, bool sorted) {
    Deps& d = deps();
    py::object dtype = column.attr("dtype");
    if (!py::isinstance(dtype, d.np.attr("dtype"))) return std::nullopt;  // extension dtypes
    auto kind = dtype.attr("kind").cast<std::string>();
    auto native = [](kernels::CategoryCodes coded) {
        Int64Array codes(static_cast<py::ssize_t>(coded.codes.size()), coded.codes.data());
        return Codes{codes, coded.categories};
    };
    if (kind == "U") {
        // NumPy text: fixed-width records of code points, coded without making str objects.
        auto a = py::array::ensure(column, py::array::c_style);
        const auto itemsize = static_cast<std::size_t>(a.itemsize());
        if (!a || itemsize == 0 || dtype.attr("byteorder").cast<std::string>() == ">") return std::nullopt;
        std::span<const char32_t> records(static_cast<const char32_t*>(a.data()),
                                          static_cast<std::size_t>(a.size()) * (itemsize / 4));
        kernels::CategoryCodes coded;
        {
            py::gil_scoped_release release;
            coded = kernels::text_codes(records, itemsize / 4, sorted);
        }
        return native(std::move(coded));
    }
    // Numbers coded natively, as pandas codes them; a float wider than a double is left to pandas.
    const bool number = kind == "b" || kind == "i" || kind == "u" || kind == "f";
    const auto itemsize = dtype.attr("itemsize").cast<std::size_t>();
    if (number && !(kind == "f" && itemsize > 8)) {
        auto code = [&](auto typed) {
            if (!typed) throw py::error_already_set();
            auto values = span_of(typed);
            kernels::CategoryCodes coded;
            {
                py::gil_scoped_release release;
                if constexpr (std::is_same_v<typename decltype(values)::value_type, double>)
                    coded = kernels::float_codes(values, sorted);
                else
                    coded = kernels::integer_codes(values, sorted);
            }
            return native(std::move(coded));
        };
        if (kind == "f") return code(DoubleArray::ensure(column));
        if (kind == "u" && itemsize == 8)
            return code(py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(column));
        return code(Int64Array::ensure(column));
    }
    bool plain = number ||
                 (kind == "O" && d.infer_dtype(column, py::arg("skipna") = true).cast<std::string>() == "string");
    if (!plain) return std::nullopt;
    py::tuple f = d.pd.attr("factorize")(column, py::arg("sort") = sorted);
    return Codes{Int64Array::ensure(f[0]), static_cast<std::size_t>(py::len(f[1]))};
}

// A one-dimensional NumPy array (not a subclass such as a masked array).
bool plain_array(py::handle a) {
    return py::type::handle_of(a).is(deps().np.attr("ndarray")) && py::reinterpret_borrow<py::array>(a).ndim() == 1;
}

py::object association_of_table(py::object contingency_table) {
    py::object c = contingency_table.attr("to_numpy")();
    py::object np = deps().np;
    if (c.attr("ndim").cast<int>() != 2) c = np.attr("atleast_2d")(c);
    auto shape = c.attr("shape").cast<std::pair<std::size_t, std::size_t>>();
    auto kind = c.attr("dtype").attr("kind").cast<std::string>();
    double v;
    if (kind == "i" || kind == "u" || kind == "b") {
        auto counts = Int64Array::ensure(c);
        v = kernels::cramers_v(span_of(counts), shape.first, shape.second);
    } else {
        auto counts = DoubleArray::ensure(c);
        if (!counts) throw py::error_already_set();
        v = kernels::cramers_v(span_of(counts), shape.first, shape.second);
    }
    return float64(v);
}

py::object cramersv_body(py::object x, py::object y) {
    if (py::len(x) < 2) return nan();
    Deps& d = deps();
    // Two arrays of one length go into the table as they are; other columns are aligned by pandas.
    py::object sx = x, sy = y;
    auto frame = [&]() {
        py::dict columns;
        columns["x"] = x;
        columns["y"] = y;
        py::object df = d.pd.attr("DataFrame")(columns);
        sx = df["x"];
        sy = df["y"];
    };
    const bool arrays = plain_array(x) && plain_array(y) && py::len(x) == py::len(y);
    if (!arrays) frame();
    // The native cross table serves two columns that category_codes codes (NumPy numbers, bools and
    // text, object columns of text); pandas cross-tabulates every other pair.
    auto cx = category_codes(sx, true);
    auto cy = cx ? category_codes(sy, true) : std::nullopt;
    if (cx && cy) {
        kernels::CrossTable table;
        {
            py::gil_scoped_release release;
            table = kernels::cross_tabulate(span_of(cx->codes), span_of(cy->codes), cx->categories, cy->categories);
        }
        if (table.cols < 2 || table.rows < 2) return nan();
        return float64(kernels::cramers_v(table.counts, table.rows, table.cols));
    }
    if (arrays) frame();
    py::object table = d.pd.attr("crosstab")(py::arg("index") = sx, py::arg("columns") = sy);
    if (py::len(table.attr("columns")) < 2 || py::len(table.attr("index")) < 2) return nan();
    return association_of_table(table);
}

// ---------------------------------------------------------------------------------------------
// Rank-biserial correlation and epsilon squared

// The categories of `x` in order of first appearance with their counts (a counter over `x`).
py::list categories_of(py::object x, py::object& counts) {
    counts = deps().counter(x);
    return py::list(counts.attr("keys")());
}

// Codes of `x` (0.. in order of first appearance) when a counter over `x` and NumPy's comparison
// with `asarray(x)` see the same categories, and `y` as float64 when SciPy ranks it as float64.
struct NativeColumns {
    Int64Array codes;
    DoubleArray values;
    std::size_t categories;
};

std::optional<NativeColumns> native_columns(py::object x, py::object xa, py::object ya) {
    Deps& d = deps();
    if (xa.attr("ndim").cast<int>() != 1 || ya.attr("ndim").cast<int>() != 1) return std::nullopt;
    if (py::len(xa) != py::len(ya)) return std::nullopt;
    auto ykind = ya.attr("dtype").attr("kind").cast<std::string>();
    bool float64_y = ykind == "f" && ya.attr("dtype").attr("itemsize").cast<int>() == 8;
    if (!(float64_y || ykind == "b" || ykind == "i" || ykind == "u")) return std::nullopt;
    // One kind of value throughout: a list mixing numbers and text would turn into text here.
    auto inferred = d.infer_dtype(x, py::arg("skipna") = false).cast<std::string>();
    if (inferred != "string" && inferred != "integer" && inferred != "floating" && inferred != "boolean")
        return std::nullopt;
    auto coded = category_codes(xa, false);
    if (!coded) return std::nullopt;
    auto values = DoubleArray::ensure(d.np.attr("asarray")(ya, py::arg("dtype") = "float64"));
    if (!values) throw py::error_already_set();
    auto codes = span_of(coded->codes);
    const auto missing = std::count_if(codes.begin(), codes.end(), [](std::int64_t c) { return c < 0; });
    if (missing == 0) return NativeColumns{coded->codes, values, coded->categories};
    // Missing codes come only from the NaNs of a float column. Each NaN is a category of its own
    // that selects no value: its pairs are NaN, which the maximum keeps only as the first pair's
    // value. When one is the first or second category the general path gives that NaN; otherwise
    // the result is that of the other categories, whose codes keep their order without the NaN rows.
    if (xa.attr("dtype").attr("kind").cast<std::string>() != "f" || codes[0] < 0) return std::nullopt;
    const auto second = std::find_if(codes.begin(), codes.end(), [&](std::int64_t c) { return c != codes[0]; });
    if (second != codes.end() && *second < 0) return std::nullopt;
    const auto kept = static_cast<py::ssize_t>(codes.size()) - static_cast<py::ssize_t>(missing);
    Int64Array kept_codes(kept);
    DoubleArray kept_values(kept);
    {
        auto y = span_of(values);
        std::int64_t* to_code = kept_codes.mutable_data();
        double* to_value = kept_values.mutable_data();
        for (std::size_t r = 0; r < codes.size(); ++r) {
            if (codes[r] < 0) continue;
            *to_code++ = codes[r];
            *to_value++ = y[r];
        }
    }
    return NativeColumns{kept_codes, kept_values, coded->categories};
}

py::object rankbiserial_body(py::object x, py::object y) {
    if (py::len(x) < 2) return nan();
    Deps& d = deps();
    py::object xa = d.np.attr("asarray")(x), ya = d.np.attr("asarray")(y);
    if (auto cols = native_columns(x, xa, ya)) {
        if (cols->categories == 1) return nan();
        double v;
        {
            py::gil_scoped_release release;
            v = kernels::rank_biserial(span_of(cols->codes), span_of(cols->values), cols->categories);
        }
        return float64(v);
    }
    py::object counts;
    py::list xvals = categories_of(x, counts);
    if (py::len(xvals) == 1) return nan();
    py::object best;
    py::object builtins_abs = py::module_::import("builtins").attr("abs");
    py::object best_key;
    const std::size_t m = py::len(xvals);
    // A category unequal to itself (each NaN of a float column is one of its own) selects no value
    // of `y`: every pair holding it takes SciPy's not-a-number for an empty sample, which the
    // maximum keeps only as the first pair's value. Such pairs are not measured: with many missing
    // values they would be most of the pairs.
    std::vector<char> selects_none(m);
    for (std::size_t i = 0; i < m; ++i) {
        PyObject* k = PyList_GET_ITEM(xvals.ptr(), static_cast<py::ssize_t>(i));
        // No identity shortcut here; a comparison that gives no plain truth (pandas' NA) leaves the
        // category to be measured as any other.
        auto differs = py::reinterpret_steal<py::object>(PyObject_RichCompare(k, k, Py_NE));
        const int truth = differs ? PyObject_IsTrue(differs.ptr()) : -1;
        if (truth < 0) PyErr_Clear();
        selects_none[i] = truth > 0;
    }
    if (selects_none[0] || selects_none[1]) return float64(std::nan(""));
    for (std::size_t i = 0; i + 1 < m; ++i) {
        if (selects_none[i]) continue;
        for (std::size_t j = i + 1; j < m; ++j) {
            if (selects_none[j]) continue;
            py::object a = xvals[i], b = xvals[j];
            py::object u = d.stats.attr("mannwhitneyu")(ya[equals(xa, a)], ya[equals(xa, b)])
                               .attr("statistic");
            py::object value = py::int_(2) * u / (counts[a] * counts[b]) - py::int_(1);
            py::object key = builtins_abs(value);
            if (!best || key > best_key) best = value, best_key = key;
        }
    }
    return best;
}

py::object epsilon_square_body(py::object x, py::object y) {
    if (py::len(x) < 2) return nan();
    Deps& d = deps();
    py::object counts;
    py::list categories = categories_of(x, counts);
    if (py::len(categories) == 1) return nan();
    py::object xa = d.np.attr("asarray")(x), ya = d.np.attr("asarray")(y);
    py::list dists;
    for (auto c : categories) dists.append(ya[equals(xa, c)]);
    // All values identical: no ranking to test, so no effect size (the test itself may refuse).
    if (py::len(ya) > 0 && d.np.attr("all")(equals(ya, ya.attr("flat")[py::int_(0)])).cast<bool>())
        return nan();
    py::object h = d.stats.attr("kruskal")(*dists).attr("statistic");
    py::int_ n(py::len(ya));
    return h * (n + py::int_(1)) / (n * n - py::int_(1));
}

py::object pearson_body(py::object x, py::object y) {
    if (py::len(x) < 2 || py::len(y) < 2) return nan();
    return deps().np.attr("corrcoef")(x, y)[py::make_tuple(0, 1)];
}

}  // namespace

ORVA_MODULE("orva.measures", m) {
    py::module_ typing = py::module_::import("typing");
    py::object List = typing.attr("List"), Any = typing.attr("Any"), Callable = typing.attr("Callable");
    py::object list_any = List[Any];

    py::list catalogue;
    m.attr("CORRELATION_MEASURES") = catalogue;
    py::object Measure = pykit::make_namedtuple(m, "Measure", {"name", "value"});
    m.attr("MeasureCallback") = Callable[py::make_tuple(py::make_tuple(list_any, list_any), Measure)];

    // Signatures name typing's aliases and types the module does not bind.
    py::dict names;
    names["List"] = List;
    names["Any"] = Any;
    names["Callable"] = Callable;
    names["Number"] = py::module_::import("numbers").attr("Number");
    names["DataFrame"] = py::module_::import("pandas").attr("DataFrame");
    auto typed = [&](const std::string& text) { return pykit::Signature(text, names); };

    pykit::define(m, "association", typed("(contingency_table: DataFrame)"),
                  [](const pykit::Args& a) { return association_of_table(a["contingency_table"]); });

    py::object correlation_measure = pykit::define(
        m, "correlation_measure",
        typed("(custom_measure_callable: Callable[[List[Any], List[Any]], Number]) -> MeasureCallback"),
        [catalogue, Measure](const pykit::Args& a) {
            py::object f = a["custom_measure_callable"];
            py::object wrapper = pykit::function(
                "wrapped_metric", "correlation_measure.<locals>.wrapped_metric", "orva.measures",
                [f, Measure](py::args args, py::kwargs kwargs) {
                    py::object value = f(*args, **kwargs);
                    return Measure(f.attr("__name__"), value);
                });
            pykit::update_wrapper(wrapper, f);
            py::list(catalogue).append(wrapper);  // the registration step: one entry per decoration
            return wrapper;
        });
    pykit::with_doc(correlation_measure,
                    "Register a function as a correlation measure.\n\n"
                    "Args:\n"
                    "    custom_measure_callable: function of two columns that returns a number.\n\n"
                    "Returns:\n"
                    "    The registered wrapper, which returns a Measure named after the function.");

    // The built-in measures, in catalogue order.
    struct Builtin {
        const char* name;
        py::object (*body)(py::object, py::object);
        bool categorical_x;
        bool categorical_y;
        const char* summary;
    };
    const Builtin builtins[] = {
        {"pearsons", &pearson_body, false, false, "Pearson's product-moment correlation coefficient."},
        {"spearmans", nullptr, false, false, "Spearman's rank-order correlation coefficient."},
        {"cramersv", &cramersv_body, true, true, "Cramer's V of two categorical columns."},
        {"pointbiserial", &pearson_body, false, false,
         "Point-biserial correlation of a binary and a continuous column."},
        {"rankbiserial", &rankbiserial_body, true, false,
         "Rank-biserial correlation of a categorical and a continuous column."},
        {"epsilonSquare", &epsilon_square_body, true, false,
         "Epsilon-squared effect size of a categorical and a continuous column."},
    };
    for (const auto& b : builtins) {
        std::string sig = std::string("(x: ") + (b.categorical_x ? "List[Any]" : "List[float]") +
                          ", y: " + (b.categorical_y ? "List[Any]" : "List[float]") + ") -> float";
        auto body = b.body;
        py::object fn = pykit::function_from(b.name, b.name, "orva.measures", typed(sig), py::dict(m.attr("__dict__")),
                                             [body](const pykit::Args& a) -> py::object {
                                                 if (body) return body(a["x"], a["y"]);
                                                 return py::module_::import("scipy.stats")
                                                     .attr("spearmanr")(a["x"], a["y"])[py::int_(0)];
                                             });
        std::string doc = std::string(b.summary) +
                          "\n\nArgs:\n    x: the first column.\n    y: the second column.\n\n"
                          "Returns:\n    The measure, NaN when the columns are too short to tell.";
        pykit::with_doc(fn, doc.c_str());
        m.attr(b.name) = correlation_measure(fn);
    }
}

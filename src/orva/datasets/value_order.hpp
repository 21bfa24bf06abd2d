// Ascending order of distinct values with the missing ones last, as one marker.
//
// A column's distinct values may include a missing value (NaN, None, NaT, NA), which has no place
// among the others (NaN compares false with everything, None cannot be compared with text). The
// present values are sorted as Python sorts them (values that cannot be ordered against each other
// raise TypeError), and the first missing value found stands for all missing values, after them.
// Category columns take one total order instead (`precedes`, `distinct_ascending`).
#pragma once

#include "pykit/pykit.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orva::datasets {

namespace py = pybind11;

// Whether `value` is a missing scalar as pandas sees it (None, NaN, NaT, NA, a NaN decimal ...).
inline bool is_missing(py::handle value) {
    if (value.is_none()) return true;
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
    static py::handle pd = py::module_::import("pandas").release();
    if (!pd.attr("api").attr("types").attr("is_scalar")(value).cast<bool>()) return false;
    return py::bool_(pd.attr("isna")(value)).cast<bool>();
}

// The kind of a present value for ordering values of different kinds: numbers, then text, then
// anything else.
inline int value_rank(py::handle value) {
    if (PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return 0;
    if (PyUnicode_Check(value.ptr())) return 1;
    static py::handle number = py::object(py::module_::import("numbers").attr("Number")).release();
    return py::isinstance(value, number) ? 0 : 2;
}

// One total order of present values: Python's own `<` between values of one kind (numbers among
// themselves, text among themselves), numbers before text before anything else, and values that
// Python cannot compare ordered by their type's name, then their repr.
inline bool precedes(py::handle a, py::handle b) {
    int ra = value_rank(a), rb = value_rank(b);
    if (ra != rb) return ra < rb;
    int less = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (less >= 0) return less == 1;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    auto key = [](py::handle v) {
        return std::make_pair(std::string(Py_TYPE(v.ptr())->tp_name), py::repr(v).cast<std::string>());
    };
    return key(a) < key(b);
}

struct ValueOrder {
    std::vector<Py_ssize_t> ascending;  // positions of the present values, in ascending order of value
    Py_ssize_t first_missing = -1;      // position of the first missing value, -1 when none
};

// The order of the values of `values` (a one-dimensional array or sequence, usually distinct): with
// `total`, the order of `precedes`; without, Python's `<`, which raises TypeError between values it
// cannot compare.
inline ValueOrder order_values(py::handle values, bool total = false) {
    ValueOrder order;
    py::module_ np = py::module_::import("numpy");
    if (py::isinstance(values, np.attr("ndarray")) &&
        std::string_view("biuf").find(values.attr("dtype").attr("kind").cast<char>()) != std::string_view::npos) {
        // Plain numbers: NumPy sorts them as Python would, and only NaN is missing.
        py::array_t<bool> missing = py::module_::import("pandas").attr("isna")(values);
        py::array_t<Py_ssize_t> positions = np.attr("flatnonzero")(np.attr("logical_not")(missing));
        auto sorted_positions = py::object(positions[np.attr("argsort")(values[positions], py::arg("kind") = "stable")])
                                    .cast<py::array_t<Py_ssize_t>>();
        order.ascending.assign(sorted_positions.data(), sorted_positions.data() + sorted_positions.size());
        for (Py_ssize_t i = 0; i < missing.size(); ++i)
            if (missing.data()[i]) {
                order.first_missing = i;
                break;
            }
        return order;
    }
    std::vector<py::object> items;
    for (py::handle item : values) items.push_back(py::reinterpret_borrow<py::object>(item));
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(items.size()); ++i) {
        if (!is_missing(items[i]))
            order.ascending.push_back(i);
        else if (order.first_missing < 0)
            order.first_missing = i;
    }
    std::stable_sort(order.ascending.begin(), order.ascending.end(), [&](Py_ssize_t a, Py_ssize_t b) {
        if (total) return precedes(items[a], items[b]);
        int less = PyObject_RichCompareBool(items[a].ptr(), items[b].ptr(), Py_LT);
        if (less < 0) throw py::error_already_set();
        return less == 1;
    });
    return order;
}

// Whether `values` is a one-dimensional object array (or Series) of real numbers (Python floats,
// and Python ints of at most 2**53 in size, which float64 holds exactly), and whether a NaN is
// among them.
struct RealObjects {
    bool real = false, nan = false;
};
inline RealObjects real_objects(py::handle values) {
    RealObjects out;
    py::object held = py::reinterpret_borrow<py::object>(values);
    if (!py::isinstance<py::array>(held)) {
        static py::handle series = py::object(py::module_::import("pandas").attr("Series")).release();
        if (!py::isinstance(held, series)) return out;
        held = held.attr("to_numpy")();
    }
    auto a = py::reinterpret_borrow<py::array>(held);
    if (a.ndim() != 1 || a.dtype().kind() != 'O' || a.shape(0) == 0) return out;
    const char* data = static_cast<const char*>(a.data());
    for (py::ssize_t i = 0; i < a.shape(0); ++i) {
        PyObject* v = *reinterpret_cast<PyObject* const*>(data + i * a.strides(0));
        if (PyFloat_CheckExact(v)) {
            out.nan = out.nan || std::isnan(PyFloat_AS_DOUBLE(v));
        } else if (PyLong_CheckExact(v)) {
            int overflow = 0;
            const long long l = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow || l > (1LL << 53) || l < -(1LL << 53)) return {};
        } else {
            return {};
        }
    }
    out.real = true;
    return out;
}

// Real numbers held as objects, with a NaN among them, as float64; any other value as it is. NumPy
// sorts objects by `<`, which a NaN fails whichever way it is asked: the order, the distinct values,
// the quantiles and the histogram of such an array would depend on where its NaN lie. As float64
// they are those of the same numbers in a column of numbers (NaN last, counted in no bucket).
inline py::object floats_where_nan(py::handle values) {
    const RealObjects r = real_objects(values);
    if (!r.real || !r.nan) return py::reinterpret_borrow<py::object>(values);
    return py::module_::import("numpy").attr("asarray")(values, py::arg("dtype") = "float64");
}

// The distinct present values of `values` ascending, as `numpy.unique(values).tolist()` gives them
// wherever NumPy can sort the values; where it cannot (numbers beside text, text beside missing
// values) the order of `precedes`, with the missing values left out.
inline py::list distinct_ascending(py::handle values) {
    py::module_ np = py::module_::import("numpy");
    try {
        return np.attr("unique")(values).attr("tolist")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    py::object distinct = py::module_::import("pandas").attr("unique")(
        np.attr("asarray")(values, py::arg("dtype") = "object").attr("ravel")());
    ValueOrder order = order_values(distinct, true);
    py::list out;
    for (Py_ssize_t i : order.ascending) out.append(distinct[py::int_(i)]);
    return out;
}

// The kind of every item of a one-dimensional object array that Python's `<` orders among its own
// kind without fail: 1 for text only, 2 for numbers only (bool, int, float, NaN among them), 0 for
// anything else (other types, or text beside numbers). An empty array counts as both.
inline int plain_kind(py::handle values) {
    auto array = py::reinterpret_borrow<py::array>(values);
    const Py_ssize_t n = array.size();
    if (n == 0) return 3;
    PyObject* const* items = static_cast<PyObject* const*>(array.data());
    const Py_ssize_t stride = array.strides(0) / static_cast<Py_ssize_t>(sizeof(PyObject*));
    auto number = [](PyObject* v) { return PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v); };
    int kind = PyUnicode_CheckExact(items[0]) ? 1 : number(items[0]) ? 2 : 0;
    if (kind == 0) return 0;
    for (Py_ssize_t i = 1; i < n; ++i) {
        PyObject* v = items[i * stride];
        if (kind == 1 ? !PyUnicode_CheckExact(v) : !number(v)) return 0;
    }
    return kind;
}

// Whether NumPy sorts the items of two object arrays together without trying: all text, or all
// plain numbers.
inline bool sortable_together_at_sight(py::handle a, py::handle b) { return (plain_kind(a) & plain_kind(b)) != 0; }

// Two samples of one categorical feature whose values NumPy cannot sort together (numbers beside
// text, text beside missing values), as the positions of their categories in the one order of
// `distinct_ascending`, alike in both samples, the missing values left out. Empty when NumPy sorts
// them: such samples are read as they are.
inline std::optional<std::pair<py::object, py::object>> coded_if_unsortable(py::handle sample1, py::handle sample2) {
    py::module_ np = py::module_::import("numpy");
    py::object a = np.attr("asarray")(sample1, py::arg("dtype") = "object").attr("ravel")();
    py::object b = np.attr("asarray")(sample2, py::arg("dtype") = "object").attr("ravel")();
    if (sortable_together_at_sight(a, b)) return std::nullopt;
    py::object both = np.attr("concatenate")(py::make_tuple(a, b));
    try {
        np.attr("unique")(both);
        return std::nullopt;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    py::object categories = py::module_::import("pandas").attr("Index")(distinct_ascending(both),
                                                                        py::arg("dtype") = "object");
    auto coded = [&](py::handle x) {
        py::object codes = categories.attr("get_indexer")(x);
        return py::object(codes[codes.attr("__ge__")(0)]).attr("astype")("float64");
    };
    return std::make_pair(coded(a), coded(b));
}

// The value of a drift measure between two samples of a feature. Samples the measure cannot read
// because NumPy cannot sort their values together are measured on their codes, as the drift scans
// read them; every other failure is the measure's own.
inline py::object drift_value_of(py::handle measure, py::handle base, py::handle comparison, const py::dict& kwargs) {
    try {
        return measure(base, comparison, **kwargs).attr("value");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        auto codes = coded_if_unsortable(base, comparison);
        if (!codes) throw;
        return measure(codes->first, codes->second, **kwargs).attr("value");
    }
}

// The values of `values` in that order: the present ones ascending, then the first missing one.
// With `total` the present ones take the order of `precedes`.
inline py::list sorted_missing_last(py::handle values, bool total = false) {
    ValueOrder order = order_values(values, total);
    py::list out;
    for (Py_ssize_t i : order.ascending) out.append(values[py::int_(i)]);
    if (order.first_missing >= 0) out.append(values[py::int_(order.first_missing)]);
    return out;
}

// Every item of `items` ascending as `sorted` gives them where Python can order them; otherwise the
// present ones in the order of `precedes`, then the missing ones as they come.
inline py::list sorted_all(py::handle items) {
    py::list listed(py::reinterpret_borrow<py::object>(items));
    try {
        return py::module_::import("builtins").attr("sorted")(listed);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    ValueOrder order = order_values(listed, true);
    py::list out;
    for (Py_ssize_t i : order.ascending) out.append(listed[i]);
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(listed)); ++i)
        if (is_missing(listed[i])) out.append(listed[i]);
    return out;
}

}  // namespace orva::datasets

// orva.datasets.pandas.base_pandas_dataset, histograms: the labels and counts of one column's
// categories, or of equal-width bins of a numeric column, for the summary charts.
#include "orva/datasets/pandas/base_pandas_dataset.hpp"

#include <optional>

namespace py = pybind11;

namespace {

// Most distinct values a numeric column may have to be counted value by value (integer-encoded).
constexpr std::size_t kMaxEncodedValues = 100;

// True when `x` equals its integer conversion (2.0 yes, 2.5 no); an infinity is not whole.
bool is_whole(py::handle x) {
    static auto* int_type = new py::object(py::module_::import("builtins").attr("int"));
    PyObject* as_int = PyObject_CallOneArg(int_type->ptr(), x.ptr());
    if (!as_int) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            return false;
        }
        throw py::error_already_set();
    }
    auto whole = py::reinterpret_steal<py::object>(as_int);
    return py::reinterpret_borrow<py::object>(x).equal(whole);
}

// The number of distinct values of an integer-encoded numeric column (at most 100 distinct values,
// all whole); nothing for any other. Missing values are no values here: they take no part in the
// test nor in the count (one bin per value).
std::optional<std::size_t> encoded_values(py::handle column) {
    py::object distinct = column.attr("unique")();
    py::object missing = py::module_::import("pandas").attr("isna")(distinct);
    py::object present = distinct[missing.attr("__invert__")()];
    std::size_t k = py::len(present);
    if (k > kMaxEncodedValues) return std::nullopt;
    for (py::handle x : present)
        if (!is_whole(x)) return std::nullopt;
    return k;
}

py::list histogram(py::object self, py::object feature_name, py::object bins) {
    static auto* str_index = new py::object(py::module_::import("orva.datasets.utils").attr("str_index"));
    static auto* is_numeric_dtype =
        new py::object(py::module_::import("pandas.api.types").attr("is_numeric_dtype"));

    py::object df = self.attr("to_dataframe")();
    if (!df.attr("columns").contains(feature_name))
        pykit::raise(PyExc_ValueError, "No feature, protected feature, prediction or target " +
                                           py::str(feature_name).cast<std::string>() + " in dataset.");
    // The first column of that name.
    py::object position = py::list(df.attr("columns")).attr("index")(feature_name);
    py::object column = df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
    py::object dtype = column.attr("dtype");

    py::object counts;
    bool encoded = true;
    if (py::str(dtype.attr("name")).cast<std::string>() == "object" || !(*is_numeric_dtype)(dtype).cast<bool>()) {
        // Categories in order of first appearance (of the categories for a categorical column).
        counts = column.attr("value_counts")(py::arg("sort") = false);
    } else {
        // Equal-width bins, closed on the right: one per value when integer-encoded.
        auto k = encoded_values(column);
        // A column without a value (all missing) has no bins and nothing to count.
        if (k == std::size_t{0}) return py::list(py::make_tuple(py::list(), py::list()));
        encoded = k.has_value();
        counts = column.attr("value_counts")(py::arg("bins") = encoded ? py::object(py::int_(*k)) : bins,
                                             py::arg("sort") = false);
    }
    py::list labels, values;
    py::object use_int_bins = py::bool_(encoded);
    for (py::handle index : counts.attr("index")) labels.append((*str_index)(index, use_int_bins));
    for (py::handle c : counts) values.append(py::int_(py::reinterpret_borrow<py::object>(c)));
    py::list out;
    out.append(labels);
    out.append(values);
    return out;
}

}  // namespace

ORVA_MODULE_PART("orva.datasets.pandas.base_pandas_dataset", "histogram", m) {
    namespace bpd = orva::base_pandas_dataset;
    bpd::add_method(m, "histogram", "(self, feature_name: str, bins: int = 15)", [](const pykit::Args& a) {
        return histogram(a["self"], a["feature_name"], a["bins"]);
    });
}

// orva.datasets.pandas.base_pandas_dataset, segment statistics: median, mean, quantiles, extremes,
// distinct values, the single-value test and the standard deviation pooled with another dataset,
// of one column on one part of the rows, optionally restricted by a condition.
//
// Each reads its values through `get_segment_data` on the dataset object itself (all arguments by
// keyword), so a dataset that serves some column its own way is served by its own override, and
// reduces them with pandas, which skips missing values. The distinct values are sorted with the
// missing ones last, as one value.
#include "orva/datasets/pandas/base_pandas_dataset.hpp"
#include "orva/datasets/value_order.hpp"

namespace py = pybind11;
namespace bpd = orva::base_pandas_dataset;

namespace {

#define ORVA_SEGMENT_ARGS "dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ''"

// The values of two Series of finite float64 values, one after the other in one array, on
// which NumPy's standard deviation gives the bits pandas gives for the two joined (both sum the
// same values pairwise, square the same differences and divide by the same count); none for any
// other pair, which pandas joins, or where pandas would not reduce with NumPy.
std::optional<py::array_t<double>> pooled_floats(py::handle first, py::handle second) {
    // Where pandas reduces with bottleneck, which sums otherwise, pandas itself is asked.
    static PyObject* nanops = py::module_::import("pandas.core.nanops").release().ptr();
    if (py::getattr(nanops, "_USE_BOTTLENECK", py::none()).ptr() != Py_False) return std::nullopt;
    static PyObject* series = py::object(py::module_::import("pandas").attr("Series")).release().ptr();
    static PyObject* float64 = py::object(py::dtype::of<double>()).release().ptr();
    std::vector<py::array> parts;
    std::size_t n = 0;
    for (py::handle s : {first, second}) {
        if (reinterpret_cast<PyObject*>(Py_TYPE(s.ptr())) != series) return std::nullopt;
        py::object dtype = s.attr("dtype"_id);
        if (!dtype.is(py::handle(float64)) && !dtype.equal(py::handle(float64))) return std::nullopt;
        py::object values = s.attr("to_numpy"_id)();
        if (!py::isinstance<py::array>(values)) return std::nullopt;
        auto a = py::reinterpret_borrow<py::array>(values);
        if (a.ndim() != 1 || (!a.dtype().is(py::handle(float64)) && !a.dtype().equal(py::handle(float64)))) return std::nullopt;
        n += static_cast<std::size_t>(a.shape(0));
        parts.push_back(std::move(a));
    }
    if (n == 0) return std::nullopt;
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    double* o = out.mutable_data();
    for (const py::array& a : parts) {
        const char* data = static_cast<const char*>(a.data());
        const py::ssize_t stride = a.strides(0);
        for (py::ssize_t i = 0; i < a.shape(0); ++i) {
            const double v = *reinterpret_cast<const double*>(data + i * stride);
            if (!std::isfinite(v)) return std::nullopt;  // NaN: pandas skips it; infinities: pandas may take them as missing
            *o++ = v;
        }
    }
    return out;
}

// The values of the call's column (`name`) on its part and rows (`dataset_segment`, `mask`), read
// from `dataset` (the call's own `self` when not given).
py::object segment_data(const pykit::Args& a, py::object dataset = py::object()) {
    if (!dataset) dataset = a["self"];
    return dataset.attr("get_segment_data")(py::arg("name") = a["name"],
                                            py::arg("dataset_segment") = a["dataset_segment"],
                                            py::arg("mask") = a["mask"]);
}

// Whether `name` is a feature (identifier and date features included) or the target.
bool known_column(py::object self, py::object name) {
    int found = PySequence_Contains(self.attr("all_feature_names").ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1 || name.equal(self.attr("target_name"));
}

// The distinct values of a column, present ones in the one order of category values, missing last.
py::list distinct_sorted(const pykit::Args& a) {
    return orva::datasets::sorted_missing_last(segment_data(a).attr("unique")(), true);
}

// Adds a statistic `name(self, column name, dataset_segment, mask)` that reduces the column's values.
template <typename Reduce>
void add_reduction(py::module_& m, const char* name, const char* returns, Reduce reduce) {
    std::string signature = std::string("(self, name: str, " ORVA_SEGMENT_ARGS ") -> ") + returns;
    bpd::add_method(
        m, name, signature.c_str(),
        [reduce](const pykit::Args& a) { return reduce(segment_data(a)); });
}

}  // namespace

ORVA_MODULE_PART("orva.datasets.pandas.base_pandas_dataset", "statistics", m) {
    bpd::add_method(
        m, "get_feature_categories", "(self, name: str, " ORVA_SEGMENT_ARGS ") -> Tuple[Any, ...]",
        [](const pykit::Args& a) {
            if (!known_column(a["self"], a["name"])) return py::tuple();
            return py::tuple(distinct_sorted(a));
        });

    bpd::add_method(
        m, "all_identical", "(self, name: str, " ORVA_SEGMENT_ARGS ") -> bool",
        [](const pykit::Args& a) {
            if (!known_column(a["self"], a["name"]))
                pykit::raise(PyExc_ValueError, "Unknown feature " + py::str(a["name"]).cast<std::string>());
            return py::bool_(py::len(distinct_sorted(a)) == 1);
        });

    add_reduction(m, "median", "float", [](py::object values) { return values.attr("median")(); });
    add_reduction(m, "mean", "float", [](py::object values) { return values.attr("mean")(); });

    bpd::add_method(
        m, "quantiles", "(self, name: str, quantile_vals: List[float], " ORVA_SEGMENT_ARGS ") -> List[float]",
        [](const pykit::Args& a) {
            py::object result = segment_data(a).attr("quantile")(a["quantile_vals"]);
            PyObject* values = PySequence_List(result.ptr());
            if (!values) throw py::error_already_set();
            return py::reinterpret_steal<py::list>(values);
        });

    // The extremes of the present values: pandas would compare the missing values of a text column
    // with its texts and fail.
    py::module_ np = py::module_::import("numpy");
    add_reduction(m, "feature_min", "Any", [np](py::object values) { return np.attr("min")(values.attr("dropna")()); });
    add_reduction(m, "feature_max", "Any", [np](py::object values) { return np.attr("max")(values.attr("dropna")()); });

    bpd::add_method(
        m, "feature_combined_std",
        "(self, other_dataset: 'AbstractDataset[T, S]', name: str, " ORVA_SEGMENT_ARGS ") -> float",
        [np](const pykit::Args& a) {
            py::object other = a["other_dataset"];
            if (other.attr("data_backend").not_equal(a["self"].attr("data_backend")))
                pykit::raise(PyExc_ValueError, "Incompatible dataset backends");
            py::object mine = segment_data(a);
            py::object theirs = segment_data(a, other);
            if (auto floats = pooled_floats(mine, theirs)) return np.attr("std")(*floats);
            py::object pooled = py::module_::import("pandas").attr("concat")(py::make_tuple(mine, theirs));
            return np.attr("std")(pooled);
        });
}

#undef ORVA_SEGMENT_ARGS

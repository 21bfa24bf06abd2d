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

py::object segment_data(py::object self, py::object name, py::object segment, py::object mask) {
    return self.attr("get_segment_data")(py::arg("name") = name, py::arg("dataset_segment") = segment,
                                         py::arg("mask") = mask);
}

// Whether `name` is a feature (identifier and date features included) or the target.
bool known_column(py::object self, py::object name) {
    int found = PySequence_Contains(self.attr("all_feature_names").ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1 || name.equal(self.attr("target_name"));
}

// The distinct values of a column, present ones in the one order of category values, missing last.
py::list distinct_sorted(py::object self, py::object name, py::object segment, py::object mask) {
    return orva::datasets::sorted_missing_last(segment_data(self, name, segment, mask).attr("unique")(), true);
}

// Adds a statistic `name(self, column name, dataset_segment, mask)` that reduces the column's values.
template <typename Reduce>
void add_reduction(py::module_& m, const char* name, const char* returns, Reduce reduce) {
    std::string signature = std::string("(self, name: str, " ORVA_SEGMENT_ARGS ") -> ") + returns;
    bpd::add_method(
        m, name, signature.c_str(),
        [reduce](py::object self, py::object column, py::object segment, py::object mask) {
            return reduce(segment_data(self, column, segment, mask));
        },
        py::arg("name"), py::arg("dataset_segment"), py::arg("mask"));
}

}  // namespace

ORVA_MODULE_PART("orva.datasets.pandas.base_pandas_dataset", "statistics", m) {
    bpd::add_method(
        m, "get_feature_categories", "(self, name: str, " ORVA_SEGMENT_ARGS ") -> Tuple[Any, ...]",
        [](py::object self, py::object name, py::object segment, py::object mask) {
            if (!known_column(self, name)) return py::tuple();
            return py::tuple(distinct_sorted(self, name, segment, mask));
        },
        py::arg("name"), py::arg("dataset_segment"), py::arg("mask"));

    bpd::add_method(
        m, "all_identical", "(self, name: str, " ORVA_SEGMENT_ARGS ") -> bool",
        [](py::object self, py::object name, py::object segment, py::object mask) {
            if (!known_column(self, name))
                pykit::raise(PyExc_ValueError, "Unknown feature " + py::str(name).cast<std::string>());
            return py::len(distinct_sorted(self, name, segment, mask)) == 1;
        },
        py::arg("name"), py::arg("dataset_segment"), py::arg("mask"));

    add_reduction(m, "median", "float", [](py::object values) { return values.attr("median")(); });
    add_reduction(m, "mean", "float", [](py::object values) { return values.attr("mean")(); });

    bpd::add_method(
        m, "quantiles", "(self, name: str, quantile_vals: List[float], " ORVA_SEGMENT_ARGS ") -> List[float]",
        [](py::object self, py::object name, py::object quantile_vals, py::object segment, py::object mask) {
            py::object result = segment_data(self, name, segment, mask).attr("quantile")(quantile_vals);
            PyObject* values = PySequence_List(result.ptr());
            if (!values) throw py::error_already_set();
            return py::reinterpret_steal<py::list>(values);
        },
        py::arg("name"), py::arg("quantile_vals"), py::arg("dataset_segment"),
        py::arg("mask"));

    // The extremes of the present values: pandas would compare the missing values of a text column
    // with its texts and fail.
    py::module_ np = py::module_::import("numpy");
    add_reduction(m, "feature_min", "Any", [np](py::object values) { return np.attr("min")(values.attr("dropna")()); });
    add_reduction(m, "feature_max", "Any", [np](py::object values) { return np.attr("max")(values.attr("dropna")()); });

    bpd::add_method(
        m, "feature_combined_std",
        "(self, other_dataset: 'AbstractDataset[T, S]', name: str, " ORVA_SEGMENT_ARGS ") -> float",
        [np](py::object self, py::object other, py::object name, py::object segment, py::object mask) {
            if (other.attr("data_backend").not_equal(self.attr("data_backend")))
                pykit::raise(PyExc_ValueError, "Incompatible dataset backends");
            py::object mine = segment_data(self, name, segment, mask);
            py::object theirs = segment_data(other, name, segment, mask);
            py::object pooled = py::module_::import("pandas").attr("concat")(py::make_tuple(mine, theirs));
            return np.attr("std")(pooled);
        },
        py::arg("other_dataset"), py::arg("name"), py::arg("dataset_segment"),
        py::arg("mask"));
}

#undef ORVA_SEGMENT_ARGS

// orva.datasets.pandas.base_pandas_dataset: what the files of the module share. The module body
// (base_pandas_dataset.cpp) builds BasePandasDatasetMixin; each further topic is a part in a file
// base_pandas_dataset_<topic>.cpp that adds its members to the finished class:
//
//   ORVA_MODULE_PART("orva.datasets.pandas.base_pandas_dataset", "statistics", m) {
//       namespace bpd = orva::base_pandas_dataset;
//       bpd::add_method(m, "median", "(self, name: str, dataset_segment: DatasetSegment = "
//                                    "DatasetSegment.ALL, mask: str = '') -> float",
//                       [](py::object self, py::object name, py::object segment, py::object mask) { ... },
//                       py::arg("name"), py::arg("dataset_segment"), py::arg("mask"));
//       // a member with the process-wide memo of 128 entries:
//       bpd::memoise(m, "filter_count");
//   }
#pragma once

#include "pykit/pykit.hpp"

namespace orva::base_pandas_dataset {

namespace py = pybind11;

inline constexpr const char* kModule = "orva.datasets.pandas.base_pandas_dataset";
inline constexpr const char* kClass = "BasePandasDatasetMixin";

// Adds the method `name` to BasePandasDatasetMixin (bound in `m`): `f` takes `self` first and
// `extra` names the other parameters; `signature` is the Python signature that inspection shows
// and calls are bound with, its annotations and defaults evaluated in the module's namespace (which
// holds pd, np, the typing names, DatasetSegment, DataBackend, the profile types). Returns it.
template <typename F, typename... Extra>
py::object add_method(py::module_& m, const char* name, const char* signature, F&& f, const Extra&... extra) {
    py::object fn = pykit::function(name, std::string(kClass) + "." + name, kModule, std::forward<F>(f),
                                    py::arg("self"), extra...);
    pykit::with_module_signature(fn, signature, m.attr("__dict__"));
    m.attr(kClass).attr(name) = fn;
    return fn;
}

// Wraps the class's method `name` in `functools.lru_cache(maxsize=128)`: one memo for the whole
// process, shared by every dataset, keyed by the dataset and the arguments exactly as passed.
void memoise(py::module_& m, const char* name);

// A passed target, prediction or other per-row series must have a value for every feature row of
// its part: side by side, a shorter one would leave missing values in the rows it lacks, a longer
// one would add rows. ValueError "Expecting <n> rows in <part_name> (as in <features_name>) but you
// provided <m>." otherwise; None passes.
void check_rows(py::handle part, const char* part_name, py::handle features, const char* features_name);

// DatasetSegment.ALL, the default of every `dataset_segment` parameter.
py::object segment_all(py::module_& m);

// The frame that the conditions of `segment` are evaluated on: `_all_data` for ALL, the part's
// feature frame for the others.
py::object segment_frame(py::handle self, py::handle segment);

// The ordering check on `table`, a dataset's columns with one row per row of the whole data (in the
// order training, validation, test), once `gt_feature` and `lt_feature` are known to be among them:
// an iterator of (label, row) pairs over the rows whose `lt_feature` value is greater than their
// `gt_feature` value, each row holding "order_violation_id", `lt_feature` and `gt_feature`. Adds its
// working column to `table`.
py::object ordering_violations(py::handle self, py::object table, py::object gt_feature, py::object lt_feature,
                               py::object ids);

}  // namespace orva::base_pandas_dataset

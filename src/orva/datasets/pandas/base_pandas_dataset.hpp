// orva.datasets.pandas.base_pandas_dataset: what the files of the module share. The module body
// (base_pandas_dataset.cpp) builds BasePandasDatasetMixin; each further topic is a part in a file
// base_pandas_dataset_<topic>.cpp that adds its members to the finished class:
//
//   ORVA_MODULE_PART("orva.datasets.pandas.base_pandas_dataset", "statistics", m) {
//       namespace bpd = orva::base_pandas_dataset;
//       bpd::add_method(m, "median", "(self, name: str, dataset_segment: DatasetSegment = "
//                                    "DatasetSegment.ALL, mask: str = '') -> float",
//                       [](const pykit::Args& a) -> py::object { ... a["name"] ... });
//       // a member with the process-wide memo of 128 entries:
//       bpd::memoise(m, "filter_count");
//   }
#pragma once

#include "pykit/pykit.hpp"

namespace orva::base_pandas_dataset {

namespace py = pybind11;

inline constexpr const char* kModule = "orva.datasets.pandas.base_pandas_dataset";
inline constexpr const char* kClass = "BasePandasDatasetMixin";

// The parameters of BasePandasDatasetMixin.__init__ after `self`, as its signature writes them; a
// concrete dataset whose constructor takes them all and more writes its signature from them.
inline constexpr const char* kInitParameters =
    "x_train: Optional[pd.DataFrame] = None, y_train: Optional[pd.Series] = None, "
    "prediction_train: Optional[pd.Series] = None, x_valid: Optional[pd.DataFrame] = None, "
    "y_valid: Optional[pd.Series] = None, prediction_valid: Optional[pd.Series] = None, "
    "x_test: Optional[pd.DataFrame] = None, y_test: Optional[pd.Series] = None, "
    "prediction_test: Optional[pd.Series] = None, feature_names: Optional[Sequence[str]] = None, "
    "categorical_features: Optional[Sequence[str]] = None, continuous_features: Optional[Sequence[str]] = None, "
    "date_features: Optional[Sequence[str]] = None, id_features: Optional[Sequence[str]] = None, "
    "history: Optional[List[Tuple[str, str, dict]]] = None, target_name: Optional[str] = None, "
    "prediction_name: Optional[str] = None, name: Optional[str] = None, target_categorical: bool = True, "
    "prediction_categorical: bool = True";

// The body of BasePandasDatasetMixin.__init__: reads the arguments of those parameters by name (and
// no others), so the constructor of such a dataset hands its own arguments on.
void init(const pykit::Args& a);

// Adds the method `name` to BasePandasDatasetMixin (bound in `m`) with the Python signature
// `signature`, which inspection shows and calls are bound with, its annotations and defaults
// evaluated in the module's namespace (which holds pd, np, the typing names, DatasetSegment,
// DataBackend, the profile types); `body` reads the bound arguments by name (`self` too). Returns it.
py::object add_method(py::module_& m, const char* name, const pykit::Signature& signature, pykit::Body body);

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

// The profile of column `feature` (its values `series`, a pandas Series) that the built-in
// `get_feature_profile` gives from the list of the values, read from the column's array where the
// dataset's class keeps the built-in and the column holds 64-bit numbers, truth values or text
// alone; None otherwise (the caller then profiles the list).
py::object array_profile(py::handle self, py::handle feature, py::handle series, py::handle kind, py::handle condition);

}  // namespace orva::base_pandas_dataset

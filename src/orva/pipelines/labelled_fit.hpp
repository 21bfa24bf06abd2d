// Fitting a model on the rows that have a label: a row without one (NaN, None) teaches a model
// nothing, and most estimators refuse it.
#pragma once

#include "pykit/pykit.hpp"

namespace orva::pipelines {

namespace py = pybind11;

// `model.fit(x, y)` on the rows of `x` and `y` whose label is present (rows selected with a boolean
// array, for NumPy arrays and pandas frames alike); `log` says how many rows were left out.
inline void fit_labelled(py::handle log, py::handle model, py::object x, py::object y) {
    py::module_ np = py::module_::import("numpy");
    py::object missing = np.attr("asarray")(py::module_::import("pandas").attr("isna")(y));
    auto unlabelled = np.attr("count_nonzero")(missing).cast<long long>();
    if (unlabelled > 0 && missing.attr("ndim").cast<int>() == 1) {
        log.attr("info")(py::str("{} rows without a label are left out of the fit").attr("format")(unlabelled));
        py::object labelled = np.attr("logical_not")(missing);
        x = x[labelled];
        y = y[labelled];
    }
    model.attr("fit")(x, y);
}

}  // namespace orva::pipelines

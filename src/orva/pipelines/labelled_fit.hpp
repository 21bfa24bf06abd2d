// Fitting a model on the rows that have a label: a row without one (NaN, None) teaches a model
// nothing, and most estimators refuse it.
#pragma once

#include "pykit/pykit.hpp"

#include <utility>

namespace orva::pipelines {

namespace py = pybind11;

// The rows of `x` and `y` whose label is present (rows selected with a boolean array, for NumPy
// arrays and pandas frames alike), and how many were left out.
struct LabelledRows {
    py::object x, y;
    long long unlabelled = 0;

    LabelledRows(py::object x_, py::object y_) : x(std::move(x_)), y(std::move(y_)) {
        py::module_ np = py::module_::import("numpy");
        py::object missing = np.attr("asarray")(py::module_::import("pandas").attr("isna")(y));
        auto count = np.attr("count_nonzero")(missing).cast<long long>();
        if (count > 0 && missing.attr("ndim").cast<int>() == 1) {
            unlabelled = count;
            py::object labelled = np.attr("logical_not")(missing);
            x = x[labelled];
            y = y[labelled];
        }
    }
    // `log` says how many rows were left out, if any.
    void tell(py::handle log) const {
        if (unlabelled > 0)
            log.attr("info")(py::str("{} rows without a label are left out of the fit").attr("format")(unlabelled));
    }
};

// `model.fit(x, y)` on the rows of `x` and `y` whose label is present; `log` says how many rows
// were left out.
inline void fit_labelled(py::handle log, py::handle model, py::object x, py::object y) {
    LabelledRows rows(std::move(x), std::move(y));
    rows.tell(log);
    model.attr("fit")(rows.x, rows.y);
}

}  // namespace orva::pipelines

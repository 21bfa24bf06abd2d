// orva.datasets.utils, histogram labels: the text under which a histogram shows a category or a bin.
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

py::str str_index(py::object index, py::object use_int_bins) {
    static auto* interval = new py::object(py::module_::import("pandas").attr("Interval"));
    if (!py::isinstance(index, *interval)) return py::str(index);
    py::object round = py::module_::import("builtins").attr("round");
    py::object left = index.attr("left");
    int flag = PyObject_IsTrue(use_int_bins.ptr());
    if (flag < 0) throw py::error_already_set();
    if (flag) {
        // The bin's midpoint, rounded to a whole number (halves to even).
        py::object right = index.attr("right");
        return py::str(round(left + (right - left) / py::int_(2)));
    }
    return py::str(round(left, 2));
}

}  // namespace

ORVA_MODULE_PART("orva.datasets.utils", "histogram", m) {
    pykit::with_doc(pykit::define(m, "str_index", "(index, use_int_bins: bool) -> str",
                                  [](const pykit::Args& a) { return str_index(a["index"], a["use_int_bins"]); }),
                    "Convert index value to a string\n\n"
                    "    If an index is a Pandas Interval, use the left hand side for the boundary.\n    ");
}

// orva.orva_dataissues.utils: column-level comparisons of a comparison table against a base table.
// Each function reads the two tables and returns a plain result; none of them builds issues.
#include "orva/orva_dataissues/differences.hpp"

namespace py = pybind11;

namespace {

using orva::sorted_difference;

py::object builtins() { return py::module_::import("builtins"); }

// The first operand decides the direction: base columns [a, b, c] against comparison columns [a,
// c] give ["b"], while swapping the operands, as unknown_features does, gives []. `total` is left
// false, so column labels of types that cannot be ordered together raise TypeError.
py::object missing_features(py::object base, py::object comparison) {
    return sorted_difference(base.attr("columns"), comparison.attr("columns"));
}

py::object unknown_features(py::object base, py::object comparison) {
    return sorted_difference(comparison.attr("columns"), base.attr("columns"));
}

py::object categorical_feature_missing(py::object base, py::object comparison, py::object afeature) {
    // Fetched in its own statement because C++ leaves the order of evaluating arguments open. The
    // base lookup comes first this way, so its error is the one raised when both tables lack the
    // column.
    py::object mine = base[afeature];
    return sorted_difference(mine, comparison[afeature]);
}

py::object categorical_feature_unrecognized(py::object base, py::object comparison, py::object afeature) {
    // The comparison table is read first here, the reverse of categorical_feature_missing.
    // Repeated values collapse in the set: a comparison column x, z, z against a base column x, y
    // gives ["z"].
    py::object mine = comparison[afeature];
    return sorted_difference(mine, base[afeature]);
}

// The comparison column's extreme (`reduce` is "min" or "max") when it lies strictly beyond the base
// column's, else None. A not-a-number extreme compares false.
py::object beyond_base(const char* reduce, int op, py::object base, py::object comparison, py::object afeature) {
    py::module_ np = py::module_::import("numpy");
    py::object base_extreme = np.attr(reduce)(base[afeature]);
    py::object comparison_extreme = np.attr(reduce)(comparison[afeature]);
    // The call returns 1, 0 or -1, and -1 means that a Python exception is pending, which has to
    // be thrown before the result is used as a truth value. With Py_LT, a base minimum of 0 and a
    // comparison minimum of -2 return -2; equal minima return None.
    int beyond = PyObject_RichCompareBool(comparison_extreme.ptr(), base_extreme.ptr(), op);
    if (beyond < 0) throw py::error_already_set();
    return beyond ? comparison_extreme : py::none();
}

bool identical_values(py::object base, py::object comparison, py::object afeature) {
    // Both membership tests come before any lookup, so a column absent from either table gives
    // false rather than a KeyError.
    if (!base.attr("columns").contains(afeature)) return false;
    if (!comparison.attr("columns").contains(afeature)) return false;
    py::object rows = base.attr("shape")[py::int_(0)];
    // Row counts are settled before the element-wise comparison, which needs columns of equal
    // length: 3 rows against 4 return false here.
    if (rows.not_equal(comparison.attr("shape")[py::int_(0)])) return false;
    py::object equal = py::module_::import("numpy").attr("equal")(base[afeature], comparison[afeature]);
    // `all` over no items is true, so two columns of zero rows count as identical. NaN equals
    // nothing, so a float column holding one is not identical even to its own copy.
    return builtins().attr("all")(equal).cast<bool>();
}

}  // namespace

ORVA_MODULE("orva.orva_dataissues.utils", m) {
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    pykit::import_names(m, "typing", {"Any", "List"});

    // The package utilities' operation, under this module's name.
    py::object shared = py::module_::import("orva.utils").attr("guess_cont_cat_col");
    m.attr("guess_cont_cat_col") = pykit::wrap_callable(
        pykit::function_target(shared), "guess_cont_cat_col", "guess_cont_cat_col", "orva.orva_dataissues.utils",
        py::str("Splits the columns of a table into categorical and continuous ones.\n\n"
                "Args:\n"
                "    data: a NumPy array or pandas DataFrame.\n"
                "    names_col: the names of all columns in `data`.\n\n"
                "Returns:\n"
                "    A tuple of two NumPy arrays of names: the categorical names, then the continuous names."));

    // The parameter names in this text are the keys that the lambdas below read from `a`, so a
    // name has to change in both places.
    const char* two_tables = "(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame) -> List[str]";
    pykit::define(m, "missing_features", two_tables, [](const pykit::Args& a) {
        return missing_features(a["base_dataset"], a["comparison_dataset"]);
    });
    pykit::define(m, "unknown_features", two_tables, [](const pykit::Args& a) {
        return unknown_features(a["base_dataset"], a["comparison_dataset"]);
    });

    // The checks of one column of both tables share their parameters.
    using ColumnCheck = py::object (*)(py::object, py::object, py::object);
    // The outer lambda may capture by reference because it is called only within this module body.
    // The inner one copies `check`, since the registered function outlives the body.
    auto column_check = [&](const char* name, ColumnCheck check, const char* returns) {
        pykit::define(m, name,
                      std::string("(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str) -> ") +
                          returns,
                      [check](const pykit::Args& a) {
                          return check(a["base_dataset"], a["comparison_dataset"], a["afeature"]);
                      });
    };
    column_check("categorical_feature_missing", &categorical_feature_missing, "List[Any]");
    column_check("categorical_feature_unrecognized", &categorical_feature_unrecognized, "List[Any]");
    // The reduction and the operator belong together: "min" with Py_LT, "max" with Py_GT. The
    // lambda captures nothing, which is what lets it convert to the plain function pointer
    // ColumnCheck.
    column_check("continuous_feature_below_base_min",
                 [](py::object b, py::object c, py::object f) { return beyond_base("min", Py_LT, b, c, f); }, "float");
    column_check("continuous_feature_above_base_max",
                 [](py::object b, py::object c, py::object f) { return beyond_base("max", Py_GT, b, c, f); }, "float");
    // The explicit return type is needed: without it the lambda would return py::bool_ and not
    // match ColumnCheck.
    column_check("identical_values",
                 [](py::object b, py::object c, py::object f) -> py::object { return py::bool_(identical_values(b, c, f)); },
                 "bool");
}

// orva.datasets.pandas.base_pandas_dataset, profiles: the kind, range, distinct and missing values
// of every column of a dataset, for the whole table or for each value of a grouping column.
#include "orva/datasets/pandas/base_pandas_dataset.hpp"

#include "kernels/split_search.hpp"

namespace py = pybind11;

namespace {

struct Names {
    py::object np, pd, nan;
    py::object FeatureType, FeatureDataProfile, DataProfile;
    py::object categorical, continuous, id, date;
};

Names& names() {
    static Names* n = [] {
        auto* n = new Names;  // kept for the life of the process
        n->np = py::module_::import("numpy");
        n->pd = py::module_::import("pandas");
        n->nan = n->np.attr("nan");
        py::module_ dp = py::module_::import("orva.dataprofile.dataprofile");
        n->FeatureType = dp.attr("FeatureType");
        n->FeatureDataProfile = dp.attr("FeatureDataProfile");
        n->DataProfile = dp.attr("DataProfile");
        n->categorical = n->FeatureType.attr("Categorical");
        n->continuous = n->FeatureType.attr("Continuous");
        n->id = n->FeatureType.attr("ID");
        n->date = n->FeatureType.attr("Date");
        return n;
    }();
    return *n;
}

bool equal(py::handle a, py::handle b) { return py::reinterpret_borrow<py::object>(a).equal(b); }

// Whole nanoseconds from 1970-01-01 to the timestamp `t` (in UTC when it carries a time zone).
py::object nanoseconds(py::handle t) { return t.attr("value"); }

// Whether a float64 array holds both a negative and a positive zero.
bool mixed_zeros(py::handle values) {
    if (!py::isinstance<py::array>(values)) return false;
    auto a = py::reinterpret_borrow<py::array>(values);
    if (a.dtype().kind() != 'f' || a.itemsize() != 8) return false;
    auto floats = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
    return orva::kernels::split_search::mixed_zeros(std::span<const double>(floats.data(), static_cast<std::size_t>(floats.size())));
}

// The profile of one column's values. `held_array` says that `feature_vals` is the column's own
// int64, float64 or bool array rather than a list: its present values are then counted by
// `numpy.unique`, which merges what a set merges (equal numbers, -0.0 with 0.0).
py::object feature_profile(py::object self, py::object afeature, py::object feature_vals, py::object atype,
                           py::object condition, bool held_array) {
    Names& n = names();
    py::object samples = self.attr("number_of_samples");
    py::object minimum = n.nan, maximum = n.nan;
    py::object distinct = samples;
    bool continuous = equal(atype, n.continuous);
    py::object present;
    if (!continuous) {
        py::object values = n.np.attr("array")(feature_vals);
        present = values[n.pd.attr("isnull")(values).attr("__invert__")()];
        distinct = py::int_(held_array ? py::len(n.np.attr("unique")(present)) : py::len(py::set(present)));
    }
    // Over no values (an empty group) the bounds stay NaN.
    if (continuous) {
        if (py::len(feature_vals) > 0) {
            // NumPy bounds an array and a list by different reductions (`fmin`, and `minimum` once
            // NaN are replaced), which may keep different zeros where both -0.0 and 0.0 are present:
            // such an array is bounded as its list is.
            py::object bounded = held_array && mixed_zeros(feature_vals) ? feature_vals.attr("tolist")() : feature_vals;
            minimum = n.np.attr("nanmin")(bounded);
            maximum = n.np.attr("nanmax")(bounded);
        }
    } else if (equal(atype, n.date) && py::len(present) > 0) {
        // Dates held as text (or as other date objects) are read as timestamps first; text that
        // is no date counts as missing for the bounds.
        py::object stamps = n.pd.attr("to_datetime")(n.pd.attr("Series")(present, py::arg("dtype") = "object"),
                                                     py::arg("errors") = "coerce")
                                .attr("dropna")();
        if (py::len(stamps) > 0) {
            minimum = nanoseconds(stamps.attr("min")());
            maximum = nanoseconds(stamps.attr("max")());
        }
    }
    py::object missing = n.np.attr("count_nonzero")(n.pd.attr("isnull")(feature_vals));
    return n.FeatureDataProfile(py::arg("feature") = afeature, py::arg("condition") = condition,
                                py::arg("type") = atype, py::arg("minimum") = minimum, py::arg("maximum") = maximum,
                                py::arg("distinct_values") = distinct, py::arg("missing_values") = missing,
                                py::arg("missing_values_percentage") = missing / samples);
}

py::object get_feature_profile(py::object self, py::object afeature, py::object feature_vals, py::object atype,
                               py::object condition) {
    return feature_profile(std::move(self), std::move(afeature), std::move(feature_vals), std::move(atype),
                           std::move(condition), false);
}

// Whether every item of the one-dimensional object array `values` is a `str` (exactly) that does not
// end in the character NUL, read in one pass.
bool text_without_trailing_nul(py::handle values) {
    auto array = py::reinterpret_borrow<py::array>(values);
    const Py_ssize_t n = array.size();
    PyObject* const* items = static_cast<PyObject* const*>(array.data());
    const Py_ssize_t stride = array.strides(0) / static_cast<Py_ssize_t>(sizeof(PyObject*));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = items[i * stride];
        if (!PyUnicode_CheckExact(item)) return false;
        const Py_ssize_t size = PyUnicode_GET_LENGTH(item);
        if (size > 0 && PyUnicode_READ_CHAR(item, size - 1) == 0) return false;
    }
    return true;
}

// The profile of a categorical or ID column whose values are all text, none of it ending in the
// character NUL (`values`, the column's array of objects): as the built-in profile of its list gives
// it, where NumPy reads the list as one array of text with no missing value, whose distinct values
// are the distinct texts.
std::optional<py::object> text_profile(py::object self, py::object afeature, py::object values, py::object atype,
                                       py::object condition) {
    Names& n = names();
    if (!equal(atype, n.categorical) && !equal(atype, n.id)) return std::nullopt;
    if (!py::isinstance<py::array>(values) || py::len(values) == 0 || !text_without_trailing_nul(values))
        return std::nullopt;
    py::object samples = self.attr("number_of_samples");
    py::object distinct = py::int_(py::len(n.pd.attr("unique")(values)));
    py::object missing = n.np.attr("count_nonzero")(n.pd.attr("isnull")(values));
    return n.FeatureDataProfile(py::arg("feature") = afeature, py::arg("condition") = condition,
                                py::arg("type") = atype, py::arg("minimum") = n.nan, py::arg("maximum") = n.nan,
                                py::arg("distinct_values") = distinct, py::arg("missing_values") = missing,
                                py::arg("missing_values_percentage") = missing / samples);
}

// The built-in `get_feature_profile`, to know when a dataset's class still uses it.
py::object& builtin_feature_profile() {
    static py::object* fn = new py::object();  // set once at module start, kept for the process
    return *fn;
}

// Whether the column `series` may reach the built-in profile as its own array: int64, float64 and
// bool hold what `to_list` followed by `numpy.array` gives back, to the type; other dtypes (narrower
// numbers, objects, extension types) go through the list.
bool profiled_as_array(py::handle series) {
    py::object dtype = series.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype)) return false;
    auto dt = py::reinterpret_borrow<py::dtype>(dtype);
    char kind = dt.kind();
    return kind == 'b' || ((kind == 'i' || kind == 'f') && dt.itemsize() == 8);
}

// `text` with backslashes and double quotes escaped, for a quoted name or value in a condition.
std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The condition of the group of rows whose `column` holds `value`: "column" = "value" for a text,
// "column" = value otherwise.
std::string group_condition(py::handle column, py::handle value) {
    std::string out = "\"" + escaped(py::str(column)) + "\" = ";
    std::string v = escaped(py::str(value));
    if (py::isinstance<py::str>(value)) return out + "\"" + v + "\"";
    return out + v;
}

// The kind a column is profiled as.
py::object column_kind(py::handle self, py::handle column) {
    Names& n = names();
    auto flag = [&](const char* name) { return self.attr(name).cast<bool>(); };
    if (equal(column, self.attr("_target_name"))) return flag("_target_categorical") ? n.categorical : n.continuous;
    if (equal(column, self.attr("_prediction_name")))
        return flag("_prediction_categorical") ? n.categorical : n.continuous;
    if (self.attr("is_categorical_feature")(column).cast<bool>()) return n.categorical;
    if (self.attr("is_continuous_feature")(column).cast<bool>()) return n.continuous;
    if (self.attr("is_id_feature")(column).cast<bool>()) return n.id;
    return n.date;
}

}  // namespace

py::object orva::base_pandas_dataset::array_profile(py::handle self_, py::handle feature, py::handle series_,
                                                    py::handle kind_, py::handle condition_) {
    py::object self = py::reinterpret_borrow<py::object>(self_), column = py::reinterpret_borrow<py::object>(feature);
    py::object series = py::reinterpret_borrow<py::object>(series_), kind = py::reinterpret_borrow<py::object>(kind_);
    py::object condition = py::reinterpret_borrow<py::object>(condition_);
    py::object method = self.attr("get_feature_profile");
    if (!py::hasattr(method, "__func__") || !py::object(method.attr("__func__")).is(builtin_feature_profile()))
        return py::none();
    if (profiled_as_array(series)) return feature_profile(self, column, series.attr("to_numpy")(), kind, condition, true);
    if (py::str(series.attr("dtype")).equal(py::str("object")))
        if (auto fp = text_profile(self, column, series.attr("to_numpy")(), kind, condition)) return *fp;
    return py::none();
}

namespace {

py::object generate_data_profile(py::object self, py::object group_by) {
    Names& n = names();
    py::object name = self.attr("name");
    py::object profile = n.DataProfile(py::arg("name") = name.is_none() ? py::str("") : name,
                                       py::arg("hash") = self.attr("overall_checksum"));
    py::object data = self.attr("_all_data");
    py::list columns(data.attr("columns"));
    py::object iloc_all = py::slice(py::none(), py::none(), py::none());

    auto profile_group = [&](py::handle rows, py::object condition) {
        py::object iloc = rows.attr("iloc");
        for (std::size_t j = 0; j < columns.size(); ++j) {
            py::object column = columns[j];
            py::object series = iloc[py::make_tuple(iloc_all, py::int_(j))];
            py::object kind = column_kind(self, column);
            py::object fp = orva::base_pandas_dataset::array_profile(self, column, series, kind, condition);
            if (fp.is_none())
                fp = self.attr("get_feature_profile")(column, series.attr("to_list")(), kind, py::arg("condition") = condition);
            profile.attr("add_feature_profile")(fp);
        }
    };
    if (group_by.is_none()) {
        profile_group(data, py::none());
    } else {
        py::object key = data[group_by];
        for (py::handle value : key.attr("unique")()) {
            PyObject* mask = PyObject_RichCompare(key.ptr(), value.ptr(), Py_EQ);  // key == value
            if (!mask) throw py::error_already_set();
            py::object rows = data[py::reinterpret_steal<py::object>(mask)];  // one group at a time, in row order
            profile_group(rows, py::str(group_condition(group_by, value)));
        }
    }
    return profile;
}

}  // namespace

ORVA_MODULE_PART("orva.datasets.pandas.base_pandas_dataset", "profile", m) {
    namespace bpd = orva::base_pandas_dataset;
    builtin_feature_profile() = bpd::add_method(m, "get_feature_profile",
                    "(self, afeature: str, feature_vals: List[Any], atype: FeatureType, "
                    "condition: Optional[str] = None)",
                    [](const pykit::Args& a) {
                        return get_feature_profile(a["self"], a["afeature"], a["feature_vals"], a["atype"],
                                                   a["condition"]);
                    });
    py::object fn = bpd::add_method(
        m, "generate_data_profile", "(self, group_by: Optional[str] = None) -> DataProfile",
        [](const pykit::Args& a) { return generate_data_profile(a["self"], a["group_by"]); });
    pykit::with_doc(fn,
                    "Create a data profile for the dataset\n\n"
                    "        Args:\n"
                    "            group_by (str): Optional field to group the profile by.\n"
                    "        ");
}

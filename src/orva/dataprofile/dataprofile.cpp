// orva.dataprofile.dataprofile: the profile of a dataset and of each of its features.
#include "pykit/pykit.hpp"

namespace py = pybind11;

// Builds two enumerations and two dataclasses at import, in dependency order: the enumerations
// supply field types and defaults, and the feature profile is the element type of the dataset
// profile's list. A feature profile is frozen and checks its name when constructed. A dataset
// profile stays mutable and gathers feature profiles through its add method, which relies on the
// feature profile's own equality to refuse duplicates.
ORVA_MODULE("orva.dataprofile.dataprofile", m) {
    py::module_ builtins = py::module_::import("builtins");
    py::module_ typing = py::module_::import("typing");
    py::object str_t = builtins.attr("str"), int_t = builtins.attr("int"), float_t = builtins.attr("float");
    // The bounds start as NaN, which is unequal even to itself; because the identity below leaves
    // them out, two profiles without bounds can still be equal.
    py::object nan = float_t("nan");

    py::object FeatureType = pykit::make_enum(
        m, "FeatureType", {{"Categorical", py::int_(1)}, {"Continuous", py::int_(2)}, {"ID", py::int_(3)}, {"Date", py::int_(4)}});
    py::object DatasetType = pykit::make_enum(m, "DatasetType", {{"Base", py::int_(1)}, {"Comparison", py::int_(2)}});

    // A feature profile is identified by its feature and its group condition; the counts and bounds
    // take no part in equality or hashing.
    auto identity = [](py::handle p) { return py::make_tuple(p.attr("feature"), p.attr("condition")); };
    // Captured so that `__eq__` looks the class up when it is called: the class does not exist yet
    // while its methods are being defined.
    py::module_ mod = m;
    py::object FeatureDataProfile =
        pykit::DataclassBuilder(m, "FeatureDataProfile")
            .doc("A simple data class to represent a data profile for a feature")
            .field("feature", str_t)
            .field("type", FeatureType, FeatureType.attr("Continuous"))
            .field("distinct_values", int_t, py::int_(0))
            .field("minimum", float_t, nan)
            .field("maximum", float_t, nan)
            .field("missing_values", int_t, py::int_(0))
            .field("missing_values_percentage", float_t, py::float_(0.0))
            .field("condition", typing.attr("Optional")[str_t], py::none())
            .frozen()
            .define("__post_init__", pykit::as_written("(self)"),
                    [](const pykit::Args& a) {
                        // The name is converted to text and stripped first, so "  " is refused
                        // just like "", while None becomes "None" and passes.
                        if (py::len(py::str(a["self"].attr("feature")).attr("strip")()) == 0)
                            pykit::raise(PyExc_ValueError, "The feature data profile must have a non-empty feature name");
                    })
            .define("__eq__", pykit::as_written("(self, other)"),
                    [identity, mod](const pykit::Args& a) -> py::object {
                        py::object other = a["other"];
                        py::object mine = identity(a["self"]);
                        // Anything but a profile is compared as it stands with the identity tuple,
                        // so a profile of "age" without a condition equals the plain tuple ("age",
                        // None). The hash is taken from the same tuple, which keeps equal objects
                        // at equal hashes; a change to `identity` reaches both.
                        py::object theirs = other;
                        if (py::isinstance(other, mod.attr("FeatureDataProfile"))) theirs = identity(other);
                        PyObject* r = PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ);
                        if (!r) throw py::error_already_set();
                        return py::reinterpret_steal<py::object>(r);
                    })
            .define("__hash__", pykit::as_written("(self)"),
                    [identity](const pykit::Args& a) { return py::hash(identity(a["self"])); })
            .build();

    pykit::DataclassBuilder profile(m, "DataProfile");
    // The list comes from a factory, so each profile gets its own; a shared default would mix the
    // features of separate datasets.
    profile.doc("A simple data class to represent a data profile")
        .field("name", str_t)
        .field("type", DatasetType, DatasetType.attr("Base"))
        .field("hash", str_t, py::str(""))
        .field_factory("feature_profiles", typing.attr("List")[FeatureDataProfile], builtins.attr("list"));
    profile.define("add_feature_profile", "(self, afeature_profile: FeatureDataProfile) -> None", [](const pykit::Args& a) {
            py::object afeature_profile = a["afeature_profile"];
            py::object profiles = a["self"].attr("feature_profiles");
            // Membership goes through `__eq__`, so a second "age" profile with the same condition
            // is refused even if its counts differ, while "age" under another condition is
            // accepted. The check precedes the append, so a refused profile leaves the list
            // unchanged.
            if (profiles.contains(afeature_profile))
                pykit::raise(PyExc_ValueError, "A profile for \"" + py::str(afeature_profile.attr("feature")).cast<std::string>() +
                                                   "\" already exists.");
            profiles.attr("append")(afeature_profile);
        })
        .build();
}

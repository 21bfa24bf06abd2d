// orva.orva_dataissues.core: data issues between a base and a comparison, either two datasets (through
// the dataset interface) or two pandas DataFrames (through the column checks of the utils module).
#include "orva/orva_dataissues/differences.hpp"
#include "pykit/idioms.hpp"

namespace py = pybind11;

namespace {

using orva::sorted_difference;
using pykit::contains;

// The Python names this module works with, such as `DataIssueBuilder` and the column checks, are
// fetched from here by string when a search runs. The module initialiser has to bind it and import
// each of those names first, and a name misspelt in a `get` shows up only when that search reaches
// it.
pykit::ModuleGlobals globals("orva.orva_dataissues.core");

// The result list and the call's one builder: every record has the segment "all".
struct Issues {
    py::object builder = globals.get("DataIssueBuilder")();
    py::list list;

    // Resetting first keeps one record's fields out of the next, since all records of a call go
    // through the same builder. `build` makes a new `DataIssue` each time, so records already in
    // the list are unaffected by later ones.
    void add(const char* name, py::object feature, py::object value) {
        builder.attr("reset")();
        builder.attr("add_issue_name")(name);
        builder.attr("add_feature_name")(feature);
        builder.attr("add_value")(value);
        builder.attr("add_segment")("all");
        list.append(builder.attr("build")());
    }
    // One record per value, all under the same feature; an empty `values` adds nothing. The
    // searches for whole features pass None as the feature, so the name of the absent or extra
    // feature ends up in the record's value.
    void add_each(const char* name, py::object feature, py::handle values) {
        for (py::handle v : values) add(name, feature, py::reinterpret_borrow<py::object>(v));
    }
};

// A filter of None lets every name through; any other value is tested for membership.
bool passes(py::handle filter, py::handle name) { return filter.is_none() || contains(filter, name); }

using pykit::truthy;

// What one dataset says about its names.
struct Kinds {
    py::object names, target, categorical, continuous;
    bool target_categorical;

    explicit Kinds(py::object dataset) {
        // A fresh list: the dataset's own list must not grow by the target.
        auto all = py::reinterpret_steal<py::list>(PySequence_List(dataset.attr("all_feature_names").ptr()));
        // `PySequence_List` returns null with a Python error set when the attribute is not
        // iterable; throwing here passes that error on to the caller.
        if (!all) throw py::error_already_set();
        target = dataset.attr("target_name");
        all.append(target);
        names = all;
        categorical = dataset.attr("categorical_features");
        continuous = dataset.attr("continuous_features");
        target_categorical = truthy(dataset.attr("target_categorical"));
    }
    // The target counts as categorical through the dataset's flag even when `categorical_features`
    // leaves it out. There is no such rule for continuous: a numeric target gets the range check
    // only if `continuous_features` lists it.
    bool is_categorical(py::handle name) const {
        return contains(categorical, name) || (name.equal(target) && target_categorical);
    }
};

// The filters of both searches, by the names of their parameters.
struct Filters {
    py::object identical, range, missing_category, unknown_category;
    explicit Filters(const pykit::Args& a)
        : identical(a["identical_feature_filter"]), range(a["range_feature_filter"]),
          missing_category(a["missing_category_feature_filter"]), unknown_category(a["unknown_category_feature_filter"]) {}
};

py::list get_abstractdataset_issues(const pykit::Args& a) {
    py::object base = a["base_dataset"], comparison = a["comparison_dataset"];
    py::object search_missing = a["search_for_missing_features"], search_unknown = a["search_for_unknown_features"];
    Filters filters(a);
    py::object identical_filter = filters.identical, range_filter = filters.range;
    py::object missing_category_filter = filters.missing_category, unknown_category_filter = filters.unknown_category;
    Issues issues;
    Kinds b(base), c(comparison);
    // The order of the arguments gives the direction: base minus comparison is missing, comparison
    // minus base is unrecognized. With base names age, city and comparison names age, zip, city is
    // reported as missing and zip as unrecognized.
    if (truthy(search_missing)) issues.add_each("Missing feature", py::none(), sorted_difference(b.names, c.names));
    if (truthy(search_unknown))
        issues.add_each("Unrecognized feature", py::none(), sorted_difference(c.names, b.names));

    // Only base names are walked, so a feature found in the comparison alone can be reported by
    // the search above but gets no value checks. Records come out grouped by feature, in base
    // order with the target last.
    for (py::handle h : b.names) {
        py::object name = py::reinterpret_borrow<py::object>(h);
        // Both datasets must call the feature categorical. If they disagree on its kind, neither
        // the category checks nor the range check applies, and only the identity check is left.
        bool categorical = b.is_categorical(name) && c.is_categorical(name);
        // The checks below ask the comparison about this feature, so one it lacks is skipped,
        // whether or not the search for missing features was on to report it.
        if (!contains(c.names, name)) continue;
        if (categorical && passes(missing_category_filter, name)) {
            py::object mine = base.attr("get_feature_categories")(name);
            issues.add_each("Missing Value", name, sorted_difference(mine, comparison.attr("get_feature_categories")(name), true));
        }
        if (categorical && passes(unknown_category_filter, name)) {
            // Here `mine` is the comparison's categories, the reverse of the block above: what is
            // left after removing the base's categories is new in the comparison.
            py::object mine = comparison.attr("get_feature_categories")(name);
            issues.add_each("Unrecognized Value", name, sorted_difference(mine, base.attr("get_feature_categories")(name), true));
        }
        if (passes(range_filter, name) && contains(b.continuous, name) && contains(c.continuous, name)) {
            py::object min_base = base.attr("feature_min")(name);
            py::object min_comparison = comparison.attr("feature_min")(name);
            // The test is strict, so equal bounds are no issue. For a base of 0 to 10 and a
            // comparison of -2 to 10, one record is added, with value -2, because 10 > 10 is
            // false.
            if (min_comparison < min_base) issues.add("Min value below base", name, min_comparison);
            py::object max_base = base.attr("feature_max")(name);
            py::object max_comparison = comparison.attr("feature_max")(name);
            if (max_comparison > max_base) issues.add("Max value above base", name, max_comparison);
        }
        if (passes(identical_filter, name) && truthy(base.attr("compare_feature")(comparison, name)))
            issues.add("Identical values", name, py::str(""));
    }
    return issues.list;
}

py::list get_data_issues(const pykit::Args& a) {
    py::object base = a["base_dataset"], comparison = a["comparison_dataset"];
    py::object categorical = a["categorical_features"], continuous = a["continuous_features"];
    py::object search_missing = a["search_for_missing_features"], search_unknown = a["search_for_unknown_features"];
    Filters filters(a);
    py::object identical_filter = filters.identical, range_filter = filters.range;
    py::object missing_category_filter = filters.missing_category, unknown_category_filter = filters.unknown_category;
    py::object columns = base.attr("columns");
    // Guessing happens only when both lists are left out, and looks at the base frame alone; the
    // resulting kinds are then applied to the comparison's columns too. Two empty lists count as
    // given, so they switch off the category and range checks without a guess.
    if (categorical.is_none() && continuous.is_none()) {
        py::list guess(globals.get("guess_cont_cat_col")(base, columns));
        // Checked before indexing, because the pair is unpacked by position: categorical first,
        // continuous second.
        if (guess.size() != 2) pykit::raise(PyExc_ValueError, "expected the categorical and the continuous names");
        categorical = guess[0];
        continuous = guess[1];
    }
    // One list given and the other left out: the left-out kind has no columns.
    if (categorical.is_none()) categorical = py::list();
    if (continuous.is_none()) continuous = py::list();

    Issues issues;
    if (truthy(search_missing)) issues.add_each("Missing feature", py::none(), globals.get("missing_features")(base, comparison));
    if (truthy(search_unknown))
        issues.add_each("Unrecognized feature", py::none(), globals.get("unknown_features")(base, comparison));

    py::object comparison_columns = comparison.attr("columns");
    for (py::handle h : columns) {
        py::object name = py::reinterpret_borrow<py::object>(h);
        if (!contains(comparison_columns, name)) continue;
        bool is_categorical = contains(categorical, name);
        // These two checks are called by keyword, so the parameter names `base_dataset`,
        // `comparison_dataset` and `afeature` must stay the same in the utils functions. The other
        // checks are called by position.
        auto by_keyword = [&](const char* check) {
            return globals.get(check)(py::arg("base_dataset") = base, py::arg("comparison_dataset") = comparison,
                                      py::arg("afeature") = name);
        };
        if (is_categorical && passes(missing_category_filter, name))
            issues.add_each("Missing Value", name, by_keyword("categorical_feature_missing"));
        if (is_categorical && passes(unknown_category_filter, name))
            issues.add_each("Unrecognized Value", name, by_keyword("categorical_feature_unrecognized"));
        // The kinds are tested separately, so a column named in both lists gets category and range
        // checks, and one named in neither gets only the identity check.
        if (passes(range_filter, name) && contains(continuous, name)) {
            py::object below = globals.get("continuous_feature_below_base_min")(base, comparison, name);
            // None means nothing was found. Testing for None and not for truth matters because 0
            // is a valid finding: a comparison minimum of 0 under a base minimum of 5 must still
            // be recorded.
            if (!below.is_none()) issues.add("Min value below base", name, below);
            py::object above = globals.get("continuous_feature_above_base_max")(base, comparison, name);
            if (!above.is_none()) issues.add("Max value above base", name, above);
        }
        if (passes(identical_filter, name) && truthy(globals.get("identical_values")(base, comparison, name)))
            issues.add("Identical values", name, py::str(""));
    }
    return issues.list;
}

}  // namespace

ORVA_MODULE("orva.orva_dataissues.core", m) {
    globals.bind(m);
    m.attr("pd") = py::module_::import("pandas");
    pykit::import_names(m, "typing", {"List"});
    pykit::import_names(m, "orva.orva_dataissues.data_issues", {"DataIssue", "DataIssueBuilder"});
    // Apart from `DataIssueBuilder`, these are the names the DataFrame search looks up through
    // `globals`; a new check called there has to be added to this list as well.
    pykit::import_names(m, "orva.orva_dataissues.utils",
                        {"categorical_feature_missing", "categorical_feature_unrecognized",
                         "continuous_feature_below_base_min", "continuous_feature_above_base_max",
                         "guess_cont_cat_col", "identical_values", "missing_features", "unknown_features"});
    pykit::import_names(m, "orva.datasets", {"AbstractDataset"});

    // The parameter names in the signature are the keys the function reads from its arguments, so
    // rename them together. With the defaults, both feature searches run and no filter excludes
    // anything.
    pykit::define(
        m, "get_abstractdataset_issues",
        "(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, search_for_missing_features: bool = True,"
        " search_for_unknown_features: bool = True, identical_feature_filter: List[str] = None,"
        " range_feature_filter: List[str] = None, missing_category_feature_filter: List[str] = None,"
        " unknown_category_feature_filter: List[str] = None) -> List[DataIssue]",
        get_abstractdataset_issues);

    pykit::define(
        m, "get_data_issues",
        "(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, categorical_features: List[str] = None,"
        " continuous_features: List[str] = None, search_for_missing_features: bool = True,"
        " search_for_unknown_features: bool = True, identical_feature_filter: List[str] = None,"
        " range_feature_filter: List[str] = None, missing_category_feature_filter: List[str] = None,"
        " unknown_category_feature_filter: List[str] = None) -> List[DataIssue]",
        get_data_issues);
}

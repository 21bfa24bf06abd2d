// orva.snapshots, the scans of data quality: data issues within the base dataset or between the
// two datasets, expectation suites run against the base dataset, and the expectations derived
// from another snapshot's data profile.
#include "orva/snapshots.hpp"
#include "orva/pipelines/checked_suite.hpp"
#include "kernels/value_range.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace py = pybind11;
using namespace orva::snapshots;

namespace {

const char* const kDataIssuesModule = "orva.pipelines.data_issues_pipeline";

py::object scan_data_issues(const pykit::Args& a) {
    py::object self = a["self"], issue_storage_limit = a["issue_storage_limit"];
    py::object dataset = self.attr("dataset");
    py::object comparison = self.attr("comparison_dataset");
    py::object pipeline;
    if (!dataset.is_none() && !comparison.is_none()) {
        py::list datasets;
        datasets.append(dataset);
        datasets.append(comparison);
        pipeline = pipeline_class(kDataIssuesModule, "IdentifyDataIssuesPipeline")(
            py::arg("datasets") = datasets, py::arg("identical_feature_filter") = a["identical_feature_filter"],
            py::arg("search_for_missing_features") = a["search_for_missing_features"],
            py::arg("search_for_unknown_features") = a["search_for_unknown_features"],
            py::arg("missing_category_feature_filter") = a["missing_category_feature_filter"],
            py::arg("unknown_category_feature_filter") = a["unknown_category_feature_filter"],
            py::arg("range_feature_filter") = a["range_feature_filter"],
            py::arg("issue_storage_limit") = issue_storage_limit);
        // The two-dataset pipeline does not hand the limit to its base: keep it all the same.
        pipeline.attr("issue_storage_limit") = issue_storage_limit;
    } else if (!dataset.is_none()) {
        pipeline = pipeline_class(kDataIssuesModule, "IdentifySoloDatasetIssuesPipeline")(
            py::arg("adataset") = dataset, py::arg("orderings") = a["orderings"],
            py::arg("filter_ids") = a["filter_ids"],
            py::arg("duplicate_features_subset") = a["duplicate_features_subset"],
            py::arg("issue_storage_limit") = issue_storage_limit);
    } else {
        pykit::raise(PyExc_ValueError, "The data scan requires at least a base dataset.");
    }
    py::object record = start_scan(self, "DATA_ISSUES");
    pipeline.attr("run")();
    py::list pipelines;
    pipelines.append(pipeline);
    return finish_scan(self, record, pipelines, pipeline, "scan_data_issues");
}

py::object scan_expectations(const pykit::Args& a) {
    py::object self = a["self"];
    py::object record = start_scan(self, "DATA_ISSUES");
    py::object pipeline = pipeline_class("orva.pipelines.ge_pipeline", "GEPipeline")(
        py::arg("dataset") = self.attr("dataset"), py::arg("validator") = a["validator"],
        py::arg("context") = a["context"], py::arg("suite_name") = a["suite_name"], py::arg("results") = a["results"],
        py::arg("json_suite") = a["json_suite"]);
    pipeline.attr("run")();
    py::list pipelines;
    pipelines.append(pipeline);
    // No method name: the scan's stored configuration is the whole loaded configuration.
    return finish_scan(self, record, pipelines, pipeline, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The derived suite checked natively

namespace kernels = orva::kernels;

// A number of a derived expectation as the expectation library keeps it among the expectation's
// arguments (NumPy numbers become an int or a float), with its value for the range kernel. nullopt
// for what the native check leaves to the library: anything but a Python or NumPy 64-bit integer
// or double, a boolean, a NaN, an integer beyond 64 bits.
struct Number {
    py::object kept;
    kernels::RangeBound bound;
    double value() const { return bound.integral ? static_cast<double>(bound.i) : bound.d; }
};

std::optional<Number> number_of(py::handle x) {
    py::module_ np = py::module_::import("numpy");
    if (PyLong_CheckExact(x.ptr()) || py::isinstance(x, np.attr("int64"))) {
        py::int_ kept(py::reinterpret_borrow<py::object>(x));
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(kept.ptr(), &overflow);
        if (overflow) return std::nullopt;
        return Number{kept, {true, i, 0.0}};
    }
    if (PyFloat_CheckExact(x.ptr()) || Py_IS_TYPE(x.ptr(), reinterpret_cast<PyTypeObject*>(np.attr("float64").ptr()))) {
        double d = PyFloat_AsDouble(x.ptr());
        if (std::isnan(d)) return std::nullopt;
        return Number{py::float_(d), {false, 0, d}};
    }
    return std::nullopt;
}

// The present values of a column outside [low, high], or nullopt for a column the kernel does not
// read: only 64-bit integers and doubles, plain or nullable.
std::optional<std::int64_t> count_outside(py::object column, kernels::RangeBound low, kernels::RangeBound high) {
    std::string dtype = py::str(column.attr("dtype"));
    bool nullable = dtype == "Int64" || dtype == "Float64";
    if (!nullable && dtype != "int64" && dtype != "float64") return std::nullopt;
    py::object array = column.attr("array");
    py::object data = nullable ? py::object(array.attr("_data")) : py::object(column.attr("to_numpy")());
    py::array_t<std::uint8_t, py::array::c_style> mask;
    if (nullable) mask = py::array_t<std::uint8_t, py::array::c_style>::ensure(array.attr("_mask").attr("view")("uint8"));
    std::span<const std::uint8_t> missing;
    if (nullable) missing = {mask.data(), static_cast<std::size_t>(mask.size())};
    if (dtype == "Int64" || dtype == "int64") {
        auto values = py::array_t<std::int64_t, py::array::c_style>::ensure(data);
        if (!values) throw py::error_already_set();
        py::gil_scoped_release release;
        return kernels::count_outside(std::span<const std::int64_t>(values.data(), values.size()), missing, low, high);
    }
    auto values = py::array_t<double, py::array::c_style>::ensure(data);
    if (!values) throw py::error_already_set();
    py::gil_scoped_release release;
    return kernels::count_outside(std::span<const double>(values.data(), values.size()), missing, low, high);
}

// The expectation library's judgement of a column-map expectation: the share of the rows it
// considered that passed, at least `mostly`.
bool mostly_success(std::int64_t considered, std::int64_t failed, double mostly) {
    if (considered == 0) return true;
    return (static_cast<double>(considered) - static_cast<double>(failed)) / static_cast<double>(considered) >= mostly;
}

// The records the expectation library's run of `suite` on `dataset` gives (get_expectation_results
// of a fresh validator's checkpoint), computed without the library; None where the library runs it.
// Served: a pandas dataset with no live validator (whose suite would keep earlier expectations),
// the library installed (its run fails without it), a frame with one column of each name, and a
// non-empty suite of the three kinds expectations_from_data_profile derives, as it derives them: every
// expectation of an existing column, one of each kind per column, a column's expectations
// together, no row condition, `mostly` within [0, 1], numeric ends in order, ranges of 64-bit
// integers or doubles, plain or nullable.
py::object checked_records(py::object dataset, py::list suite) {
    py::module_ expectations = py::module_::import("orva.expectations");
    if (suite.empty() || !py::isinstance(dataset, expectations.attr("BasePandasDatasetMixin"))) return py::none();
    if (!expectations.attr("_VALIDATORS_BY_DATASET").attr("get")(dataset).is_none()) return py::none();
    if (py::module_::import("importlib.util").attr("find_spec")("great_expectations").is_none()) return py::none();
    py::object frame = dataset.attr("to_dataframe")();
    py::object columns = frame.attr("columns");
    if (!truthy(columns.attr("is_unique"))) return py::none();
    std::int64_t rows = py::len(frame);
    if (rows == 0) return py::none();

    auto keys_are = [](py::dict args, std::initializer_list<const char*> names) {
        if (args.size() != names.size()) return false;
        for (const char* name : names)
            if (!args.contains(name)) return false;
        return true;
    };
    auto mostly_of = [](py::handle x) -> std::optional<double> {  // an int or a double, as the library takes it
        if (!PyLong_CheckExact(x.ptr()) && !PyFloat_Check(x.ptr())) return std::nullopt;
        auto n = number_of(x);
        if (!n || !(n->value() >= 0.0 && n->value() <= 1.0)) return std::nullopt;
        return n->value();
    };
    py::object threshold_of = expectations.attr("get_min_max_threshold");
    py::object record = expectations.attr("ExpectationResult");
    py::list records;
    py::set seen, finished;
    py::object current = py::none();
    for (py::handle entry : suite) {
        if (!py::isinstance<py::dict>(entry) || py::len(entry) != 1) return py::none();
        py::tuple item = py::list(py::reinterpret_borrow<py::dict>(entry).attr("items")())[0];
        py::object name = item[0], given = item[1];
        if (!py::isinstance<py::dict>(given)) return py::none();
        py::dict args = py::reinterpret_borrow<py::dict>(given);
        if (!args.contains("column")) return py::none();
        py::object column = args["column"];
        if (!columns.contains(column)) return py::none();
        py::tuple key = py::make_tuple(name, column);
        if (seen.contains(key)) return py::none();
        seen.add(key);
        if (!column.equal(current)) {  // the library's results follow the suite grouped by column
            if (finished.contains(column)) return py::none();
            if (!current.is_none()) finished.add(current);
            current = column;
        }
        py::object values = frame[column];
        std::string kind = py::str(name);
        if (kind == "expect_column_values_to_not_be_null") {
            if (!keys_are(args, {"column", "mostly"})) return py::none();
            auto mostly = mostly_of(args["mostly"]);
            if (!mostly) return py::none();
            std::int64_t missing = py::int_(values.attr("isna")().attr("sum")());
            records.append(record(py::arg("success") = mostly_success(rows, missing, *mostly), py::arg("name") = name,
                                  py::arg("column") = column, py::arg("count") = rows, py::arg("failed") = missing,
                                  py::arg("threshold") = threshold_of(args)));
            continue;
        }
        bool ranged = kind == "expect_column_values_to_be_between";
        if (!ranged && kind != "expect_column_unique_value_count_to_be_between") return py::none();
        if (ranged ? !keys_are(args, {"column", "min_value", "max_value", "mostly", "row_condition", "result_format"})
                   : !keys_are(args, {"column", "min_value", "max_value", "row_condition", "result_format"}))
            return py::none();
        if (!args["row_condition"].is_none() || !py::str("COMPLETE").equal(args["result_format"])) return py::none();
        auto low = number_of(args["min_value"]), high = number_of(args["max_value"]);
        if (!low || !high || !(low->kept <= high->kept)) return py::none();
        py::dict kept;
        kept["min_value"] = low->kept;
        kept["max_value"] = high->kept;
        py::object threshold = threshold_of(kept);
        if (!ranged) {  // an aggregate: the library reports its observed value, no counts
            py::object distinct = values.attr("nunique")();
            bool success = low->kept <= distinct && distinct <= high->kept;
            records.append(record(py::arg("success") = success, py::arg("name") = name, py::arg("column") = column,
                                  py::arg("count") = py::none(), py::arg("failed") = py::none(),
                                  py::arg("threshold") = threshold));
            continue;
        }
        auto mostly = mostly_of(args["mostly"]);
        if (!mostly) return py::none();
        auto outside = count_outside(values, low->bound, high->bound);
        if (!outside) return py::none();
        std::int64_t present = rows - py::int_(values.attr("isna")().attr("sum")()).cast<std::int64_t>();
        records.append(record(py::arg("success") = mostly_success(present, *outside, *mostly), py::arg("name") = name,
                              py::arg("column") = column, py::arg("count") = rows, py::arg("failed") = *outside,
                              py::arg("threshold") = threshold));
    }
    return records;
}

py::object scan_data_changes(const pykit::Args& a) {
    py::object margin = a["margin"], per_field_margin = a["per_field_margin"], other = a["snapshot"];
    if (!py::isinstance(other, global("Snapshot")))
        pykit::raise(PyExc_TypeError, "scan_data_changes: snapshot must be the Snapshot whose data profile the "
                                      "expectations are derived from, not " +
                                          std::string(Py_TYPE(other.ptr())->tp_name));
    py::object profile =
        other.attr("dataset").attr("generate_data_profile")(py::arg("group_by") = a["group_by"]);
    py::object margins = truthy(per_field_margin) ? per_field_margin : py::dict();
    py::object derive = py::module_::import("orva.expectations").attr("expectations_from_data_profile");
    py::list entries;
    for (py::handle feature_profile : profile.attr("feature_profiles")) {
        py::object feature = feature_profile.attr("feature");
        py::object feature_margin = margins.contains(feature) ? py::object(margins[feature]) : margin;
        entries.attr("extend")(derive(feature_profile, py::arg("margin") = feature_margin));
    }
    py::object self = a["self"];
    py::object dataset = self.attr("dataset");
    orva::checked_suite::Lend lend(entries, dataset, checked_records(dataset, entries));
    return self.attr("scan_expectations")(py::arg("json_suite") = entries);
}

}  // namespace

ORVA_MODULE_PART("orva.snapshots", "data_scans", m) {
    add_method(m, "scan_data_issues",
               "(self, orderings: Optional[List[Tuple[str, str]]] = None, filter_ids: Optional[Sequence[str]] = None, "
               "search_for_missing_features: bool = True, search_for_unknown_features: bool = True, "
               "identical_feature_filter: Optional[Sequence[str]] = None, "
               "missing_category_feature_filter: Optional[Sequence[str]] = None, "
               "unknown_category_feature_filter: Optional[Sequence[str]] = None, "
               "range_feature_filter: Optional[Sequence[str]] = None, "
               "duplicate_features_subset: Optional[Sequence[str]] = None, "
               "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult",
               &scan_data_issues);
    add_method(m, "get_validator", "(self)", [](const pykit::Args& a) {
        return py::module_::import("orva.expectations").attr("get_validator")(a["self"].attr("dataset"));
    }, false);
    add_method(m, "scan_expectations",
               "(self, *, validator=None, context=None, suite_name: Optional[str] = None, results=None, "
               "json_suite: Optional[list] = None) -> ScanResult",
               &scan_expectations);
    add_method(m, "scan_data_changes",
               "(self, snapshot: 'Snapshot', group_by: Optional[str] = None, margin: float = 0.1, "
               "per_field_margin: Optional[Dict[str, float]] = None) -> ScanResult",
               &scan_data_changes, false);
}

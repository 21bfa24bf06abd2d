// orva.snapshots, the scans of data quality: data issues within the base dataset or between the
// two datasets, expectation suites run against the base dataset, and the expectations derived
// from another snapshot's data profile.
#include "orva/snapshots.hpp"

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

py::object scan_data_changes(const pykit::Args& a) {
    py::object margin = a["margin"], per_field_margin = a["per_field_margin"];
    py::object profile =
        a["snapshot"].attr("dataset").attr("generate_data_profile")(py::arg("group_by") = a["group_by"]);
    py::object margins = truthy(per_field_margin) ? per_field_margin : py::dict();
    py::object derive = py::module_::import("orva.expectations").attr("expectations_from_data_profile");
    py::list entries;
    for (py::handle feature_profile : profile.attr("feature_profiles")) {
        py::object feature = feature_profile.attr("feature");
        py::object feature_margin = margins.contains(feature) ? py::object(margins[feature]) : margin;
        entries.attr("extend")(derive(feature_profile, py::arg("margin") = feature_margin));
    }
    return a["self"].attr("scan_expectations")(py::arg("json_suite") = entries);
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

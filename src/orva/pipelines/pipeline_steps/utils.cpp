// orva.pipelines.pipeline_steps.utils: `update_segments`, through which every root-cause segment
// search records what one segment tree found: each listed segment becomes a segment of the running
// pipeline (merged with a segment of the same rule it already holds), each segment that broke the
// threshold also an issue, and an optional aggregated issue counts the segments tested and found.
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

pykit::ModuleGlobals module_globals("orva.pipelines.pipeline_steps.utils");

void update_segments(const pykit::Args& a) {
    py::object segment_masks = a["segment_masks"], segment_business_rules = a["segment_business_rules"];
    py::object all_segments = a["all_segments"], critical_segments = a["critical_segments"];
    py::object pipeline = a["pipeline"], issue_name = a["issue_name"], athreshold_interval = a["athreshold_interval"];
    py::object feature = a["feature"], metric = a["metric"], measure = a["measure"];
    py::object issue_aggregate = a["issue_aggregate"];
    py::object segment_builder = module_globals.get("SegmentBuilder")();
    py::object issue_builder = module_globals.get("IssueBuilder")();
    py::object tag = py::none();
    if (!metric.is_none())
        tag = metric.attr("__name__");
    else if (!measure.is_none())
        tag = measure.attr("__name__");

    for (py::handle index : segment_masks) {
        py::object rule = segment_business_rules[index];
        py::object summary = all_segments[rule];
        py::object mask = summary.attr("business_rule_or_mask");
        py::object b = segment_builder.attr("reset")();
        b.attr("add_name")(index);
        b.attr("add_business_rule")(rule);
        // The dataset trees give the rule text as the mask: it is kept as it is, with no row count
        // derived from it (the count is the summary's, set below).
        if (py::isinstance<py::str>(mask))
            b.attr("mask") = mask;
        else
            b.attr("add_mask")(mask);
        b.attr("add_raw_business_rule")(summary.attr("raw_business_rule"));
        b.attr("add_parent_business_rule")(summary.attr("parent_business_rule"));
        b.attr("add_number_of_samples")(summary.attr("number_of_samples"));
        b.attr("add_total_number_of_samples")(summary.attr("total_number_of_samples"));
        if (!tag.is_none()) {
            py::set tags;
            tags.add(tag);
            b.attr("add_tag")(tags);
        }
        py::object kept_name = pipeline.attr("add_segment")(b.attr("build")());

        if (critical_segments.contains(rule)) {
            py::object score = summary.attr("score");
            py::object ib = issue_builder.attr("reset")();
            ib.attr("add_issue_name")(issue_name);
            ib.attr("add_segment")(kept_name);
            ib.attr("add_threshold")(athreshold_interval);
            if (!metric.is_none()) ib.attr("add_metric")(metric, score);
            if (!measure.is_none()) ib.attr("add_measure")(measure, score);
            if (!feature.is_none()) ib.attr("add_feature_name")(feature);
            py::object issue = ib.attr("build")();
            pipeline.attr("add_issue")(issue);
            if (!issue_aggregate.is_none()) issue_aggregate.attr("add_issue_found")(issue);
        } else if (!issue_aggregate.is_none()) {
            issue_aggregate.attr("add_issue_tested")();
        }
    }
}

}  // namespace

ORVA_MODULE("orva.pipelines.pipeline_steps.utils", m) {
    module_globals.bind(m);
    pykit::import_names(m, "typing", {"Callable", "Dict", "Tuple"});
    pykit::import_names(m, "orva.algorithms.segment_types", {"SegmentSummary", "SegmentSummaryDict"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline"});
    pykit::import_names(m, "orva.pipeline_output", {"IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    pykit::define(
        m, "update_segments",
        "(segment_masks: Dict[int, SegmentSummary], segment_business_rules: Dict[int, str], "
        "all_segments: SegmentSummaryDict, critical_segments: SegmentSummaryDict, pipeline: Pipeline, "
        "issue_name: str, athreshold_interval: Tuple[float, float], feature: str = None, "
        "metric: Callable = None, measure: Callable = None, issue_aggregate: IssueAggregate = None) -> None",
        &update_segments);
}

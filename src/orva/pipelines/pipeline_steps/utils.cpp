// orva.pipelines.pipeline_steps.utils: `update_segments`, through which every root-cause segment
// search records what one segment tree found: each listed segment becomes a segment of the running
// pipeline (merged with a segment of the same rule it already holds), each segment that broke the
// threshold also an issue, and an optional aggregated issue counts the segments tested and found.
#include "pykit/idioms.hpp"

#include <pybind11/numpy.h>

#include <vector>

namespace py = pybind11;

namespace {

pykit::ModuleGlobals module_globals("orva.pipelines.pipeline_steps.utils");

using namespace pykit::literals;

// The fields of a Segment and of an Issue, in the order update_segments passes their values (kept
// for the life of the process).
PyObject* segment_fields() {
    static PyObject* const fields =
        py::make_tuple("name"_id, "business_rule"_id, "mask"_id, "tags"_id, "is_global"_id, "number_of_samples"_id,
                       "total_number_of_samples"_id, "raw_business_rule"_id, "parent_segment_business_rule"_id)
            .release()
            .ptr();
    return fields;
}

PyObject* issue_fields() {
    static PyObject* const fields =
        py::make_tuple("name"_id, "feature"_id, "segment"_id, "measure"_id, "measure_value"_id, "metric"_id,
                       "metric_value"_id, "threshold"_id, "value"_id, "record"_id)
            .release()
            .ptr();
    return fields;
}

// Whether `mask` is a NumPy array itself (of any shape) of bools: what the builder counted natively.
bool bool_array(py::handle mask) {
    static PyObject* ndarray = py::object(py::module_::import("numpy").attr("ndarray")).release().ptr();
    return reinterpret_cast<PyObject*>(Py_TYPE(mask.ptr())) == ndarray &&
           py::reinterpret_borrow<py::array>(mask).dtype().kind() == 'b';
}

// `cls(**dict(zip(fields, values)))`.
py::object make_record(py::handle cls, PyObject* fields, std::initializer_list<py::handle> values) {
    std::vector<PyObject*> args;
    args.reserve(values.size());
    for (py::handle value : values) args.push_back(value.ptr());
    PyObject* made = PyObject_Vectorcall(cls.ptr(), args.data(), 0, fields);
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// The records are made as SegmentBuilder and IssueBuilder make them, with the values they would
// hold when built (a value not given is their default: False, the empty tag set, the one NaN that
// stands for a metric or measure value not given, None). The builder's count of a mask's true
// values is replaced by the summary's count, so a mask is counted only when it is something other
// than a rule text or a NumPy array of bools, as the builder counted it (and failed on it).
void update_segments(const pykit::Args& a) {
    py::object segment_masks = a["segment_masks"], segment_business_rules = a["segment_business_rules"];
    py::object all_segments = a["all_segments"], critical_segments = a["critical_segments"];
    py::object pipeline = a["pipeline"], issue_name = a["issue_name"], athreshold_interval = a["athreshold_interval"];
    py::object feature = a["feature"], metric = a["metric"], measure = a["measure"];
    py::object issue_aggregate = a["issue_aggregate"];
    py::module_ output = py::module_::import("orva.pipeline_output");
    py::object segment_cls = output.attr("Segment"), issue_cls = output.attr("Issue");
    py::object not_given = issue_cls.attr("__dataclass_fields__")["metric_value"].attr("default");
    py::object add_segment, found, tested;  // the pipeline's and the aggregate's, looked up at their first use
    py::object tag = py::none();
    if (!metric.is_none())
        tag = metric.attr("__name__");
    else if (!measure.is_none())
        tag = measure.attr("__name__");
    py::object numpy_sum;

    for (py::handle index : segment_masks) {
        py::object rule = segment_business_rules[index];
        py::object summary = all_segments[rule];
        py::object mask = summary.attr("business_rule_or_mask"_id);
        if (!mask.is_none() && !py::isinstance<py::str>(mask) && !bool_array(mask)) {
            if (!numpy_sum) numpy_sum = py::module_::import("numpy").attr("sum");
            numpy_sum(mask);
        }
        py::set tags;
        if (!tag.is_none()) tags.add(tag);
        py::object segment = make_record(
            segment_cls, segment_fields(),
            {index, rule, mask, tags, Py_False, summary.attr("number_of_samples"_id),
             summary.attr("total_number_of_samples"_id), summary.attr("raw_business_rule"_id),
             summary.attr("parent_business_rule"_id)});
        if (!add_segment) add_segment = pipeline.attr("add_segment");
        py::object kept_name = add_segment(segment);

        if (critical_segments.contains(rule)) {
            py::object score = summary.attr("score"_id);
            py::object issue = make_record(
                issue_cls, issue_fields(),
                {issue_name, feature, kept_name, measure, measure.is_none() ? not_given : score, metric,
                 metric.is_none() ? not_given : score, athreshold_interval, Py_None, Py_None});
            pipeline.attr("add_issue")(issue);
            if (issue_aggregate.is_none()) continue;
            if (!found) found = issue_aggregate.attr("add_issue_found");
            found(issue);
        } else if (!issue_aggregate.is_none()) {
            if (!tested) tested = issue_aggregate.attr("add_issue_tested");
            tested();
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

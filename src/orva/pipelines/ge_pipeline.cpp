// orva.pipelines.ge_pipeline: the expectation-suite scan. GEStep runs an expectation suite against a
// dataset (given as a validator, a context and suite name, or a JSON suite) through a checkpoint of
// the optional expectation library, or takes the results of a run the caller made, and reports every
// failed element as an issue on the global segment "all", with one aggregated issue per expectation
// and column. The library is reached only through the objects the caller passes and through
// orva.expectations, so the module loads and the given-results route works without it.
#include "orva/pipelines/checked_suite.hpp"
#include "orva/pipelines/drift_scan.hpp"
#include "orva/pipelines/global_segment.hpp"

namespace py = pybind11;
using orva::drift_scan::truthy;
using orva::global_segment::add_global_segment;

namespace {

pykit::ModuleGlobals globals("orva.pipelines.ge_pipeline");

const char* const kArgumentsMissing =
    "Scan requires either a validator, context and suite name, checkpoint results or json suite";

py::dict complete_results() {
    py::dict configuration;
    configuration["result_format"] = "COMPLETE";
    return configuration;
}

// The flattened records of the suite's run, by the first route that applies: given results; a JSON
// suite added to the dataset's validator; a validator; a context holding the named suite.
py::object expectation_results(py::object self, py::object log, py::object checkpoint_name) {
    py::object flatten = globals.get("get_expectation_results");
    if (!self.attr("results").is_none()) return flatten(self.attr("results"));

    py::object checkpoint, context;
    if (!self.attr("json_suite").is_none()) {
        py::object checked = orva::checked_suite::take(self.attr("json_suite"), self.attr("dataset"));
        if (!checked.is_none()) {
            log.attr("info")("Running Great Expectation scans");
            return checked;
        }
        self.attr("validator") = globals.get("get_validator")(self.attr("dataset"));
        globals.get("add_json_suite_to_validator")(self.attr("validator"), self.attr("json_suite"));
    }
    py::object validator = self.attr("validator");
    if (!validator.is_none()) {
        validator.attr("save_expectation_suite")(py::arg("discard_failed_expectations") = false);
        context = validator.attr("data_context");
        checkpoint = context.attr("add_or_update_checkpoint")(
            py::arg("name") = checkpoint_name, py::arg("validator") = validator,
            py::arg("expectation_suite_name") = globals.get("EXPECTATION_SUITE_NAME"),
            py::arg("runtime_configuration") = complete_results());
    } else if (truthy(self.attr("context"))) {
        context = self.attr("context");
        py::object batch_request = globals.get("_get_batch_request")(self.attr("dataset"), context);
        checkpoint = context.attr("add_or_update_checkpoint")(
            py::arg("name") = checkpoint_name, py::arg("batch_request") = batch_request,
            py::arg("expectation_suite_name") = self.attr("suite_name"),
            py::arg("runtime_configuration") = complete_results());
    } else {
        return py::list();  // only reachable when the step's attributes were emptied after construction
    }
    log.attr("info")("Running Great Expectation scans");
    py::object run = checkpoint.attr("run")(py::arg("result_format") = "COMPLETE");
    py::object records = flatten(run);
    // Removed only after its results were read: a failed run leaves the checkpoint for inspection.
    context.attr("checkpoint_store").attr("delete_checkpoint")(checkpoint_name);
    return records;
}

void ge_execute(py::object self, py::object log, py::object pipeline) {
    py::object checkpoint_name = py::str(pipeline.attr("name")) + py::str(" checkpoint");
    py::object records = expectation_results(self, log, checkpoint_name);
    add_global_segment(pipeline, self.attr("dataset").attr("number_of_samples"));

    py::object aggregate_type = globals.get("IssueAggregate");
    py::object issue_type = globals.get("Issue");
    py::dict aggregates;
    auto or_zero = [](py::object value) { return value.is_none() ? py::object(py::int_(0)) : value; };
    for (py::handle record : records) {
        py::object name = record.attr("name"), column = record.attr("column"), threshold = record.attr("threshold");
        py::object failed = record.attr("failed");
        py::object key = py::make_tuple(name, column);
        py::object aggregate;
        if (aggregates.contains(key)) {
            aggregate = aggregates[key];
        } else {
            py::set features;
            features.add(column);
            py::object tested = or_zero(record.attr("count")) - or_zero(failed);
            aggregate = aggregate_type(py::arg("name") = name, py::arg("features") = features,
                                       py::arg("total_issues_tested") = tested, py::arg("threshold") = threshold);
            aggregates[key] = aggregate;
            pipeline.attr("add_aggregate_issue")(aggregate);
        }
        if (failed.is_none()) continue;
        // The aggregate hears of each failed element before the pipeline, whose limit may drop it.
        for (py::handle _ : py::module_::import("builtins").attr("range")(failed)) {
            (void)_;
            py::object issue = issue_type(py::arg("name") = name, py::arg("feature") = column,
                                          py::arg("segment") = "all", py::arg("threshold") = threshold);
            aggregate.attr("add_issue_found")(issue);
            pipeline.attr("add_issue")(issue);
        }
    }
}

void build_step(py::module_& m) {
    pykit::ClassBuilder b(m, "GEStep");
    b.base(m.attr("Step")).doc("Great Expectations Pipeline Step");
    b.define("__init__", pykit::as_written("(self, *, dataset, validator, context, suite_name, results, json_suite)"),
             [](const pykit::Args& a) {
                 py::object self = a["self"], validator = a["validator"], context = a["context"];
                 py::object suite_name = a["suite_name"], results = a["results"], json_suite = a["json_suite"];
                 self.attr("dataset") = a["dataset"];
                 bool accepted = truthy(validator) || (truthy(context) && truthy(suite_name)) || truthy(results) ||
                                 truthy(json_suite);
                 if (!accepted) pykit::raise(globals.get("ArgumentError"), kArgumentsMissing);
                 self.attr("validator") = validator;
                 self.attr("context") = context;
                 self.attr("suite_name") = suite_name;
                 self.attr("results") = results;
                 self.attr("json_suite") = json_suite;
             });
    b.define(
        "execute", pykit::as_written("(self, log, pipeline)"),
        [](const pykit::Args& a) { ge_execute(a["self"], a["log"], a["pipeline"]); },
        "Execute the expectations and log results");
    b.build();
}

void build_pipeline(py::module_& m) {
    pykit::ClassBuilder b(m, "GEPipeline");
    b.base(m.attr("Pipeline")).doc("Pipeline for running GE expectations against the dataset");
    b.attr("TYPE", py::str("data"));
    b.define(
        "__init__",
        pykit::as_written(
            "(self, *, dataset, validator=None, context=None, suite_name=None, results=None, json_suite=None)"),
        [m](const pykit::Args& a) {
            py::object step = m.attr("GEStep")(
                py::arg("dataset") = a["dataset"], py::arg("validator") = a["validator"],
                py::arg("context") = a["context"], py::arg("suite_name") = a["suite_name"],
                py::arg("results") = a["results"], py::arg("json_suite") = a["json_suite"]);
            py::list steps;
            steps.append(step);
            globals.get("Pipeline").attr("__init__")(a["self"], py::arg("steps") = steps);
        });
    b.build();
}

}  // namespace

ORVA_MODULE("orva.pipelines.ge_pipeline", m) {
    globals.bind(m);
    m.attr("__doc__") = "Experimental Great Expectations pipeline.";
    pykit::import_names(m, "ctypes", {"ArgumentError"});
    pykit::import_names(m, "orva.datasets", {"AbstractDataset"});
    pykit::import_names(m, "orva.expectations",
                        {"EXPECTATION_SUITE_NAME", "ExpectationResult", "_get_batch_request",
                         "add_json_suite_to_validator", "get_expectation_results", "get_validator"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.pipeline_output", {"Issue", "IssueAggregate", "SegmentBuilder"});

    build_step(m);
    build_pipeline(m);
}

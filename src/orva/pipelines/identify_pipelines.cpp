// What the two bias-source identification pipelines and the leakage pipelines share (declared in
// identify_pipelines.hpp).
#include "orva/pipelines/bias_pipelines.hpp"
#include "pykit/idioms.hpp"
#include "orva/pipelines/identify_pipelines.hpp"

namespace py = pybind11;

namespace orva::bias_pipelines {

// Each value is a (low, high) pair. A new dict is built on every call, so a pipeline that edits
// its thresholds does not affect another. The steps do not read these numbers: identify_steps
// repeats 0.5, 0.2 and 0.8 as its own constants, and the two have to be changed together to stay
// equal.
py::dict issue_intervals() {
    py::dict thresholds;
    thresholds["proxy_issue"] = py::make_tuple(0.0, 0.5);
    thresholds["correlation_issue"] = py::make_tuple(0.0, 0.2);
    thresholds["skew_threshold"] = py::make_tuple(0.0, 0.2);
    thresholds["limited_features_threshold"] = py::make_tuple(0.0, 0.2);
    thresholds["sampling_threshold"] = py::make_tuple(0.8, 1.0);
    return thresholds;
}

void set_identify_settings(py::handle self, py::handle m, py::object identify_model, py::object fit_metrics,
                           py::object bias_metric, py::handle random_seed) {
    // The model and the bias metric are replaced only when they are None, so an object that merely
    // evaluates as false is kept. fit_metrics is tested for truth instead: an empty list also
    // becomes [accuracy].
    self.attr("model") = identify_model.is_none() ? m.attr("DefaultRandomForestClassifier")() : identify_model;
    self.attr("fit_metrics") = truthy(fit_metrics) ? fit_metrics : py::object(py::list(py::make_tuple(m.attr("accuracy"))));
    self.attr("bias_metric") = bias_metric.is_none() ? py::object(m.attr("true_pos_rate")) : bias_metric;
    self.attr("random_seed") = random_seed;
    self.attr("thresholds") = issue_intervals();
}

// self must already carry model, fit_metrics and bias_metric, so set_identify_settings has to come
// first. The two group thresholds are separate parameters because the callers may give the
// profiler and the statistics different values.
py::list identify_steps(py::handle m, py::handle self, py::object segmentation, py::object train_model_segment,
                        py::object cutoff, py::object profiler_group_threshold, py::object stats_group_threshold,
                        py::dict stats_measures) {
    py::object s = m.attr("steps");
    // The list order is segmentation, fitting, ranking, profiling, protected-group statistics.
    // stats_measures is unpacked into the last step's keywords, so its keys must differ from those
    // written out there; a repeated one raises TypeError. An empty dict adds nothing.
    return py::list(py::make_tuple(
        segmentation,
        s.attr("FitSegmentStep")(py::arg("model") = self.attr("model"), py::arg("fit_metrics") = self.attr("fit_metrics"),
                                 py::arg("bias_metric") = self.attr("bias_metric"),
                                 py::arg("train_model_segment") = train_model_segment),
        s.attr("RankBiasedSegmentsStep")(py::arg("cutoff") = cutoff),
        s.attr("ProfilerStep")(py::arg("descriptive_metric") = m.attr("np").attr("mean"), py::arg("index_threshold") = 20,
                               py::arg("limited_features_threshold") = 0.2,
                               py::arg("group_threshold") = profiler_group_threshold),
        s.attr("ProtectedStatsStep")(
            py::arg("low_priv_sample_threshold") = 0.8, py::arg("low_unpriv_sample_threshold") = 0.8,
            py::arg("priv_skew_threshold") = 0.2, py::arg("unpriv_skew_threshold") = 0.2,
            py::arg("limited_features_threshold") = 0.2, py::arg("correlation_threshold") = 0.2,
            py::arg("proxy_threshold") = 0.5, py::arg("group_threshold") = stats_group_threshold, **stats_measures)));
}

void finish_identify_pipeline(py::handle m, py::object self, py::object steps, py::object store, py::object pipeline,
                              py::kwargs kwargs) {
    // The store is settled and its metric maps are filled in before the base constructor takes it
    // over.
    py::object chosen = store_for(store, pipeline);
    default_metric_maps(chosen);
    m.attr("Pipeline").attr("__init__")(self, py::arg("steps") = steps, py::arg("store") = chosen,
                                        py::arg("parent_pipeline") = pipeline, **kwargs);
    // Reads the model that set_identify_settings placed on self, so it covers the default
    // classifier as well as one from the caller.
    warn_if_fitted(self, self.attr("model"));
}

namespace {
void add_param_by_key(pykit::ClassBuilder& b) {
    b.define(
        "get_debias_params_by_key", pykit::as_written("(self, key)"),
        [](const pykit::Args& a) { return bias_param_by_key(a["self"], a["key"]); },
        "used to return bias params artefacts logged by Name");
}
}  // namespace

// shared_default_model becomes the default value of identify_model in the signature, so calls that
// omit the argument receive one and the same object.
void add_identify_members(pykit::ClassBuilder& b, py::object shared_default_model) {
    b.define_classmethod(
        "from_debias_pipeline",
        pykit::as_written("(cls, debias_pipeline, identify_model=default_model, **kwargs)",
                          py::dict(py::arg("default_model") = shared_default_model)),
        [](const pykit::Args& a) {
            py::object debias_pipeline = a["debias_pipeline"];
            py::object debias_store = debias_pipeline.attr("store");
            py::object store = py::module_::import("orva.store").attr("Store")(py::arg("parent_store") = debias_store);
            // The new store has the debias store as parent but gets its own dataset. On a Python
            // sequence, index -1 is the last entry: of three repaired datasets the third is taken,
            // and an empty list raises IndexError.
            store.attr("dataset") = debias_store.attr("repaired_datasets")[py::int_(-1)];
            py::dict arguments;
            // The new pipeline's parent is the debias pipeline's data_pipeline, not the debias
            // pipeline itself.
            arguments["pipeline"] = debias_pipeline.attr("data_pipeline");
            arguments["identify_model"] = a["identify_model"];
            arguments["store"] = store;
            // Calling `cls` instead of a fixed class makes the method return an instance of the
            // subclass it is called on.
            return pykit::call_with_keywords(a["cls"], arguments, a.varkw());
        });
    add_param_by_key(b);
    entry_getter(b, "get_debias_params_all", "bias_params", "used to return all bias params artefacts in project");
    entry_getter(b, "get_issues", "issues_summary");
    entry_getter(b, "get_profile", "profiler_dataframe_top5");
    entry_getter(b, "get_dataset", "dataset");
    no_op(b, "auto_debias");
}

// issue_entries are store attribute names, and their number decides what get_issues_all returns.
void add_leakage_getters(pykit::ClassBuilder& b, std::vector<std::string> issue_entries) {
    add_param_by_key(b);
    entry_getter(b, "get_debias_params_all", "bias_params", "used to return all bias params artefacts in project");
    entry_getter(b, "get_profile", "profiler_dataframe_top5");
    entry_getter(b, "get_dataset", "dataset");
    // The names are captured by copy because the lambda outlives this call. One name returns the
    // bare store entry; two names return a tuple in the order given, so callers that unpack it
    // depend on that order.
    b.define("get_issues_all", pykit::as_written("(self)"), [issue_entries](const pykit::Args& a) -> py::object {
        py::object store = a["self"].attr("store");
        if (issue_entries.size() == 1) return store.attr(issue_entries[0].c_str());
        py::list found;
        for (const auto& entry : issue_entries) found.append(store.attr(entry.c_str()));
        return py::tuple(found);
    });
    entry_getter(b, "get_issues", "issues_summary");
}

}  // namespace orva::bias_pipelines

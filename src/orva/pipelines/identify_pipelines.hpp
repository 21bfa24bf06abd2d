// What the two bias-source identification pipelines share (orva.pipelines.identify_pipeline and
// orva.pipelines.identify_pipeline_auto): their settings, the issue intervals they carry, and the
// class-level constructor on a debias run's repaired dataset with the getters of their results; and
// the getters of the leakage pipelines.
// Defined in identify_pipelines.cpp.
#pragma once

#include "pykit/pykit.hpp"

#include <string>
#include <vector>

namespace orva::bias_pipelines {

namespace py = pybind11;

// A new mapping of the five issue intervals, name -> (low, high).
py::dict issue_intervals();

// Sets `model` (the given model, or a new default random forest), `fit_metrics` (the given list, or
// [accuracy] when empty), `bias_metric` (the given one, or true_pos_rate), `random_seed` and the issue
// intervals `thresholds`; `m` is a module that binds the defaults' names.
void set_identify_settings(py::handle self, py::handle m, py::object identify_model, py::object fit_metrics,
                           py::object bias_metric, py::handle random_seed);

// The five steps of an identification: `segmentation` (the step that labels the groups), then the
// segment fitting (with the pipeline's model and metrics), the ranking with `cutoff`, the profiling and
// the protected-group statistics with their group thresholds (and the measures in `stats_measures`).
py::list identify_steps(py::handle m, py::handle self, py::object segmentation, py::object train_model_segment,
                        py::object cutoff, py::object profiler_group_threshold, py::object stats_group_threshold,
                        py::dict stats_measures);

// The end of an identification's construction: its store (`store`, or a child of the store of
// `pipeline`, or a new one) with the metric maps, the framework's own construction, and the warning
// about a model that is already fitted.
void finish_identify_pipeline(py::handle m, py::object self, py::object steps, py::object store, py::object pipeline,
                              py::kwargs kwargs);

// Adds `from_debias_pipeline` (whose default model is `shared_default_model`), the getters and
// `auto_debias`, in that order.
void add_identify_members(pykit::ClassBuilder& b, py::object shared_default_model);

// Adds the getters of a leakage pipeline, in their declaration order: `get_debias_params_by_key`,
// `get_debias_params_all`, `get_profile`, `get_dataset`, `get_issues_all` (the one store entry of
// `issue_entries`, or a tuple of them when there are several) and `get_issues`.
void add_leakage_getters(pykit::ClassBuilder& b, std::vector<std::string> issue_entries);

}  // namespace orva::bias_pipelines

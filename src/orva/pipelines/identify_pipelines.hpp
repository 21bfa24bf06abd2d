// What the two bias-source identification pipelines share (orva.pipelines.identify_pipeline and
// orva.pipelines.identify_pipeline_auto): their settings, the issue intervals they carry, and the
// class-level constructor on a debias run's repaired dataset with the getters of their results; and
// the getters of the leakage pipelines.
// Defined in identify_pipeline.cpp.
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

// Adds `from_debias_pipeline` (whose default model is `shared_default_model`), the getters and
// `auto_debias`, in that order.
void add_identify_members(pykit::ClassBuilder& b, py::object shared_default_model);

// Adds the getters of a leakage pipeline, in their declaration order: `get_debias_params_by_key`,
// `get_debias_params_all`, `get_profile`, `get_dataset`, `get_issues_all` (the one store entry of
// `issue_entries`, or a tuple of them when there are several) and `get_issues`.
void add_leakage_getters(pykit::ClassBuilder& b, std::vector<std::string> issue_entries);

}  // namespace orva::bias_pipelines

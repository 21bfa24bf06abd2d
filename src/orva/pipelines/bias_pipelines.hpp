// What the bias pipelines share (the data, debias, identification, leakage, repair and inference
// pipelines): the warning logged when a pipeline is handed a model that is already fitted, the
// store set-up their constructors repeat, the getters of store entries and the take-over of a parent
// pipeline's model at the start of a run.
#pragma once

#include "pykit/pykit.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace orva::bias_pipelines {

namespace py = pybind11;

using pykit::truthy;

inline constexpr const char* kFittedModelWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you "
    "used to train the model and you pass on just the training/validation/test split without passing on "
    "which was your validation dataset when you fitted the model, some observations that were previously in "
    "train can now be in test - which can skew your results";

// Logs the fitted-model warning through the pipeline's logger when `model` holds a fitted estimator.
inline void warn_if_fitted(py::handle pipeline, py::handle model) {
    if (truthy(model.attr("model_fitted"))) pipeline.attr("log").attr("warning")(kFittedModelWarning);
}

// `store` when it is true; else a new store whose parent is the store of `pipeline` when that is
// true; else a new store without parent.
inline py::object store_for(py::handle store, py::handle pipeline) {
    if (truthy(store)) return py::reinterpret_borrow<py::object>(store);
    py::object store_cls = py::module_::import("orva.store").attr("Store");
    if (truthy(pipeline)) return store_cls(py::arg("parent_store") = pipeline.attr("store"));
    return store_cls();
}

// Gives each named entry a new empty mapping unless the store's chain holds it already.
inline void default_maps(py::handle store, std::initializer_list<const char*> entries) {
    for (const char* entry : entries) store.attr("set_default")(entry, py::dict());
}

inline void default_metric_maps(py::handle store) {
    default_maps(store, {"computed_metrics", "protected_metrics", "diff_metrics"});
}

// The member `key` of the store's `bias_params`, or None when the record has no such member; a
// chain without `bias_params` raises the store's attribute error.
inline py::object bias_param_by_key(py::handle self, py::handle key) {
    py::object params = self.attr("store").attr("bias_params");
    return py::getattr(params, key, py::none());
}

// Before a run: a pipeline whose parent pipeline has a model takes that model over (logging "Using
// parent model"); with `to_steps` every step that has a `model` attribute receives it too.
inline void adopt_parent_model(py::handle self, bool to_steps) {
    py::object parent = self.attr("parent");
    if (!truthy(parent) || !py::hasattr(parent, "model")) return;
    self.attr("log").attr("info")("Using parent model");
    self.attr("model") = parent.attr("model");
    if (!to_steps) return;
    py::object model = self.attr("model");
    for (py::handle step : self.attr("steps"))
        if (py::hasattr(step, "model")) step.attr("model") = model;
}

// Adds to a class under construction a method `method` that returns the store entry `entry`, read
// through the store's chain at call time (the stored object itself).
inline void entry_getter(pykit::ClassBuilder& b, const char* method, const char* entry, const char* doc = nullptr) {
    std::string name = entry;
    b.define(
        method, pykit::as_written("(self)"),
        [name](const pykit::Args& a) { return a["self"].attr("store").attr(name.c_str()); }, doc);
}

// Adds a method that does nothing and returns None.
inline void no_op(pykit::ClassBuilder& b, const char* method, const char* doc = nullptr) {
    b.define(method, pykit::as_written("(self)"), [](const pykit::Args&) {}, doc);
}

// Adds `get_identify_segment_all_labels` (the store's `all_segment_labels`, or the attribute error
// "there is no mask available for the segment") and `get_identify_segment_by_label(name)` (the
// training features, target and protected values of the segment's rows; a value error for a label
// the identification did not list, and the attribute error "There is no mask available for the
// segment" when the mask or the dataset is missing). Defined in bias_pipelines.cpp.
void add_segment_queries(pykit::ClassBuilder& b);

}  // namespace orva::bias_pipelines

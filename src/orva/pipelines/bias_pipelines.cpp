// What the bias pipelines share and no single module owns: the segment queries of the debias and
// evaluation pipelines (declared in bias_pipelines.hpp).
#include "orva/pipelines/bias_pipelines.hpp"

namespace py = pybind11;

namespace {

// Raises an attribute error with `message`, chained to the error being handled.
[[noreturn]] void reraise_attribute_error(py::error_already_set& e, const char* message) {
    py::raise_from(e, PyExc_AttributeError, message);
    throw py::error_already_set();
}

// The training rows of one identified segment of `store`: (features, target, protected values).
py::object segment_rows(py::handle store, py::handle name) {
    py::object labels = store.attr("all_segment_labels");
    if (!labels.contains(name))
        pykit::raise(PyExc_ValueError,
                     py::str(name).cast<std::string>() + " not in the segments definedby the identify method");
    try {
        py::object mask = store.attr("segment_masks")[name];
        py::object dataset = store.attr("dataset");
        return py::make_tuple(dataset.attr("features_training")[mask], dataset.attr("target_training")[mask],
                              dataset.attr("protected_training")[mask]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        reraise_attribute_error(e, "There is no mask available for the segment");
    }
}

// The store's `all_segment_labels`, or an attribute error about the missing mask.
py::object segment_labels(py::handle store) {
    try {
        return store.attr("all_segment_labels");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        reraise_attribute_error(e, "there is no mask available for the segment");
    }
}

}  // namespace

namespace orva::bias_pipelines {

void add_segment_queries(pykit::ClassBuilder& b) {
    b.define("get_identify_segment_all_labels", pykit::as_written("(self)"),
             [](const pykit::Args& a) { return segment_labels(a["self"].attr("store")); });
    b.define("get_identify_segment_by_label", "(self, name: str)",
             [](const pykit::Args& a) { return segment_rows(a["self"].attr("store"), a["name"]); });
}

}  // namespace orva::bias_pipelines

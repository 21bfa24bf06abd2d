// What the segment steps of orva.pipelines.steps share: the step class frame, the rows a step works
// on (the working split) and the walk over the segments recorded in the pipeline's store.
#pragma once

#include "orva/pipelines/coded_view.hpp"
#include "pykit/pykit.hpp"

#include <memory>
#include <string>

namespace orva::segment_steps {

namespace py = pybind11;

using pykit::truthy;

// A class of the module `m` deriving from its `Step`.
inline pykit::ClassBuilder step_class(py::module_& m, const char* name, const char* doc = nullptr) {
    pykit::ClassBuilder b(m, name);
    b.base(m.attr("Step"));
    if (doc) b.doc(doc);
    return b;
}

// The rows the steps read: the training split when the dataset has training rows, otherwise the
// validation split. Each member is converted with `to_numpy()` when it is asked for.
struct WorkingSplit {
    py::object dataset;
    bool training;

    explicit WorkingSplit(py::object d)
        : dataset(std::move(d)), training(py::object(dataset.attr("number_of_training_samples")) > py::int_(0)) {}

    py::object held(const char* stem) const {
        std::string name = std::string(stem) + (training ? "_training" : "_validation");
        return dataset.attr(name.c_str());
    }
    py::object part(const char* stem) const { return held(stem).attr("to_numpy")(); }
    py::object features() const { return part("features"); }
    // The features as the measures read them: the coded view, categories coded as over the whole
    // dataset.
    // The features for reading only: the dataset's held table where it has one (see held_features).
    py::object read_features() const {
        return orva::coded::held_features(dataset, training ? "features_training" : "features_validation");
    }
    py::object coded_features() const { return coded(read_features()); }
    // Rows of the dataset's features in the coded view.
    py::object coded(py::handle rows) const {
        return orva::coded::features(rows, dataset.attr("feature_names"), dataset.attr("categorical_features"),
                                     orva::coded::whole_features(dataset));
    }
    // Whether `model` reads the coded view: the library's own default models are fitted on numbers
    // only; any other model reads the values the data holds.
    static bool reads_codes(py::handle model) {
        py::object type = py::type::of(model);
        return std::string(py::str(type.attr("__module__"))) == "orva.model" &&
               std::string(py::str(type.attr("__name__"))).rfind("Default", 0) == 0;
    }
    py::object target() const { return part("target"); }
    py::object protected_() const { return part("protected"); }
};

// The working rows a segment step scores: the features (in the coded view when `codes`), the
// target and the protected values, and whether they are all NumPy arrays, the features a matrix.
struct WorkingRows {
    py::object features, target, protected_;
    bool arrays = false;

    WorkingRows() = default;
    WorkingRows(const WorkingSplit& split, bool codes)
        : features(codes ? split.coded_features() : split.features()),
          target(split.target()),
          protected_(split.protected_()) {
        py::object ndarray = py::module_::import("numpy").attr("ndarray");
        arrays = py::isinstance(features, ndarray) && py::isinstance(target, ndarray) &&
                 py::isinstance(protected_, ndarray) && features.attr("ndim").cast<int>() == 2;
    }
};

// The library's own unfitted model of a segment-fitting step, fitted to the training rows while the
// step before it grows the segments: for the life of the scope, when `pipeline`'s steps are the issue
// trees' labelling followed by the segment fitting (both as the library makes them), the model
// learns on a thread of its own. The segment fitting takes the fit over where it would have fitted;
// a fit the step never took is waited for and undone when the scope ends.
class SegmentModelFittedAhead {
public:
    explicit SegmentModelFittedAhead(py::handle pipeline);
    ~SegmentModelFittedAhead();
    SegmentModelFittedAhead(const SegmentModelFittedAhead&) = delete;
    SegmentModelFittedAhead& operator=(const SegmentModelFittedAhead&) = delete;

    struct Fit;
    // The fit begun for `step` to fit `model` on `dataset`, handed over once; nullptr otherwise.
    static Fit* taken_by(py::handle step, py::handle model, py::handle dataset);
    // The working rows the fit learns from.
    static const WorkingRows& rows(const Fit& fit);
    // Waits for the fit taken: `log` says how many rows without a label it left out, and the fit's
    // error, if it met one, is raised here.
    static void finish(Fit& fit, py::handle log);

private:
    std::unique_ptr<Fit> fit_;
    Fit* outer_;
};

// The number of rows of `rows` that `mask` selects.
inline py::int_ selected_count(py::handle rows, py::handle mask) {
    return py::int_(py::len(rows[mask]));
}

// Python `a == b`: element-wise for arrays.
inline py::object equals(py::handle a, py::handle b) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `store.set_default("thresholds", [])`, then the triples (step, parameter, value) appended to the
// list found through the store, in the order given.
inline void report_thresholds(py::handle store, const char* step,
                              std::initializer_list<std::pair<const char*, py::object>> entries) {
    store.attr("set_default")("thresholds", py::list());
    py::list triples;
    for (const auto& [name, value] : entries) triples.append(py::make_tuple(step, name, value));
    store.attr("thresholds").attr("extend")(triples);
}

}  // namespace orva::segment_steps

#include "orva/encoded_labels.hpp"

#include <pybind11/numpy.h>

namespace orva::encoded_labels {

namespace {

// The label encoder class when its module is loaded (an encoder of that class cannot exist before).
PyObject* label_encoder_class() {
    static PyObject* cls = nullptr;
    if (cls) return cls;
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("sklearn.preprocessing._label")) return nullptr;
    py::object found = modules["sklearn.preprocessing._label"].attr("LabelEncoder");
    cls = found.release().ptr();  // kept for the life of the process, as the module keeps it
    return cls;
}

}  // namespace

py::object decoded(py::handle encoder, py::handle code) {
    PyObject* cls = label_encoder_class();
    if (cls && reinterpret_cast<PyObject*>(Py_TYPE(encoder.ptr())) == cls && PyLong_CheckExact(code.ptr())) {
        // The inverse transform checks that the code is one of its classes' positions and takes
        // `classes_[code]`.
        py::object classes = py::getattr(encoder, "classes_", py::none());
        if (py::isinstance<py::array>(classes) && py::reinterpret_borrow<py::array>(classes).ndim() == 1) {
            int overflow = 0;
            const long long c = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
            if (!overflow && c >= 0 && c < static_cast<long long>(py::len(classes))) return classes[py::int_(c)];
        }
    }
    py::list one;
    one.append(code);
    return encoder.attr("inverse_transform")(one)[py::int_(0)];
}

}  // namespace orva::encoded_labels

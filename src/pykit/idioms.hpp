// The interpreter's own operations on any object, for module code that spells out what a Python
// line does: `item in collection` and `first, second = value`, with the interpreter's errors.
#pragma once

#include "pykit/pykit.hpp"

#include <string>
#include <utility>

namespace pykit {

// `item in collection`; an error the test raises propagates.
inline bool contains(py::handle collection, py::handle item) {
    int found = PySequence_Contains(collection.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// `first, second = value`, with the interpreter's own errors for a value that is not a pair.
inline std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        PyErr_Clear();
        raise(PyExc_TypeError,
              "cannot unpack non-iterable " + py::str(py::type::of(value).attr("__name__")).cast<std::string>() +
                  " object");
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(iterator.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(iterator.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

}  // namespace pykit

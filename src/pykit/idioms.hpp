// The interpreter's own operations on any object, for module code that spells out what a Python
// line does: `item in collection`, `first, second = value` and `f(**named, **extra)`, with the
// interpreter's errors.
#pragma once

#include "pykit/pykit.hpp"

#include <pybind11/numpy.h>

#include <span>
#include <string>
#include <utility>

namespace pykit {

// `item in collection`; an error the test raises propagates.
inline bool contains(py::handle collection, py::handle item) {
    int found = PySequence_Contains(collection.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The numpy module.
inline py::module_ np() { return py::module_::import("numpy"); }

// `str(value)` as UTF-8 text.
inline std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// The values of a C-contiguous array.
template <typename T>
std::span<const T> span_of(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// `abs(value)`.
inline py::object absolute(py::handle value) {
    PyObject* r = PyNumber_Absolute(value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `first, second = value`, with the interpreter's own errors for a value that is not a pair.
inline std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter && !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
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

// The keywords of the call `callable(**named, **extra)`: a keyword in both is the interpreter's
// TypeError for that call, naming the callable as the interpreter does ("mod.f() got multiple values
// for keyword argument 'k'"). `extra` may be None.
inline py::dict merged_keywords(py::handle callable, py::dict named, py::handle extra) {
    py::dict out = py::reinterpret_steal<py::dict>(PyDict_Copy(named.ptr()));
    if (!out) throw py::error_already_set();
    if (extra.is_none()) return out;
    for (auto item : py::reinterpret_borrow<py::dict>(extra)) {
        if (out.contains(item.first)) {
            PyObject* callee = _PyObject_FunctionStr(callable.ptr());
            if (!callee) throw py::error_already_set();
            PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", callee, item.first.ptr());
            Py_DECREF(callee);
            throw py::error_already_set();
        }
        out[item.first] = item.second;
    }
    return out;
}

// `callable(*args, **named, **extra)`, with the interpreter's error for a keyword given twice.
inline py::object call_with_keywords(py::handle callable, py::dict named, py::handle extra,
                                     py::tuple args = py::tuple()) {
    py::dict keywords = merged_keywords(callable, named, extra);
    PyObject* result = PyObject_Call(callable.ptr(), args.ptr(), keywords.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace pykit

/*
 * Wraps Python C API operations for C++ callers: text conversion in both directions, comparison,
 * debug-level checks, iterable unpacking and a test for overridden methods. The functions keep no
 * state between calls and need the GIL held. A failed C API call signals by a null result plus a
 * pending Python error, which is rethrown as a C++ exception unless a fallback clears it first.
 */
#include "pykit/idioms.hpp"

namespace pykit {

std::string text(py::handle value) {
    py::str s(value);
    // Most text holds no lone surrogate: its UTF-8 form is read as it is kept; the rest goes
    // through the codec with the "surrogatepass" handler.
    Py_ssize_t size = 0;
    // The buffer belongs to `s`, so it is copied before `s` goes; passing the size keeps embedded
    // NUL characters.
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &size)) return std::string(utf8, static_cast<std::size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!bytes) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

py::str to_str(const std::string& utf8) {
    // Mirrors `text`: a lone U+D800 leaves there as the bytes ED A0 80 and is accepted back here.
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::object rich_compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool compare(py::handle a, py::handle b, int op) { return truthy(rich_compare(a, b, op)); }

bool debug_enabled(py::handle logger) { return truthy(logger.attr("isEnabledFor")(kDebugLevel)); }

void debug(py::handle logger, const std::string& message) { logger.attr("debug")(to_str(message)); }

bool debug_enabled() {
    py::object root = py::module_::import("logging").attr("root");
    // A root logger without handlers counts as enabled whatever its level.
    return py::len(root.attr("handlers")) == 0 || debug_enabled(root);
}

py::tuple unpack(py::handle value, Py_ssize_t n) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only a type with neither `tp_iter` nor the sequence protocol gets the new message; a
        // TypeError raised inside an object's own `__iter__` passes unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter && !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    py::tuple items(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyIter_Next(iterator.ptr());
        if (!item) {
            // Null means either exhaustion or a failed iterator, so the pending error is checked
            // before too few values are reported.
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                        std::to_string(i) + ")");
        }
        // Takes over the reference from `PyIter_Next`, so no decref follows.
        PyTuple_SET_ITEM(items.ptr(), i, item);
    }
    // Draws one item past `n`: with `n` = 2, a third item raises, and an endless iterator still
    // stops there.
    PyObject* extra = PyIter_Next(iterator.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

bool inherits_method(py::handle cls, const char* name, py::handle method) {
    if (!PyType_Check(cls.ptr())) raise(PyExc_TypeError, "inherits_method() needs a class");
    PyObject* mro = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_mro;
    if (!mro) return false;  // a class not ready yet
    py::str key(name);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* namespace_ = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!namespace_) continue;
        PyObject* found = PyDict_GetItemWithError(namespace_, key.ptr());
        // The first class in MRO order that defines the name decides, by identity, so an override
        // in a subclass gives false even when a base holds `method`.
        if (found) return found == method.ptr();
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return false;
}

bool inherits_methods(py::handle cls, std::initializer_list<std::pair<const char*, py::handle>> methods) {
    for (const auto& [name, method] : methods)
        if (!inherits_method(cls, name, method)) return false;
    return true;
}

}  // namespace pykit

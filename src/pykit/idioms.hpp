// The interpreter's own operations on any object, for module code that spells out what a Python
// line does: `item in collection`, `first, second = value` and `f(**named, **extra)`, with the
// interpreter's errors.
#pragma once

#include "pykit/pykit.hpp"

#include <pybind11/numpy.h>

#include <initializer_list>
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

// `str(value)` as UTF-8 (lone surrogates kept as their three-byte forms) and back.
std::string text(py::handle value);
py::str to_str(const std::string& utf8);

// `a <op> b` by the interpreter's rich comparison (Py_EQ, Py_LT ...): its result (element-wise for
// arrays and columns), and that result as a truth value.
py::object rich_compare(py::handle a, py::handle b, int op);
inline py::object equals(py::handle a, py::handle b) { return rich_compare(a, b, Py_EQ); }
bool compare(py::handle a, py::handle b, int op);

// The logging module's DEBUG level.
inline constexpr int kDebugLevel = 10;

// Whether `logger` passes debug records (their texts are built only then), and one such record.
bool debug_enabled(py::handle logger);
void debug(py::handle logger, const std::string& message);

// Whether the logging module's own `debug` would do something: the root logger passes debug
// records, or has no handler yet (the call then configures it).
bool debug_enabled();
// `logging.debug(make())`, the message (text or a Python object) built only when that call would
// do something.
inline py::object log_message(py::object message) { return message; }
inline py::object log_message(const std::string& message) { return to_str(message); }
template <typename Make>
void debug(Make&& make) {
    if (debug_enabled()) py::module_::import("logging").attr("debug")(log_message(make()));
}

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

// The items of `value` unpacked into exactly `n` names (`a, b, c = value`), with the interpreter's
// own errors.
py::tuple unpack(py::handle value, Py_ssize_t n);

// `first, second = value`.
inline std::pair<py::object, py::object> unpack_pair(py::handle value) {
    py::tuple items = unpack(value, 2);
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

// Whether instances of `cls` (a class) find `method` itself under `name`: the first class along
// `cls.__mro__` whose namespace holds `name` holds exactly that object. A fast path that stands in
// for a built-in method asks this of the instance's class, so that a subclass overriding the
// method anywhere below (with a function, a static method, anything) takes the general way.
bool inherits_method(py::handle cls, const char* name, py::handle method);
// The same for every (name, method) pair.
bool inherits_methods(py::handle cls, std::initializer_list<std::pair<const char*, py::handle>> methods);

}  // namespace pykit

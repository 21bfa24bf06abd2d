// orva.custom_metrics: turns ordinary functions into metrics. A metric is called with keyword
// arguments only (pred, label, data, protected, privileged, unprivileged, positive_outcome_label,
// negative_outcome_label) and returns {its name: its value}; the keyword mappers let a function name
// its parameters as it likes and take only the keywords it has parameters for.
//
// The segment trees call metrics thousands of times, so the wrappers forward through native
// vectorcall objects, and a mapper reads its function's signature once, on its first call.
#include "orva/custom_metrics.hpp"

#include <structmember.h>

#include <cstring>

namespace py = pybind11;

namespace orva::custom_metrics {
namespace {

constexpr const char* kModule = "orva.custom_metrics";

// ---------------------------------------------------------------------------------------------
// The native callables behind the wrappers

struct MetricCall {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* fn;
};

// How a mapper treats the keywords that remain after mapping.
enum class Drop { Unknown, Nothing, Unlisted };

struct KeywordMapCall {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* fn;
    PyObject* target;   // the function's parameter
    PyObject* src;      // the keyword callers pass
    PyObject* allowed;  // tuple of the names kept when dropping (the positional-or-keyword parameters)
    Drop drop;
};

PyTypeObject* metric_call_type = nullptr;
PyTypeObject* keyword_map_call_type = nullptr;

PyObject* metric_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* s = reinterpret_cast<MetricCall*>(self);
    // The name is read first: a callable without one fails before it is called.
    PyObject* name = PyObject_GetAttrString(s->fn, "__name__");
    if (!name) return nullptr;
    PyObject* value = PyObject_Vectorcall(s->fn, args, nargsf, kwnames);
    PyObject* result = value ? PyDict_New() : nullptr;
    if (result && PyDict_SetItem(result, name, value) < 0) Py_CLEAR(result);
    Py_DECREF(name);
    Py_XDECREF(value);
    return result;
}

bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (!PyUnicode_Check(a) || !PyUnicode_Check(b)) return false;
    return PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0;
}

// Reads which keywords the function takes from its own signature (not following `__wrapped__`).
// A decorator's wrapper built here or by another module (a pykit function with `__wrapped__`)
// takes any arguments.
bool read_signature(KeywordMapCall* s) {
    try {
        py::handle fn(s->fn);
        if (pykit::is_function(fn) && py::dict(fn.attr("__dict__")).contains("__wrapped__")) {
            s->drop = Drop::Nothing;
            return true;
        }
        py::module_ inspect = py::module_::import("inspect");
        py::object sig = inspect.attr("signature")(fn, py::arg("follow_wrapped") = false);
        py::object Parameter = inspect.attr("Parameter");
        py::object positional_or_keyword = Parameter.attr("POSITIONAL_OR_KEYWORD");
        py::object var_keyword = Parameter.attr("VAR_KEYWORD");
        py::list names;
        Drop drop = Drop::Unlisted;
        for (py::handle p : sig.attr("parameters").attr("values")()) {
            py::object kind = p.attr("kind");
            if (kind.equal(var_keyword)) drop = Drop::Nothing;
            else if (kind.equal(positional_or_keyword)) {
                PyObject* name = py::object(p.attr("name")).release().ptr();
                PyUnicode_InternInPlace(&name);
                names.append(py::reinterpret_steal<py::object>(name));
            }
        }
        Py_XSETREF(s->allowed, py::tuple(names).release().ptr());
        s->drop = drop;
        return true;
    } catch (py::error_already_set& e) {
        e.restore();
        return false;
    }
}

PyObject* keyword_map_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* s = reinterpret_cast<KeywordMapCall*>(self);
    if (s->drop == Drop::Unknown && !read_signature(s)) return nullptr;

    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) return PyObject_Vectorcall(s->fn, args, nargsf, kwnames);

    std::vector<PyObject*> names(&PyTuple_GET_ITEM(kwnames, 0), &PyTuple_GET_ITEM(kwnames, 0) + nkw);
    std::vector<PyObject*> values(args + nargs, args + nargs + nkw);
    bool changed = false;

    // Mapping: the value given as the source keyword moves to the target keyword, replacing a value
    // given there (in its place), or joining the end.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!same_name(names[i], s->src)) continue;
        PyObject* value = values[i];
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(i));
        std::size_t t = 0;
        while (t < names.size() && !same_name(names[t], s->target)) ++t;
        if (t < names.size()) {
            values[t] = value;
        } else {
            if (!PyUnicode_Check(s->target)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return nullptr;
            }
            names.push_back(s->target);
            values.push_back(value);
        }
        changed = true;
        break;
    }

    // Dropping: only the names of positional-or-keyword parameters stay.
    if (s->drop == Drop::Unlisted) {
        const Py_ssize_t nallowed = PyTuple_GET_SIZE(s->allowed);
        PyObject* const* allowed = nallowed ? &PyTuple_GET_ITEM(s->allowed, 0) : nullptr;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            bool keep = false;
            for (Py_ssize_t j = 0; j < nallowed && !keep; ++j) keep = same_name(names[i], allowed[j]);
            if (keep) {
                names[kept] = names[i];
                values[kept] = values[i];
                ++kept;
            }
        }
        changed = changed || kept != names.size();
        names.resize(kept);
        values.resize(kept);
    }
    if (!changed) return PyObject_Vectorcall(s->fn, args, nargsf, kwnames);

    // One free slot in front lets the callee prepend a bound `self` without copying.
    std::vector<PyObject*> call(1 + static_cast<std::size_t>(nargs) + values.size());
    std::copy(args, args + nargs, call.begin() + 1);
    std::copy(values.begin(), values.end(), call.begin() + 1 + nargs);
    PyObject* new_names = nullptr;
    if (!names.empty()) {
        new_names = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
        if (!new_names) return nullptr;
        for (std::size_t i = 0; i < names.size(); ++i)
            PyTuple_SET_ITEM(new_names, static_cast<Py_ssize_t>(i), Py_NewRef(names[i]));
    }
    PyObject* result = PyObject_Vectorcall(s->fn, call.data() + 1,
                                           static_cast<size_t>(nargs) | PY_VECTORCALL_ARGUMENTS_OFFSET, new_names);
    Py_XDECREF(new_names);
    return result;
}

int metric_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<MetricCall*>(self)->fn);
    return 0;
}
int metric_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<MetricCall*>(self)->fn);
    return 0;
}
int keyword_map_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* s = reinterpret_cast<KeywordMapCall*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->fn);
    Py_VISIT(s->target);
    Py_VISIT(s->src);
    Py_VISIT(s->allowed);
    return 0;
}
int keyword_map_clear(PyObject* self) {
    auto* s = reinterpret_cast<KeywordMapCall*>(self);
    Py_CLEAR(s->fn);
    Py_CLEAR(s->target);
    Py_CLEAR(s->src);
    Py_CLEAR(s->allowed);
    return 0;
}

template <int (*Clear)(PyObject*)>
void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyTypeObject* make_type(const char* name, int basicsize, traverseproc traverse, inquiry clear, destructor dealloc_fn) {
    static PyMemberDef members[] = {
        // Both call types keep their vectorcall pointer right after the object header.
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(MetricCall, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_fn)},
        {Py_tp_members, members},
        {0, nullptr},
    };
    PyType_Spec spec = {name, basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL, slots};
    auto* tp = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!tp) throw py::error_already_set();
    return tp;
}

void init_types() {
    static_assert(offsetof(MetricCall, vectorcall) == offsetof(KeywordMapCall, vectorcall));
    if (metric_call_type) return;
    metric_call_type = make_type("orva.custom_metrics._MetricCall", sizeof(MetricCall), metric_traverse,
                                 metric_clear, dealloc<metric_clear>);
    keyword_map_call_type = make_type("orva.custom_metrics._KeywordMapCall", sizeof(KeywordMapCall),
                                      keyword_map_traverse, keyword_map_clear, dealloc<keyword_map_clear>);
}

template <class T>
py::object new_call(PyTypeObject* const& type) {
    init_types();
    T* obj = PyObject_GC_New(T, type);
    if (!obj) throw py::error_already_set();
    // PyObject_GC_New leaves the fields uninitialised.
    std::memset(reinterpret_cast<char*>(obj) + sizeof(PyObject), 0, sizeof(T) - sizeof(PyObject));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
}

// A pykit function forwarding to `call`, carrying the wrapper attributes of `wrapped` as
// `functools.wraps` gives them; signature inspection reports the parameters of `wrapped`, as it
// does for a Python wrapper function.
py::object wrapper(py::object call, py::handle wrapped, const char* name, const char* qualname) {
    py::object fn = pykit::wrap_callable(call, name, qualname, kModule);
    py::module_::import("functools").attr("update_wrapper")(fn, wrapped);
    try {
        fn.attr("__signature__") = py::module_::import("inspect").attr("signature")(wrapped);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    return fn;
}

}  // namespace

py::object custom_metric(py::handle fn) {
    py::object call = new_call<MetricCall>(metric_call_type);
    auto* c = reinterpret_cast<MetricCall*>(call.ptr());
    c->vectorcall = metric_call;
    c->fn = Py_NewRef(fn.ptr());
    PyObject_GC_Track(call.ptr());
    return wrapper(call, fn, "wrapped_metric", "custom_metric.<locals>.wrapped_metric");
}

py::object map_keyword(py::handle fn, py::handle target_keyword, py::handle src_keyword) {
    py::object call = new_call<KeywordMapCall>(keyword_map_call_type);
    auto* c = reinterpret_cast<KeywordMapCall*>(call.ptr());
    c->vectorcall = keyword_map_call;
    c->fn = Py_NewRef(fn.ptr());
    c->target = Py_NewRef(target_keyword.ptr());
    c->src = Py_NewRef(src_keyword.ptr());
    c->drop = Drop::Unknown;
    PyObject_GC_Track(call.ptr());
    return wrapper(call, fn, "wrapped_function",
                   "keyword_map_decorator_factory.<locals>.keyword_map_decorator.<locals>.wrapped_function");
}

namespace {

py::object keyword_map_decorator_factory(py::object target_keyword, py::object src_keyword) {
    return pykit::function_from(
        "keyword_map_decorator", "keyword_map_decorator_factory.<locals>.keyword_map_decorator", kModule,
        pykit::as_written("(f)"), py::dict(),
        [target_keyword, src_keyword](const pykit::Args& a) { return map_keyword(a["f"], target_keyword, src_keyword); });
}

}  // namespace
}  // namespace orva::custom_metrics

ORVA_MODULE("orva.custom_metrics", m) {
    namespace cm = orva::custom_metrics;
    using pykit::as_written;
    pykit::define(m, "custom_metric", as_written("(custom_metric_callable)"),
                  [](const pykit::Args& a) { return cm::custom_metric(a["custom_metric_callable"]); });
    pykit::define(m, "keyword_map_decorator_factory", as_written("(target_keyword, src_keyword)"),
                  [](const pykit::Args& a) {
                      return cm::keyword_map_decorator_factory(a["target_keyword"], a["src_keyword"]);
                  });

    // The mappers, each naming the system keyword it maps onto the function's parameter.
    struct Mapper {
        const char* name;
        const char* parameter;
        const char* keyword;
    };
    static const Mapper mappers[] = {
        {"prediction_values", "target_keyword", "pred"},
        {"actual_values", "akeyword", "label"},
        {"protected_values", "akeyword", "protected"},
        {"data_values", "akeyword", "data"},
        {"positive_outcome", "akeyword", "positive_outcome_label"},
        {"negative_outcome", "akeyword", "negative_outcome_label"},
        {"privileged_class", "akeyword", "privileged"},
        {"unprivileged_class", "akeyword", "unprivileged"},
    };
    for (const Mapper& mapper : mappers) {
        py::object keyword = py::str(mapper.keyword);
        std::string parameter = mapper.parameter;
        pykit::define(m, mapper.name, as_written("(" + parameter + ")"), [keyword, parameter](const pykit::Args& a) {
            return cm::keyword_map_decorator_factory(a[parameter], keyword);
        });
    }
}

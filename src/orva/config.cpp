// orva.config: the stack of JSON configurations, the declared pipeline details, and the decorators
// that fill a function's missing arguments from the innermost configuration and record the
// arguments every decorated call ran with.
#include "pykit/idioms.hpp"
#include "orva/config.hpp"

#include <memory>

namespace py = pybind11;

namespace orva::config {
namespace {

// The module's state. The configuration and pipeline stacks are process-wide: the same objects are
// the module attributes of the same names, so Python code and the C++ paths see one state. The
// running calls and their records belong to the thread (more precisely the context) that makes the
// calls, so that concurrent calls never read each other's arguments. Never freed: it lives as long
// as the process.
struct State {
    py::list configs;            // _current_config: innermost last
    py::list pipelines;          // _current_pipeline_and_run_ids: innermost last
    py::object running;          // context variable: tuple of (section name, record), innermost last
    py::object records;          // context variable: dict section name -> record of the last call
    py::dict instance_mappings;  // INSTANCE_MAPPINGS: parameter name -> class built from a section value
    py::object pipeline_details;  // PipelineDetails
    py::object encode;            // DataclassEnhancedJSONEncoder().encode
    py::object mapping_abc;       // collections.abc.Mapping
    py::object signature_of;      // inspect.signature
    py::object empty;             // inspect.Parameter.empty
    py::object update_wrapper;    // functools.update_wrapper
    py::object dataclass_fields;  // dataclasses.fields
    py::object build_with_kwargs;  // lambda cls, kwargs: cls(**kwargs)
    py::object open_file;         // builtins.open
    py::object json_loads;
    py::object uuid4;
    py::str self_key{"self"}, cls_key{"cls"}, extras_key{"extras"};
    py::tuple no_args;
};

State* g_state = nullptr;

State& state() {
    if (!g_state) py::module_::import("orva.config");
    if (!g_state) pykit::raise(PyExc_ImportError, "orva.config is not initialised");
    return *g_state;
}

[[noreturn]] void throw_python_error() { throw py::error_already_set(); }

using pykit::contains;

bool dict_has(py::handle dict, py::handle key) {
    int r = PyDict_Contains(dict.ptr(), key.ptr());
    if (r < 0) throw_python_error();
    return r == 1;
}

void dict_del(py::handle dict, py::handle key) {
    if (PyDict_DelItem(dict.ptr(), key.ptr()) < 0) throw_python_error();
}

// ---------------------------------------------------------------------------------------------
// Configuration files

// Reads `src` (any value; its text form names the file) as one JSON document.
py::object read_config_file(py::handle src) {
    State& st = state();
    py::object file = st.open_file(py::str(src), "rb");
    py::object content;
    try {
        content = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return st.json_loads(content);
}

// ---------------------------------------------------------------------------------------------
// Running calls of the current context

py::tuple running_calls(State& st) {
    PyObject* value = nullptr;
    if (PyContextVar_Get(st.running.ptr(), nullptr, &value) < 0) throw_python_error();
    return py::reinterpret_steal<py::tuple>(value);
}

// The records of the calls made in the current context, section name -> record of the last call.
py::dict context_records(State& st) {
    PyObject* value = nullptr;
    if (PyContextVar_Get(st.records.ptr(), nullptr, &value) < 0) throw_python_error();
    py::object records = py::reinterpret_steal<py::object>(value);
    if (!records.is_none()) return records;
    py::dict fresh;
    PyObject* token = PyContextVar_Set(st.records.ptr(), fresh.ptr());
    if (!token) throw_python_error();
    Py_DECREF(token);
    return fresh;
}

// ---------------------------------------------------------------------------------------------
// Recorded call arguments

struct Param {
    py::str name;
    py::object default_value;  // null when the parameter has no default
};

enum class Writable { Yes, Null, No };

bool plain_scalar(PyObject* o) {
    if (o == Py_None || PyBool_Check(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o)) return true;
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(o, &overflow);
    if (PyErr_Occurred()) PyErr_Clear();
    return overflow == 0;  // larger integers may exceed the interpreter's limit on digits
}

// True when `o` is certainly written without error: plain scalars, and lists, tuples, dictionaries
// and dataclass records made of them (shallowly nested). False means "not known": ask the encoder.
bool plainly_writable(State& st, PyObject* o, int depth) {
    if (plain_scalar(o)) return true;
    if (depth > 8) return false;
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(o, ""));
        if (!items) throw_python_error();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!plainly_writable(st, PySequence_Fast_GET_ITEM(items.ptr(), i), depth + 1)) return false;
        return true;
    }
    if (PyDict_CheckExact(o)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(o, &pos, &key, &value))
            if (!plain_scalar(key) || !plainly_writable(st, value, depth + 1)) return false;
        return true;
    }
    if (!PyType_Check(o) && PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__dataclass_fields__")) {
        for (auto field : st.dataclass_fields(py::handle(o))) {
            py::object value = py::handle(o).attr(field.attr("name"));
            if (!plainly_writable(st, value.ptr(), depth + 1)) return false;
        }
        return true;
    }
    return false;
}

// Whether `value` can be written as JSON by the encoder of the records (an error other than a type
// or an overflow error propagates).
Writable json_writable(State& st, py::handle value) {
    if (value.is_none()) return Writable::Null;
    if (plainly_writable(st, value.ptr(), 0)) return Writable::Yes;
    try {
        py::object text = st.encode(value);
        return text.equal(py::str("null")) ? Writable::Null : Writable::Yes;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError)) return Writable::No;
        throw;
    }
}

// The record of one call: the arguments it runs with, defaults included, less "self", "cls",
// values that cannot be written as JSON and, when a section was consulted, None values the section
// does not name; keywords that are no parameter names are grouped under "extras".
py::dict build_record(State& st, const std::vector<Param>& params, py::handle names, py::dict args,
                      py::handle section) {
    py::dict record = py::reinterpret_steal<py::dict>(PyDict_Copy(args.ptr()));
    if (!record) throw_python_error();
    if (dict_has(record, st.self_key)) dict_del(record, st.self_key);
    if (dict_has(record, st.cls_key)) dict_del(record, st.cls_key);
    for (const auto& p : params)
        if (p.default_value && !dict_has(args, p.name)) record[p.name] = p.default_value;
    for (const auto& p : params) {
        PyObject* value = PyDict_GetItemWithError(record.ptr(), p.name.ptr());
        if (!value) {
            if (PyErr_Occurred()) throw_python_error();
            continue;
        }
        Writable w = json_writable(st, value);
        if (w == Writable::No || (w == Writable::Null && !section.is_none() && !contains(section, p.name)))
            dict_del(record, p.name);
    }
    if (!dict_has(record, st.extras_key)) {
        py::dict extras;
        for (auto item : record)
            if (!contains(names, item.first)) extras[item.first] = item.second;
        if (!extras.empty()) {
            record[st.extras_key] = extras;
            for (auto item : extras) dict_del(record, item.first);
        }
    }
    return record;
}

std::vector<Param> params_of(State& st, py::handle signature, py::iterable names) {
    py::object parameters = signature.attr("parameters");
    std::vector<Param> params;
    for (auto name : names) {
        Param p{py::str(name), py::object()};
        if (contains(parameters, name)) {
            py::object d = parameters[name].attr("default");
            if (!d.is(st.empty)) p.default_value = d;
        }
        params.push_back(std::move(p));
    }
    return params;
}

// ---------------------------------------------------------------------------------------------
// Argument filling

struct ConfiguredFunction {
    py::object fn;
    py::object signature;
    std::vector<Param> params;  // every parameter, in declaration order
    std::size_t positional = 0; // how many of them (the leading ones) take a value by position
    py::object names;           // their names (a frozenset)
    py::object section_name;    // the section read and the name the calls are recorded under
    bool apply_extras = false;
    bool extras_is_param = false;
    py::object binder;          // made on first need: see raise_binding_error

    py::object call(py::args args, py::kwargs kwargs);
    [[noreturn]] void raise_binding_error(py::args args, py::kwargs kwargs, const std::string& fallback);
};

// A function with the signature of the decorated one and an empty body: calling it with arguments
// that do not fit makes the interpreter raise its own TypeError, worded as for the undecorated call.
py::object make_binder(py::handle signature, py::handle fn) {
    try {
        py::object empty = state().empty;
        py::dict ns;
        ns["__builtins__"] = py::module_::import("builtins");
        std::string text;
        bool star = false, positional_only = false;
        int index = 0;
        auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
        for (auto p : signature.attr("parameters").attr("values")()) {
            int kind = p.attr("kind").cast<int>();
            std::string part = p.attr("name").cast<std::string>();
            if (positional_only && kind != 0) add("/");
            positional_only = kind == 0;
            if (kind == 2) part = "*" + part, star = true;
            if (kind == 4) part = "**" + part;
            if (kind == 3 && !star) add("*"), star = true;
            py::object default_value = p.attr("default");
            if (kind != 2 && kind != 4 && !default_value.is(empty)) {
                std::string key = "_default_" + std::to_string(index++);
                ns[key.c_str()] = default_value;
                part += "=" + key;
            }
            add(part);
        }
        if (positional_only) add("/");
        py::exec(py::str("def _binder(" + text + "):\n    pass\n"), ns);
        py::object binder = ns["_binder"];
        py::object name = py::getattr(fn, "__name__", py::str("_binder"));
        py::object qualname = py::getattr(fn, "__qualname__", name);
        binder.attr("__code__") = binder.attr("__code__").attr("replace")(py::arg("co_name") = name,
                                                                            py::arg("co_qualname") = qualname);
        binder.attr("__name__") = name;
        binder.attr("__qualname__") = qualname;
        return binder;
    } catch (py::error_already_set&) {
        return py::none();
    }
}

void ConfiguredFunction::raise_binding_error(py::args args, py::kwargs kwargs, const std::string& fallback) {
    if (!binder) binder = make_binder(signature, fn);
    if (!binder.is_none()) binder(*args, **kwargs);  // raises for every call the function refuses
    std::string qualname = py::str(py::getattr(fn, "__qualname__", py::str("function")));
    pykit::raise(PyExc_TypeError, qualname + "() " + fallback);
}

py::object ConfiguredFunction::call(py::args args, py::kwargs kwargs) {
    State& st = state();
    const std::size_t npos = args.size();
    if (npos > positional)
        raise_binding_error(args, kwargs, "takes " + std::to_string(positional) + " positional arguments but " +
                                              std::to_string(npos) + " were given");

    // 1. The argument map: positional values paired with the parameters in order, then keywords.
    py::dict map;
    for (std::size_t i = 0; i < npos; ++i) map[params[i].name] = args[i];
    for (auto item : kwargs) {
        if (dict_has(map, item.first))
            raise_binding_error(args, kwargs,
                                "got multiple values for argument '" + py::str(item.first).cast<std::string>() + "'");
        map[item.first] = item.second;
    }

    // 2-6. Parameters the caller left out, from the section of the innermost configuration.
    py::object section = py::none();
    const Py_ssize_t depth = PyList_GET_SIZE(st.configs.ptr());
    py::object config = depth ? py::reinterpret_borrow<py::object>(PyList_GET_ITEM(st.configs.ptr(), depth - 1))
                              : py::none();
    if (!config.is_none()) {
        std::vector<const Param*> missing;
        for (const auto& p : params)
            if (!dict_has(map, p.name)) missing.push_back(&p);
        if (!missing.empty() && contains(config, section_name)) {
            section = config[section_name];
            bool extras_missing = false;
            for (const Param* p : missing) {
                if (extras_is_param && p->name.equal(st.extras_key)) extras_missing = true;
                if (!contains(section, p->name)) continue;
                py::object value = section[p->name];
                if (dict_has(st.instance_mappings, p->name))
                    value = st.build_with_kwargs(st.instance_mappings[p->name], value);
                map[p->name] = value;
            }
            if (apply_extras && !extras_missing && contains(section, st.extras_key)) {
                py::object extras = section[st.extras_key];
                if (py::isinstance(extras, st.mapping_abc))
                    for (auto key : extras)
                        if (!dict_has(map, key)) map[key] = extras[key];
            }
        }
    }

    // 7. The record of this call, then 8-9. the call itself, its name on the running stack.
    py::dict record = build_record(st, params, names, map, section);
    context_records(st)[section_name] = record;
    py::tuple outer = running_calls(st);
    py::tuple stack(outer.size() + 1);
    for (std::size_t i = 0; i < outer.size(); ++i) stack[i] = outer[i];
    stack[outer.size()] = py::make_tuple(section_name, record);
    PyObject* token = PyContextVar_Set(st.running.ptr(), stack.ptr());
    if (!token) throw_python_error();
    auto pop = [&st, token] {
        if (PyContextVar_Reset(st.running.ptr(), token) < 0) PyErr_Clear();
        Py_DECREF(token);
    };
    PyObject* result = PyObject_Call(fn.ptr(), st.no_args.ptr(), map.ptr());
    if (!result) {
        py::error_already_set error;
        pop();
        throw error;
    }
    pop();
    return py::reinterpret_steal<py::object>(result);
}

py::object make_wrapper(py::object fn, py::object section_name, bool apply_extras) {
    State& st = state();
    auto cf = std::make_shared<ConfiguredFunction>();
    cf->fn = fn;
    cf->signature = st.signature_of(fn);
    py::list names;
    bool leading = true;
    for (auto p : cf->signature.attr("parameters").attr("values")()) {
        // Keyword-only and variadic parameters end the run of those a positional value may fill.
        int kind = p.attr("kind").cast<int>();
        leading = leading && (kind == 0 || kind == 1);
        if (leading) ++cf->positional;
        py::object d = p.attr("default");
        cf->params.push_back({py::str(p.attr("name")), d.is(st.empty) ? py::object() : d});
        names.append(cf->params.back().name);
        if (cf->params.back().name.equal(st.extras_key)) cf->extras_is_param = true;
    }
    cf->names = py::frozenset(names);
    cf->section_name = section_name;
    cf->apply_extras = apply_extras;

    std::string name = py::str(py::getattr(fn, "__name__", section_name));
    std::string qualname = py::str(py::getattr(fn, "__qualname__", py::str(name)));
    std::string module = py::str(py::getattr(fn, "__module__", py::str("orva.config")));
    py::cpp_function target([cf](py::args args, py::kwargs kwargs) { return cf->call(args, kwargs); },
                            py::name(qualname.c_str()));
    py::object wrapper = pykit::wrap_callable(target, name, qualname, module);
    st.update_wrapper(wrapper, fn);
    wrapper.attr("__signature__") = cf->signature;
    return wrapper;
}

}  // namespace

py::object use_config_for_missing_args(py::object fn) {
    return make_wrapper(fn, fn.attr("__name__"), true);
}

py::object use_config_section_for_missing_args(py::object fn, const std::string& section_name) {
    return make_wrapper(fn, py::str(section_name), false);
}

namespace {

// Binds `name` in `m` to a `@contextlib.contextmanager` function with the signature `sig`, whose
// body returns the generator of one block (pykit::scope_generator). The generator function keeps the
// annotations (`__wrapped__`); the context manager shows them through its signature only.
void define_contextmanager(py::module_& m, const char* name, const pykit::Signature& sig, pykit::Body body) {
    py::object fn = pykit::function_from(name, name, "orva.config", sig, py::dict(m.attr("__dict__")), std::move(body));
    py::object cm = py::module_::import("contextlib").attr("contextmanager")(fn);
    cm.attr("__annotations__") = py::dict();
    m.attr(name) = cm;
}

ORVA_MODULE("orva.config", m) {
    py::module_ builtins = py::module_::import("builtins");
    py::module_ typing = py::module_::import("typing");
    py::module_ inspect = py::module_::import("inspect");
    py::module_ json = py::module_::import("json");
    py::object BiasParams = py::module_::import("orva.biasparams").attr("BiasParams");

    auto* st = new State();
    st->open_file = builtins.attr("open");
    st->json_loads = json.attr("loads");
    st->uuid4 = py::module_::import("uuid").attr("uuid4");
    st->mapping_abc = py::module_::import("collections.abc").attr("Mapping");
    st->signature_of = inspect.attr("signature");
    st->empty = inspect.attr("Parameter").attr("empty");
    st->update_wrapper = py::module_::import("functools").attr("update_wrapper");
    py::dict ns;
    ns["__builtins__"] = builtins;
    st->build_with_kwargs = py::eval("lambda cls, kwargs: cls(**kwargs)", ns);
    st->instance_mappings["bias_params"] = BiasParams;

    m.attr("__doc__") = "Argument configuration";
    m.attr("_current_config") = st->configs;
    m.attr("_current_pipeline_and_run_ids") = st->pipelines;
    py::object context_var = py::module_::import("contextvars").attr("ContextVar");
    st->running = context_var("orva_running_calls", py::arg("default") = py::tuple());
    st->records = context_var("orva_call_records", py::arg("default") = py::none());
    m.attr("INSTANCE_MAPPINGS") = st->instance_mappings;

    st->pipeline_details = pykit::DataclassBuilder(m, "PipelineDetails")
                               .field("name", builtins.attr("str"))
                               .field("run_id", builtins.attr("str"))
                               .frozen()
                               .build();

    py::object encoder_base = json.attr("JSONEncoder");
    py::object dataclasses = py::module_::import("dataclasses");
    st->dataclass_fields = dataclasses.attr("fields");
    py::object encoder = pykit::ClassBuilder(m, "DataclassEnhancedJSONEncoder")
                             .base(encoder_base)
                             .define("default", pykit::as_written("(self, o)"),
                                     [encoder_base, dataclasses](const pykit::Args& a) -> py::object {
                                         py::object o = a["o"];
                                         if (dataclasses.attr("is_dataclass")(o).cast<bool>())
                                             return dataclasses.attr("asdict")(o);
                                         return encoder_base.attr("default")(a["self"], o);
                                     })
                             .build();
    st->encode = encoder().attr("encode");
    g_state = st;

    // The configuration stack. Signatures name typing's aliases and `os`, which the module does not bind.
    py::dict typing_names;
    for (const char* name : {"Mapping", "Optional", "Union"}) typing_names[name] = typing.attr(name);
    typing_names["os"] = py::module_::import("os");
    auto typed = [&](const char* text) { return pykit::Signature(text, typing_names); };
    using pykit::as_written;

    pykit::define(m, "load_config", typed("(src: Union[str, os.PathLike]) -> Mapping"), [](const pykit::Args& a) {
        py::object config = read_config_file(a["src"]);
        state().configs.append(config);
        return config;
    });
    pykit::with_doc(m.attr("load_config"), "Load a configuration");

    define_contextmanager(m, "orva_config", typed("(src: Union[str, os.PathLike])"), [](const pykit::Args& a) {
        py::object src = a["src"];
        return pykit::scope_generator([src] {
            state().configs.append(read_config_file(src));
            return pykit::Scope{py::none(), [] { state().configs.attr("pop")(); }};
        });
    });

    pykit::define(m, "get_config", typed("() -> Mapping"), [](const pykit::Args&) -> py::object {
        py::list& configs = state().configs;
        return configs.empty() ? py::object(py::none()) : py::object(configs[configs.size() - 1]);
    });
    pykit::define(m, "clear_config", as_written("()"), [](const pykit::Args&) {
        py::list& configs = state().configs;
        if (!configs.empty()) configs.attr("clear")();
    });

    // Pipeline details.
    define_contextmanager(
        m, "orva_pipeline_details", typed("(pipeline_name: str, run_id: Optional[str] = None)"),
        [](const pykit::Args& a) {
            py::object pipeline_name = a["pipeline_name"], run_id = a["run_id"];
            return pykit::scope_generator([pipeline_name, run_id]() mutable {
                State& s = state();
                if (run_id.is_none()) run_id = py::str(s.uuid4());
                py::object details = s.pipeline_details(py::arg("name") = pipeline_name, py::arg("run_id") = run_id);
                s.pipelines.append(details);
                return pykit::Scope{details, [] {
                    py::list& pipelines = state().pipelines;
                    if (!pipelines.empty()) pipelines.attr("pop")();
                }};
            });
        });
    pykit::define(m, "get_pipeline_details", as_written("()"), [](const pykit::Args&) -> py::object {
        py::list& pipelines = state().pipelines;
        return pipelines.empty() ? py::object(py::none()) : py::object(pipelines[pipelines.size() - 1]);
    });

    // Argument filling and recorded arguments.
    pykit::define(m, "use_config_for_missing_args", as_written("(fn)"),
                  [](const pykit::Args& a) { return use_config_for_missing_args(a["fn"]); });
    pykit::define(m, "use_config_section_for_missing_args", as_written("(section_name)"), [](const pykit::Args& a) {
        py::object section_name = a["section_name"];
        return pykit::function_from("decorator", "use_config_section_for_missing_args.<locals>.decorator",
                                    "orva.config", as_written("(fn)"), py::dict(),
                                    [section_name](const pykit::Args& d) -> py::object {
                                        return make_wrapper(d["fn"], section_name, false);
                                    });
    });
    pykit::define(m, "_build_actual_config",
                  as_written("(function_sig, arg_names, current_wrapped_args, default_params=None)"),
                  [](const pykit::Args& a) {
                      auto arg_names = a.get<py::iterable>("arg_names");
                      auto current_wrapped_args = a.get<py::dict>("current_wrapped_args");
                      State& s = state();
                      py::list names(arg_names);
                      return build_record(s, params_of(s, a["function_sig"], names), py::set(names),
                                          current_wrapped_args, a["default_params"]);
                  });
    pykit::define(m, "get_function_config", as_written("()"), [](const pykit::Args&) -> py::object {
        py::tuple running = running_calls(state());
        if (running.empty()) return py::none();
        py::tuple innermost = running[running.size() - 1];
        py::dict result;
        result[innermost[0]] = innermost[1];
        return result;
    });
    // The running calls of the current context (names, innermost last) and the records of the
    // calls it made, under their former module attribute names.
    pykit::define(m, "__getattr__", as_written("(name)"), [](const pykit::Args& a) -> py::object {
        auto name = a.get<py::str>("name");
        State& s = state();
        if (name.equal(py::str("_current_scan_names"))) {
            py::list names;
            for (py::handle call : running_calls(s)) names.append(call[py::int_(0)]);
            return std::move(names);
        }
        if (name.equal(py::str("_current_overriden_config"))) return context_records(s);
        pykit::raise_no_module_attribute("orva.config", name);
    });
}

}  // namespace
}  // namespace orva::config

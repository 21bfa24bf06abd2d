#include "pykit/pykit.hpp"

#include <algorithm>
#include <memory>
#include <map>
#include <structmember.h>

namespace pykit {

// ---------------------------------------------------------------------------------------------
// Module registry

namespace {
std::vector<ModuleEntry>& registry() {
    static std::vector<ModuleEntry> entries;
    return entries;
}
bool registry_sorted = false;

void sort_registry() {
    if (registry_sorted) return;
    auto& r = registry();
    std::sort(r.begin(), r.end(), [](const ModuleEntry& a, const ModuleEntry& b) { return a.name < b.name; });
    for (auto& e : r) std::sort(e.parts.begin(), e.parts.end());
    registry_sorted = true;
}

ModuleEntry& entry_for(const char* name) {
    for (auto& e : registry())
        if (e.name == name) return e;
    registry().push_back({name, nullptr, {}});
    return registry().back();
}
}  // namespace

ModuleRegistrar::ModuleRegistrar(const char* name, ModuleInit init) {
    entry_for(name).init = init;
    registry_sorted = false;
}

ModulePartRegistrar::ModulePartRegistrar(const char* name, const char* topic, ModuleInit init) {
    entry_for(name).parts.emplace_back(topic, init);
    registry_sorted = false;
}

void ModuleEntry::run(py::module_& m) const {
    if (init) init(m);
    for (const auto& part : parts) part.second(m);
}

const std::vector<ModuleEntry>& registered_modules() {
    sort_registry();
    return registry();
}

const ModuleEntry* find_module(std::string_view name) {
    const auto& r = registered_modules();
    auto it = std::lower_bound(r.begin(), r.end(), name,
                               [](const ModuleEntry& e, std::string_view n) { return e.name < n; });
    return (it != r.end() && it->name == name) ? &*it : nullptr;
}

bool is_package(std::string_view name) {
    std::string prefix(name);
    prefix += '.';
    const auto& r = registered_modules();
    auto it = std::lower_bound(r.begin(), r.end(), prefix,
                               [](const ModuleEntry& e, const std::string& p) { return e.name < p; });
    return it != r.end() && it->name.compare(0, prefix.size(), prefix) == 0;
}

// ---------------------------------------------------------------------------------------------
// The pykit function type

namespace {

struct FunctionObject {
    PyObject_HEAD
    PyObject* target;
    PyObject* dict;
    PyObject* weaklist;
    vectorcallfunc vectorcall;
};

PyTypeObject* function_type = nullptr;

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<FunctionObject*>(self)->target, args, nargsf, kwnames);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->target);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->target);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* dict_item(PyObject* self, const char* key) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->dict) return nullptr;
    return PyDict_GetItemString(f->dict, key);  // borrowed
}

PyObject* function_repr(PyObject* self) {
    PyObject* qn = dict_item(self, "__qualname__");
    if (qn) return PyUnicode_FromFormat("<function %U at %p>", qn, self);
    return PyUnicode_FromFormat("<function at %p>", self);
}

// Pickles by reference to the module attribute named by __qualname__, as functions do.
PyObject* function_reduce(PyObject* self, PyObject*) {
    PyObject* qn = dict_item(self, "__qualname__");
    if (!qn) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle an unnamed function");
        return nullptr;
    }
    return Py_NewRef(qn);
}

py::object build_signature_from_target(py::handle target);

// `__signature__` is computed on first use from the target's declared parameters, then kept.
PyObject* function_get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (PyObject* sig = dict_item(self, "__signature__")) return Py_NewRef(sig);
    try {
        py::object sig = build_signature_from_target(f->target);
        if (!f->dict) f->dict = PyDict_New();
        PyDict_SetItemString(f->dict, "__signature__", sig.ptr());
        return sig.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

int function_set_signature(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->dict) f->dict = PyDict_New();
    if (value == nullptr) {
        if (PyDict_DelItemString(f->dict, "__signature__") < 0) {
            PyErr_SetString(PyExc_AttributeError, "__signature__");
            return -1;
        }
        return 0;
    }
    return PyDict_SetItemString(f->dict, "__signature__", value);
}

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weaklist), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "orva.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

// inspect.Signature from the declared parameters of a pybind11 function; `(*args, **kwargs)` for
// any other callable.
py::object build_signature_from_target(py::handle target) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object Signature = inspect.attr("Signature");
    py::list params;

    py::detail::function_record* rec = nullptr;
    if (PyCFunction_Check(target.ptr())) {
        PyObject* self = PyCFunction_GET_SELF(target.ptr());
        if (self) rec = py::detail::function_record_ptr_from_PyObject(self);
    }
    if (!rec) {
        try {
            return inspect.attr("signature")(target);
        } catch (py::error_already_set&) {
            params.append(Parameter("args", Parameter.attr("VAR_POSITIONAL")));
            params.append(Parameter("kwargs", Parameter.attr("VAR_KEYWORD")));
            return Signature(params);
        }
    }
    const std::size_t nargs = rec->nargs;
    for (std::size_t i = 0; i < nargs; ++i) {
        std::string name = i < rec->args.size() && rec->args[i].name ? rec->args[i].name : "arg" + std::to_string(i);
        py::object kind;
        if (rec->has_kwargs && i == nargs - 1) {
            kind = Parameter.attr("VAR_KEYWORD");
            if (name.rfind("arg", 0) == 0) name = "kwargs";
        } else if (rec->has_args && i == rec->nargs_pos) {
            kind = Parameter.attr("VAR_POSITIONAL");
            if (name.rfind("arg", 0) == 0 && name != "args") name = "args";
        } else if (i < rec->nargs_pos_only) {
            kind = Parameter.attr("POSITIONAL_ONLY");
        } else if (i < rec->nargs_pos) {
            kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
        } else {
            kind = Parameter.attr("KEYWORD_ONLY");
        }
        py::dict kw;
        if (i < rec->args.size() && rec->args[i].value) kw["default"] = rec->args[i].value;
        params.append(Parameter(name, kind, **kw));
    }
    return Signature(params);
}

}  // namespace

void init_types(py::module_& package) {
    if (function_type) return;
    PyObject* tp = PyType_FromModuleAndSpec(package.ptr(), &function_spec, nullptr);
    if (!tp) throw py::error_already_set();
    function_type = reinterpret_cast<PyTypeObject*>(tp);
    // The type is kept for the life of the process (one interpreter).
}

bool is_function(py::handle obj) { return function_type && Py_TYPE(obj.ptr()) == function_type; }

py::object function_target(py::handle fn) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<FunctionObject*>(fn.ptr())->target);
}

py::object wrap_callable(py::object target, const std::string& name, const std::string& qualname,
                         const std::string& module, py::object doc, py::object signature) {
    auto* f = PyObject_GC_New(FunctionObject, function_type);
    if (!f) throw py::error_already_set();
    Py_INCREF(function_type);
    f->target = target.release().ptr();
    f->dict = PyDict_New();
    f->weaklist = nullptr;
    f->vectorcall = function_vectorcall;
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(result.ptr());
    py::dict d = py::reinterpret_borrow<py::dict>(f->dict);
    d["__name__"] = name;
    d["__qualname__"] = qualname;
    d["__module__"] = module;
    d["__doc__"] = doc;
    if (!signature.is_none()) d["__signature__"] = signature;
    return result;
}

py::object with_doc(py::object fn, const char* doc) {
    fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::none();
    return fn;
}

py::object with_annotations(py::object fn, py::dict annotations) {
    fn.attr("__annotations__") = annotations;
    // Rebuild the signature so that inspect shows the annotations.
    py::object sig = fn.attr("__signature__");
    py::list params;
    for (auto p : sig.attr("parameters").attr("values")()) {
        py::str pname = p.attr("name");
        if (annotations.contains(pname))
            params.append(p.attr("replace")(py::arg("annotation") = annotations[pname]));
        else
            params.append(p);
    }
    py::dict kw;
    if (annotations.contains("return")) kw["return_annotation"] = annotations["return"];
    fn.attr("__signature__") = sig.attr("replace")(py::arg("parameters") = params, **kw);
    return fn;
}

py::object parse_signature(const std::string& text) {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    std::string src = "from __future__ import annotations\ndef _f" + text + ": pass\n";
    py::exec(py::str(src), ns);
    return py::module_::import("inspect").attr("signature")(ns["_f"]);
}

py::object with_signature(py::object fn, const std::string& text) {
    fn.attr("__signature__") = parse_signature(text);
    return fn;
}

// ---------------------------------------------------------------------------------------------
// ClassBuilder

ClassBuilder::ClassBuilder(py::module_& m, std::string name)
    : ClassBuilder(m.attr("__name__").cast<std::string>(), std::move(name)) {
    target_ = m;
}

ClassBuilder::ClassBuilder(std::string module, std::string name)
    : module_(std::move(module)), name_(name), qualname_(std::move(name)) {
    ns_["__module__"] = module_;
    ns_["__qualname__"] = qualname_;
}

ClassBuilder& ClassBuilder::base(py::object b) {
    bases_.append(std::move(b));
    return *this;
}

ClassBuilder& ClassBuilder::metaclass(py::object mc) {
    metaclass_ = std::move(mc);
    return *this;
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    ns_["__doc__"] = text;
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) { return add(name, std::move(value)); }

ClassBuilder& ClassBuilder::add(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

py::object ClassBuilder::wrap_descriptor(const char* kind, py::object fn) {
    return py::module_::import("builtins").attr(kind)(fn);
}

ClassBuilder& ClassBuilder::add_property(const char* name, py::object fget, py::object fset, const char* doc,
                                         py::object returns) {
    if (!returns.is_none()) with_annotations(fget, py::dict(py::arg("return") = returns));
    py::object d = doc ? py::object(py::str(doc)) : py::none();
    return add(name, py::module_::import("builtins").attr("property")(fget, fset, py::none(), d));
}

namespace {
py::object make_abstract(const std::string& name, const std::string& qualname, const std::string& module,
                         const std::string& signature, const char* doc) {
    std::string q = qualname;
    // An abstract member's body raises NotImplementedError naming itself.
    py::cpp_function raiser(
        [q](py::args, py::kwargs) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, q.c_str());
            throw py::error_already_set();
        },
        py::name(name.c_str()));
    py::object fn = wrap_callable(raiser, name, qualname, module, doc ? py::object(py::str(doc)) : py::none(),
                                  signature.empty() ? py::none() : parse_signature(signature));
    fn.attr("__isabstractmethod__") = true;
    return fn;
}
}  // namespace

ClassBuilder& ClassBuilder::abstract_method(const char* name, const std::string& signature, const char* doc) {
    return add(name, make_abstract(name, qualified(name), module_, signature, doc));
}

ClassBuilder& ClassBuilder::abstract_property(const char* name, const char* doc, py::object returns) {
    std::string sig = "(self)";
    py::object fget = make_abstract(name, qualified(name), module_, sig, nullptr);
    return add_property(name, fget, py::none(), doc, returns);
}

py::object ClassBuilder::build() {
    py::module_ types = py::module_::import("types");
    py::dict kwds;
    if (metaclass_) kwds["metaclass"] = metaclass_;
    py::dict ns = ns_;
    py::cpp_function fill([ns](py::dict target) { target.attr("update")(ns); });
    py::object cls = types.attr("new_class")(name_, py::tuple(bases_), kwds, fill);
    if (target_) target_->attr(name_.c_str()) = cls;
    return cls;
}

// ---------------------------------------------------------------------------------------------
// DataclassBuilder

DataclassBuilder::DataclassBuilder(py::module_& m, std::string name)
    : m_(m), module_(m.attr("__name__").cast<std::string>()), name_(name), qualname_(std::move(name)) {
    ns_["__module__"] = module_;
    ns_["__qualname__"] = qualname_;
}

DataclassBuilder& DataclassBuilder::field(const char* name, py::object type) {
    fields_.append(py::make_tuple(name, type));
    return *this;
}

DataclassBuilder& DataclassBuilder::field(const char* name, py::object type, py::object default_value) {
    py::dict opts;
    opts["default"] = default_value;
    return field_with(name, type, opts);
}

DataclassBuilder& DataclassBuilder::field_factory(const char* name, py::object type, py::object factory) {
    py::dict opts;
    opts["default_factory"] = factory;
    return field_with(name, type, opts);
}

DataclassBuilder& DataclassBuilder::field_with(const char* name, py::object type, py::dict options) {
    py::object f = py::module_::import("dataclasses").attr("field")(**options);
    fields_.append(py::make_tuple(name, type, f));
    return *this;
}

DataclassBuilder& DataclassBuilder::base(py::object b) {
    bases_.append(std::move(b));
    return *this;
}
DataclassBuilder& DataclassBuilder::doc(const char* text) {
    ns_["__doc__"] = text;
    return *this;
}
DataclassBuilder& DataclassBuilder::frozen(bool v) {
    options_["frozen"] = v;
    return *this;
}
DataclassBuilder& DataclassBuilder::eq(bool v) {
    options_["eq"] = v;
    return *this;
}
DataclassBuilder& DataclassBuilder::order(bool v) {
    options_["order"] = v;
    return *this;
}
DataclassBuilder& DataclassBuilder::unsafe_hash(bool v) {
    options_["unsafe_hash"] = v;
    return *this;
}
DataclassBuilder& DataclassBuilder::repr(bool v) {
    options_["repr"] = v;
    return *this;
}
DataclassBuilder& DataclassBuilder::attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

py::object DataclassBuilder::build() {
    py::dict kw = options_;
    kw["bases"] = py::tuple(bases_);
    kw["namespace"] = ns_;
    py::object cls = py::module_::import("dataclasses").attr("make_dataclass")(name_, fields_, **kw);
    m_.attr(name_.c_str()) = cls;
    return cls;
}

// ---------------------------------------------------------------------------------------------
// Enumerations and named tuples

py::object make_enum(py::module_& m, const char* name,
                     std::initializer_list<std::pair<const char*, py::object>> members, const char* base,
                     const char* doc) {
    py::list items;
    for (const auto& [n, v] : members) items.append(py::make_tuple(n, v));
    auto mod = m.attr("__name__").cast<std::string>();
    py::object cls = py::module_::import("enum").attr(base)(name, items, py::arg("module") = mod,
                                                            py::arg("qualname") = name);
    if (doc) cls.attr("__doc__") = doc;
    m.attr(name) = cls;
    return cls;
}

py::object make_namedtuple(py::module_& m, const char* name, std::vector<std::string> fields, py::object defaults) {
    auto mod = m.attr("__name__").cast<std::string>();
    py::object cls = py::module_::import("collections").attr("namedtuple")(
        name, py::cast(fields), py::arg("defaults") = defaults, py::arg("module") = mod);
    m.attr(name) = cls;
    return cls;
}

// ---------------------------------------------------------------------------------------------
// Context managers: a one-shot generator

namespace {
struct ScopeGenerator {
    std::function<Scope()> enter;
    std::function<void()> on_exit;
    int state = 0;  // 0 not started, 1 suspended at the yield, 2 finished

    py::object next() {
        if (state == 0) {
            state = 2;  // an exception in enter finishes the generator
            Scope s = enter();
            on_exit = std::move(s.on_exit);
            state = 1;
            return s.value;
        }
        finish();
        throw py::stop_iteration();
    }
    void finish() {
        if (state == 1) {
            state = 2;
            if (on_exit) on_exit();
        }
        state = 2;
    }
    // Runs the exit, then raises the exception thrown in (or whatever the exit raised).
    py::object throw_(py::object type, py::object value, py::object tb) {
        if (state != 1) {
            state = 2;
        } else {
            finish();
        }
        if (value.is_none()) value = type();
        if (!tb.is_none()) PyException_SetTraceback(value.ptr(), tb.ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
        throw py::error_already_set();
    }
};
}  // namespace

py::object scope_generator(std::function<Scope()> enter) {
    static bool registered = false;
    if (!registered) {
        registered = true;
        py::module_ pkg = py::module_::import("orva");
        // Kept for the life of the process: pybind11 forgets a registered type once its type object
        // is collected, and the package attribute is removed below.
        static auto* type = new py::class_<ScopeGenerator>(pkg, "_ScopeGenerator", py::module_local());
        type->def("__iter__", [](py::object self) { return self; })
            .def("__next__", &ScopeGenerator::next)
            .def("send", [](ScopeGenerator& g, py::object) { return g.next(); })
            .def("throw", &ScopeGenerator::throw_, py::arg("type"), py::arg("value") = py::none(),
                 py::arg("traceback") = py::none())
            .def("close", &ScopeGenerator::finish);
        py::delattr(pkg, "_ScopeGenerator");
    }
    auto gen = std::make_unique<ScopeGenerator>();
    gen->enter = std::move(enter);
    return py::cast(std::move(gen));
}

// ---------------------------------------------------------------------------------------------
// Exceptions, logging, imports

py::object make_exception(py::module_& m, const char* name, py::handle base, const char* doc) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::none();
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        name, py::make_tuple(base), ns);
    m.attr(name) = cls;
    return cls;
}

void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

py::object logger(const char* name) { return py::module_::import("logging").attr("getLogger")(name); }

py::object ModuleGlobals::get(const char* name) {
    if (!dict_) py::module_::import(module_);
    PyObject* value = dict_ ? PyDict_GetItemString(dict_, name) : nullptr;
    if (!value) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(value);
}

void import_names(py::module_& target, const char* module, std::initializer_list<const char*> names) {
    py::module_ src = py::module_::import(module);
    for (const char* n : names) target.attr(n) = src.attr(n);
}

// ---------------------------------------------------------------------------------------------
// Signatures evaluated in a module, interface stubs, type variables

namespace {
// A throw-away Python function with the signature `text`, defined with `globals` as its globals
// (a copy: the namespace itself is left unchanged).
py::object def_in(const std::string& text, py::dict globals) {
    py::dict g = globals.attr("copy")();
    if (!g.contains("__builtins__")) g["__builtins__"] = py::module_::import("builtins");
    py::dict locals;
    py::exec(py::str("def _f" + text + ": pass\n"), g, locals);
    return locals["_f"];
}
}  // namespace

py::object with_module_signature(py::object fn, const std::string& text, py::dict globals) {
    py::object f = def_in(text, globals);
    fn.attr("__signature__") = py::module_::import("inspect").attr("signature")(f);
    fn.attr("__annotations__") = f.attr("__annotations__");
    return fn;
}

py::dict ClassBuilder::module_namespace() const {
    if (target_) return target_->attr("__dict__");
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains(module_)) return modules[py::str(module_)].attr("__dict__");
    return py::dict();
}

namespace {
// An abstract function whose body does nothing and returns None (after checking its arguments
// against the signature, as a call of a Python function does).
py::object make_stub(const std::string& name, const std::string& qualname, const std::string& module,
                     const std::string& signature, py::dict globals, const char* doc) {
    auto sig = std::make_shared<py::object>();
    py::cpp_function body(
        [sig](py::args args, py::kwargs kwargs) {
            sig->attr("bind")(*args, **kwargs);
            return py::none();
        },
        py::name(qualname.c_str()));
    py::object fn = wrap_callable(body, name, qualname, module, doc ? py::object(py::str(doc)) : py::none());
    with_module_signature(fn, signature, globals);
    *sig = fn.attr("__signature__");
    fn.attr("__isabstractmethod__") = true;
    return fn;
}
}  // namespace

ClassBuilder& ClassBuilder::abstract_stub(const char* name, const std::string& signature, const char* doc) {
    return add(name, make_stub(name, qualified(name), module_, signature, module_namespace(), doc));
}

ClassBuilder& ClassBuilder::abstract_stub_property(const char* name, const std::string& getter_signature,
                                                   const char* doc, const std::string& setter_signature) {
    py::dict globals = module_namespace();
    py::object fget = make_stub(name, qualified(name), module_, getter_signature, globals, doc);
    py::object fset = setter_signature.empty()
                          ? py::object(py::none())
                          : make_stub(name, qualified(name), module_, setter_signature, globals, nullptr);
    // As `@property` does, the property takes its doc from the getter.
    return add(name, py::module_::import("builtins").attr("property")(fget, fset));
}

py::object make_typevar(py::module_& m, const char* name) {
    py::object tv = py::module_::import("typing").attr("TypeVar")(name);
    tv.attr("__module__") = m.attr("__name__");
    m.attr(name) = tv;
    return tv;
}

}  // namespace pykit

namespace pykit {

py::object update_wrapper(py::object wrapper, py::object wrapped) {
    py::module_::import("functools").attr("update_wrapper")(wrapper, wrapped);
    try {
        wrapper.attr("__signature__") = py::module_::import("inspect").attr("signature")(wrapped);
    } catch (py::error_already_set& e) {
        // A callable without an inspectable signature: the wrapper keeps its own.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    return wrapper;
}

}  // namespace pykit

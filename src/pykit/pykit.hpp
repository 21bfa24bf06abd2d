// pykit: the toolkit that turns C++ into Python-visible modules, classes, records and functions.
//
// Everything built here is a real Python object of the kind a Python module would have defined:
// classes come from `types.new_class`, records from `dataclasses.make_dataclass`, enumerations from
// `enum.Enum`, context managers from `contextlib.contextmanager`. Only the bodies are C++.
//
//   ORVA_MODULE("orva.example", m) {
//       pykit::ClassBuilder(m, "Greeter")
//           .doc("Says hello")
//           .storing_init("(self, who: str)")
//           .define("greet", "(self, punctuation: str = '!') -> str", [](const pykit::Args& a) {
//               return py::str("hello {}{}").format(a["self"].attr("who"), a["punctuation"]);
//           })
//           .build();
//       pykit::define(m, "shout", "(s: str) -> str", [](const pykit::Args& a) { return a.get<std::string>("s") + "!"; });
//   }
//
// Rules of thumb:
// - write each signature once, as the text a `def` line would show ("(self, x: int = 0, *, y=None)"),
//   with pykit::define / ClassBuilder::define: the call is bound to it as the interpreter binds a call
//   of a Python function (failing as the interpreter fails, omitted arguments taking its defaults)
//   and the body reads the bound arguments by name; pass the Args on rather than a list of
//   arguments by position or a keyword dict built only to forward them;
// - annotations and defaults are evaluated in the module's namespace (plus a scope for objects made
//   in C++); as_written keeps the annotations as text;
// - pykit functions are what Python code may inspect, wrap or mark abstract: they have
//   `__signature__`, `__dict__`, `__wrapped__` and weak references, and bind as methods like Python
//   functions do (pykit::def / ClassBuilder::method with py::arg lists remain for plain C++ callables);
// - keep instance state in the instance `__dict__` (`self.attr("x")`).
#pragma once

#include "pykit/pch.hpp"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace pykit {

namespace py = pybind11;

// The interpreter's truth test, `bool(value)`; an error it raises propagates.
inline bool truthy(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// Attribute names as interned Python strings, made once where they are written:
// `obj.attr("x_columns"_id)`. `obj.attr("x_columns")` makes a new string at every call, which the
// interpreter hashes and compares anew and which its cache of type attributes does not take; the
// interned one costs a few nanoseconds.
namespace literals {
template <std::size_t N>
struct NameText {
    char text[N];
    constexpr NameText(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};
template <NameText name>
py::handle operator""_id() {
    static PyObject* const interned = PyUnicode_InternFromString(name.text);
    if (!interned) throw py::error_already_set();
    return interned;
}
}  // namespace literals

// ---------------------------------------------------------------------------------------------
// Module registration

using ModuleInit = void (*)(py::module_&);

// Registers `init` as the body of the module `name` (called once, when the module is imported).
struct ModuleRegistrar {
    ModuleRegistrar(const char* name, ModuleInit init);
};

// Adds a part to the body of the module `name`: a module whose code is split over several files
// (`<module>_<topic>.cpp`) runs its ORVA_MODULE body first, then its parts in the order of their
// topic names.
struct ModulePartRegistrar {
    ModulePartRegistrar(const char* name, const char* topic, ModuleInit init);
};

struct ModuleEntry {
    std::string name;
    ModuleInit init;  // may be null for a module made only of parts
    std::vector<std::pair<std::string, ModuleInit>> parts;

    // Runs the body, then the parts.
    void run(py::module_& m) const;
};

// Every registered module, by name (sorted).
const std::vector<ModuleEntry>& registered_modules();
const ModuleEntry* find_module(std::string_view name);
// True when `name` has registered submodules (so it is imported as a package).
bool is_package(std::string_view name);

#define PYKIT_CONCAT_(a, b) a##b
#define PYKIT_CONCAT(a, b) PYKIT_CONCAT_(a, b)
// Defines the body of the module NAME; M is the module object (py::module_&) inside the body.
// ORVA_MODULE_PART(NAME, TOPIC, M) defines a further part of that body in another file.
#define ORVA_MODULE(NAME, M) PYKIT_MODULE_(NAME, M, __COUNTER__)
#define ORVA_MODULE_PART(NAME, TOPIC, M) PYKIT_MODULE_PART_(NAME, TOPIC, M, __COUNTER__)
// The names are numbered by __COUNTER__, not __LINE__, so that files compiled together in one unity
// batch do not clash.
#define PYKIT_MODULE_(NAME, M, ID)                                                              \
    static void PYKIT_CONCAT(orva_module_init_, ID)(::pybind11::module_ & M);                 \
    static const ::pykit::ModuleRegistrar PYKIT_CONCAT(orva_module_registrar_, ID)(           \
        NAME, &PYKIT_CONCAT(orva_module_init_, ID));                                          \
    static void PYKIT_CONCAT(orva_module_init_, ID)(::pybind11::module_ & M)
#define PYKIT_MODULE_PART_(NAME, TOPIC, M, ID)                                                  \
    static void PYKIT_CONCAT(orva_module_part_, ID)(::pybind11::module_ & M);                 \
    static const ::pykit::ModulePartRegistrar PYKIT_CONCAT(orva_module_part_registrar_, ID)(  \
        NAME, TOPIC, &PYKIT_CONCAT(orva_module_part_, ID));                                   \
    static void PYKIT_CONCAT(orva_module_part_, ID)(::pybind11::module_ & M)

// ---------------------------------------------------------------------------------------------
// Functions

// Registers pykit's own native types on the package module; called once by PyInit_orva.
void init_types(py::module_& package);

// Wraps any Python callable `target` in a pykit function named `name`: a callable with function
// semantics (binds as a method, `__dict__`, weak references, `__signature__`, pickles by name).
// `signature` may be None: it is then derived from `target` when `target` is a pybind11 function.
py::object wrap_callable(py::object target, const std::string& name, const std::string& qualname,
                         const std::string& module, py::object doc = py::none(),
                         py::object signature = py::none());

// True for objects made by wrap_callable/function/def.
bool is_function(py::handle obj);
// The callable a pykit function forwards to.
py::object function_target(py::handle fn);

// A pykit function around a C++ callable. `extra` are pybind11 annotations (py::arg, py::kw_only ...).
template <typename F, typename... Extra>
py::object function(const std::string& name, const std::string& qualname, const std::string& module,
                    F&& f, const Extra&... extra) {
    // The native function is named by its qualified name: pybind11 treats a function named exactly
    // "__init__" as a constructor of its own types.
    py::cpp_function target(std::forward<F>(f), py::name(qualname.c_str()), extra...);
    return wrap_callable(target, name, qualname, module);
}

// Defines a module-level pykit function and binds it in `m`.
template <typename F, typename... Extra>
py::object def(py::module_& m, const char* name, F&& f, const Extra&... extra) {
    auto mod = m.attr("__name__").cast<std::string>();
    py::object fn = function(name, name, mod, std::forward<F>(f), extra...);
    m.attr(name) = fn;
    return fn;
}

// Sets the docstring of a pykit function (or any object with a writable __doc__). Returns `fn`.
py::object with_doc(py::object fn, const char* doc);
// Declares the annotations of a pykit function: `{"x": "str", "return": "int"}`. Returns `fn`.
py::object with_annotations(py::object fn, py::dict annotations);
// Replaces the derived signature by one given as Python text, e.g. "(self, mask: str = '') -> int".
// Annotations stay as written (strings); defaults are evaluated as literals.
py::object with_signature(py::object fn, const std::string& text);
// inspect.Signature parsed from Python text, as with_signature does.
py::object parse_signature(const std::string& text);
// Makes the inspect.Signature `signature` the one a pykit function shows and binds its calls with:
// calls that do not fit fail as the interpreter fails them, omitted arguments take the signature's
// defaults. Parameter i of the signature is argument i of a pybind11 target; where the target names
// its arguments the names must agree and it may declare no default (std::invalid_argument
// otherwise: the signature is the one place of the defaults). Other objects just get the
// `__signature__`. Returns `fn`.
py::object set_call_signature(py::object fn, py::object signature);

// ---------------------------------------------------------------------------------------------
// Functions written once: a signature text and a body
//
//   pykit::define(m, "shout", "(text: str, times: int = 1) -> str", [](const pykit::Args& a) {
//       return py::str(a["text"]) * a["times"];
//   });
//
// The signature is the one place of the parameters: the call is bound to it as the interpreter
// binds a call of a Python function (omitted arguments take its defaults), and the body reads the
// bound arguments by name.

// A signature as a `def` line writes it after the function's name. Its annotations and defaults are
// evaluated as a `def` in the function's module evaluates them, with `scope` adding names the module
// does not bind (defaults made in C++). `as_written` keeps the annotations as the text writes them
// (strings) and sets none on the function; it evaluates the defaults as literals, or with the names
// of `scope` (defaults made in C++).
struct Signature {
    Signature(const char* t) : text(t) {}
    Signature(std::string t) : text(std::move(t)) {}
    Signature(std::string t, py::dict names) : text(std::move(t)), scope(std::move(names)) {}

    std::string text;
    py::dict scope;
    bool evaluated = true;
};
Signature as_written(std::string text, py::dict scope = py::dict());

class Args;
using Body = std::function<py::object(const Args&)>;

// A function's named parameters as its body reads them: the first `n_positional` come by position.
// Each name's place is resolved once, when the function is made, so that reading an argument by
// name costs one lookup in `index`.
struct Binding {
    Binding() = default;
    Binding(const Binding&) = delete;  // `index` views the strings of `names`
    Binding& operator=(const Binding&) = delete;

    std::string qualname;
    std::vector<std::string> names;
    std::size_t n_positional = 0;
    Body body;
    py::tuple name_objects;  // `names` as the (interned) Python strings the calls are bound with
    std::unordered_map<std::string_view, std::size_t> index;  // views into `names`

    // Fills `names`, `name_objects` and `index` from the parameter names of the signature.
    void set_names(py::tuple parameter_names, std::size_t positional);
    // The place of the parameter `name`; std::logic_error when the function has none.
    std::size_t index_of(std::string_view name) const;
};

// The arguments of one call, bound to the signature: one argument for each named parameter, in
// the order of the signature (omitted ones holding their defaults), plus what `*args` and
// `**kwargs` collected. They are borrowed from the call, and live as long as it.
class Args {
public:
    using Keyword = std::pair<PyObject*, PyObject*>;  // (name, value)

    Args(const Binding& binding, PyObject* const* slots, PyObject* const* rest = nullptr, Py_ssize_t n_rest = 0,
         const Keyword* extra = nullptr, std::size_t n_extra = 0)
        : binding_(binding), slots_(slots), rest_(rest), n_rest_(n_rest), extra_(extra), n_extra_(n_extra) {}
    // Borrowed from the call: a body reads them while it runs and keeps no copy.
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    // The argument of the parameter `name` (its default when the call omitted it).
    py::object operator[](std::string_view name) const { return at(binding_.index_of(name)); }
    // The argument of the i-th named parameter of the signature, and that parameter's name.
    py::object at(std::size_t i) const { return py::reinterpret_borrow<py::object>(slots_[i]); }
    py::str name_object(std::size_t i) const {
        return py::reinterpret_borrow<py::str>(PyTuple_GET_ITEM(binding_.name_objects.ptr(), i));
    }
    // The argument converted to T; a value T cannot hold fails as a call of the function with an
    // argument of the wrong type fails ("f() argument 'x' must be int, not str").
    template <typename T>
    T get(std::string_view name) const {
        py::object value = (*this)[name];
        // Loaded as a typed parameter loads its argument: a Python type (py::str, py::dict ...)
        // takes only its own instances, where `cast` would convert others (str(5)).
        py::detail::make_caster<T> caster;
        if (!caster.load(value, true)) refuse(name, py::detail::make_caster<T>::name.text, value);
        return py::detail::cast_op<T>(std::move(caster));
    }
    // What `*args` collected, and what `**kwargs` collected (new objects at each call).
    py::tuple varargs() const;
    py::dict varkw() const;
    // The names of the named parameters, in the order of the signature.
    const std::vector<std::string>& names() const { return binding_.names; }
    // The named arguments as keywords for a callable that takes the same names, in the order of the
    // signature: every one (and what `**kwargs` collected, when `with_varkw`), those in `names` in
    // their order, or every one but those in `left_out`.
    py::dict keywords(bool with_varkw = false) const;
    py::dict keywords_of(std::initializer_list<std::string_view> names) const;
    py::dict keywords_except(std::initializer_list<std::string_view> left_out) const;

private:
    [[noreturn]] void refuse(std::string_view name, const char* type, py::handle value) const;

    const Binding& binding_;
    PyObject* const* slots_;
    PyObject* const* rest_;
    Py_ssize_t n_rest_;
    const Keyword* extra_;
    std::size_t n_extra_;
};

// A body returning nothing returns None; another result is cast to a Python object.
template <typename F>
Body make_body(F&& f) {
    using R = std::invoke_result_t<F&, const Args&>;
    if constexpr (std::is_void_v<R>)
        return [f = std::forward<F>(f)](const Args& a) -> py::object {
            f(a);
            return py::none();
        };
    else if constexpr (std::is_convertible_v<R, py::object>)
        return [f = std::forward<F>(f)](const Args& a) -> py::object { return f(a); };
    else
        return [f = std::forward<F>(f)](const Args& a) -> py::object { return py::cast(f(a)); };
}

// A pykit function with the signature `sig` (evaluated in `globals`, the namespace of its module)
// whose calls run `body`.
py::object function_from(const std::string& name, const std::string& qualname, const std::string& module,
                         const Signature& sig, py::dict globals, Body body);

// Defines a module-level pykit function with the signature `sig` and binds it in `m`.
template <typename F>
py::object define(py::module_& m, const char* name, const Signature& sig, F&& body) {
    py::object fn = function_from(name, name, m.attr("__name__").cast<std::string>(), sig,
                                  py::dict(m.attr("__dict__")), make_body(std::forward<F>(body)));
    m.attr(name) = fn;
    return fn;
}

// ---------------------------------------------------------------------------------------------
// Classes

// Builds a real Python class with `types.new_class`. Bases may include ABCs and `typing.Generic[...]`
// (the metaclass is derived from the bases as Python derives it).
class ClassBuilder {
public:
    ClassBuilder(py::module_& m, std::string name);
    ClassBuilder(std::string module, std::string name);

    ClassBuilder& base(py::object b);
    ClassBuilder& metaclass(py::object mc);
    ClassBuilder& doc(const char* text);
    // Sets a plain class attribute.
    ClassBuilder& attr(const char* name, py::object value);

    // Instance method: `f` takes `self` (py::object) first; `extra` names the other parameters.
    template <typename F, typename... Extra>
    ClassBuilder& method(const char* name, F&& f, const Extra&... extra) {
        return add(name, function(name, qualified(name), module_, std::forward<F>(f), py::arg("self"), extra...));
    }
    // Class method: `f` takes `cls` first.
    template <typename F, typename... Extra>
    ClassBuilder& classmethod(const char* name, F&& f, const Extra&... extra) {
        auto fn = function(name, qualified(name), module_, std::forward<F>(f), py::arg("cls"), extra...);
        return add(name, wrap_descriptor("classmethod", fn));
    }
    template <typename F, typename... Extra>
    ClassBuilder& staticmethod(const char* name, F&& f, const Extra&... extra) {
        auto fn = function(name, qualified(name), module_, std::forward<F>(f), extra...);
        return add(name, wrap_descriptor("staticmethod", fn));
    }
    // Instance method with the signature `sig` ("(self, x, y=None)"), its body reading the bound
    // arguments by name (`a["self"]` too). Class and static methods likewise, their signatures
    // starting with `cls` or with the first parameter.
    template <typename F>
    ClassBuilder& define(const char* name, const Signature& sig, F&& body, const char* doc = nullptr) {
        return add(name, defined(name, sig, make_body(std::forward<F>(body)), doc));
    }
    template <typename F>
    ClassBuilder& define_classmethod(const char* name, const Signature& sig, F&& body, const char* doc = nullptr) {
        return add(name, wrap_descriptor("classmethod", defined(name, sig, make_body(std::forward<F>(body)), doc)));
    }
    template <typename F>
    ClassBuilder& define_staticmethod(const char* name, const Signature& sig, F&& body, const char* doc = nullptr) {
        return add(name, wrap_descriptor("staticmethod", defined(name, sig, make_body(std::forward<F>(body)), doc)));
    }
    // `__init__` with the signature `sig` ("(self, x, y=None)") that stores each argument on the
    // instance under its parameter's name, in the order of the signature, then runs `then` (if any).
    ClassBuilder& storing_init(const Signature& sig, Body then = nullptr);
    // Read-only property; `f` takes `self`. `returns` is the return annotation (a type or text).
    template <typename F>
    ClassBuilder& property(const char* name, F&& getter, const char* doc = nullptr,
                           py::object returns = py::none()) {
        auto fget = function(name, qualified(name), module_, std::forward<F>(getter), py::arg("self"));
        return add_property(name, fget, py::none(), doc, returns);
    }
    // Read-write property: `setter` takes `self` and the new value.
    template <typename G, typename S>
    ClassBuilder& property_rw(const char* name, G&& getter, S&& setter, const char* doc = nullptr,
                              py::object returns = py::none()) {
        auto fget = function(name, qualified(name), module_, std::forward<G>(getter), py::arg("self"));
        auto fset = function(name, qualified(name), module_, std::forward<S>(setter), py::arg("self"),
                             py::arg("value"));
        return add_property(name, fget, fset, doc, returns);
    }
    // Abstract method with the Python signature `signature` ("(self, x: int = 0) -> str"); calling
    // it (through super()) raises NotImplementedError.
    ClassBuilder& abstract_method(const char* name, const std::string& signature, const char* doc = nullptr);
    // Abstract read-only property.
    ClassBuilder& abstract_property(const char* name, const char* doc = nullptr, py::object returns = py::none());
    // Adds a ready object (pykit function, descriptor ...) to the class namespace.
    ClassBuilder& add(const char* name, py::object value);
    // Abstract members with empty bodies, as an interface written in Python declares them: reached
    // through super() they do nothing and return None. Annotations and defaults in the signature
    // text are evaluated in the namespace of the builder's module, as a `def` there evaluates them
    // (they may name its type variables, classes and enum members; quote a name not bound yet).
    ClassBuilder& abstract_stub(const char* name, const std::string& signature, const char* doc = nullptr);
    // Abstract property over an empty getter ("(self) -> R"), whose doc the property takes; a
    // non-empty `setter_signature` ("(self, value: V)") adds an empty abstract setter.
    ClassBuilder& abstract_stub_property(const char* name, const std::string& getter_signature,
                                         const char* doc = nullptr, const std::string& setter_signature = "");
    // The namespace of the builder's module (its __dict__), where signature texts are evaluated.
    py::dict module_namespace() const;

    // Creates the class, binds it in the module given at construction (when one was) and returns it.
    py::object build();

    const std::string& module_name() const { return module_; }
    std::string qualified(const char* member) const { return qualname_ + "." + member; }

private:
    ClassBuilder& add_property(const char* name, py::object fget, py::object fset, const char* doc,
                               py::object returns);
    static py::object wrap_descriptor(const char* kind, py::object fn);
    py::object defined(const char* name, const Signature& sig, Body body, const char* doc);

    std::optional<py::module_> target_;
    std::string module_;
    std::string name_;
    std::string qualname_;
    py::list bases_;
    py::object metaclass_;
    py::dict ns_;
};

// ---------------------------------------------------------------------------------------------
// Records

// Builds a real dataclass with `dataclasses.make_dataclass`.
class DataclassBuilder {
public:
    DataclassBuilder(py::module_& m, std::string name);

    // A field; `type` is its annotation (a type or text).
    DataclassBuilder& field(const char* name, py::object type);
    DataclassBuilder& field(const char* name, py::object type, py::object default_value);
    // A field whose default is made by calling `factory` (list, dict ...).
    DataclassBuilder& field_factory(const char* name, py::object type, py::object factory);
    // A field built with `dataclasses.field(**options)`.
    DataclassBuilder& field_with(const char* name, py::object type, py::dict options);

    DataclassBuilder& base(py::object b);
    DataclassBuilder& doc(const char* text);
    DataclassBuilder& frozen(bool v = true);
    DataclassBuilder& eq(bool v);
    DataclassBuilder& order(bool v = true);
    DataclassBuilder& unsafe_hash(bool v = true);
    DataclassBuilder& repr(bool v);

    template <typename F, typename... Extra>
    DataclassBuilder& method(const char* name, F&& f, const Extra&... extra) {
        ns_[name] = function(name, qualname_ + "." + name, module_, std::forward<F>(f), py::arg("self"), extra...);
        return *this;
    }
    template <typename F>
    DataclassBuilder& define(const char* name, const Signature& sig, F&& body) {
        ns_[name] = function_from(name, qualname_ + "." + name, module_, sig, py::dict(m_.attr("__dict__")),
                                  make_body(std::forward<F>(body)));
        return *this;
    }
    template <typename F>
    DataclassBuilder& property(const char* name, F&& getter, const char* doc = nullptr,
                               py::object returns = py::none());
    DataclassBuilder& attr(const char* name, py::object value);

    py::object build();

private:
    py::module_ m_;
    std::string module_;
    std::string name_;
    std::string qualname_;
    py::list fields_;
    py::list bases_;
    py::dict ns_;
    py::dict options_;
};

template <typename F>
DataclassBuilder& DataclassBuilder::property(const char* name, F&& getter, const char* doc, py::object returns) {
    auto fget = function(name, qualname_ + "." + name, module_, std::forward<F>(getter), py::arg("self"));
    if (!returns.is_none()) with_annotations(fget, py::dict(py::arg("return") = returns));
    ns_[name] = py::module_::import("builtins").attr("property")(fget, py::none(), py::none(),
                                                                 doc ? py::object(py::str(doc)) : py::none());
    return *this;
}

// `enum.Enum` (or the given enum base, e.g. "IntEnum", "Flag") subclass with the members in order.
py::object make_enum(py::module_& m, const char* name,
                     std::initializer_list<std::pair<const char*, py::object>> members,
                     const char* base = "Enum", const char* doc = nullptr);

// `collections.namedtuple` with the given fields (and defaults for the rightmost fields).
py::object make_namedtuple(py::module_& m, const char* name, std::vector<std::string> fields,
                           py::object defaults = py::none());

// ---------------------------------------------------------------------------------------------
// Context managers

// What the body of a generator-style context manager does: `value` is what `with ... as x` binds,
// `on_exit` runs when the block ends, normally or by an exception (which then propagates).
struct Scope {
    py::object value = py::none();
    std::function<void()> on_exit;
};

// Wraps a C++ body into a one-shot generator (`next` runs `enter`, the second `next`/`throw`/`close`
// runs its exit) as `contextlib.contextmanager` expects.
py::object scope_generator(std::function<Scope()> enter);

namespace detail {
template <typename T>
struct call_traits : call_traits<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct call_traits<R (C::*)(A...) const> {
    template <typename F>
    static auto deferred(F f) {
        return [f](A... a) { return scope_generator([f, a...]() { return f(a...); }); };
    }
};
template <typename R, typename... A>
struct call_traits<R (*)(A...)> {
    template <typename F>
    static auto deferred(F f) {
        return [f](A... a) { return scope_generator([f, a...]() { return f(a...); }); };
    }
};
}  // namespace detail

// Defines `name` in `m` as a real `@contextlib.contextmanager` function whose body is `enter`
// (returning a Scope). Arguments are bound at call time; `enter` runs when the block is entered.
template <typename F, typename... Extra>
py::object contextmanager(py::module_& m, const char* name, F enter, const Extra&... extra) {
    auto mod = m.attr("__name__").cast<std::string>();
    auto body = detail::call_traits<F>::deferred(enter);
    py::object fn = function(name, name, mod, body, extra...);
    py::object cm = py::module_::import("contextlib").attr("contextmanager")(fn);
    m.attr(name) = cm;
    return cm;
}

// ---------------------------------------------------------------------------------------------
// Exceptions and logging

// A new exception class `name` deriving from `base`, with `__module__` set to the module of `m`.
py::object make_exception(py::module_& m, const char* name, py::handle base = PyExc_Exception,
                          const char* doc = nullptr);

// Raises `type(message)` as a Python exception from C++.
[[noreturn]] void raise(py::handle type, const std::string& message);

// Raises the AttributeError of a module's `__getattr__` that has no attribute `name`.
[[noreturn]] void raise_no_module_attribute(const std::string& module, py::handle name);

// `logging.getLogger(name)`.
py::object logger(const char* name);

// ---------------------------------------------------------------------------------------------
// Small conveniences

// The globals of one module, read at call time as a Python function reads its globals (so a caller
// who rebinds a module attribute is seen). `bind` is called from the module's body; before that,
// `get` imports the module.
class ModuleGlobals {
public:
    explicit ModuleGlobals(const char* module) : module_(module) {}
    void bind(py::module_& m) { dict_ = py::object(m.attr("__dict__")).release().ptr(); }
    // The global `name`; NameError when the module has none.
    py::object get(const char* name);
    // Binds the global `name` to `value`, as a `global` statement in one of the module's functions does.
    void set(const char* name, py::object value);

private:
    const char* module_;
    PyObject* dict_ = nullptr;  // kept for the life of the process
};

// `builtins.<name>`: the interpreter's built-in function or type `name`.
py::object builtin(const char* name);

// `from module import names...` into `target`, in order.
void import_names(py::module_& target, const char* module, std::initializer_list<const char*> names);

// Gives a pykit function the signature written as Python text ("(self, s: Segment = Segment.ALL)
// -> T"), with annotations and defaults evaluated in `globals` (a module's namespace, left
// unchanged) as a `def` there evaluates them: `__signature__` and `__annotations__` hold the
// evaluated objects. Returns `fn`.
py::object with_module_signature(py::object fn, const std::string& text, py::dict globals);

// `typing.TypeVar(name)` bound in `m`, with `__module__` naming `m` so that it pickles by
// reference as one defined in a Python module does.
py::object make_typevar(py::module_& m, const char* name);

}  // namespace pykit

namespace pykit {

// `functools.update_wrapper(wrapper, wrapped)` for a pykit function `wrapper` (a decorator's
// wrapper built in C++): it takes over the name, qualified name, module, documentation, annotations,
// `__dict__` and `__wrapped__` of `wrapped`, and also its signature when `wrapped` has one, as
// `inspect.signature` follows `__wrapped__` for a Python wrapper. Returns `wrapper`.
py::object update_wrapper(py::object wrapper, py::object wrapped);

}  // namespace pykit

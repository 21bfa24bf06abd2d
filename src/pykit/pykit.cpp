/*
 * Keeps a registry of C++ module initialisers, and supplies a callable type that binds calls as a
 * Python function does, plus builders for classes, dataclasses, enums, named tuples, exceptions
 * and one-shot context managers. Static registrars fill the registry, which is sorted on the first
 * lookup after a registration. For callables, parameters read from a pybind11 record or from
 * signature text become a CallSpec; each call of a function that has one fills an array of slots
 * from it, then runs a C++ body directly or calls the wrapped target. The type must be created by
 * init_types before wrap_callable can make an instance. The class builders collect a namespace and
 * bases, and create the Python class in build().
 */
#include "pykit/pykit.hpp"

#include <algorithm>
#include <memory>
#include <map>
#include <unordered_map>
#include <structmember.h>

namespace pykit {

// ---------------------------------------------------------------------------------------------
// Module registry

namespace {
// Registrars may run as static initialisers of several translation units, whose relative order is
// unspecified. A function-local static is built on first use, so the vector exists whichever
// registrar comes first.
std::vector<ModuleEntry>& registry() {
    static std::vector<ModuleEntry> entries;
    return entries;
}
// Tells whether the registry is in name order. Both registrars reset it, so a module registered
// after a lookup makes the next lookup sort again.
bool registry_sorted = false;

// Sorts entries by name for the binary searches below, and the parts of an entry by topic, so that
// the order in which parts run does not depend on the order of static initialisation. Sorting
// moves entries, so a pointer from find_module holds only until the next registration.
void sort_registry() {
    if (registry_sorted) return;
    auto& r = registry();
    std::sort(r.begin(), r.end(), [](const ModuleEntry& a, const ModuleEntry& b) { return a.name < b.name; });
    for (auto& e : r) std::sort(e.parts.begin(), e.parts.end());
    registry_sorted = true;
}

// Finds or creates the entry for a name. The scan is linear because the vector may be unsorted
// while registrations go on. The returned reference is invalidated by the next push_back, so the
// registrars use it at once.
ModuleEntry& entry_for(const char* name) {
    for (auto& e : registry())
        if (e.name == name) return e;
    // A part may register before its module does: the entry then starts with a null init, which a
    // later ModuleRegistrar fills in.
    registry().push_back({name, nullptr, {}});
    return registry().back();
}
}  // namespace

// Stores the main initialiser. A second registration under the same name replaces the first one,
// whereas parts accumulate.
ModuleRegistrar::ModuleRegistrar(const char* name, ModuleInit init) {
    entry_for(name).init = init;
    registry_sorted = false;
}

ModulePartRegistrar::ModulePartRegistrar(const char* name, const char* topic, ModuleInit init) {
    entry_for(name).parts.emplace_back(topic, init);
    registry_sorted = false;
}

// The main initialiser runs before the parts, so a part can use what it put in the module. A
// module made of parts alone has a null init, which is skipped.
void ModuleEntry::run(py::module_& m) const {
    if (init) init(m);
    for (const auto& part : parts) part.second(m);
}

const std::vector<ModuleEntry>& registered_modules() {
    sort_registry();
    return registry();
}

// Binary search over the sorted registry; null when no module has exactly this name. The pointer
// refers into the registry vector and is not owned by the caller.
const ModuleEntry* find_module(std::string_view name) {
    const auto& r = registered_modules();
    auto it = std::lower_bound(r.begin(), r.end(), name,
                               [](const ModuleEntry& e, std::string_view n) { return e.name < n; });
    return (it != r.end() && it->name == name) ? &*it : nullptr;
}

// A name is a package when some registered name starts with it and a dot. With "a.b" and "ab"
// registered, "a" gives the prefix "a.", lower_bound lands on "a.b" and the answer is true; "ab"
// gives "ab.", the search reaches the end and the answer is false. The package itself need not be
// registered.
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
//
// A pykit function forwards each call to its target. When it knows its parameters (from the
// arguments a pybind11 target declares, or from a signature given as text) it first binds the call
// to them as the interpreter binds a call of a Python function: a call that does not fit fails with
// the interpreter's TypeError, worded as the interpreter words it, naming the function by its
// qualified name and never showing an argument's value. A call that fits reaches the target with
// every parameter given, the omitted ones set to the defaults of the signature: the defaults that
// `inspect.signature` shows are the ones the call uses.

namespace {

// How a pykit function binds its calls. The named parameters come in the order of the signature:
// positional ones (the positional-only ones leading), then keyword-only ones.
struct CallSpec {
    // The names and defaults tuples run in parallel, total() items each. For `(a, /, b, c=3, *,
    // k)` the names are a, b, c, k, with n_posonly 1, n_pos 3, n_pos_required 2 and n_kwonly 1;
    // *args and **kwargs have no place here and show up as the two flags.
    py::tuple names;       // parameter names (interned)
    py::tuple defaults;    // the default of each named parameter, or `required_marker()`
    py::tuple pass_names;  // the names under which the target takes parameters [pass_positional, total)
    Py_ssize_t n_posonly = 0;
    Py_ssize_t n_pos = 0;           // positional parameters (including positional-only)
    Py_ssize_t n_pos_required = 0;  // positional parameters before the first one with a default
    Py_ssize_t n_kwonly = 0;
    // May exceed n_pos: a C++ target can take by position what the signature calls keyword-only.
    // The parameters from this index on are passed under pass_names.
    Py_ssize_t pass_positional = 0;  // how many leading parameters the target takes by position
    bool varargs = false;
    bool varkw = false;

    Py_ssize_t total() const { return n_pos + n_kwonly; }
};

// A unique plain object compared by identity, so that None and every other value remain usable as
// real defaults. The one reference is kept for the life of the process.
PyObject* required_marker() {
    static PyObject* marker = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return marker;
}

// The instance owns references to target and dict and owns spec outright. The binding is borrowed:
// the target's closure keeps it alive, so it must not be used once the target has been released.
struct FunctionObject {
    PyObject_HEAD
    PyObject* target;
    PyObject* dict;
    PyObject* weaklist;
    vectorcallfunc vectorcall;
    CallSpec* spec;  // null: calls are forwarded as they come
    // A function written once: its body, run straight on the bound arguments (the target, which
    // owns it, takes the same call through pybind11). Null for other functions.
    Binding* binding;
};

// Null until init_types has run. wrap_callable allocates with it, and is_function answers false
// while it is null.
PyTypeObject* function_type = nullptr;

// Looks a key up in the function's own attribute dict. The result is borrowed and null when the
// key is absent, so a caller that returns it to the interpreter has to take a reference first.
PyObject* dict_item(PyObject* self, const char* key) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->dict) return nullptr;
    return PyDict_GetItemString(f->dict, key);  // borrowed
}

// The name the interpreter's messages give a function: its qualified name.
py::str qualified_name(PyObject* self) {
    // These attributes can be reassigned from Python to anything, so a value that is not a string
    // is passed over: first __qualname__, then __name__, then a fixed word.
    PyObject* qn = dict_item(self, "__qualname__");
    if (qn && PyUnicode_Check(qn)) return py::reinterpret_borrow<py::str>(qn);
    PyObject* n = dict_item(self, "__name__");
    if (n && PyUnicode_Check(n)) return py::reinterpret_borrow<py::str>(n);
    return py::str("function");
}

// --- the interpreter's wording of a call that does not fit ---

std::string join_names(const std::vector<std::string>& names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    if (names.size() == 1) return names[0];
    if (names.size() == 2) return names[0] + " and " + names[1];
    // Three names or more: the loop writes all but the last two, each followed by a comma. For a,
    // b, c it writes "a, " and the return adds "b, and c". The list must hold at least one name,
    // since the indexes count back from its end.
    std::string out;
    for (std::size_t i = 0; i + 2 < names.size(); ++i) out += names[i] + ", ";
    return out + names[names.size() - 2] + ", and " + names.back();
}

// Returns null so that a caller can set the error and leave in one statement, null being the
// interpreter's sign of a failed call.
PyObject* type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return nullptr;
}

std::string repr_of(PyObject* name) {
    py::str r = py::repr(name);
    return r.cast<std::string>();
}

// Names every parameter in [start, end) whose slot is still empty, so the slots must not yet hold
// defaults for that range. With a and b missing it reads "f() missing 2 required positional
// arguments: 'a' and 'b'".
PyObject* missing_error(const std::string& qualname, const char* kind, const CallSpec& s, PyObject* const* slots,
                        Py_ssize_t start, Py_ssize_t end) {
    std::vector<std::string> names;
    for (Py_ssize_t i = start; i < end; ++i)
        if (!slots[i]) names.push_back(repr_of(PyTuple_GET_ITEM(s.names.ptr(), i)));
    return type_error(qualname + "() missing " + std::to_string(names.size()) + " required " + kind + " argument" +
                      (names.size() == 1 ? "" : "s") + ": " + join_names(names));
}

// Must run after the keywords are bound, because the message counts the keyword-only slots already
// filled. For `f(a, b=1, *, k=0)` called as f(1, 2, 3, k=4) it reads "f() takes from 1 to 2
// positional arguments but 3 positional arguments (and 1 keyword-only argument) were given".
PyObject* too_many_error(const std::string& qualname, const CallSpec& s, PyObject* const* slots, Py_ssize_t given) {
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = s.n_pos; i < s.total(); ++i) kwonly_given += slots[i] != nullptr;
    Py_ssize_t defcount = s.n_pos - s.n_pos_required;
    std::string takes;
    bool plural;
    if (defcount) {
        takes = "from " + std::to_string(s.n_pos_required) + " to " + std::to_string(s.n_pos);
        plural = true;
    } else {
        takes = std::to_string(s.n_pos);
        // Zero takes the plural as well: "takes 0 positional arguments but 1 was given".
        plural = s.n_pos != 1;
    }
    std::string kwonly;
    if (kwonly_given)
        kwonly = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    return type_error(qualname + "() takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
                      std::to_string(given) + kwonly + (given == 1 && !kwonly_given ? " was" : " were") + " given");
}

// The first argument is a parameter name and known to be a string. The second comes from the
// caller, so its type is checked before the comparison.
bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    return PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0;
}

// Index of the keyword-passable parameter `key`, or -1.
Py_ssize_t find_keyword(const CallSpec& s, PyObject* key) {
    PyObject* names = s.names.ptr();
    // Parameter names are interned, and so are the keywords written in Python source, so the
    // identity pass settles the usual call without comparing text. The second pass catches equal
    // strings that are distinct objects, such as keys built at run time and passed by `**`. Both
    // start after the positional-only parameters, which cannot be given by keyword.
    for (Py_ssize_t j = s.n_posonly; j < s.total(); ++j)
        if (PyTuple_GET_ITEM(names, j) == key) return j;
    for (Py_ssize_t j = s.n_posonly; j < s.total(); ++j)
        if (same_name(PyTuple_GET_ITEM(names, j), key)) return j;
    return -1;
}

PyObject* unexpected_keyword_error(const std::string& qualname, const CallSpec& s, PyObject* key,
                                   PyObject* kwnames) {
    // Positional-only parameters passed by keyword are named together, as the interpreter does.
    std::string posonly;
    // Reached only when the function has no **kwargs to collect the key. For `f(a, b, /)` called
    // as f(a=1, b=2) both names are gathered in signature order, giving "'a, b'", although the
    // search stopped at the first of them.
    for (Py_ssize_t p = 0; p < s.n_posonly; ++p) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
            if (same_name(PyTuple_GET_ITEM(s.names.ptr(), p), kw))
                posonly += (posonly.empty() ? "" : ", ") + py::reinterpret_borrow<py::str>(kw).cast<std::string>();
        }
    }
    if (!posonly.empty())
        return type_error(qualname + "() got some positional-only arguments passed as keyword arguments: '" +
                          posonly + "'");
    return type_error(qualname + "() got an unexpected keyword argument '" + py::str(key).cast<std::string>() + "'");
}

// --- a pybind11 target that refuses an argument's type ---

// The declared type of each argument of a pybind11 signature text "(a: int, b: str = 'x') -> T".
std::vector<std::pair<std::string, std::string>> declared_types(const char* signature) {
    std::vector<std::pair<std::string, std::string>> out;
    // Splits on commas outside brackets and quotes. "(a: int, b: dict[str, int] = {}) -> T" gives
    // ("a", "int") and ("b", "dict[str, int]"): the comma inside the brackets has depth 1, and the
    // text from " = " on is cut off.
    if (!signature || signature[0] != '(') return out;
    std::string text(signature + 1);
    int depth = 0;
    char quote = 0;
    std::string item;
    auto flush = [&]() {
        // An item without ": ", such as a bare "*" or "/", declares no type and is dropped. This
        // keeps the result in step with the named parameters of a CallSpec, which
        // reword_refused_types indexes in parallel.
        auto colon = item.find(": ");
        if (colon != std::string::npos) {
            std::string type = item.substr(colon + 2);
            auto eq = type.find(" = ");
            if (eq != std::string::npos) type.resize(eq);
            out.emplace_back(item.substr(0, colon), type);
        }
        item.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '[' || c == '(' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ')') {
            // The parenthesis that closes the parameter list is met at depth 0: the last item is
            // emitted and the return type after it is not read.
            if (depth == 0) {
                flush();
                break;
            }
            --depth;
        } else if (c == ',' && depth == 0) {
            flush();
            if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
            continue;
        }
        item += c;
    }
    return out;
}

// Whether `value` is plainly not of the declared scalar or container type `type`; the name of the
// type as the interpreter would word it, or "" when the value may well be accepted.
std::string refused_type(const std::string& type, PyObject* value) {
    // The declared type is matched as a whole string, so a parametrised type such as "list[int]"
    // matches none of the cases and ends as "".
    auto is = [&](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (type == n) return true;
        return false;
    };
    PyNumberMethods* num = Py_TYPE(value)->tp_as_number;
    if (is({"str", "os.PathLike | str | bytes"})) return PyUnicode_Check(value) || PyBytes_Check(value) ? "" : "str";
    // A float is refused for an integer even though it has nb_int, while other objects with
    // nb_index or nb_int pass. So 1.5 gives "int", and True passes because bool is a subclass of
    // int.
    if (is({"int", "typing.SupportsInt", "typing.SupportsInt | typing.SupportsIndex", "typing.SupportsIndex"}))
        return PyLong_Check(value) || (!PyFloat_Check(value) && num && (num->nb_index || num->nb_int)) ? "" : "int";
    if (is({"float", "typing.SupportsFloat", "typing.SupportsFloat | typing.SupportsIndex"}))
        return PyFloat_Check(value) || PyLong_Check(value) || (num && (num->nb_float || num->nb_index)) ? ""
                                                                                                          : "float";
    if (type == "bool") return PyBool_Check(value) || value == Py_None || (num && num->nb_bool) ? "" : "bool";
    if (type == "dict") return PyDict_Check(value) ? "" : "dict";
    if (type == "list") return PyList_Check(value) ? "" : "list";
    if (type == "tuple") return PyTuple_Check(value) ? "" : "tuple";
    // An unlisted type gives no verdict, and the caller falls back to a message that names no
    // argument.
    return "";
}

// Whether the last pybind11 target called refused its arguments before running its body: each
// target's dispatcher entry is wrapped so that it says so itself (a body that raises TypeError, or
// calls a refused target and lets its error out, leaves this false).
thread_local bool g_arguments_refused = false;

using Impl = py::handle (*)(py::detail::function_call&);
// Maps a record to the dispatcher entry it had before wrapping. The map is never deleted, so it
// outlives static destruction and a wrapped target called late in shutdown still finds its entry.
std::unordered_map<const py::detail::function_record*, Impl>& original_impls() {
    static auto* impls = new std::unordered_map<const py::detail::function_record*, Impl>();
    return *impls;
}

py::handle refusal_noting_impl(py::detail::function_call& call) {
    py::handle result;
    try {
        // The map is keyed by the record's address, and call.func refers to the record of the
        // overload being tried, so each overload reaches its own dispatcher entry.
        result = original_impls().at(&call.func)(call);
    } catch (...) {  // the body ran and raised
        g_arguments_refused = false;
        throw;
    }
    // Set after the wrapped entry returns, so it overrides whatever nested calls made by the body
    // left in the flag. With several overloads tried in turn, the value left is that of the last
    // one.
    g_arguments_refused = result.ptr() == PYBIND11_TRY_NEXT_OVERLOAD;
    return result;
}

// Wraps the dispatcher entry of each overload of a pybind11 target (once).
void note_refusals(py::detail::function_record* rec) {
    for (; rec; rec = rec->next) {
        // Wrapping a record twice would store this wrapper as its own original, and the call would
        // then recurse without end. The test also lets several pykit functions share one target.
        if (rec->impl == refusal_noting_impl) continue;
        original_impls()[rec] = rec->impl;  // a record may take the place of a freed one
        rec->impl = refusal_noting_impl;
    }
}

// pybind11 refused a call whose arguments fit the signature: one of them has a type the C++ body
// does not take. Its message lists the arguments' values; say instead which argument it is.
void reword_refused_types(PyObject* self, const CallSpec& s, PyObject* const* slots) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Three conditions guard the rewording: the target itself refused, the pending error is a
    // TypeError, and the target is a built-in function whose record can be read. Otherwise the
    // pending error is left as it is.
    if (!g_arguments_refused || !PyErr_ExceptionMatches(PyExc_TypeError) || !PyCFunction_Check(f->target)) return;
    PyObject* bound = PyCFunction_GET_SELF(f->target);
    auto* rec = bound ? py::detail::function_record_ptr_from_PyObject(bound) : nullptr;
    if (!rec || !rec->name) return;
    // The old error is dropped before the code below runs Python operations, which must not be
    // entered with an exception pending. Each path from here on sets a new one.
    PyErr_Clear();
    std::string qualname = qualified_name(self).cast<std::string>();
    auto types = declared_types(rec->signature);
    // slots and types are both in signature order. For a parameter a declared as int and given
    // 'x', the message becomes "f() argument 'a' must be int, not str"; the value itself is not
    // shown. The first refused argument wins.
    for (Py_ssize_t i = 0; i < s.total() && i < static_cast<Py_ssize_t>(types.size()); ++i) {
        std::string refused = slots[i] ? refused_type(types[i].second, slots[i]) : "";
        if (!refused.empty()) {
            std::string name = py::reinterpret_borrow<py::str>(PyTuple_GET_ITEM(s.names.ptr(), i)).cast<std::string>();
            type_error(qualname + "() argument '" + name + "' must be " + refused + ", not " + Py_TYPE(slots[i])->tp_name);
            return;
        }
    }
    type_error(qualname + "() got an argument of a type it does not take");
}

// --- the call ---

// Runs the body of a function written once on the arguments bound to its signature, failing as a
// pybind11 function fails when its body throws (the same translation of C++ exceptions).
PyObject* run_body(const Binding& binding, const Args& args) {
    // The body runs without passing through the interpreter's call machinery, so the recursion
    // check is made here; a body that calls itself without end then raises RecursionError. The
    // guard below undoes the count on every way out, exceptions included.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    PyObject* result = nullptr;
    try {
        // Values a caster converts (Args::get) live until the call ends, as in a bound function.
        py::detail::loader_life_support temporaries;
        // Gives up ownership to the raw result, because the interpreter expects a new reference
        // from a call.
        result = binding.body(args).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        // glibc unwinds a cancelled thread with this exception and aborts the process if a handler
        // swallows it, so it has to be passed on before the catch-all below.
        throw;
#endif
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
    // A null result with no exception set breaks the interpreter's calling convention, so an empty
    // object returned by a body is turned into a SystemError.
    if (!result && !PyErr_Occurred())
        PyErr_Format(PyExc_SystemError, "%s() returned no result", binding.qualname.c_str());
    return result;
}

PyObject* bind_and_call(PyObject* self, const CallSpec& s, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    // Binding goes in a fixed order: positional arguments, keywords, the surplus check, positional
    // defaults, keyword-only defaults. For `f(a, b=2, *, k=3)` called as f(1, k=5) the slots go
    // from {1, null, null} to {1, null, 5} and then {1, 2, 5}. Slots hold borrowed references: the
    // caller keeps the arguments alive and the spec keeps the defaults.
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const Py_ssize_t total = s.total();
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Up to 16 parameters are bound on the stack, which spares the common call a heap allocation.
    // A null slot means "not given yet", so the slots in use are cleared either way.
    PyObject* small_slots[16];
    std::vector<PyObject*> big_slots;
    PyObject** slots = small_slots;
    if (total > 16) {
        big_slots.assign(total, nullptr);
        slots = big_slots.data();
    } else {
        std::fill(small_slots, small_slots + total, nullptr);
    }
    std::vector<Args::Keyword> extra_keywords;  // keyword arguments that go to **kwargs

    // Positional arguments beyond n_pos stay in args and are dealt with below. With nargs 3 and
    // n_pos 2, two slots are filled and one argument is surplus.
    const Py_ssize_t npos = std::min(nargs, s.n_pos);
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = args[i];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t j = find_keyword(s, key);
        if (j < 0) {
            if (s.varkw) {
                // The value of keyword k lies at args[nargs + k], since a vectorcall places
                // keyword values straight after the positional ones. A positional-only name also
                // ends up here, because find_keyword does not match it.
                extra_keywords.emplace_back(key, args[nargs + k]);
                continue;
            }
            return unexpected_keyword_error(qualified_name(self), s, key, kwnames);
        }
        // A filled slot here means the parameter was already given by position, or by an earlier
        // keyword.
        if (slots[j])
            return type_error(std::string(qualified_name(self)) + "() got multiple values for argument '" +
                              py::str(key).cast<std::string>() + "'");
        slots[j] = args[nargs + k];
    }
    // Checked after the keyword loop because too_many_error counts the keyword-only slots filled
    // there. An unexpected or repeated keyword is therefore reported first.
    if (nargs > s.n_pos && !s.varargs) return too_many_error(qualified_name(self), s, slots, nargs);
    PyObject* defaults = s.defaults.ptr();
    // With nargs at n_pos or more, the positional slots are all filled and both loops can be
    // skipped. The first gap among the required ones ends the call, and missing_error then names
    // them all.
    if (nargs < s.n_pos) {
        for (Py_ssize_t i = nargs; i < s.n_pos_required; ++i)
            if (!slots[i]) return missing_error(qualified_name(self), "positional", s, slots, 0, s.n_pos_required);
        for (Py_ssize_t i = s.n_pos_required; i < s.n_pos; ++i)
            if (!slots[i]) slots[i] = PyTuple_GET_ITEM(defaults, i);
    }
    // The loop runs to its end before failing, so that one message names all the missing
    // keyword-only parameters. Slots without a default stay null, which is how missing_error finds
    // them.
    bool kwonly_missing = false;
    for (Py_ssize_t i = s.n_pos; i < total; ++i) {
        if (slots[i]) continue;
        PyObject* d = PyTuple_GET_ITEM(defaults, i);
        if (d == required_marker())
            kwonly_missing = true;
        else
            slots[i] = d;
    }
    if (kwonly_missing) return missing_error(qualified_name(self), "keyword-only", s, slots, s.n_pos, total);

    const Py_ssize_t surplus = s.varargs && nargs > s.n_pos ? nargs - s.n_pos : 0;
    // Args is given pointers to the slots, the caller's argument array and extra_keywords, all of
    // which last until this call returns. A body must not keep the Args object beyond that.
    if (f->binding)
        return run_body(*f->binding, Args(*f->binding, slots, surplus ? args + s.n_pos : nullptr, surplus,
                                          extra_keywords.data(), extra_keywords.size()));

    // The target takes the first `pass_positional` parameters (and the surplus positional arguments
    // that *args collects) by position, the others by keyword.
    const Py_ssize_t out_pos = s.pass_positional + surplus;
    // The stack follows the vectorcall layout: out_pos positional values, then out_kw keyword
    // values in the order of their names. With total 3, pass_positional 2, one surplus argument
    // and one extra keyword, out_pos is 3 and out_kw is 2.
    const Py_ssize_t out_kw = total - s.pass_positional + static_cast<Py_ssize_t>(extra_keywords.size());
    std::vector<PyObject*> stack;
    stack.reserve(out_pos + out_kw);
    for (Py_ssize_t i = 0; i < s.pass_positional; ++i) stack.push_back(slots[i]);
    for (Py_ssize_t i = 0; i < surplus; ++i) stack.push_back(args[s.n_pos + i]);
    for (Py_ssize_t i = s.pass_positional; i < total; ++i) stack.push_back(slots[i]);
    py::object out_names;
    // The names tuple must match the order of the pushed values: the declared keywords first, then
    // the extras. Without extras the spec's own tuple is reused and no new one is built.
    if (!extra_keywords.empty()) {
        py::tuple names(out_kw);
        Py_ssize_t n = 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(s.pass_names.ptr()); ++i)
            names[n++] = PyTuple_GET_ITEM(s.pass_names.ptr(), i);
        for (const auto& [key, value] : extra_keywords) {
            names[n++] = key;
            stack.push_back(value);
        }
        out_names = std::move(names);
    } else if (out_kw) {
        out_names = s.pass_names;
    }
    // Cleared just before the call because a target that is not a pybind11 function does not set
    // the flag, and a value left by an earlier call would be taken for this one.
    g_arguments_refused = false;
    PyObject* result = PyObject_Vectorcall(f->target, stack.data(), out_pos, out_names ? out_names.ptr() : nullptr);
    if (!result) reword_refused_types(self, s, slots);
    return result;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Without a spec the call goes on untouched. nargsf is passed whole because it may carry the
    // offset flag, which stays valid for the same array; bind_and_call is given the plain count
    // instead.
    if (!f->spec) return PyObject_Vectorcall(f->target, args, nargsf, kwnames);
    // C++ exceptions must not cross into the interpreter, so they become Python errors here.
    try {
        return bind_and_call(self, *f->spec, args, PyVectorcall_NARGS(nargsf), kwnames);
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // An instance of a heap type holds a reference to its type and has to report it to the
    // collector. Of the spec only the defaults are visited, as they can be arbitrary objects that
    // lead back to the function; the other tuples hold strings, which cannot form cycles.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->target);
    Py_VISIT(f->dict);
    if (f->spec) Py_VISIT(f->spec->defaults.ptr());
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Dropped before the target, whose release may destroy the binding this pointer refers to.
    f->binding = nullptr;  // owned by the target
    Py_CLEAR(f->target);
    Py_CLEAR(f->dict);
    delete f->spec;
    f->spec = nullptr;
    return 0;
}

void function_dealloc(PyObject* self) {
    // The type is read before the memory is freed and released last, because tp_free needs it.
    // Untracking comes first so that the collector cannot traverse a half-cleared object.
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Makes the function act as a method: read from an instance it gives a bound method, read from the
// class it gives the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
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
    // Pickle takes a string returned by __reduce__ as the name of a global to look up, so the
    // function has to be reachable under its qualified name when it is loaded.
    return Py_NewRef(qn);
}

// --- parameters: from a pybind11 target, from a signature ---

struct ParamDesc {
    std::string name;
    int kind;           // inspect.Parameter kinds: 0 positional-only ... 4 var-keyword
    py::object value;   // default; null when required
    bool named = true;  // false for a pybind11 argument declared without a name
};
// The order equals the integer values of inspect's parameter kinds. params_of_signature casts to
// it, signature_of_params indexes its table of names with it, and plan_for_record compares with
// `<=`.
enum { POSITIONAL_ONLY, POSITIONAL_OR_KEYWORD, VAR_POSITIONAL, KEYWORD_ONLY, VAR_KEYWORD };

// Null when the target is not a built-in function or has no bound self, and callers then treat it
// as an ordinary callable. For an overloaded target this is the first record of the chain.
py::detail::function_record* record_of(py::handle target) {
    if (!PyCFunction_Check(target.ptr())) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(target.ptr());
    return self ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
}

std::vector<ParamDesc> params_of_record(const py::detail::function_record& rec) {
    std::vector<ParamDesc> out;
    const std::size_t nargs = rec.nargs;
    for (std::size_t i = 0; i < nargs; ++i) {
        ParamDesc p;
        // A pybind11 function declared without py::arg has fewer args entries than parameters, or
        // entries with empty names. Those get made-up names such as "arg0", and named stays false
        // so that plan_for_record does not compare them.
        p.named = i < rec.args.size() && rec.args[i].name && rec.args[i].name[0];
        p.name = p.named ? rec.args[i].name : "arg" + std::to_string(i);
        // The branches depend on position, and **kwargs is tested first because it comes last. A
        // lambda taking (py::args, py::kwargs) has nargs 2 and nargs_pos 0: argument 0 becomes
        // VAR_POSITIONAL and argument 1 VAR_KEYWORD.
        if (rec.has_kwargs && i == nargs - 1) {
            p.kind = VAR_KEYWORD;
            if (!p.named) p.name = "kwargs";
        } else if (rec.has_args && i == rec.nargs_pos) {
            p.kind = VAR_POSITIONAL;
            if (!p.named) p.name = "args";
        } else if (i < rec.nargs_pos_only) {
            p.kind = POSITIONAL_ONLY;
        } else if (i < rec.nargs_pos) {
            p.kind = POSITIONAL_OR_KEYWORD;
        } else {
            p.kind = KEYWORD_ONLY;
        }
        if (i < rec.args.size() && rec.args[i].value) p.value = py::reinterpret_borrow<py::object>(rec.args[i].value);
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<ParamDesc> params_of_signature(py::handle sig) {
    std::vector<ParamDesc> out;
    py::object empty = py::module_::import("inspect").attr("Parameter").attr("empty");
    for (auto p : sig.attr("parameters").attr("values")()) {
        ParamDesc d;
        d.name = p.attr("name").cast<std::string>();
        d.kind = p.attr("kind").cast<int>();
        py::object value = p.attr("default");
        // Tested by identity: None is a real default, and an equality test on something like an
        // array would not give a single truth value.
        if (!value.is(empty)) d.value = value;
        out.push_back(std::move(d));
    }
    return out;
}

py::object signature_of_params(const std::vector<ParamDesc>& params) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    static const char* const kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                        "KEYWORD_ONLY", "VAR_KEYWORD"};
    py::list out;
    for (const auto& p : params) {
        py::dict kw;
        // Leaving the keyword out is what makes inspect treat the parameter as required; passing
        // None would show a default of None.
        if (p.value) kw["default"] = p.value;
        out.append(Parameter(p.name, Parameter.attr(kinds[p.kind]), **kw));
    }
    return inspect.attr("Signature")(out);
}

// The call spec of `params` (a valid signature: no required positional parameter after one with a
// default), with the target taking every parameter as declared there.
std::unique_ptr<CallSpec> spec_of(const std::vector<ParamDesc>& params) {
    auto s = std::make_unique<CallSpec>();
    std::vector<const ParamDesc*> named;
    for (const auto& p : params) {
        if (p.kind == VAR_POSITIONAL)
            s->varargs = true;
        else if (p.kind == VAR_KEYWORD)
            s->varkw = true;
        else
            named.push_back(&p);
        if (p.kind == POSITIONAL_ONLY) ++s->n_posonly;
        if (p.kind == POSITIONAL_ONLY || p.kind == POSITIONAL_OR_KEYWORD) ++s->n_pos;
        if (p.kind == KEYWORD_ONLY) ++s->n_kwonly;
    }
    s->names = py::tuple(named.size());
    s->defaults = py::tuple(named.size());
    for (std::size_t i = 0; i < named.size(); ++i) {
        // Interning is what makes the identity pass of find_keyword succeed for ordinary calls.
        PyObject* name = PyUnicode_InternFromString(named[i]->name.c_str());
        if (!name) throw py::error_already_set();
        s->names[i] = py::reinterpret_steal<py::object>(name);
        s->defaults[i] = named[i]->value ? named[i]->value : py::reinterpret_borrow<py::object>(required_marker());
        // Ends as the index after the last positional parameter without a default. For `(a, b,
        // c=3)` it is set to 1, then to 2, and stays at 2.
        if (static_cast<Py_ssize_t>(i) < s->n_pos && !named[i]->value) s->n_pos_required = i + 1;
    }
    // The plan used unless plan_for_record replaces it: positional parameters go by position,
    // keyword-only ones under their own names.
    s->pass_positional = s->n_pos;
    s->pass_names = py::tuple(s->n_kwonly);
    for (Py_ssize_t i = 0; i < s->n_kwonly; ++i) s->pass_names[i] = s->names[s->n_pos + i];
    return s;
}

// A target that takes anything (`*args, **kwargs`): calls are forwarded as they come.
bool takes_anything(const std::vector<ParamDesc>& params) {
    return params.size() == 2 && params[0].kind == VAR_POSITIONAL && params[1].kind == VAR_KEYWORD;
}

[[noreturn]] void mismatch(const std::string& qualname, const std::string& what) {
    throw std::invalid_argument("the signature of " + qualname + " does not match its binding: " + what);
}

// Hands the parameters of the signature `sig` to the pybind11 target `rec` declares: parameter i of
// the signature is argument i of the target, by position while the target takes it so, by keyword
// under the target's name after that. The names, where the target declares them, must agree.
void plan_for_record(CallSpec& s, const py::detail::function_record& rec, const std::string& qualname) {
    auto target = params_of_record(rec);
    // A target taking `*args, **kwargs` accepts the default plan made by spec_of, so there is
    // nothing to compare.
    if (takes_anything(target)) return;
    std::vector<const ParamDesc*> named_target;
    bool t_varargs = false, t_varkw = false;
    for (const auto& p : target) {
        if (p.kind == VAR_POSITIONAL) t_varargs = true;
        else if (p.kind == VAR_KEYWORD) t_varkw = true;
        else named_target.push_back(&p);
    }
    if (static_cast<Py_ssize_t>(named_target.size()) != s.total())
        mismatch(qualname, std::to_string(s.total()) + " named parameters in the signature, " +
                               std::to_string(named_target.size()) + " in the binding");
    if (t_varargs != s.varargs) mismatch(qualname, "*args in one of them only");
    if (t_varkw != s.varkw) mismatch(qualname, "**kwargs in one of them only");
    // Counts the leading parameters the target accepts by position. For the signature `(a, *, k)`
    // on a C++ function declared with two ordinary arguments, n_pos is 1 but this reaches 2, so k
    // is handed over by position and pass_names is empty.
    Py_ssize_t positional = 0;
    while (positional < s.total() && named_target[positional]->kind <= POSITIONAL_OR_KEYWORD) ++positional;
    // Surplus arguments are pushed directly after the first pass_positional values. If that count
    // differed from n_pos, they would land in the wrong parameters.
    if (s.varargs && positional != s.n_pos) mismatch(qualname, "the parameters before *args differ");
    s.pass_positional = positional;
    s.pass_names = py::tuple(s.total() - positional);
    for (Py_ssize_t i = 0; i < s.total(); ++i) {
        const ParamDesc& t = *named_target[i];
        std::string name = py::str(s.names[i]).cast<std::string>();
        if (t.named && t.name != name)
            mismatch(qualname, "parameter " + std::to_string(i) + " is '" + name + "' in the signature, '" + t.name +
                                   "' in the binding");
        // The text is the one place of a default: a second one in the binding could drift from it.
        if (t.value)
            mismatch(qualname, "'" + name + "' has a default in the binding too; give it in the signature text only");
        if (i >= positional) {
            if (t.kind != KEYWORD_ONLY || !t.named)
                mismatch(qualname, "the binding takes '" + name + "' neither by position nor by keyword");
            s.pass_names[i - positional] = s.names[i];
        }
    }

}

// Installs a spec and takes ownership of it, replacing the old one. The target's overloads are
// wrapped first, so that refusals can be reworded; record_of may give null here, which
// note_refusals accepts.
void set_spec(PyObject* fn, std::unique_ptr<CallSpec> spec) {
    auto* f = reinterpret_cast<FunctionObject*>(fn);
    note_refusals(record_of(f->target));
    // A body reads its arguments by the places of the signature it binds with.
    if (f->binding) f->binding->set_names(spec->names, static_cast<std::size_t>(spec->n_pos));
    delete f->spec;
    f->spec = spec.release();
}

// The spec of a pykit function whose target is a pybind11 function: its declared arguments.
void spec_from_target(PyObject* fn) {
    auto* f = reinterpret_cast<FunctionObject*>(fn);
    auto* rec = record_of(f->target);
    // No spec is set for a target that is not a pybind11 function, or that takes anything.
    // function_vectorcall then forwards its calls unchanged.
    if (!rec) return;
    auto params = params_of_record(*rec);
    if (takes_anything(params)) return;
    set_spec(fn, spec_of(params));
}

// `__signature__` of a function that was given none: its parameters as it binds them, or what
// inspect finds on its target, or `(*args, **kwargs)`.
py::object derived_signature(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // The record is preferred because it is also the source of the function's spec when no
    // signature was given. inspect is asked only about other targets, and a failure there falls
    // back to the widest signature.
    if (auto* rec = record_of(f->target)) return signature_of_params(params_of_record(*rec));
    py::module_ inspect = py::module_::import("inspect");
    try {
        return inspect.attr("signature")(py::handle(f->target));
    } catch (py::error_already_set&) {
        return signature_of_params({{"args", VAR_POSITIONAL, py::object()}, {"kwargs", VAR_KEYWORD, py::object()}});
    }
}

// `__signature__` is computed on first use, then kept.
PyObject* function_get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (PyObject* sig = dict_item(self, "__signature__")) return Py_NewRef(sig);
    try {
        py::object sig = derived_signature(self);
        if (!f->dict) f->dict = PyDict_New();
        PyDict_SetItemString(f->dict, "__signature__", sig.ptr());
        return sig.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

int function_set_signature(PyObject* self, PyObject* value, void*) {
    // Changes what inspect shows and nothing about how calls bind; set_call_signature changes
    // both. Deleting the attribute drops the stored signature, so the next read derives it from
    // the target again.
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

// `__defaults__` and `__kwdefaults__`, as a Python function has them: the defaults its calls use.
PyObject* function_get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // None when there is no spec or no positional default, as on a Python function without
    // defaults.
    if (!f->spec || f->spec->n_pos == f->spec->n_pos_required) Py_RETURN_NONE;
    const CallSpec& s = *f->spec;
    PyObject* out = PyTuple_New(s.n_pos - s.n_pos_required);
    if (!out) return nullptr;
    // The tuple is aligned to the last positional parameters. With n_pos 3 and n_pos_required 2 it
    // has one item, taken from index 2. PyTuple_SET_ITEM steals a reference, hence the new one.
    for (Py_ssize_t i = s.n_pos_required; i < s.n_pos; ++i)
        PyTuple_SET_ITEM(out, i - s.n_pos_required, Py_NewRef(PyTuple_GET_ITEM(s.defaults.ptr(), i)));
    return out;
}

PyObject* function_get_kwdefaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->spec) Py_RETURN_NONE;
    const CallSpec& s = *f->spec;
    py::dict out;
    for (Py_ssize_t i = s.n_pos; i < s.total(); ++i) {
        PyObject* d = PyTuple_GET_ITEM(s.defaults.ptr(), i);
        // Required keyword-only parameters are left out, so the marker object does not leak to
        // Python code.
        if (d != required_marker()) out[s.names[i]] = py::reinterpret_borrow<py::object>(d);
    }
    if (out.empty()) Py_RETURN_NONE;
    return out.release().ptr();
}

// For a type made from a spec, these specially named members are how the interpreter learns where
// an instance keeps its dict, its weak references and its vectorcall pointer. Without them those
// features would be off.
PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weaklist), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {"__defaults__", function_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyVectorcall_Call turns a call made with a tuple and a dict into a vectorcall, so both ways of
// calling end in function_vectorcall.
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

// The method-descriptor flag lets the interpreter call `obj.method(x)` as function(obj, x) without
// creating a bound method. This holds because function_descr_get binds the instance as the first
// argument.
PyType_Spec function_spec = {
    "orva.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

}  // namespace

void init_types(py::module_& package) {
    // Later calls do nothing. Replacing the type would make is_function fail for the functions
    // already created.
    if (function_type) return;
    PyObject* tp = PyType_FromModuleAndSpec(package.ptr(), &function_spec, nullptr);
    if (!tp) throw py::error_already_set();
    function_type = reinterpret_cast<PyTypeObject*>(tp);
    // The type is kept for the life of the process (one interpreter).
}

// An exact type test is enough, as the type lacks the base-type flag and cannot be subclassed.
bool is_function(py::handle obj) { return function_type && Py_TYPE(obj.ptr()) == function_type; }

// The argument must be a pykit function: the cast is not checked, so is_function has to be asked
// first when the type is in doubt.
py::object function_target(py::handle fn) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<FunctionObject*>(fn.ptr())->target);
}

py::object set_call_signature(py::object fn, py::object signature) {
    // Any other callable just gets the attribute; its calls bind as before.
    if (!is_function(fn)) {
        fn.attr("__signature__") = signature;
        return fn;
    }
    auto params = params_of_signature(signature);
    auto spec = spec_of(params);
    auto* f = reinterpret_cast<FunctionObject*>(fn.ptr());
    // Planned before set_spec so that a mismatch throws while the function still has its old spec
    // and signature.
    if (auto* rec = record_of(f->target)) plan_for_record(*spec, *rec, qualified_name(fn.ptr()));
    set_spec(fn.ptr(), std::move(spec));
    fn.attr("__signature__") = signature;
    return fn;
}

py::object wrap_callable(py::object target, const std::string& name, const std::string& qualname,
                         const std::string& module, py::object doc, py::object signature) {
    auto* f = PyObject_GC_New(FunctionObject, function_type);
    if (!f) throw py::error_already_set();
    Py_INCREF(function_type);
    // PyObject_GC_New does not clear the fields, so every one is assigned here. The target's
    // reference moves into the object.
    f->target = target.release().ptr();
    f->dict = PyDict_New();
    f->weaklist = nullptr;
    f->vectorcall = function_vectorcall;
    f->spec = nullptr;
    f->binding = nullptr;
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    // Tracked only after the fields are set, because a collection may traverse the object from
    // this point on.
    PyObject_GC_Track(result.ptr());
    py::dict d = py::reinterpret_borrow<py::dict>(f->dict);
    d["__name__"] = name;
    d["__qualname__"] = qualname;
    d["__module__"] = module;
    d["__doc__"] = doc;
    // Without a signature the target's own declaration is used, which leaves no spec if it takes
    // anything. With one, the signature decides how calls bind, and a mismatch with the target
    // throws; result then releases the function.
    if (signature.is_none())
        spec_from_target(result.ptr());
    else
        set_call_signature(result, signature);
    return result;
}

// --- functions written once ---

namespace {
// inspect.Signature of the text with its annotations kept as strings, its defaults evaluated with
// the builtins and the names of `scope`.
py::object parse_signature_in(const std::string& text, py::handle scope) {
    // For the text "(a, b=1)" the code run is `def _f(a, b=1): pass`. The future import keeps
    // annotations as strings, so they may name things that do not exist here, whereas names used
    // in defaults must be builtins or come from the scope.
    py::dict ns;
    if (scope) ns.attr("update")(scope);
    ns["__builtins__"] = py::module_::import("builtins");
    std::string src = "from __future__ import annotations\ndef _f" + text + ": pass\n";
    py::exec(py::str(src), ns);
    return py::module_::import("inspect").attr("signature")(ns["_f"]);
}
}  // namespace

Signature as_written(std::string text, py::dict scope) {
    Signature sig(std::move(text), std::move(scope));
    // Clearing the flag makes function_from take the route that keeps annotations as text, with
    // defaults seeing the builtins and this scope but not the module's globals.
    sig.evaluated = false;
    return sig;
}

void Binding::set_names(py::tuple parameter_names, std::size_t positional) {
    // Runs again whenever the function gets a new spec, so the old names and index are dropped
    // first. Bodies find arguments by these positions, so they must match the slots bind_and_call
    // fills.
    name_objects = std::move(parameter_names);
    names.clear();
    for (auto n : name_objects) names.push_back(py::str(n));
    n_positional = positional;
    index.clear();
    for (std::size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
}

std::size_t Binding::index_of(std::string_view name) const {
    auto it = index.find(name);
    // A name the signature lacks is a mistake in the C++ body and not in the caller's arguments,
    // hence a logic_error.
    if (it == index.end()) throw std::logic_error(qualname + "() has no parameter '" + std::string(name) + "'");
    return it->second;
}

py::tuple Args::varargs() const {
    // A new tuple with its own references, so it may outlive the call. It is empty when there was
    // no surplus.
    py::tuple out(n_rest_);
    for (Py_ssize_t i = 0; i < n_rest_; ++i) PyTuple_SET_ITEM(out.ptr(), i, Py_NewRef(rest_[i]));
    return out;
}

namespace {
void set_item(py::dict& out, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(out.ptr(), key, value) < 0) throw py::error_already_set();
}
void set_keyword(py::dict& out, const Args& a, std::size_t i) { set_item(out, a.name_object(i).ptr(), a.at(i).ptr()); }
}  // namespace

py::dict Args::varkw() const {
    // A fresh dict on each call, so a body may change it without affecting what a later call to
    // this method returns.
    py::dict out;
    for (std::size_t k = 0; k < n_extra_; ++k) set_item(out, extra_[k].first, extra_[k].second);
    return out;
}

py::dict Args::keywords(bool with_varkw) const {
    // Holds every named parameter, a leading self included, with defaults already filled in. That
    // lets a body pass its whole call on to another callable.
    py::dict out;
    for (std::size_t i = 0; i < binding_.names.size(); ++i) set_keyword(out, *this, i);
    if (with_varkw)
        for (std::size_t k = 0; k < n_extra_; ++k) set_item(out, extra_[k].first, extra_[k].second);
    return out;
}

py::dict Args::keywords_of(std::initializer_list<std::string_view> names) const {
    py::dict out;
    // An unknown name throws through index_of, while keywords_except ignores names that match no
    // parameter. Neither of the two includes what **kwargs collected.
    for (std::string_view name : names) set_keyword(out, *this, binding_.index_of(name));
    return out;
}

py::dict Args::keywords_except(std::initializer_list<std::string_view> left_out) const {
    py::dict out;
    for (std::size_t i = 0; i < binding_.names.size(); ++i)
        if (std::find(left_out.begin(), left_out.end(), binding_.names[i]) == left_out.end())
            set_keyword(out, *this, i);
    return out;
}

void Args::refuse(std::string_view name, const char* type, py::handle value) const {
    // A type named apart for input and output reads "@input@output@".
    std::string declared(type);
    // Keeps the input side of such a type. For "@int@str@" the second marker is at index 4, so
    // substr(1, 3) gives "int".
    if (declared.size() > 1 && declared[0] == '@') declared = declared.substr(1, declared.find('@', 1) - 1);
    std::string refused = refused_type(declared, value.ptr());
    if (refused.empty()) raise(PyExc_TypeError, binding_.qualname + "() got an argument of a type it does not take");
    raise(PyExc_TypeError, binding_.qualname + "() argument '" + std::string(name) + "' must be " + refused +
                               ", not " + Py_TYPE(value.ptr())->tp_name);
}

namespace {
// A call of the target of a function written once, as the pykit function hands it on: the
// positional parameters (and what *args collects) by position, the others by keyword.
py::object call_handed_on(const Binding& binding, const py::args& positional, const py::kwargs& keywords) {
    // Used when the target is called through pybind11 and not by the pykit function, which runs
    // the body itself. No defaults are filled in here: each named parameter must be given, by
    // position below n_positional and by name from there on.
    const std::size_t n = binding.names.size();
    const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(positional.ptr()));
    PyObject* const* items = reinterpret_cast<PyTupleObject*>(positional.ptr())->ob_item;
    std::vector<PyObject*> slots(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(binding.name_objects.ptr(), i);
        slots[i] = i < binding.n_positional ? (i < given ? items[i] : nullptr)
                                            : PyDict_GetItemWithError(keywords.ptr(), name);
        if (slots[i]) continue;
        // A null from the dict lookup means either an absent key or a failed lookup; a pending
        // exception tells the two apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        raise(PyExc_TypeError, binding.qualname + "() missing argument '" + binding.names[i] + "'");
    }
    std::vector<Args::Keyword> extra;
    for (auto [key, value] : keywords) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (!text) throw py::error_already_set();
        // Only keyword-only parameters come by keyword: another name (a positional-only one's too)
        // is what **kwargs collected.
        auto it = binding.index.find(std::string_view(text, size));
        if (it == binding.index.end() || it->second < binding.n_positional) extra.emplace_back(key.ptr(), value.ptr());
    }
    // With three values given and n_positional 2, one is left over and is passed as a pointer into
    // the argument tuple, which stays alive for this call.
    const Py_ssize_t rest = given > binding.n_positional ? static_cast<Py_ssize_t>(given - binding.n_positional) : 0;
    return binding.body(
        Args(binding, slots.data(), rest ? items + binding.n_positional : nullptr, rest, extra.data(), extra.size()));
}
}  // namespace

py::object function_from(const std::string& name, const std::string& qualname, const std::string& module,
                         const Signature& sig, py::dict globals, Body body) {
    // Shared with the closure of the target below. The function object stores a raw pointer to it,
    // which stays valid because the function owns the target and the target owns the closure.
    auto binding = std::make_shared<Binding>();
    binding->qualname = qualname;
    binding->body = std::move(body);
    // The pykit function binds each call to the signature and runs the body on the bound arguments
    // itself. Its target (which owns the body) takes the same call by pybind11's dispatch, handed
    // on as for any target that takes anything.
    py::cpp_function target(
        [binding](py::args positional, py::kwargs keywords) -> py::object {
            return call_handed_on(*binding, positional, keywords);
        },
        py::name(qualname.c_str()));
    py::object fn = wrap_callable(target, name, qualname, module);
    if (!sig.evaluated) {
        set_call_signature(fn, parse_signature_in(sig.text, sig.scope));
    } else if (sig.scope && !sig.scope.empty()) {
        // Works on a copy so that the extra names do not leak into the module. The scope is
        // applied last, so its names win over globals of the same name.
        py::dict names = globals.attr("copy")();
        names.attr("update")(sig.scope);
        with_module_signature(fn, sig.text, names);
    } else {
        with_module_signature(fn, sig.text, globals);
    }
    auto* f = reinterpret_cast<FunctionObject*>(fn.ptr());
    // Attached after the signature is set, so set_spec has not yet passed the names on and they
    // are set here. A later change of signature reaches the binding through set_spec.
    f->binding = binding.get();
    f->binding->set_names(f->spec->names, static_cast<std::size_t>(f->spec->n_pos));
    return fn;
}

py::object with_doc(py::object fn, const char* doc) {
    fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::none();
    return fn;
}

py::object with_annotations(py::object fn, py::dict annotations) {
    fn.attr("__annotations__") = annotations;
    // Rebuild the signature so that inspect shows the annotations.
    py::object sig = fn.attr("__signature__");
    // Parameters without an entry in the dict are kept as they are. Setting __signature__ at the
    // end changes the shown signature only; for a pykit function the binding of calls stays the
    // same.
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

// The null handle means no extra names: defaults may use builtins and literals only.
py::object parse_signature(const std::string& text) { return parse_signature_in(text, py::handle()); }

py::object with_signature(py::object fn, const std::string& text) {
    return set_call_signature(fn, parse_signature(text));
}

// ---------------------------------------------------------------------------------------------
// ClassBuilder

ClassBuilder::ClassBuilder(py::module_& m, std::string name)
    : ClassBuilder(m.attr("__name__").cast<std::string>(), std::move(name)) {
    // With a module at hand, build() also stores the class in it, and signatures are evaluated in
    // its namespace. The other constructor leaves this unset.
    target_ = m;
}

ClassBuilder::ClassBuilder(std::string module, std::string name)
    : module_(std::move(module)), name_(name), qualname_(std::move(name)) {
    // Set explicitly because Python would otherwise take the module from the calling frame, and
    // C++ code has none of its own. Pickling and repr rely on both entries.
    ns_["__module__"] = module_;
    ns_["__qualname__"] = qualname_;
}

ClassBuilder& ClassBuilder::base(py::object b) {
    // The order of calls is the order of the bases, and so affects the method resolution order.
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
    // A later entry under the same name replaces the earlier one.
    ns_[name] = std::move(value);
    return *this;
}

py::object ClassBuilder::defined(const char* name, const Signature& sig, Body body, const char* doc) {
    py::object fn = function_from(name, qualified(name), module_, sig, module_namespace(), std::move(body));
    return doc ? with_doc(fn, doc) : fn;
}

ClassBuilder& ClassBuilder::storing_init(const Signature& sig, Body then) {
    return define("__init__", sig, [then = std::move(then)](const Args& a) -> py::object {
        py::object self = a.at(0);
        // Starts at 1 to skip self. For `(self, x, y=2)` and C(1) it sets self.x to 1 and self.y
        // to 2. What *args and **kwargs collect is not stored.
        for (std::size_t i = 1; i < a.names().size(); ++i)
            if (PyObject_SetAttr(self.ptr(), a.name_object(i).ptr(), a.at(i).ptr()) < 0) throw py::error_already_set();
        // Runs once the attributes are in place, so it can read them. Its result is what __init__
        // returns, and Python raises TypeError unless that is None.
        return then ? then(a) : py::none();
    });
}

py::object ClassBuilder::wrap_descriptor(const char* kind, py::object fn) {
    return py::module_::import("builtins").attr(kind)(fn);
}

ClassBuilder& ClassBuilder::add_property(const char* name, py::object fget, py::object fset, const char* doc,
                                         py::object returns) {
    // The return annotation goes on the getter, since a property has no annotations of its own and
    // tools read them from there.
    if (!returns.is_none()) with_annotations(fget, py::dict(py::arg("return") = returns));
    // With None as its doc, the property takes the doc of its getter.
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
    // ABCMeta collects this flag when the class is created and then refuses to instantiate it. A
    // property reports its getter's flag, which is how abstract_property works.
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
    // The same dict object, not a copy. new_class calls fill with the namespace that the metaclass
    // prepared, so a metaclass with its own __prepare__, such as an enum's, sees the entries
    // arrive.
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
    // A pair declares a field without a default. The order of the calls is the order of the
    // fields, and dataclasses reject a positional field without a default after one that has one.
    fields_.append(py::make_tuple(name, type));
    return *this;
}

// The default object is shared by the instances. Dataclasses refuse a list, dict or set here when
// the class is built; field_factory makes a new one per instance.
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
    // An option is passed on only if its setter was called; otherwise the default of
    // make_dataclass stands. The same goes for the other option setters below.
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
    // Another reference to the options dict, not a copy, so bases and namespace are stored in
    // options_ as well; building again sets them anew.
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
    // A list of pairs keeps the order, which becomes the order of definition of the members.
    py::list items;
    for (const auto& [n, v] : members) items.append(py::make_tuple(n, v));
    auto mod = m.attr("__name__").cast<std::string>();
    // base names a class of the enum module, such as "IntEnum". The module and qualified name are
    // given because the functional form would otherwise guess them from the calling frame, and
    // pickling members needs them right.
    py::object cls = py::module_::import("enum").attr(base)(name, items, py::arg("module") = mod,
                                                            py::arg("qualname") = name);
    if (doc) cls.attr("__doc__") = doc;
    m.attr(name) = cls;
    return cls;
}

py::object make_namedtuple(py::module_& m, const char* name, std::vector<std::string> fields, py::object defaults) {
    auto mod = m.attr("__name__").cast<std::string>();
    // Defaults apply to the rightmost fields: with fields x, y, z and one default, it belongs to
    // z. None means no defaults.
    py::object cls = py::module_::import("collections").attr("namedtuple")(
        name, py::cast(fields), py::arg("defaults") = defaults, py::arg("module") = mod);
    m.attr(name) = cls;
    return cls;
}

// ---------------------------------------------------------------------------------------------
// Context managers: a one-shot generator

namespace {
// Offers the generator methods a context manager decorator drives. A normal `with` goes 0, 1, 2:
// the first next() enters and yields the value, the second runs the exit and raises StopIteration.
// Each object serves one `with`.
struct ScopeGenerator {
    std::function<Scope()> enter;
    std::function<void()> on_exit;
    int state = 0;  // 0 not started, 1 suspended at the yield, 2 finished

    py::object next() {
        if (state == 0) {
            state = 2;  // an exception in enter finishes the generator
            Scope s = enter();
            // Kept before the state becomes 1, so that whoever finds the generator suspended also
            // finds its exit.
            on_exit = std::move(s.on_exit);
            state = 1;
            return s.value;
        }
        finish();
        throw py::stop_iteration();
    }
    void finish() {
        if (state == 1) {
            // Marked finished before the exit runs, so it runs at most once even if it raises or
            // closes the generator again. Closing one that has not started just marks it finished,
            // without calling enter.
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
    // The Python type is registered on first use, which imports the package, and is reused by
    // later calls.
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
    // Only stored here: the function runs at the first next(), so nothing is acquired if the
    // generator is never started.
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
    // Calling `type` with a name, bases and a namespace is what a class statement comes down to.
    // The entries above supply what such a statement would take from its surroundings.
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        name, py::make_tuple(base), ns);
    m.attr(name) = cls;
    return cls;
}

// Does not return: it sets the Python error and throws the exception that carries it, so callers
// need no return after it.
void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise_no_module_attribute(const std::string& module, py::handle name) {
    raise(PyExc_AttributeError, "module '" + module + "' has no attribute '" + py::str(name).cast<std::string>() + "'");
}

py::object logger(const char* name) { return py::module_::import("logging").attr("getLogger")(name); }

py::object ModuleGlobals::get(const char* name) {
    // A null dict_ means the module's namespace is not known yet. Importing the module may supply
    // it, so dict_ is read again on the next line; if it is still null, the name counts as
    // undefined. Builtins are not searched.
    if (!dict_) py::module_::import(module_);
    PyObject* value = dict_ ? PyDict_GetItemString(dict_, name) : nullptr;
    if (!value) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(value);
}

void ModuleGlobals::set(const char* name, py::object value) { py::module_::import(module_).attr(name) = std::move(value); }

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

void import_names(py::module_& target, const char* module, std::initializer_list<const char*> names) {
    py::module_ src = py::module_::import(module);
    // Copies the current values, as `from module import name` does: rebinding a name in the source
    // module later does not change the target.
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
    // Separate locals receive _f, so only the defaults and annotations use the globals. There is
    // no future import here, unlike in parse_signature_in, so annotations become objects and the
    // names in them must already be in the namespace.
    py::dict locals;
    py::exec(py::str("def _f" + text + ": pass\n"), g, locals);
    return locals["_f"];
}
}  // namespace

py::object with_module_signature(py::object fn, const std::string& text, py::dict globals) {
    py::object f = def_in(text, globals);
    set_call_signature(fn, py::module_::import("inspect").attr("signature")(f));
    // A pykit function does not get annotations from its signature, so they are copied from the
    // throw-away function for tools that read the attribute.
    fn.attr("__annotations__") = f.attr("__annotations__");
    return fn;
}

py::dict ClassBuilder::module_namespace() const {
    // The live dict of the module, so a signature sees the names defined so far. Without a module
    // object the one in sys.modules is used, and failing that an empty dict, which leaves just the
    // builtins.
    if (target_) return target_->attr("__dict__");
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains(module_)) return modules[py::str(module_)].attr("__dict__");
    return py::dict();
}

namespace {
// An abstract function whose body does nothing and returns None (its calls are bound to the
// signature first, as a call of a Python function is).
py::object make_stub(const std::string& name, const std::string& qualname, const std::string& module,
                     const std::string& signature, py::dict globals, const char* doc) {
    // Returns None where make_abstract raises, so an override may call the inherited method
    // through super() without harm.
    py::cpp_function body([](py::args, py::kwargs) { return py::none(); }, py::name(qualname.c_str()));
    py::object fn = wrap_callable(body, name, qualname, module, doc ? py::object(py::str(doc)) : py::none());
    with_module_signature(fn, signature, globals);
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
    // An empty setter signature gives a read-only property. Otherwise both functions carry the
    // abstract flag.
    py::object fset = setter_signature.empty()
                          ? py::object(py::none())
                          : make_stub(name, qualified(name), module_, setter_signature, globals, nullptr);
    // As `@property` does, the property takes its doc from the getter.
    return add(name, py::module_::import("builtins").attr("property")(fget, fset));
}

py::object make_typevar(py::module_& m, const char* name) {
    py::object tv = py::module_::import("typing").attr("TypeVar")(name);
    // TypeVar takes its module from the calling frame, which is not this module when C++ makes the
    // call.
    tv.attr("__module__") = m.attr("__name__");
    m.attr(name) = tv;
    return tv;
}

}  // namespace pykit

namespace pykit {

py::object update_wrapper(py::object wrapper, py::object wrapped) {
    // Copies the name, doc and attributes and sets __wrapped__. The signature assigned next is for
    // display: a pykit wrapper still binds its calls by its own spec.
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

// orva._toolkit_demo: one small instance of each kind of object the toolkit builds, so that the
// tests can show that they behave as their pure-Python counterparts do.
#include "pykit/idioms.hpp"
#include "pykit/pykit.hpp"

namespace py = pybind11;

ORVA_MODULE("orva._toolkit_demo", m) {
    py::module_ typing = py::module_::import("typing");
    py::object T = typing.attr("TypeVar")("T");
    m.attr("T") = T;

    pykit::def(m, "add", [](int a, int b) { return a + b; }, py::arg("a"), py::arg("b") = 2);
    pykit::with_doc(m.attr("add"), "Adds two numbers.");
    pykit::def(m, "collect", [](py::args args, py::kwargs kwargs) { return py::make_tuple(args, kwargs); });
    // A decorator written in C++: its wrapper looks like the decorated function.
    pykit::def(m, "tagged", [](py::object f) {
        py::object wrapper = pykit::function("wrapper", "tagged.<locals>.wrapper", "orva._toolkit_demo",
                                             [f](py::args args, py::kwargs kwargs) {
                                                 return py::make_tuple("tagged", f(*args, **kwargs));
                                             });
        return pykit::update_wrapper(wrapper, f);
    }, py::arg("f"));
    pykit::def(m, "keyword_only", [](int a, int b) { return a * b; }, py::arg("a"), py::kw_only(), py::arg("b"));
    // Signatures written as text: the text alone gives the parameters and their defaults.
    pykit::with_signature(pykit::def(m, "with_options", [](py::object name, py::args values, py::kwargs options) {
        return py::make_tuple(name, values, options);
    }), "(name, /, *values, **options)");
    pykit::with_signature(pykit::def(m, "defaults_seen", [](py::object a, py::object b, py::object c) {
        return py::make_tuple(a, b, c);
    }, py::arg("a"), py::arg("b"), py::kw_only(), py::arg("c")), "(a, b=[], *, c='x')");
    // `f(a=1, **extra)`, written in C++.
    pykit::def(m, "forward", [](py::object f, py::kwargs extra) {
        py::dict named;
        named["a"] = 1;
        return pykit::call_with_keywords(f, named, extra);
    }, py::arg("f"));
    // A function over a binding `(a, b)` (with `b = 2` there too when asked) given the signature
    // `text`: refused when the two disagree.
    pykit::def(m, "signed", [](const std::string& text, bool binding_default) {
        auto body = [](py::object a, py::object b) { return py::make_tuple(a, b); };
        py::object fn = binding_default ? pykit::function("f", "f", "orva._toolkit_demo", body, py::arg("a"), py::arg("b") = 2)
                                        : pykit::function("f", "f", "orva._toolkit_demo", body, py::arg("a"), py::arg("b"));
        return pykit::with_signature(fn, text);
    }, py::arg("text"), py::arg("binding_default"));

    pykit::ClassBuilder(m, "Shape")
        .base(py::module_::import("abc").attr("ABC"))
        .base(typing.attr("Generic")[T])
        .doc("A shape")
        .abstract_method("area", "(self, scale: float = 1.0) -> float")
        .abstract_property("name", "The shape's name", py::str("str"))
        .method("describe", [](py::object self) {
            return py::str("{} of area {}").format(self.attr("name"), self.attr("area")());
        })
        .build();

    pykit::ClassBuilder(m, "Square")
        .base(m.attr("Shape")[py::type::of(py::int_(0))])
        .method("__init__", [](py::object self, double side) { self.attr("side") = side; }, py::arg("side"))
        .method("area", [](py::object self, double scale) { return self.attr("side").cast<double>() * self.attr("side").cast<double>() * scale; },
                py::arg("scale") = 1.0)
        .property("name", [](py::object) { return "square"; }, "The shape's name", py::str("str"))
        .property_rw("doubled", [](py::object self) { return self.attr("side").cast<double>() * 2; },
                     [](py::object self, double v) { self.attr("side") = v / 2; })
        .classmethod("unit", [](py::object cls) { return cls(1.0); })
        .staticmethod("sides", []() { return 4; })
        .build();

    pykit::DataclassBuilder(m, "Point")
        .field("x", py::str("int"))
        .field("y", py::str("int"), py::int_(0))
        .field_factory("tags", py::str("list"), py::module_::import("builtins").attr("list"))
        .frozen()
        .method("total", [](py::object self) { return self.attr("x") + self.attr("y"); })
        .build();

    pykit::DataclassBuilder(m, "Counter")
        .field("start", py::str("int"))
        .field("count", py::str("int"), py::int_(0))
        .method("__post_init__", [](py::object self) { self.attr("count") = self.attr("start"); })
        .build();

    pykit::make_enum(m, "Colour", {{"RED", py::int_(1)}, {"GREEN", py::int_(2)}});
    pykit::make_enum(m, "Kind", {{"A", py::str("a")}, {"B", py::str("b")}});
    pykit::make_namedtuple(m, "Pair", {"left", "right"}, py::make_tuple(py::none()));

    // An interface with empty abstract bodies whose annotations and defaults name module objects.
    py::object K = pykit::make_typevar(m, "K");
    pykit::ClassBuilder(m, "Store")
        .base(typing.attr("Generic")[K])
        .metaclass(py::module_::import("abc").attr("ABCMeta"))
        .abstract_stub("get", "(self, key: K, colour: Colour = Colour.RED) -> 'Store[K]'", "Looks up a key.")
        .abstract_stub_property("size", "(self) -> int", "Number of entries")
        .abstract_stub_property("keys", "(self) -> K", nullptr, "(self, value: K)")
        .build();

    // A context manager that records entering and leaving in a list.
    py::object log = py::list();
    m.attr("log") = log;
    pykit::contextmanager(m, "recording", [log](std::string label) {
        log.attr("append")("enter " + label);
        return pykit::Scope{py::str(label), [log, label]() { log.attr("append")("exit " + label); }};
    }, py::arg("label"));

    pykit::make_exception(m, "DemoError", PyExc_ValueError, "Raised by the demo.");
    pykit::def(m, "fail", [m](std::string msg) { pykit::raise(m.attr("DemoError"), msg); }, py::arg("msg"));
    // Reads the module global LIMIT at call time.
    static pykit::ModuleGlobals globals("orva._toolkit_demo");
    globals.bind(m);
    m.attr("LIMIT") = 3;
    pykit::def(m, "limit", []() { return globals.get("LIMIT"); });
    pykit::def(m, "log_info", [](std::string msg) { pykit::logger("orva._toolkit_demo").attr("info")(msg); },
               py::arg("msg"));
    // The interpreter's idioms as the toolkit spells them.
    pykit::def(m, "unpack", [](py::object value, Py_ssize_t n) { return pykit::unpack(value, n); },
               py::arg("value"), py::arg("n"));
    pykit::def(m, "text_round_trip", [](py::object value) { return pykit::to_str(pykit::text(value)); },
               py::arg("value"));
    pykit::def(m, "compare", [](py::object a, py::object b, int op) {
        return py::make_tuple(pykit::rich_compare(a, b, op), pykit::compare(a, b, op));
    }, py::arg("a"), py::arg("b"), py::arg("op"));
    pykit::def(m, "inherits_method", [](py::object cls, std::string name, py::object method) {
        return pykit::inherits_method(cls, name.c_str(), method);
    }, py::arg("cls"), py::arg("name"), py::arg("method"));
    pykit::def(m, "debug_if_enabled", [](py::object logger, py::object message) {
        if (pykit::debug_enabled(logger)) pykit::debug(logger, pykit::text(message));
        pykit::debug([&] { return "root: " + pykit::text(message); });
    }, py::arg("logger"), py::arg("message"));

    // Written once: a signature text and a body reading the bound arguments by name.
    pykit::define(m, "scaled", "(value: int, factor: int = 2, *rest, unit: str = 'm', **extra) -> tuple",
                  [](const pykit::Args& a) {
                      return py::make_tuple(a.get<long>("value") * a.get<long>("factor"), a["unit"], a.varargs(),
                                            a.varkw());
                  });
    pykit::ClassBuilder(m, "Reading")
        .storing_init("(self, value, unit='m', limit=LIMIT)")
        .define("shown", "(self, digits: int = 1) -> str", [](const pykit::Args& a) {
            py::object self = a["self"];
            return py::str("{:.{}f} {}").format(self.attr("value"), a["digits"], self.attr("unit"));
        })
        .define_classmethod("zero", "(cls, unit='m')", [](const pykit::Args& a) { return a["cls"](0.0, a["unit"]); })
        .define_staticmethod("units", "()", [](const pykit::Args&) { return py::make_tuple("m", "km"); })
        .define("echo", "(self, x, y=None)", [](const pykit::Args& a) { return a["x"]; })
        .build();
    // Every kind of parameter, read back as the body sees it.
    pykit::define(m, "spread", "(a, /, b, c=3, *rest, d, e=5, **extra)", [](const pykit::Args& a) {
        return py::make_tuple(a["a"], a["b"], a["c"], a.varargs(), a["d"], a["e"], a.varkw(), a.keywords(true));
    });
    // A body that throws: the C++ exception `kind` names reaches Python as a pybind11 body's would.
    pykit::define(m, "throwing", "(kind: str)", [](const pykit::Args& a) -> py::object {
        std::string kind = a.get<std::string>("kind");
        if (kind == "value") throw py::value_error("bad value");
        if (kind == "key") throw py::key_error("k");
        if (kind == "stop") throw py::stop_iteration("done");
        if (kind == "out of range") throw std::out_of_range("past the end");
        if (kind == "invalid") throw std::invalid_argument("not valid");
        if (kind == "runtime") throw std::runtime_error("went wrong");
        if (kind == "python") pykit::raise(PyExc_LookupError, "looked up");
        if (kind == "no parameter") return a["missing"];
        return py::none();
    });
    // Reads its text through a view of a converted copy, which must live as long as the call.
    pykit::define(m, "utf16_length", "(text: str)", [](const pykit::Args& a) {
        return a.get<std::u16string_view>("text").size();
    });
    // A function written once over "(a, b=2)", then given the signature `text`: its body reads the
    // arguments of the new one.
    pykit::def(m, "resigned", [](const std::string& text) {
        py::object fn = pykit::function_from("f", "f", "orva._toolkit_demo", "(a, b=2)", py::dict(),
                                             [](const pykit::Args& a) -> py::object { return a.keywords(); });
        return pykit::with_signature(fn, text);
    }, py::arg("text"));
    // A call shape for the call benchmark: each argument is read, the last returned.
    pykit::define(m, "four", "(a, b, c=None, *, d=1)", [](const pykit::Args& a) {
        for (const char* name : {"a", "b", "c"}) a[name];
        return a["d"];
    });
    // The same as a plain pybind11 function, its parameters declared by py::arg.
    m.attr("four_plain") = py::cpp_function([](py::object, py::object, py::object, py::object d) { return d; },
                                            py::name("four_plain"), py::arg("a"), py::arg("b"),
                                            py::arg("c") = py::none(), py::kw_only(), py::arg("d") = 1);
    // A function written once, called through its target by pybind11's dispatch: the way each
    // call went before the pykit function ran the bodies itself.
    pykit::def(m, "dispatched", [](py::object fn) {
        return pykit::wrap_callable(pykit::function_target(fn), fn.attr("__name__").cast<std::string>(),
                                    fn.attr("__qualname__").cast<std::string>(),
                                    fn.attr("__module__").cast<std::string>(), fn.attr("__doc__"),
                                    fn.attr("__signature__"));
    }, py::arg("fn"));
    // Annotations kept as written, a default made in C++.
    py::object made = py::make_tuple("made", "in C++");
    pykit::define(m, "as_written", pykit::as_written("(x: int, fallback=made)", py::dict(py::arg("made") = made)),
                  [](const pykit::Args& a) { return py::make_tuple(a["x"], a["fallback"]); });
}

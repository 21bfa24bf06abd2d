// orva.db.serializer: the JSON serialiser of the database engine. Values bound for JSON columns
// become standard JSON: not-a-number and infinities (which PostgreSQL's JSON refuses) are written
// as the strings "nan", "inf" and "-inf", NumPy scalars as plain numbers and dataclass records as
// objects of their attributes. Anything else JSON cannot hold is refused.
#include "pykit/pykit.hpp"

#include <cmath>

namespace py = pybind11;

namespace {

// A dictionary key as JSON holds it: strings, numbers, booleans and None stay; any other key (a
// tuple column name, a NumPy scalar) becomes its text.
py::object json_key(py::handle key) {
    if (key.is_none() || PyUnicode_Check(key.ptr()) || PyLong_Check(key.ptr()) || PyFloat_Check(key.ptr()))
        return py::reinterpret_borrow<py::object>(key);
    return py::str(key);
}

py::object walk_object_for_floats(py::handle obj) {
    if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) {
        py::list out;
        for (py::handle item : obj) out.append(walk_object_for_floats(item));
        return out;
    }
    if (py::isinstance<py::dict>(obj)) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(obj)) out[json_key(item.first)] = walk_object_for_floats(item.second);
        return out;
    }
    if (PyFloat_Check(obj.ptr())) {
        double v = PyFloat_AsDouble(obj.ptr());
        if (std::isnan(v)) return py::str("nan");
        if (std::isinf(v)) return py::str(v > 0 ? "inf" : "-inf");
    }
    return py::reinterpret_borrow<py::object>(obj);
}

py::object substitute_named_floats(py::object obj) {
    return walk_object_for_floats(py::module_::import("copy").attr("deepcopy")(obj));
}

}  // namespace

ORVA_MODULE("orva.db.serializer", m) {
    py::module_ json = py::module_::import("json");
    py::module_ np = py::module_::import("numpy");
    py::object encoder_base = json.attr("JSONEncoder");

    py::object encoder =
        pykit::ClassBuilder(m, "NumpyJsonEncoder")
            .base(encoder_base)
            .doc("JSON encoder that also writes NumPy scalars and dataclass records.")
            .define("default", pykit::as_written("(self, o)"),
                    [np, encoder_base](const pykit::Args& a) -> py::object {
                        py::object o = a["o"];
                        if (py::isinstance(o, np.attr("integer"))) return py::int_(o);
                        if (py::isinstance(o, np.attr("floating"))) return py::float_(o);
                        if (py::module_::import("dataclasses").attr("is_dataclass")(o).cast<bool>())
                            return py::module_::import("builtins").attr("vars")(o);
                        return encoder_base.attr("default")(a["self"], o);
                    })
            .build();

    pykit::with_doc(pykit::define(m, "_walk_object_for_floats", pykit::as_written("(obj)"),
                                  [](const pykit::Args& a) { return walk_object_for_floats(a["obj"]); }),
                    "Replaces not-a-number and infinite floats inside lists, tuples and dictionary values\n"
                    "by their names; tuples become lists, and dictionary keys JSON cannot hold their text.\n"
                    "Other objects are returned as they are.");
    pykit::with_doc(pykit::define(m, "substitute_named_floats", pykit::as_written("(obj)"),
                                  [](const pykit::Args& a) { return substitute_named_floats(a["obj"]); }),
                    "A deep copy of `obj` in which not-a-number and infinite floats are named \"nan\", \"inf\"\n"
                    "and \"-inf\". `obj` itself is left unchanged.");
    pykit::with_doc(pykit::define(m, "json_serializer", pykit::as_written("(obj)"),
                                  [encoder](const pykit::Args& a) {
                                      return py::module_::import("json").attr("dumps")(
                                          substitute_named_floats(a["obj"]), py::arg("cls") = encoder,
                                          py::arg("allow_nan") = false);
                                  }),
                    "The JSON text of `obj`, as standard JSON (no NaN or Infinity literals).");
}

// orva.saas.serialize: one database row and every row reachable from it through the mappings'
// relationships, as a record tree: table name -> row identifier -> one flat entry of columns and
// record references. Each reached row appears once; links are references, never nested copies.
#include "pykit/pykit.hpp"

#include <cmath>

namespace py = pybind11;

namespace {

constexpr const char* kModule = "orva.saas.serialize";

pykit::ModuleGlobals module_globals(kModule);
py::object global(const char* name) { return module_globals.get(name); }

py::dict record_ref(py::object row) {
    py::dict ref;
    ref["__tablename__"] = row.attr("__tablename__");
    ref["id"] = row.attr("id");
    return ref;
}

// Converts one column value; false when the column gets no member (byte strings).
bool convert(py::object value, py::object& out) {
    if (py::isinstance(value, py::module_::import("datetime").attr("datetime"))) {
        out = value.attr("isoformat")();
    } else if (py::isinstance(value, py::module_::import("enum").attr("Enum"))) {
        out = value.attr("name");
    } else if (py::isinstance<py::bytes>(value)) {
        return false;
    } else if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AsDouble(value.ptr()))) {
        out = py::str(value);
    } else {
        out = value;
    }
    return true;
}

bool is_ignored(py::handle tablename, py::handle key) {
    return global("IGNORE_RELATIONS").attr("__contains__")(py::make_tuple(tablename, key)).cast<bool>();
}

py::object create_object_tree(py::object record, py::object exclude, py::object tree) {
    if (exclude.is_none()) exclude = py::set();
    if (tree.is_none()) {
        tree = py::dict();
    } else if (exclude.attr("__contains__")(py::type::of(record)).cast<bool>()) {
        PyErr_SetNone(global("ExcludedRecord").ptr());
        throw py::error_already_set();
    }
    py::object tablename = record.attr("__tablename__");
    py::object id = record.attr("id");
    if (tree.attr("__contains__")(tablename).cast<bool>() && tree[tablename].attr("__contains__")(id).cast<bool>())
        return tree;
    py::object table = tree.attr("setdefault")(tablename, py::dict());
    table.attr("setdefault")(id, py::dict());

    py::dict entry;
    py::object cache = global("inspection_cache");
    if (!cache.attr("__contains__")(tablename).cast<bool>())
        cache[tablename] = py::module_::import("sqlalchemy").attr("inspect")(py::type::of(record));
    py::object mapper = cache[tablename];

    for (py::handle column : mapper.attr("columns")) {
        py::object name = column.attr("name");
        py::object value;
        if (convert(py::getattr(record, name), value)) entry[name] = value;
    }

    py::object excluded = global("ExcludedRecord");
    py::object self = global("create_object_tree");
    for (py::handle relation : mapper.attr("relationships")) {
        py::object key = relation.attr("key");
        if (is_ignored(tablename, key)) continue;
        py::object related = py::getattr(record, key);
        if (related.is_none()) continue;
        try {
            if (relation.attr("uselist").cast<bool>()) {
                py::list refs;
                for (py::handle item : related) {
                    self(item, py::arg("exclude") = exclude, py::arg("_tree") = tree);
                    refs.append(record_ref(py::reinterpret_borrow<py::object>(item)));
                }
                entry[key] = refs;
            } else {
                self(related, py::arg("exclude") = exclude, py::arg("_tree") = tree);
                entry[key] = record_ref(related);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(excluded)) throw;
        }
    }
    table[id] = entry;
    return tree;
}

}  // namespace

ORVA_MODULE("orva.saas.serialize", m) {
    module_globals.bind(m);
    py::object inf = py::float_(INFINITY);
    m.attr("BAD_FLOATS") = py::make_tuple(inf, py::float_(-INFINITY), py::float_(NAN));
    m.attr("IGNORE_RELATIONS") = py::make_tuple(py::make_tuple("project", "snapshots"));
    m.attr("inspection_cache") = py::dict();
    pykit::make_exception(m, "ExcludedRecord", PyExc_Exception,
                          "Indicates a record should not be included in the serialisation");
    pykit::def(m, "_record_ref", &record_ref, py::arg("row"));
    pykit::def(m, "create_object_tree", &create_object_tree, py::arg("record"), py::arg("exclude") = py::none(),
               py::arg("_tree") = py::none());
}

// orva.store: the key/value space that the steps of a pipeline share. Entries are read, written and
// deleted as attributes; a store falls back to its parent store for the entries it lacks, and the
// lower-cased name of its pipeline reads as the store itself.
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

// Sets an attribute on the object itself, past the store's own write rule.
void set_direct(py::handle self, py::handle name, py::handle value) {
    if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The store's own map of entries, or None on an object whose state has not been set yet (one that
// serialisation has just created).
py::object own_entries(py::handle self) {
    py::dict attrs = self.attr("__dict__");
    return attrs.contains("_db") ? py::object(attrs["_db"]) : py::object(py::none());
}

[[noreturn]] void missing(const py::str& name) { pykit::raise(PyExc_AttributeError, name.cast<std::string>()); }

}  // namespace

ORVA_MODULE("orva.store", m) {
    py::set no_pickle;
    for (const char* name : {"model", "dataset", "repaired_datasets"}) no_pickle.add(name);
    m.attr("NO_PICKLE_ITEMS") = no_pickle;

    pykit::ClassBuilder(m, "Store")
        .method(
            "__init__",
            [](py::object self, py::object parent_store) {
                set_direct(self, py::str("_db"), py::dict());
                set_direct(self, py::str("_parent_store"), parent_store);
                set_direct(self, py::str("_pipeline_name"), py::none());
            },
            py::arg("parent_store") = py::none())
        .method(
            "set_default",
            [](py::object self, py::str field, py::object default_value) {
                try {
                    py::getattr(self, field);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_AttributeError)) throw;
                    py::setattr(self, field, default_value);
                }
            },
            py::arg("field"), py::arg("default_value"))
        .method(
            "set_pipeline",
            [](py::object self, py::object pipeline) {
                py::setattr(self, "_pipeline_name", pipeline.attr("name").attr("lower")());
            },
            py::arg("pipeline"))
        .method(
            "__setattr__",
            [](py::object self, py::str name, py::object value) {
                if (std::string(name) == "_pipeline_name") return set_direct(self, name, value);
                py::object db = own_entries(self);
                if (db.is_none()) return set_direct(self, name, value);
                db[name] = value;
            },
            py::arg("name"), py::arg("value"))
        .method(
            "__getattr__",
            [](py::object self, py::str name) -> py::object {
                py::object db = own_entries(self);
                if (db.is_none()) missing(name);
                py::object pipeline_name = self.attr("_pipeline_name");
                if (!pipeline_name.is_none() && pipeline_name.equal(name)) return self;
                py::dict entries = db;
                if (entries.contains(name)) return entries[name];
                py::object parent = self.attr("_parent_store");
                if (!parent.is_none()) return parent.attr(name);
                missing(name);
            },
            py::arg("name"))
        .method(
            "get",
            [](py::object self, py::str name, py::object default_value) -> py::object {
                try {
                    return self.attr(name);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_AttributeError)) throw;
                    return default_value;
                }
            },
            py::arg("name"), py::arg("default"))
        .method(
            "__delattr__",
            [](py::object self, py::str name) {
                py::object db = own_entries(self);
                if (db.is_none() || !py::dict(db).contains(name)) missing(name);
                PyDict_DelItem(db.ptr(), name.ptr());
            },
            py::arg("name"))
        .method("__getstate__",
                [m](py::object self) {
                    py::object no_pickle = m.attr("NO_PICKLE_ITEMS");
                    py::dict kept;
                    for (auto [key, value] : py::dict(self.attr("_db")))
                        if (!no_pickle.contains(key)) kept[key] = value;
                    py::dict state;
                    state["_db"] = kept;
                    state["_pipeline_name"] = self.attr("_pipeline_name");
                    state["_parent_store"] = self.attr("_parent_store");
                    return state;
                })
        .method(
            "__setstate__",
            [](py::object self, py::dict state) {
                for (auto [key, value] : state) set_direct(self, key, value);
            },
            py::arg("state"))
        .build();
}

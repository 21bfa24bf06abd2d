// orva.store: the key/value space that the steps of a pipeline share. Entries are read, written and
// deleted as attributes; a store falls back to its parent store for the entries it lacks, and the
// lower-cased name of its pipeline reads as the store itself.
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

// Sets an attribute on the object itself, past the store's own write rule.
void set_direct(py::handle self, py::handle name, py::handle value) {
    // The generic setter does not go through the class's __setattr__, which itself calls this
    // function and would otherwise recurse.
    if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The store's own map of entries, or None on an object whose state has not been set yet (one that
// serialisation has just created).
py::object own_entries(py::handle self) {
    // Reads __dict__ instead of self._db: on an object without _db that attribute lookup would end
    // in __getattr__, which calls this function again.
    py::dict attrs = self.attr("__dict__");
    return attrs.contains("_db") ? py::object(attrs["_db"]) : py::object(py::none());
}

// The type of error matters: `get`, `set_default` and Python's hasattr take AttributeError to mean
// that the entry is absent.
[[noreturn]] void missing(const py::str& name) { pykit::raise(PyExc_AttributeError, name.cast<std::string>()); }

}  // namespace

ORVA_MODULE("orva.store", m) {
    // Entries under these names are left out when a store is pickled.
    py::set no_pickle;
    for (const char* name : {"model", "dataset", "repaired_datasets"}) no_pickle.add(name);
    m.attr("NO_PICKLE_ITEMS") = no_pickle;

    using pykit::Args;
    using pykit::as_written;
    pykit::ClassBuilder(m, "Store")
        .define("__init__", as_written("(self, parent_store=None)"),
                [](const Args& a) {
                    py::object self = a["self"];
                    // All three fields are set directly, since once _db exists an ordinary
                    // assignment of _parent_store would be filed as an entry. __getattr__ needs
                    // them all: with _db present but _pipeline_name absent it would keep calling
                    // itself.
                    set_direct(self, py::str("_db"), py::dict());
                    set_direct(self, py::str("_parent_store"), a["parent_store"]);
                    set_direct(self, py::str("_pipeline_name"), py::none());
                })
        .define("set_default", as_written("(self, field, default_value)"),
                [](const Args& a) {
                    py::object self = a["self"];
                    auto field = a.get<py::str>("field");
                    try {
                        // The lookup includes the parent stores, so an inherited value, even None,
                        // keeps the default from being set. A default that is needed goes into
                        // this store, not the parent.
                        py::getattr(self, field);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_AttributeError)) throw;
                        py::setattr(self, field, a["default_value"]);
                    }
                })
        .define("set_pipeline", as_written("(self, pipeline)"),
                [](const Args& a) {
                    py::setattr(a["self"], "_pipeline_name", a["pipeline"].attr("name").attr("lower")());
                })
        .define("__setattr__", as_written("(self, name, value)"),
                [](const Args& a) {
                    py::object self = a["self"], value = a["value"];
                    auto name = a.get<py::str>("name");
                    // The pipeline's name stays on the object, where __getattr__ reads it; as an
                    // entry it would have no effect there.
                    if (std::string(name) == "_pipeline_name") return set_direct(self, name, value);
                    py::object db = own_entries(self);
                    if (db.is_none()) return set_direct(self, name, value);
                    db[name] = value;
                })
        .define("__getattr__", as_written("(self, name)"),
                [](const Args& a) -> py::object {
                    // Python calls this after the ordinary lookup has failed, so methods and the
                    // three fields are found without it. The order is the pipeline's name, own
                    // entries, then the parent.
                    py::object self = a["self"];
                    auto name = a.get<py::str>("name");
                    py::object db = own_entries(self);
                    if (db.is_none()) missing(name);
                    py::object pipeline_name = self.attr("_pipeline_name");
                    // The comparison is exact against the lower-cased name: for a pipeline named
                    // "Drift", store.drift is the store and store.Drift is looked up as an entry.
                    if (!pipeline_name.is_none() && pipeline_name.equal(name)) return self;
                    py::dict entries = db;
                    if (entries.contains(name)) return entries[name];
                    py::object parent = self.attr("_parent_store");
                    // The parent applies the same steps, so the search climbs the whole chain, and
                    // a miss at the top raises from there.
                    if (!parent.is_none()) return parent.attr(name);
                    missing(name);
                })
        .define("get", as_written("(self, name, default)"),
                [](const Args& a) -> py::object {
                    auto name = a.get<py::str>("name");
                    try {
                        return a["self"].attr(name);
                    } catch (py::error_already_set& e) {
                        // Errors other than a missing entry are passed on, not hidden behind the
                        // default.
                        if (!e.matches(PyExc_AttributeError)) throw;
                        return a["default"];
                    }
                })
        .define("__delattr__", as_written("(self, name)"),
                [](const Args& a) {
                    auto name = a.get<py::str>("name");
                    py::object db = own_entries(a["self"]);
                    // Only own entries can be deleted. If the parent holds the same name, its
                    // value becomes visible afterwards.
                    if (db.is_none() || !py::dict(db).contains(name)) missing(name);
                    PyDict_DelItem(db.ptr(), name.ptr());
                })
        .define("__getstate__", as_written("(self)"),
                [m](const Args& a) {
                    py::object self = a["self"];
                    py::object no_pickle = m.attr("NO_PICKLE_ITEMS");
                    py::dict kept;
                    // Filters into a new dict, so the live store keeps its entries: {"model": x,
                    // "score": 1} is saved as {"score": 1}.
                    for (auto [key, value] : py::dict(self.attr("_db")))
                        if (!no_pickle.contains(key)) kept[key] = value;
                    py::dict state;
                    state["_db"] = kept;
                    state["_pipeline_name"] = self.attr("_pipeline_name");
                    state["_parent_store"] = self.attr("_parent_store");
                    return state;
                })
        .define("__setstate__", as_written("(self, state)"),
                [](const Args& a) {
                    py::object self = a["self"];
                    // Serialisation creates the object without __init__, so the fields are
                    // restored directly; ordinary assignment would file those after _db as
                    // entries.
                    for (auto [key, value] : a.get<py::dict>("state")) set_direct(self, key, value);
                })
        .build();
}

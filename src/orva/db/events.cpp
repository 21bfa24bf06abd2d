// orva.db.events: the event bus. Code that creates or changes projects, datasets, snapshots and
// scans raises an event; the handlers registered for it (held weakly) and the global handlers (held
// strongly) do the recording.
#include "orva/db/events.hpp"

namespace py = pybind11;

namespace orva::db::events {
namespace {

pykit::ModuleGlobals module_globals("orva.db.events");

// A module global, looked up at call time as a Python function looks up its globals.
py::object global(const char* name) { return module_globals.get(name); }

// Calls `handler(*args)` for each handler of `handlers`. The walk goes over weak references to the
// handlers as they stood when it began: a handler added meanwhile waits for the next dispatch, and
// one that an earlier handler of this dispatch dropped (reclaimed, or no longer in the set) is
// skipped. A handler that cannot be held weakly (a global one may be any hashable callable) is kept
// for the walk and skipped in the same way once it has left the set.
void call_each(py::handle handlers, py::handle args) {
    std::vector<py::object> snapshot;
    {
        py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(handlers.ptr()));
        if (!it) throw py::error_already_set();
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object handler = py::reinterpret_steal<py::object>(raw);
            PyObject* ref = PyWeakref_NewRef(handler.ptr(), nullptr);
            if (ref) {
                snapshot.push_back(py::reinterpret_steal<py::object>(ref));
            } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                snapshot.push_back(py::reinterpret_steal<py::object>(PyTuple_Pack(1, handler.ptr())));
            } else {
                throw py::error_already_set();
            }
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    for (const py::object& held : snapshot) {
        // A one-item tuple holds its handler strongly; a weak reference gives None once reclaimed.
        const bool strong = PyTuple_Check(held.ptr());
        PyObject* raw = strong ? PyTuple_GET_ITEM(held.ptr(), 0) : PyWeakref_GetObject(held.ptr());
        if (!strong && raw == Py_None) continue;
        py::object handler = py::reinterpret_borrow<py::object>(raw);
        int present = PySequence_Contains(handlers.ptr(), handler.ptr());
        if (present < 0) throw py::error_already_set();
        if (!present) continue;
        PyObject* result = PyObject_Call(handler.ptr(), args.ptr(), nullptr);
        if (!result) throw py::error_already_set();
        Py_DECREF(result);
    }
}

}  // namespace

py::object event(const char* name) { return global("Events").attr(name); }

void handle_event(py::handle event, py::tuple args) {
    py::object handlers = global("EVENT_HANDLERS")[event];
    call_each(handlers, args);
    py::tuple with_event(args.size() + 1);
    with_event[0] = event;
    for (std::size_t i = 0; i < args.size(); ++i) with_event[i + 1] = args[i];
    call_each(global("GLOBAL_HANDLERS"), with_event);
}

}  // namespace orva::db::events

ORVA_MODULE("orva.db.events", m) {
    namespace ev = orva::db::events;
    ev::module_globals.bind(m);
    py::module_ typing = py::module_::import("typing");

    pykit::make_enum(m, "Events",
                     {{"PROJECT_CREATED", py::str("project-created")},
                      {"PROJECT_UPDATED", py::str("project-updated")},
                      {"PROJECT_KPIS_UPDATED", py::str("project-kpis-updated")},
                      {"DB_RECORD_CREATED", py::str("db-record-created")},
                      {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", py::str("validate-permissions-to-run-pipeline")},
                      {"SNAPSHOT_CREATED", py::str("snapshot-created")},
                      {"SCAN_STARTED", py::str("scan-started")},
                      {"SCAN_FINISHED", py::str("scan-finished")},
                      {"SUMMARY_CREATED", py::str("summary-created")},
                      {"DATA_PROFILE_CREATED", py::str("data-profile-created")},
                      {"DATASET_CREATED", py::str("dataset-created")},
                      {"_TEST", py::str("test-event")},
                      {"_TEST2", py::str("test-event-2")}});

    // Per event, a set that holds its handlers weakly and calls them in the order they were
    // registered; created on first lookup.
    py::object weak_keys = py::module_::import("weakref").attr("WeakKeyDictionary");
    py::object handler_set =
        pykit::ClassBuilder(m, "HandlerSet")
            .base(py::module_::import("collections.abc").attr("MutableSet"))
            .doc("A set of handlers held weakly, iterated in the order they were added.")
            .define("__init__", pykit::as_written("(self)"),
                    [weak_keys](const pykit::Args& a) { a["self"].attr("_handlers") = weak_keys(); })
            .define("add", pykit::as_written("(self, handler)"),
                    [](const pykit::Args& a) { a["self"].attr("_handlers")[a["handler"]] = py::none(); })
            .define("discard", pykit::as_written("(self, handler)"),
                    [](const pykit::Args& a) { a["self"].attr("_handlers").attr("pop")(a["handler"], py::none()); })
            .define("__contains__", pykit::as_written("(self, handler)"),
                    [](const pykit::Args& a) {
                        try {
                            return a["self"].attr("_handlers").attr("__contains__")(a["handler"]).cast<bool>();
                        } catch (py::error_already_set& e) {
                            if (e.matches(PyExc_TypeError)) return false;  // cannot be held weakly
                            throw;
                        }
                    })
            // A list of the live handlers, so that the set may change while a caller walks it.
            .define("__iter__", pykit::as_written("(self)"),
                    [](const pykit::Args& a) { return py::iter(py::list(a["self"].attr("_handlers").attr("keys")())); })
            .define("__len__", pykit::as_written("(self)"),
                    [](const pykit::Args& a) { return py::len(a["self"].attr("_handlers")); })
            .define("update", pykit::as_written("(self, handlers)"),
                    [](const pykit::Args& a) {
                        py::object self = a["self"];
                        for (py::handle h : a.get<py::iterable>("handlers")) self.attr("add")(h);
                    })
            .build();
    m.attr("EVENT_HANDLERS") = py::module_::import("collections").attr("defaultdict")(handler_set);
    m.attr("GLOBAL_HANDLERS") = py::set();
    py::dict annotations;
    annotations["GLOBAL_HANDLERS"] = typing.attr("Set")[typing.attr("Callable")];
    m.attr("__annotations__") = annotations;

    pykit::define(m, "register_handler", pykit::as_written("(event_type, handler)"), [](const pykit::Args& a) {
        ev::global("EVENT_HANDLERS")[a["event_type"]].attr("add")(a["handler"]);
    });

    pykit::with_doc(pykit::define(m, "add_global_handler", pykit::as_written("(handler)"),
                                  [](const pykit::Args& a) { ev::global("GLOBAL_HANDLERS").attr("add")(a["handler"]); }),
                    "Add a handler to be called for each event");

    pykit::with_doc(pykit::define(m, "remove_global_handler", pykit::as_written("(handler)"),
                                  [](const pykit::Args& a) {
                                      py::object handlers = ev::global("GLOBAL_HANDLERS");
                                      try {
                                          handlers.attr("remove")(a["handler"]);
                                      } catch (py::error_already_set& e) {
                                          if (!e.matches(PyExc_KeyError)) throw;
                                          return false;
                                      }
                                      return true;
                                  }),
                    "Remove a global handler");

    pykit::with_doc(pykit::define(m, "handle_event", pykit::as_written("(event, *args)"),
                                  [](const pykit::Args& a) { ev::handle_event(a["event"], a.varargs()); }),
                    "Handle the named event");

    py::list all;
    for (const char* name : {"handle_event", "register_handler", "Events", "add_global_handler", "remove_global_handler"})
        all.append(name);
    m.attr("__all__") = all;
}

// orva.db.events as C++ modules call it: raising an event.
#pragma once

#include "pykit/pykit.hpp"

namespace orva::db::events {

namespace py = pybind11;

// The member `name` of `Events` ("PROJECT_CREATED" ...).
py::object event(const char* name);

// Calls each live handler registered for `event` with `args`, then each global handler with the
// event followed by `args`. Each set is walked as it stood when its walk began: handlers added
// meanwhile run from the next dispatch on, handlers dropped meanwhile are skipped. A handler's
// exception propagates and ends the dispatch.
void handle_event(py::handle event, py::tuple args);

}  // namespace orva::db::events

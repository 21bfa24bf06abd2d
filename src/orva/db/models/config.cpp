// orva.db.models.config: persistent settings, one key/value row per setting.
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

namespace {
// Shared by the class attribute CURRENT_PROJECT and the query in get_current_project_id, so both
// always mean the same row.
constexpr const char* kCurrentProject = "current-project";
}

ORVA_MODULE("orva.db.models.config", m) {
    table(m, "Config", "config")
        .doc("Persistent user configuration")
        .attr("key", column(sa_type("String"), py::arg("primary_key") = true))
        .attr("value", column(sa_type("JSON")))
        .attr("CURRENT_PROJECT", py::str(kCurrentProject))
        .attr("UUID", py::str("uuid"))
        .attr("TELEMETRY_ENABLED", py::str("telemetry-enabled"))
        .define("__str__", pykit::as_written("(self)"),
                [](const pykit::Args& a) {
                    py::object self = a["self"];
                    // A value of None prints as "None", since text() goes through str().
                    return "<ORVA:Config " + text(self.attr("key")) + "=" + text(self.attr("value")) + ">";
                })
        .define_classmethod(
            "get_current_project_id", pykit::as_written("(cls, session)"),
            [](const pykit::Args& a) -> py::object {
                py::object cls = a["cls"];
                py::object session = a["session"];
                // On the class, key is a column, so equals() yields an SQL condition here and not
                // a C++ or Python bool.
                py::object query = sqlalchemy().attr("select")(cls).attr("where")(
                    equals(cls.attr("key"), py::str(kCurrentProject)));
                try {
                    // scalar_one raises when no row matches; more than one cannot match, because
                    // key is the primary key.
                    return session.attr("execute")(query).attr("scalar_one")().attr("value");
                } catch (py::error_already_set& e) {
                    // Only the missing row becomes None. Other database errors propagate, so a
                    // failed query is not mistaken for "no current project".
                    if (e.matches(py::module_::import("sqlalchemy.exc").attr("NoResultFound"))) return py::none();
                    throw;
                }
            })
        .define_classmethod(
            "get", pykit::as_written("(cls, session, key)"),
            [](const pykit::Args& a) -> py::object {
                py::object row = a["session"].attr("get")(a["cls"], a["key"]);
                // A missing row and a row whose stored value is None look the same to the caller.
                return row.is_none() ? py::none() : py::object(row.attr("value"));
            })
        .define_classmethod(
            "set", pykit::as_written("(cls, session, key, value)"),
            [](const pykit::Args& a) {
                py::object cls = a["cls"], session = a["session"], key = a["key"], value = a["value"];
                // A failure in the lookup, the insert or the commit rolls the session back before
                // the error reaches the caller.
                in_unit(session, [&] {
                    py::object row = session.attr("get")(cls, key);
                    if (row.is_none()) {
                        // Inserted when missing, also when another process inserts it meanwhile.
                        py::dict by_key, values;
                        by_key["key"] = key;
                        values["value"] = value;
                        row = get_or_create_row(session, cls, by_key, values);
                    }
                    // Needed for a row that already existed, and for one that another writer
                    // inserted first: get_or_create_row then returns that writer's row with its
                    // value, which is replaced here, so the last write wins.
                    row.attr("value") = value;
                    // Commits the session's whole transaction, including changes the caller had
                    // pending before calling set.
                    session.attr("commit")();
                });
            })
        .build();
}

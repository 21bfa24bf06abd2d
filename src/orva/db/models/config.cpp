// orva.db.models.config: persistent settings, one key/value row per setting.
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

namespace {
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
        .method("__str__",
                [](py::object self) {
                    return "<ORVA:Config " + text(self.attr("key")) + "=" + text(self.attr("value")) + ">";
                })
        .classmethod(
            "get_current_project_id",
            [](py::object cls, py::object session) -> py::object {
                py::object query = sqlalchemy().attr("select")(cls).attr("where")(
                    equals(cls.attr("key"), py::str(kCurrentProject)));
                try {
                    return session.attr("execute")(query).attr("scalar_one")().attr("value");
                } catch (py::error_already_set& e) {
                    if (e.matches(py::module_::import("sqlalchemy.exc").attr("NoResultFound"))) return py::none();
                    throw;
                }
            },
            py::arg("session"))
        .classmethod(
            "get",
            [](py::object cls, py::object session, py::object key) -> py::object {
                py::object row = session.attr("get")(cls, key);
                return row.is_none() ? py::none() : py::object(row.attr("value"));
            },
            py::arg("session"), py::arg("key"))
        .classmethod(
            "set",
            [](py::object cls, py::object session, py::object key, py::object value) {
                in_unit(session, [&] {
                    py::object row = session.attr("get")(cls, key);
                    if (row.is_none()) {
                        // Inserted when missing, also when another process inserts it meanwhile.
                        py::dict by_key, values;
                        by_key["key"] = key;
                        values["value"] = value;
                        row = get_or_create_row(session, cls, by_key, values);
                    }
                    row.attr("value") = value;
                    session.attr("commit")();
                });
            },
            py::arg("session"), py::arg("key"), py::arg("value"))
        .build();
}

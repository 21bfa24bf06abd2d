// orva.db.models.project: the projects of the user, with their owner and snapshots.
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

ORVA_MODULE("orva.db.models.project", m) {
    // Held in a variable because the owner relationship must refer to this same column object.
    py::object owner_id = column(sa_type("Integer"), foreign_key("users.id"));
    // The unique index covers the name alone and ignores the deleted flag, so a row marked deleted
    // still occupies its name. The modified column has only an update rule and stays null until
    // the row is first updated.
    table(m, "Project", "project")
        .attr("__table_args__", unique_key("ux_project_name", {"name"}))
        .attr("id", column(sa_type("String"), py::arg("primary_key") = true, py::arg("index") = true,
                           py::arg("default") = py::module_::import("shortuuid").attr("uuid")))
        .attr("name", column(sa_type("String")))
        .attr("deleted", column(sa_type("Boolean"), py::arg("default") = false))
        .attr("owner_id", owner_id)
        .attr("created", created_column())
        .attr("modified", modified_column())
        .attr("selection_criteria", column(sa_type("String")))
        // The pipeline reported as the project's final one (its identifier).
        .attr("final_pipeline_id", column(sa_type("String"), py::arg("nullable") = true))
        .attr("owner", relationship("User", py::arg("foreign_keys") = py::make_tuple(owner_id),
                                    py::arg("backref") = "projects"))
        .attr("snapshots", relationship("Snapshot", py::arg("order_by") = "Snapshot.created",
                                        py::arg("back_populates") = "project"))
        .define_classmethod(
            "to_db", pykit::as_written("(cls, session, project)"),
            [](const pykit::Args& a) {
                py::object project = a["project"];
                // Imported when to_db runs and not when the module loads, so loading this module
                // does not need the user module.
                py::object user = py::module_::import("orva.db.models.user").attr("User");
                // Only builds the record: there is no add or commit here, so storing it is left to
                // the caller. The id and created defaults are drawn at insert.
                py::object record = a["cls"]();
                record.attr("name") = project.attr("name");
                // Set through the relationship; SQLAlchemy copies the user's id into owner_id when
                // it flushes the record.
                record.attr("owner") = user.attr("get_current_user")(a["session"]);
                record.attr("selection_criteria") = project.attr("_selection_criteria");
                return record;
            })
        .define("__json__", pykit::as_written("(self)"),
                [](const pykit::Args&) {
                    // These are attribute names, not values. "owner" names a relationship, so
                    // reading it gives a User object and not a plain column value.
                    return py::make_tuple("id", "name", "owner_id", "created", "modified", "owner",
                                          "selection_criteria", "deleted");
                })
        .build();
}

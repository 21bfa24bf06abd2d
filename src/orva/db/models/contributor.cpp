// orva.db.models.contributor: a user's participation in a project.
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

// Links a user to a project, with a read_only flag that defaults to false. The targets "User" and
// "Project" are given by name and resolved when SQLAlchemy configures the mappers, so both classes
// must be defined by then.
ORVA_MODULE("orva.db.models.contributor", m) {
    // Kept in variables because the relationships below must name these very column objects as
    // their foreign_keys.
    py::object user_id = column(sa_type("Integer"), foreign_key("users.id"));
    py::object project_id = column(sa_type("String"), foreign_key("project.id"));
    table(m, "Contributor", "contributor")
        .attr("id", column(sa_type("Integer"), py::arg("primary_key") = true, py::arg("index") = true))
        .attr("user_id", user_id)
        .attr("project_id", project_id)
        .attr("read_only", column(sa_type("Boolean"), py::arg("default") = false))
        .attr("user", relationship("User", py::arg("foreign_keys") = py::make_tuple(user_id),
                                   py::arg("backref") = "users"))
        .attr("project", relationship("Project", py::arg("foreign_keys") = py::make_tuple(project_id),
                                      py::arg("backref") = "contributors"))
        .define("__json__", pykit::as_written("(self)"),
                [](const pykit::Args&) { return py::make_tuple("id", "user_id", "project_id", "read_only"); })
        .build();
}

// orva.db.models.user: the local users; the library works as the default user "demo".
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

namespace {
// Builds the mapped class for the users table and attaches its lookups as class methods and
// properties. get_current_user works in the session its caller passes and goes on to create the
// default row when its select finds none. lookup and identify instead take a session from
// get_session and only read, giving None for an unknown user.
constexpr const char* kDefaultUser = "demo";

// The session module is imported when a lookup runs, not when this module loads, so loading this
// one does not depend on it; repeated imports come from Python's module cache.
py::object thread_session() { return py::module_::import("orva.db.models.session").attr("get_session")(); }
}  // namespace

ORVA_MODULE("orva.db.models.user", m) {
    m.doc() = "Defines the user record";
    // The unique key on username is what lets the selects below expect at most one row. __json__
    // returns field names, not values, and leaves out password, created and modified.
    table(m, "User", "users")
        .attr("__table_args__", unique_key("ux_users_username", {"username"}))
        .attr("id", column(sa_type("Integer"), py::arg("primary_key") = true, py::arg("index") = true))
        .attr("username", column(sa_type("String")))
        .attr("password", column(sa_type("String"), py::arg("nullable") = true))
        .attr("full_name", column(sa_type("String")))
        .attr("is_active", column(sa_type("Boolean"), py::arg("default") = true, py::arg("server_default") = "true"))
        .attr("roles", column(sa_type("String")))
        .attr("created", created_column())
        .attr("modified", modified_column())
        .define("__json__", pykit::as_written("(self)"),
                [](const pykit::Args&) { return py::make_tuple("id", "username", "full_name", "is_active", "roles"); })
        .define_classmethod("get_current_user", pykit::as_written("(cls, session)"),
                         [](const pykit::Args& a) -> py::object {
                             py::object cls = a["cls"];
                             py::object session = a["session"];
                             py::object query = sqlalchemy().attr("select")(cls).attr("where")(
                                 equals(cls.attr("username"), py::str(kDefaultUser)));
                             try {
                                 // scalar_one raises NoResultFound for no row and a different
                                 // error for several, so only an absent user leads on to the
                                 // creation below.
                                 return session.attr("execute")(query).attr("scalar_one")();
                             } catch (py::error_already_set& e) {
                                 // Any other failure, such as a lost connection, goes on to the
                                 // caller unchanged.
                                 if (!e.matches(py::module_::import("sqlalchemy.exc").attr("NoResultFound"))) throw;
                             }
                             // Another process may create it at the same time: the unique key
                             // keeps one row, and both use it.
                             py::dict key;
                             key["username"] = kDefaultUser;
                             return in_unit(session, [&] {
                                 py::object user = get_or_create_row(session, cls, key);
                                 // This commits the caller's own session; afterwards the select
                                 // above finds the row, also from other sessions.
                                 session.attr("commit")();
                                 return user;
                             });
                         },
                         "Default user is 'demo'")
        .property("rolenames",
                  [](py::object self) -> py::object {
                      py::object roles = self.attr("roles");
                      // A user whose roles are None gets an empty list. "admin,editor" gives
                      // ["admin", "editor"], while an empty text gives [""], and spaces around
                      // commas are kept.
                      if (!py::isinstance<py::str>(roles)) return py::list();
                      return roles.attr("split")(",");
                  })
        .define_classmethod(
            "lookup", pykit::as_written("(cls, username)"),
            [](const pykit::Args& a) {
                py::object cls = a["cls"];
                py::object query = sqlalchemy().attr("select")(cls).attr("where")(equals(cls.attr("username"), a["username"]));
                return thread_session().attr("execute")(query).attr("scalar_one_or_none")();
            })
        .define_classmethod(
            "identify", pykit::as_written("(cls, user_id)"),
            [](const pykit::Args& a) { return thread_session().attr("get")(a["cls"], a["user_id"]); })
        .property("identity", [](py::object self) { return self.attr("id"); })
        .define("__repr__", pykit::as_written("(self)"),
                [](const pykit::Args& a) {
                    py::object self = a["self"];
                    // With id 1, username demo and full name Demo User this reads <User [1] demo
                    // "Demo User">.
                    return "<User [" + text(self.attr("id")) + "] " + text(self.attr("username")) + " \"" +
                           text(self.attr("full_name")) + "\">";
                })
        .build();
}

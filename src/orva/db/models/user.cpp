// orva.db.models.user: the local users; the library works as the default user "demo".
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

namespace {
constexpr const char* kDefaultUser = "demo";

py::object thread_session() { return py::module_::import("orva.db.models.session").attr("get_session")(); }
}  // namespace

ORVA_MODULE("orva.db.models.user", m) {
    m.doc() = "Defines the user record";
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
        .method("__json__", [](py::object) { return py::make_tuple("id", "username", "full_name", "is_active", "roles"); })
        .add("get_current_user",
             py::module_::import("builtins")
                 .attr("classmethod")(pykit::with_doc(
                     pykit::function(
                         "get_current_user", "User.get_current_user", "orva.db.models.user",
                         [](py::object cls, py::object session) -> py::object {
                             py::object query = sqlalchemy().attr("select")(cls).attr("where")(
                                 equals(cls.attr("username"), py::str(kDefaultUser)));
                             try {
                                 return session.attr("execute")(query).attr("scalar_one")();
                             } catch (py::error_already_set& e) {
                                 if (!e.matches(py::module_::import("sqlalchemy.exc").attr("NoResultFound"))) throw;
                             }
                             // Another process may create it at the same time: the unique key
                             // keeps one row, and both use it.
                             py::dict key;
                             key["username"] = kDefaultUser;
                             return in_unit(session, [&] {
                                 py::object user = get_or_create_row(session, cls, key);
                                 session.attr("commit")();
                                 return user;
                             });
                         },
                         py::arg("cls"), py::arg("session")),
                     "Default user is 'demo'")))
        .property("rolenames",
                  [](py::object self) -> py::object {
                      py::object roles = self.attr("roles");
                      if (!py::isinstance<py::str>(roles)) return py::list();
                      return roles.attr("split")(",");
                  })
        .classmethod(
            "lookup",
            [](py::object cls, py::object username) {
                py::object query = sqlalchemy().attr("select")(cls).attr("where")(equals(cls.attr("username"), username));
                return thread_session().attr("execute")(query).attr("scalar_one_or_none")();
            },
            py::arg("username"))
        .classmethod(
            "identify", [](py::object cls, py::object user_id) { return thread_session().attr("get")(cls, user_id); },
            py::arg("user_id"))
        .property("identity", [](py::object self) { return self.attr("id"); })
        .method("__repr__",
                [](py::object self) {
                    return "<User [" + text(self.attr("id")) + "] " + text(self.attr("username")) + " \"" +
                           text(self.attr("full_name")) + "\">";
                })
        .build();
}

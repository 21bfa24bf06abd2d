// orva.db.models.__template__: the pattern for a new table module. Nothing imports it, so its
// table is never created.
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

ORVA_MODULE("orva.db.models.__template__", m) {
    m.doc() = "Blank template for new models.\n\n"
              "Name the table class after what it records (\"Model\"), not \"ModelRecord\"; modules that\n"
              "also use a user-facing class of that name import it with the suffix \"Record\".";
    table(m, "Template", "template")
        .attr("id", column(sa_type("Integer"), py::arg("primary_key") = true))
        .attr("name", column(sa_type("String")))
        .attr("created", created_column())
        .attr("modified", modified_column())
        .build();
}

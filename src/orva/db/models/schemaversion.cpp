// orva.db.models.schemaversion: the version a database of the older scheme was migrated to.
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

ORVA_MODULE("orva.db.models.schemaversion", m) {
    table(m, "SchemaVersion", "schema_version")
        .attr("version", column(sa_type("Integer"), py::arg("primary_key") = true))
        .method("__repr__",
                [](py::object self) { return "<ORVA:Schema version " + text(self.attr("version")) + ">"; })
        .build();
}

// orva.db.models.schemaversion: the version a database of the older scheme was migrated to.
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

ORVA_MODULE("orva.db.models.schemaversion", m) {
    table(m, "SchemaVersion", "schema_version")
        .attr("version", column(sa_type("Integer"), py::arg("primary_key") = true))
        .define("__repr__", pykit::as_written("(self)"),
                [](const pykit::Args& a) { return "<ORVA:Schema version " + text(a["self"].attr("version")) + ">"; })
        .build();
}

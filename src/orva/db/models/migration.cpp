// orva.db.models.migration: the migration scripts applied to this database.
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

ORVA_MODULE("orva.db.models.migration", m) {
    // The script name is the primary key, so a script is recorded at most once. The date is drawn
    // at insert, in UTC.
    table(m, "Migration", "migration")
        .doc("Define which migrations have been applied to this database")
        .attr("name", column(sa_type("String"), py::arg("primary_key") = true))
        .attr("date", column(sa_type("TIMESTAMP"), py::arg("default") = utcnow()))
        .build();
}

// orva.db.models.data: the datasets the library recorded, by name and content checksum, and the
// configuration each was built with.
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

ORVA_MODULE("orva.db.models.data", m) {
    table(m, "DataConfig", "dataconfig")
        .attr("id", short_id_key())
        .attr("data_id", column(sa_type("String"), foreign_key("data.id")))
        .attr("data", relationship("Data", py::arg("back_populates") = "config"))
        .attr("config_details", column(sa_type("JSON")))
        .build();
    // Profiles belong to every data row with their checksum. "data.hash" is not unique, so the
    // link is declared on the mapping only: a database-level foreign key to it would be refused
    // by servers that check referenced keys (PostgreSQL).
    table(m, "Data", "data")
        .attr("__table_args__", unique_key("ux_data_name_hash", {"name", "hash"}))
        .attr("id", short_id_key())
        .attr("name", column(sa_type("String")))
        .attr("hash", column(sa_type("String")))
        .attr("feature_profiles",
              relationship("DataFeatureProfile", py::arg("primaryjoin") = "Data.hash == foreign(DataFeatureProfile.hash)",
                           py::arg("backref") = "data"))
        .attr("config", relationship("DataConfig", py::arg("uselist") = false, py::arg("back_populates") = "data"))
        .build();
}

// orva.db.models.charting: histogram summaries and column profiles, stored once per dataset
// content checksum (a profile row once per checksum, feature and group condition).
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

namespace {

// A feature profile is stored once per content checksum, feature and group condition (none for the
// profile of all rows, which the key takes as the empty condition, as SQL keys never match NULLs).
// The migration script that adds the key to older databases creates the same index.
py::tuple profile_key() {
    py::object sa = sqlalchemy();
    py::object condition = sa.attr("func").attr("coalesce")(sa.attr("literal_column")("condition"),
                                                          sa.attr("literal_column")("''"));
    return py::make_tuple(sa.attr("Index")("ux_datafeatureprofile_key", "hash", "feature", condition,
                                           py::arg("unique") = true));
}

}  // namespace

ORVA_MODULE("orva.db.models.charting", m) {
    py::object integer = sa_type("Integer");
    py::object string = sa_type("String");
    py::object real = sa_type("Float");
    py::object local_created = column(sa_type("TIMESTAMP"), py::arg("default") = localnow());
    table(m, "ChartSubmission", "chartsubmission")
        .doc("Record whether chart summary data has been submitted for a given dataset")
        .attr("__table_args__", unique_key("ux_chartsubmission_hash", {"hash"}))
        .attr("id", column(integer, py::arg("primary_key") = true))
        .attr("hash", column(string))
        .attr("created", local_created)
        .attr("summary", column(sa_type("JSON")))
        .build();
    table(m, "DataFeatureProfile", "datafeatureprofile")
        .doc("Record data profile for a feature in a dataset")
        .attr("__table_args__", profile_key())
        .attr("id", column(integer, py::arg("primary_key") = true))
        .attr("hash", column(string))
        .attr("created", column(sa_type("TIMESTAMP"), py::arg("default") = localnow()))
        .attr("feature", column(string))
        .attr("condition", column(string))
        .attr("type", column(integer))
        .attr("distinct_values", column(integer))
        .attr("maximum_value", column(real))
        .attr("minimum_value", column(real))
        .attr("num_missing_values", column(integer, py::arg("default") = 0))
        .attr("percentage_missing_values", column(real, py::arg("default") = 0.0))
        .build();
}

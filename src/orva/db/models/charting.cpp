// orva.db.models.charting: histogram summaries and column profiles, stored once per dataset
// content checksum.
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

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

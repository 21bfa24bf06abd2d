// orva.db.models.model: the models that snapshots were made with, by kind and label.
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

ORVA_MODULE("orva.db.models.model", m) {
    m.doc() = "\nModel record representing a users model\n";
    table(m, "Model", "model")
        .attr("__table_args__", unique_key("ux_model_architecture_label", {"architecture", "label"}))
        .attr("id", short_id_key())
        .attr("architecture", column(sa_type("String")))
        .attr("label", column(sa_type("String")))
        .attr("created", created_column())
        .build();
}

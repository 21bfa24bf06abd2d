// orva.db.models.snapshot: one row per snapshot, with its project, model and dataset rows.
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

ORVA_MODULE("orva.db.models.snapshot", m) {
    // Loaded first because the stage and status columns below are built from its enumeration
    // classes.
    py::module_ stages = py::module_::import("orva.snapshot_stage");
    py::object string = sa_type("String");
    py::object project_id = column(string, foreign_key("project.id"));
    py::object model_id = column(string, foreign_key("model.id"));
    py::object data_id = column(string, foreign_key("data.id"));
    // A second foreign key to data.id. With two paths to the same table SQLAlchemy cannot choose a
    // join by itself, so the data and comparison_data relationships must each name their own
    // column in foreign_keys.
    py::object comparison_data_id = column(string, foreign_key("data.id"));
    py::object json_fields = pykit::with_doc(
        pykit::function_from("__json__", "Snapshot.__json__", "orva.db.models.snapshot", pykit::as_written("(self)"),
                             py::dict(), [](const pykit::Args&) -> py::object {
                                 // Names columns only. The related project, model, data and scans
                                 // appear through their ids or not at all, so serialising a
                                 // snapshot by this list does not pull in those rows.
                                 return py::make_tuple("id", "pipeline_id", "run_id", "created", "name", "project_id",
                                                       "model_id", "data_id", "comparison_data_id", "stage", "status",
                                                       "significant_features", "meta");
                             }),
        "Fields which are serialised to JSON");
    // The project and scans relationships are paired by name with Project.snapshots and
    // Scan.snapshot, so renaming one side means changing back_populates on the other. Scans load
    // in order of creation. Model and the two dataset links are one-way: those classes get no list
    // of snapshots from here. Stage and status refuse a string that is not a member name when the
    // row is written.
    table(m, "Snapshot", "snapshot")
        .attr("id", short_id_key())
        .attr("pipeline_id", column(string))
        .attr("run_id", column(string))
        .attr("created", created_column())
        .attr("name", column(string))
        .attr("project_id", project_id)
        .attr("model_id", model_id)
        .attr("data_id", data_id)
        .attr("comparison_data_id", comparison_data_id)
        .attr("stage", enum_column(stages.attr("SnapshotStage")))
        .attr("status", enum_column(stages.attr("SnapshotStatus")))
        .attr("significant_features", column(string))
        .attr("meta", column(sa_type("JSON")))
        .attr("project", relationship("Project", py::arg("foreign_keys") = py::make_tuple(project_id),
                                      py::arg("back_populates") = "snapshots"))
        .attr("scans", relationship("Scan", py::arg("back_populates") = "snapshot", py::arg("order_by") = "Scan.created"))
        .attr("model", relationship("Model", py::arg("foreign_keys") = py::make_tuple(model_id)))
        .attr("data", relationship("Data", py::arg("foreign_keys") = py::make_tuple(data_id)))
        .attr("comparison_data", relationship("Data", py::arg("foreign_keys") = py::make_tuple(comparison_data_id)))
        .add("__json__", json_fields)
        .build();
}

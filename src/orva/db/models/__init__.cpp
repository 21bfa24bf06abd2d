// orva.db.models: the table classes of the local database and its session functions. Importing
// the package registers every table with the declarative base, so that relationships naming their
// target class by text resolve and one metadata creation makes the whole schema.
#include "pykit/pykit.hpp"

namespace py = pybind11;

ORVA_MODULE("orva.db.models", m) {
    pykit::import_names(m, "orva.db.models.base", {"Base"});
    pykit::import_names(m, "orva.db.models.charting", {"ChartSubmission", "DataFeatureProfile"});
    pykit::import_names(m, "orva.db.models.config", {"Config"});
    pykit::import_names(m, "orva.db.models.contributor", {"Contributor"});
    pykit::import_names(m, "orva.db.models.data", {"Data", "DataConfig"});
    pykit::import_names(m, "orva.db.models.model", {"Model"});
    pykit::import_names(m, "orva.db.models.migration", {"Migration"});
    pykit::import_names(m, "orva.db.models.project", {"Project"});
    pykit::import_names(m, "orva.db.models.scan", {"Scan", "ScanType", "Metric", "ScanStatus", "Issue",
                                                   "IssueAggregate", "Segment", "ScanConfig"});
    pykit::import_names(m, "orva.db.models.schemaversion", {"SchemaVersion"});
    pykit::import_names(m, "orva.db.models.snapshot", {"Snapshot"});
    pykit::import_names(m, "orva.db.models.user", {"User"});
    pykit::import_names(m, "orva.db.models.session", {"get_session", "get_engine", "get_session_factory"});

    py::list all;
    for (const char* name : {"Base", "ChartSubmission", "DataFeatureProfile", "Config", "Contributor", "Data",
                             "DataConfig", "Issue", "IssueAggregate", "Metric", "Migration", "Model", "Project", "Scan",
                             "ScanStatus", "ScanConfig", "ScanType", "SchemaVersion", "Segment", "Snapshot", "User",
                             "get_engine", "get_session", "get_session_factory"})
        all.append(name);
    m.attr("__all__") = all;
}

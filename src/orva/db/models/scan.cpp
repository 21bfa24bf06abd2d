// orva.db.models.scan: the scans run on snapshots, their kinds and configuration, and what they
// found: segments, issues, aggregated issues and metric values.
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using namespace orva::db::models;

namespace {

// The kinds of scan and the category each belongs to, in enumeration order.
const std::pair<const char*, const char*> kScanTypes[] = {
    {"ACCURACY_METRICS_RCA", "Accuracy"},
    {"ACCURACY_METRICS", "Accuracy"},
    {"BIAS_METRICS_RCA", "Bias"},
    {"BIAS_METRICS", "Bias"},
    {"BIAS_SOURCES", "Bias"},
    {"CONCEPT_DRIFT_METRICS_RCA", "Drift"},
    {"CONCEPT_DRIFT_METRICS", "Drift"},
    {"DATA_ISSUES", "Data"},
    {"DRIFT_METRICS_RCA", "Drift"},
    {"DRIFT_METRICS", "Drift"},
    {"LEAKAGE_SOURCES", "Leakage"},
};

// Takes the name by value, so the replacement works on a copy and the constant table stays as it
// is: "BIAS_METRICS_RCA" gives "BIAS METRICS RCA".
std::string spaced(std::string name) {
    for (auto& c : name)
        if (c == '_') c = ' ';
    return name;
}

// Makes a new ForeignKey on each call, because SQLAlchemy lets one such object belong to a single
// column only.
py::object scan_key() { return foreign_key("scan.id"); }

}  // namespace

// Builds the scan enumerations first and then the table classes, which hang their results on Scan.
// Relationship targets are strings that SQLAlchemy resolves later, so Scan can refer to ScanType
// and ScanConfig before they are built. The backrefs declared on Segment, Issue, IssueAggregate
// and Metric add the matching lists to Scan.
ORVA_MODULE("orva.db.models.scan", m) {
    m.doc() = "Information and results about a scan";
    py::object string = sa_type("String");
    py::object real = sa_type("Float");
    py::object json = sa_type("JSON");

    // Must exist before Scan is built, as its status column takes this class. The database holds
    // the member name, such as "COMPLETED", and not the value "completed".
    py::object status = pykit::make_enum(m, "ScanStatus",
                                         {{"STARTED", py::str("started")},
                                          {"COMPLETED", py::str("completed")},
                                          {"FAILED", py::str("failed")}},
                                         "Enum", "An indicator of scan state");

    py::list kinds;
    py::dict categories;
    for (const auto& [name, category] : kScanTypes) {
        // The pair is member name and value: the member DATA_ISSUES has the value "DATA ISSUES".
        kinds.append(py::make_tuple(name, spaced(name)));
        // Keyed by the spaced value and not by the member name, so "DATA ISSUES" finds "Data"
        // while "DATA_ISSUES" finds nothing.
        categories[py::str(spaced(name))] = category;
    }
    // The trailing underscore keeps this enumeration apart from the table class ScanType, which is
    // set on the same module below. Module and qualname are passed explicitly because Enum would
    // otherwise try to work out the module from the calling Python frame, and pickling a member
    // needs the right one.
    m.attr("ScanType_") = py::module_::import("enum").attr("Enum")("ScanType_", kinds, py::arg("module") = m.attr("__name__"),
                                                                    py::arg("qualname") = "ScanType_");
    m.attr("SCAN_TYPE_MAP") = categories;

    // With uselist false, config is a single ScanConfig or None and not a list. The duration is
    // computed from the two times on each access and is not stored.
    table(m, "Scan", "scan")
        .attr("id", short_id_key())
        .attr("scantype_id", column(sa_type("Integer"), foreign_key("scantype.id")))
        .attr("name", column(string))
        .attr("created", created_column())
        .attr("modified", modified_column())
        .attr("snapshot_id", column(string, foreign_key("snapshot.id"), py::arg("index") = true))
        .attr("start_time", column(sa_type("DateTime")))
        .attr("end_time", column(sa_type("DateTime")))
        .attr("status", enum_column(status))
        .attr("log", column(string))
        .attr("meta", column(json))
        .attr("snapshot", relationship("Snapshot", py::arg("back_populates") = "scans"))
        .attr("type", relationship("ScanType"))
        .attr("config", relationship("ScanConfig", py::arg("uselist") = false))
        .property("duration",
                  [](py::object self) -> py::object {
                      py::object start = self.attr("start_time");
                      py::object end = self.attr("end_time");
                      // A scan that has not started or not ended reports 0.0, the same as one that
                      // took no time; check end_time to tell them apart.
                      if (start.is_none() || end.is_none()) return py::float_(0.0);
                      // The difference is a timedelta, turned into seconds: 10:00:00 to 10:01:30
                      // gives 90.0.
                      return (end - start).attr("total_seconds")();
                  })
        .build();

    // The index on scan_id serves the lookup behind Scan.config, which searches this table by
    // scan.
    table(m, "ScanConfig", "scanconfig")
        .attr("id", short_id_key())
        .attr("scan_id", column(string, scan_key(), py::arg("index") = true))
        .attr("config", column(json))
        .build();

    // The unique name gives each kind one row, which scans share through scantype_id.
    table(m, "ScanType", "scantype")
        .attr("__table_args__", unique_key("ux_scantype_name", {"name"}))
        .attr("id", column(sa_type("Integer"), py::arg("primary_key") = true))
        .attr("name", column(string))
        .build();

    // Kept in a variable because remote_side below needs this very column object.
    py::object segment_id = column(string, py::arg("primary_key") = true,
                                   py::arg("default") = py::module_::import("shortuuid").attr("uuid"));
    // Segments form a tree through parent_id, which is null for a segment without a parent.
    // remote_side marks id as the parent's end of the link; without it SQLAlchemy would read the
    // self-reference the other way round and make parent a list of children.
    table(m, "Segment", "segment")
        .doc("Segments associated with issues")
        .attr("id", segment_id)
        .attr("scan_id", column(string, scan_key()))
        .attr("name", column(string))
        .attr("business_rule", column(string))
        .attr("volume", column(real))
        .attr("volume_percent_total", column(real))
        .attr("parent_id", column(string, foreign_key("segment.id"), py::arg("nullable") = true))
        .attr("metric_tag", column(string))
        .attr("parent", relationship("Segment", py::arg("remote_side") = py::make_tuple(segment_id),
                                     py::arg("backref") = "children"))
        .attr("scan", relationship("Scan", py::arg("backref") = "segments"))
        .define("__repr__", pykit::as_written("(self)"),
                [](const pykit::Args& a) {
                    py::object self = a["self"];
                    return "<Segment " + text(self.attr("id")) + ": " + text(self.attr("scan_id")) + " " +
                           text(self.attr("business_rule")) + " " + text(self.attr("volume_percent_total")) + ">";
                })
        .build();

    // segment_id is nullable by default, so an issue can be stored without a segment. Segment gets
    // no list of its issues, as that relationship has no backref.
    table(m, "Issue", "issue")
        .doc("Issues found during a scan")
        .attr("id", short_id_key())
        .attr("scan_id", column(string, scan_key()))
        .attr("segment_id", column(string, foreign_key("segment.id")))
        .attr("issue", column(string))
        .attr("feature", column(string))
        .attr("metric", column(string))
        .attr("metric_value", column(real))
        .attr("measure", column(string))
        .attr("measure_value", column(real))
        .attr("lower_threshold", column(real))
        .attr("upper_threshold", column(real))
        .attr("value", column(string))
        .attr("record", column(string))
        .attr("scan", relationship("Scan", py::arg("backref") = "issues"))
        .attr("segment", relationship("Segment"))
        .build();

    // The counts are Float columns, so a count of 3 reads back as 3.0.
    table(m, "IssueAggregate", "issueaggregate")
        .doc("Aggregate of same type of issues found during a scan")
        .attr("id", short_id_key())
        .attr("scan_id", column(string, scan_key()))
        .attr("issue_name", column(string))
        .attr("feature_count", column(real))
        .attr("segment_count", column(real))
        .attr("issues_tested_count", column(real))
        .attr("issues_found_count", column(real))
        .attr("metric", column(string))
        .attr("measure", column(string))
        .attr("lower_threshold", column(real))
        .attr("upper_threshold", column(real))
        .attr("params", column(json))
        .attr("scan", relationship("Scan", py::arg("backref") = "issuesaggregate"))
        .build();

    // No unique key covers scan and name, so storing a metric again for the same scan adds a
    // second row and does not replace the first.
    table(m, "Metric", "metric")
        .doc("Metric Results")
        .attr("id", short_id_key())
        .attr("scan_id", column(string, scan_key()))
        .attr("name", column(string))
        .attr("value", column(real))
        .attr("privileged", column(real))
        .attr("unprivileged", column(real))
        .attr("scan", relationship("Scan", py::arg("backref") = "metrics"))
        .build();
}

// orva.scans: the stored scans of a snapshot read back as immutable records. Each record copies
// plain values out of its table row, so it holds no live row and no database connection.
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

// The module's own names, bound when the module initialises. `from_record` looks the record
// classes up here by string each time it runs.
pykit::ModuleGlobals module_globals("orva.scans");

// Builds a `record_type` from the names of its dataclass fields: a field named in `extra` takes
// that value, the others are read as attributes of `record`. A `Segment` with an empty `extra`
// reads its five attributes straight off the row. An attribute the row lacks raises
// AttributeError.
py::object populate_record(py::object record_type, py::object record, py::dict extra) {
    py::dict values;
    for (py::handle field : py::module_::import("dataclasses").attr("fields")(record_type)) {
        py::object name = field.attr("name");
        // Skipped before the attribute is read, so the row need not have it: `aggregates` of a
        // scan is stored on the row as `issuesaggregate`.
        if (extra.contains(name)) continue;
        values[name] = py::getattr(record, name);
    }
    // Keys of `extra` that are no field are passed on too, and the dataclass constructor refuses
    // them with a TypeError.
    for (auto item : extra) values[item.first] = item.second;
    return record_type(**values);
}

// The field types are given as source text and evaluated in the module's namespace, so each name
// they use must already be imported or defined in `m`.
py::object record_class(py::module_& m, const char* name, std::initializer_list<std::pair<const char*, const char*>> fields,
                        const char* doc) {
    py::dict ns = m.attr("__dict__");
    pykit::DataclassBuilder b(m, name);
    b.frozen().doc(doc);
    for (const auto& [field, type] : fields) b.field(field, py::eval(type, ns));
    return b.build();
}

}  // namespace

ORVA_MODULE("orva.scans", m) {
    module_globals.bind(m);
    pykit::import_names(m, "typing", {"Any", "Dict", "List"});
    pykit::import_names(m, "datetime", {"datetime"});
    pykit::import_names(m, "orva.db.models.scan", {"ScanStatus"});

    record_class(m, "Segment",
                 {{"name", "str"}, {"business_rule", "str"}, {"volume", "float"}, {"volume_percent_total", "float"},
                  {"metric_tag", "str"}},
                 "A segment found by a stored scan");
    record_class(m, "Issue",
                 {{"issue", "str"}, {"feature", "str"}, {"metric", "str"}, {"metric_value", "float"},
                  {"measure", "str"}, {"measure_value", "float"}, {"lower_threshold", "float"},
                  {"upper_threshold", "float"}, {"value", "str"}, {"record", "str"}},
                 "An issue found by a stored scan");
    record_class(m, "Aggregate",
                 {{"issue_name", "str"}, {"feature_count", "float"}, {"segment_count", "float"},
                  {"issues_tested_count", "float"}, {"issues_found_count", "float"}, {"metric", "str"},
                  {"measure", "str"}, {"lower_threshold", "float"}, {"upper_threshold", "float"}},
                 "The counters of one issue type in a stored scan");

    // `Scan` is assembled by hand because `from_record` has to be attached before `build`. It
    // comes after the three record classes since `List[Segment]` and its siblings are evaluated
    // here.
    py::dict ns = m.attr("__dict__");
    pykit::DataclassBuilder scan(m, "Scan");
    scan.frozen().doc("A stored scan with its segments, issues and aggregates");
    for (const auto& [field, type] :
         std::initializer_list<std::pair<const char*, const char*>>{
             {"id", "str"}, {"name", "str"}, {"created", "datetime"}, {"modified", "datetime"},
             {"start_time", "datetime"}, {"end_time", "datetime"}, {"status", "ScanStatus"}, {"log", "str"},
             {"meta", "Dict[Any, Any]"}, {"type", "str"}, {"segments", "List[Segment]"}, {"issues", "List[Issue]"},
             {"aggregates", "List[Aggregate]"}})
        scan.field(field, py::eval(type, ns));
    scan.attr("from_record",
              py::module_::import("builtins")
                  .attr("classmethod")(pykit::function_from(
                      "from_record", "Scan.from_record", "orva.scans", pykit::as_written("(cls, scan_record)"), py::dict(),
                      [](const pykit::Args& a) -> py::object {
                          py::object scan_record = a["scan_record"];
                          // Copies one relation of the scan row into a list of records of the
                          // named class; an empty relation gives an empty list.
                          auto rows = [&](const char* relation, const char* record) {
                              py::list out;
                              py::object type = module_globals.get(record);
                              for (py::handle row : scan_record.attr(relation))
                                  out.append(populate_record(type, py::reinterpret_borrow<py::object>(row), py::dict()));
                              return out;
                          };
                          py::dict extra;
                          // The record keeps just the name of the scan type, as its field is a
                          // string.
                          extra["type"] = scan_record.attr("type").attr("name");
                          extra["segments"] = rows("segments", "Segment");
                          extra["issues"] = rows("issues", "Issue");
                          extra["aggregates"] = rows("issuesaggregate", "Aggregate");
                          // The fields not in `extra`, such as `id`, `log` and `meta`, come from
                          // the row itself. Constructing through `cls` gives a subclass its own
                          // instances.
                          return populate_record(a["cls"], scan_record, extra);
                      })));
    scan.build();

    // Keyword arguments act as `extra`: `volume=0.5` sets that field without reading `volume` from
    // the record.
    pykit::define(m, "populate_record", pykit::as_written("(record_type, record, **kwargs)"), [](const pykit::Args& a) {
        return populate_record(a["record_type"], a["record"], a.varkw());
    });
}

// orva.db.handlers: the persistence handlers. Projects, datasets, snapshots and scans never write
// rows themselves: they raise events, and the functions here, bound to those events at package
// start-up, write the rows through the calling thread's session, commit once and announce the row
// that stands for what they wrote, so that it is uploaded to the dashboard while logged in.
//
// Every handler runs on the raising thread inside that call. A handler that writes runs as one unit
// of work: when anything in it fails, the session is rolled back before the error propagates, so
// the thread's later database work is unaffected. Rows looked up by a key (scan types, data rows,
// models, projects by name) are found or inserted atomically against concurrent writers.
#include "orva/db/events.hpp"
#include "orva/db/models/table.hpp"
#include "orva/pipeline_output.hpp"

#include <memory>

namespace py = pybind11;
using namespace orva::db::models;
using namespace pykit::literals;

namespace {

constexpr const char* kModule = "orva.db.handlers";

pykit::ModuleGlobals module_globals(kModule);
py::object global(const char* name) { return module_globals.get(name); }

using pykit::truthy;
std::string text_of(py::handle v) { return py::str(v).cast<std::string>(); }

py::object session() { return global("get_session")(); }

// Announces a committed row; its handler hands the row to the dashboard upload.
void announce(py::handle row) {
    namespace ev = orva::db::events;
    ev::handle_event(ev::event("DB_RECORD_CREATED"), py::make_tuple(row));
}

py::object query_by(py::object s, py::object record_type, py::dict kwargs) {
    return s.attr("query")(record_type).attr("filter_by")(**kwargs);
}

py::object get_record(py::object s, py::object record_type, py::dict kwargs) {
    return query_by(s, record_type, kwargs).attr("one_or_none")();
}

// The data row of a dataset: found by name and content checksum, or built new. A dataset without
// a name is named by its identifier.
py::object data_row(py::object s, py::handle dataset) {
    py::object name = dataset.attr("name");
    if (py::str("").equal(name)) name = dataset.attr("id");
    py::kwargs key;
    key["name"] = name;
    key["hash"] = dataset.attr("overall_checksum");
    return get_or_create_row(s, global("Data"), key);
}

// The project row of a stored project; a project that no row holds is refused before anything is
// committed.
py::object stored_project(py::object s, py::handle project) {
    py::object id = project.attr("id");
    py::object row = id.is_none() ? py::object(py::none()) : s.attr("get")(global("ProjectRecord"), id);
    if (row.is_none())
        pykit::raise(PyExc_AttributeError, "No stored project has the identifier " + text_of(id));
    return row;
}

// -----------------------------------------------------------------------------------------------
// Projects, datasets, permissions

// A project is stored once per name: a project created under a name that a row already holds (made
// by this or by another process) takes that row.
void store_created_project(py::object project) {
    py::object s = session();
    in_unit(s, [&] {
        // The columns Project.to_db gives a new row: the name, the current user as owner and the
        // selection criteria.
        py::dict key, values;
        key["name"] = project.attr("name");
        values["owner_id"] = global("User").attr("get_current_user")(s).attr("id");
        values["selection_criteria"] = project.attr("_selection_criteria");
        py::object row = get_or_create_row(s, global("ProjectRecord"), key, values);
        s.attr("commit")();
        project.attr("id") = row.attr("id");
        announce(row);
    });
}

void store_updated_project(py::object project) {
    py::object s = session();
    in_unit(s, [&] {
        py::object row = stored_project(s, project);
        row.attr("name") = project.attr("name");
        row.attr("selection_criteria") = project.attr("_selection_criteria");
        s.attr("commit")();
        announce(row);
    });
}

// The project table keeps no KPIs: the row is announced again so that the dashboard hears of it,
// with the project's final pipeline when one was reported.
void store_updated_kpis(py::object project, py::object) {
    py::object s = session();
    in_unit(s, [&] {
        py::object row = stored_project(s, project);
        py::object final_id = py::getattr(project, "final_pipeline_id", py::none());
        if (!final_id.is_none()) row.attr("final_pipeline_id") = final_id;
        s.attr("commit")();
        announce(row);
    });
}

// Records `pipeline` (its `id`) as the final pipeline of the project its `project_id` names.
void assign_final_pipeline(py::object pipeline) {
    py::object project_id = py::getattr(pipeline, "project_id", py::none());
    py::object pipeline_id = py::getattr(pipeline, "id", py::none());
    if (project_id.is_none() || pipeline_id.is_none())
        pykit::raise(PyExc_ValueError, "A final pipeline needs the identifier of its project (project_id) and its own "
                                       "identifier (id)");
    py::object s = session();
    in_unit(s, [&] {
        py::object row = s.attr("get")(global("ProjectRecord"), project_id);
        if (row.is_none()) pykit::raise(PyExc_AttributeError, "No stored project has the identifier " + text_of(project_id));
        row.attr("final_pipeline_id") = py::str(pipeline_id);
        s.attr("commit")();
        announce(row);
    });
}

void store_created_dataset(py::object adataset) {
    py::object s = session();
    in_unit(s, [&] {
    py::object data = data_row(s, adataset);
    py::object details = py::module_::import("orva.config").attr("get_function_config")();
    // The loaded configuration belongs to the caller: the row keeps a copy, so that filling in the
    // label below never changes what later calls read from it.
    if (details.is_none()) details = py::module_::import("copy").attr("deepcopy")(global("get_config")());
    data.attr("config") = global("DataConfig")(py::arg("config_details") = details);
    if (py::isinstance<py::dict>(details)) {
        py::object entry = details.attr("get")("dataset");
        if (py::isinstance<py::dict>(entry) && entry.attr("get")("label").is_none())
            entry["label"] = adataset.attr("target_name");
    }
    s.attr("add")(data);
    s.attr("commit")();
    announce(data);
    });
}

void validate_permissions_to_run_pipeline(py::object project) {
    py::object s = session();
    in_unit(s, [&] {
    py::object user = global("User").attr("get_current_user")(s);
    if (!truthy(project.attr("id"))) return;
    project.attr("run_validated") = false;
    py::kwargs by_id;
    by_id["id"] = project.attr("id");
    py::object row = query_by(s, global("ProjectRecord"), by_id).attr("first")();
    if (row.is_none())
        pykit::raise(PyExc_AttributeError, "No stored project has the identifier " + text_of(project.attr("id")));
    bool owner = py::object(row.attr("owner_id")).equal(user.attr("id"));
    py::kwargs access;
    access["project_id"] = row.attr("id");
    access["user_id"] = user.attr("id");
    access["read_only"] = false;
    bool writer = query_by(s, global("Contributor"), access).attr("count")().cast<long long>() != 0;
    project.attr("run_validated") = owner || writer;
    });
}

// -----------------------------------------------------------------------------------------------
// Snapshots

void store_created_snapshot(py::object snapshot) {
    py::object s = session();
    in_unit(s, [&] {
    py::object dataset = snapshot.attr("dataset");
    py::object comparison = snapshot.attr("comparison_dataset");
    // Data rows only for the datasets the snapshot has; a snapshot may be taken of a model alone.
    py::object data = truthy(dataset) ? data_row(s, dataset) : py::object(py::none());
    py::object comparison_data = py::none();
    if (truthy(comparison)) {
        // Both datasets of one content and name share one row, also when neither is stored yet.
        py::object name = comparison.attr("name");
        if (py::str("").equal(name)) name = comparison.attr("id");
        bool same = !data.is_none() && py::object(comparison.attr("overall_checksum")).equal(data.attr("hash")) &&
                    name.equal(data.attr("name"));
        comparison_data = same ? data : data_row(s, comparison);
    }
    py::object model = snapshot.attr("model");
    py::object model_row = py::none();
    if (truthy(model)) {
        py::kwargs key;
        key["architecture"] = model.attr("NAME");
        key["label"] = model.attr("model_label");
        model_row = get_or_create_row(s, global("Model"), key);
    }
    py::list names;  // column labels as text, whatever their type
    for (py::handle feature : snapshot.attr("significant_features")) names.append(py::str(feature));
    py::object features = py::str(",").attr("join")(names);
    py::object row = global("Snapshot")(
        py::arg("name") = snapshot.attr("name"), py::arg("pipeline_id") = snapshot.attr("pipeline_id"),
        py::arg("run_id") = snapshot.attr("run_id"), py::arg("data") = data, py::arg("comparison_data") = comparison_data,
        py::arg("model") = model_row, py::arg("project_id") = snapshot.attr("project").attr("id"),
        py::arg("stage") = snapshot.attr("stage"), py::arg("status") = snapshot.attr("status"),
        py::arg("significant_features") = features);
    s.attr("add")(row);
    s.attr("commit")();
    snapshot.attr("id") = row.attr("id");
    announce(row);
    });
}

py::object charting(const char* name) { return global("charting").attr(name); }

void record_distributions(py::object snapshot) {
    py::object dataset = snapshot.attr("dataset");
    if (!truthy(dataset)) {
        global("log").attr("warning")("Dataset has no snapshot");
        return;
    }
    charting("generate_summary_histograms")(dataset);
    py::object comparison = snapshot.attr("comparison_dataset");
    if (truthy(comparison)) charting("generate_summary_histograms")(comparison);
}

void record_dataprofile(py::object snapshot) {
    if (!truthy(snapshot.attr("generate_data_profiles"))) return;
    py::object dataset = snapshot.attr("dataset");
    if (!truthy(dataset)) {
        global("log").attr("warning")("Snapshot has no base dataset");
        return;
    }
    charting("generate_data_profile")(dataset);
    py::object comparison = snapshot.attr("comparison_dataset");
    if (truthy(comparison)) {
        global("log").attr("info")("Generating profile for comparison dataset");
        charting("generate_data_profile")(comparison);
    }
}

// -----------------------------------------------------------------------------------------------
// Result rows

// The name of a metric or measure function, or "" when there is none.
py::object function_name(py::handle fn) { return truthy(fn) ? py::object(fn.attr("__name__")) : py::str(""); }
// The text form of a value, "" for None.
py::object text_or_empty(py::handle v) { return v.is_none() ? py::str("") : py::str(v); }

// The columns of a segment's row (the scan, the parent and the identifier aside).
py::dict segment_columns(py::handle asegment) {
    py::dict row;
    row["name"_id] = py::str(asegment.attr("name"_id));
    row["business_rule"_id] = py::str(asegment.attr("business_rule"_id));
    if (auto volumes = orva::segment_volumes(asegment, /*plain=*/true)) {
        row["volume"_id] = plain_number(volumes->first);
        row["volume_percent_total"_id] = plain_number(volumes->second);
    } else {
        row["volume"_id] = plain_number(asegment.attr("volume"_id));
        row["volume_percent_total"_id] = plain_number(asegment.attr("volume_percent_total"_id));
    }
    // ":" + ":".join(tags) + ":"
    py::object tags = asegment.attr("tags"_id);
    tags = py::reinterpret_steal<py::object>(PyUnicode_Join(":"_id.ptr(), tags.ptr()));
    if (!tags) throw py::error_already_set();
    row["metric_tag"_id] = ":"_id + tags + ":"_id;
    return row;
}

py::object create_segment_record(py::object asegment) { return global("Segment")(**segment_columns(asegment)); }

// The columns of an issue's row (the scan, the segment and the identifier aside).
py::dict issue_columns(py::handle aissue) {
    py::object threshold = aissue.attr("threshold");
    py::dict row;
    row["issue"] = py::str(aissue.attr("name"));
    row["feature"] = text_or_empty(aissue.attr("feature"));  // as text, whatever the column label's type
    row["metric"] = function_name(aissue.attr("metric"));
    row["metric_value"] = plain_number(aissue.attr("metric_value"));
    row["measure"] = function_name(aissue.attr("measure"));
    row["measure_value"] = plain_number(aissue.attr("measure_value"));
    row["lower_threshold"] = plain_number(threshold[py::int_(0)]);
    row["upper_threshold"] = plain_number(threshold[py::int_(1)]);
    row["value"] = text_or_empty(aissue.attr("value"));
    row["record"] = text_or_empty(aissue.attr("record"));
    return row;
}

py::object create_issue_record(py::object segments, py::object aissue) {
    py::str wanted(aissue.attr("segment"));
    py::object segment = py::none();
    for (py::handle row : segments)
        if (py::str(row.attr("name")).equal(wanted)) {
            segment = py::reinterpret_borrow<py::object>(row);
            break;
        }
    py::dict row = issue_columns(aissue);
    row["segment"] = segment;
    return global("Issue")(**row);
}

py::dict issueaggregate_columns(py::handle aggregate) {
    py::object features = aggregate.attr("features");
    py::object threshold = aggregate.attr("threshold");
    py::dict row;
    row["issue_name"] = py::str(aggregate.attr("name"));
    row["feature_count"] = py::int_(py::len(features));
    row["segment_count"] = py::int_(py::len(aggregate.attr("segments")));
    row["issues_tested_count"] = plain_number(aggregate.attr("total_issues_tested"));
    row["issues_found_count"] = plain_number(aggregate.attr("issues_found"));
    row["metric"] = function_name(aggregate.attr("metric"));
    row["measure"] = function_name(aggregate.attr("measure"));
    row["lower_threshold"] = plain_number(threshold[py::int_(0)]);
    row["upper_threshold"] = plain_number(threshold[py::int_(1)]);
    row["params"] = py::list(features);
    return row;
}

py::object create_issueaggregate_record(py::object aggregate) {
    return global("IssueAggregate")(**issueaggregate_columns(aggregate));
}

py::object get_metric_from_pipeline(py::object pipeline, py::object metric_type) {
    if (pipeline.is_none()) return py::list();
    py::object entry = metric_type + py::str("_metrics");
    py::object results = pipeline.attr("store").attr("get")(entry, py::dict());
    py::object name = pipeline.attr("name");
    if (results.attr("__contains__")(name).cast<bool>()) return results[name];
    return py::list();
}

// The columns of a metric's row: its name and either its value or its privileged and unprivileged
// values (the others None).
py::dict metric_columns(py::handle metric_dict) {
    py::iterator items = py::iter(metric_dict.attr("items")());
    if (items == py::iterator::sentinel()) pykit::raise(PyExc_ValueError, "Empty Metric: " + text_of(metric_dict));
    // Only the first entry counts.
    py::tuple pair(py::reinterpret_borrow<py::object>(*items));
    if (pair.size() != 2) pykit::raise(PyExc_ValueError, "Metric entries are pairs of name and value");
    py::object name = pair[0];
    py::object value = pair[1];
    py::dict row;
    row["name"] = name;
    row["value"] = py::none();
    row["privileged"] = py::none();
    row["unprivileged"] = py::none();
    if (PyFloat_Check(value.ptr())) {
        row["value"] = plain_number(value);
    } else if (PyTuple_Check(value.ptr()) && py::len(value) == 4) {
        row["privileged"] = plain_number(value[py::int_(1)]);
        row["unprivileged"] = plain_number(value[py::int_(3)]);
    } else {
        pykit::raise(PyExc_ValueError, "Metric " + text_of(name) + " has unknown value: " + py::repr(value).cast<std::string>() +
                                           " (expected float or tuple)");
    }
    return row;
}

py::object create_metric_record(py::object metric_dict) { return global("Metric")(**metric_columns(metric_dict)); }

// -----------------------------------------------------------------------------------------------
// Scans

py::object now_utc() { return utcnow()(); }

// Commits the session's transaction. The committed `row` keeps its identifier, which its identity
// in the session holds, so that naming it asks the database nothing; its other columns are read
// again at first use, as after every commit.
void commit_keeping_id(py::handle s, py::handle row) {
    s.attr("commit")();
    py::object identity = sqlalchemy().attr("inspect")(row).attr("identity");
    if (identity.is_none() || py::len(identity) != 1) return;
    global("set_committed_value")(row, "id", identity[py::int_(0)]);
}

// The statements that a scan's start and end execute, built once for the process. Each execution
// passes its values as parameters, so that SQLAlchemy finds the statement compiled before rather
// than building, keying and looking up a new one each time.
struct ScanStatements {
    py::object type_id;            // the identifier of the scan type named :type_name
    py::object scans_of_snapshot;  // the count of scans whose snapshot is :snapshot_key
    py::object insert_scan;
    py::object end_scan;           // sets the columns its parameters name on the scan :scan_key
    py::object release_configs;    // the same on the configuration rows of the scan :scan_key
    py::object insert_config;
};

const ScanStatements& scan_statements() {
    static const ScanStatements* built = nullptr;  // kept for the life of the process
    if (built) return *built;
    py::module_ sa = sqlalchemy();
    py::object bind = sa.attr("bindparam");
    py::object scans = global("Scan").attr("__table__"), types = global("ScanType").attr("__table__"),
               configs = global("ScanConfig").attr("__table__");
    auto made = std::make_unique<ScanStatements>();
    made->type_id = sa.attr("select")(types.attr("c").attr("id"))
                        .attr("where")(equals(types.attr("c").attr("name"), bind("type_name")))
                        .attr("limit")(1);
    made->scans_of_snapshot = sa.attr("select")(sa.attr("func").attr("count")())
                                  .attr("select_from")(scans)
                                  .attr("where")(equals(scans.attr("c").attr("snapshot_id"), bind("snapshot_key")));
    made->insert_scan = scans.attr("insert")();
    made->end_scan = scans.attr("update")().attr("where")(equals(scans.attr("c").attr("id"), bind("scan_key")));
    made->release_configs =
        configs.attr("update")().attr("where")(equals(configs.attr("c").attr("scan_id"), bind("scan_key")));
    made->insert_config = configs.attr("insert")();
    if (!built) built = made.release();  // another thread may have built them meanwhile
    return *built;
}

// The identifier of the scan type row named `name`, inserted when there is none.
py::object scan_type_id(py::handle s, py::handle name) {
    py::dict by_name;
    by_name["type_name"] = name;
    py::object id = s.attr("execute")(scan_statements().type_id, by_name).attr("scalar")();
    if (!id.is_none()) return id;
    py::dict key;
    key["name"] = name;
    return get_or_create_row(s, global("ScanType"), key).attr("id");
}

// The number of scans of the snapshot `snapshot_id` stored so far.
long long scans_of_snapshot(py::handle s, py::handle snapshot_id) {
    py::object count;
    if (snapshot_id.is_none()) {  // compared as the column is compared with None: IS NULL
        py::object scans = global("Scan").attr("__table__");
        count = s.attr("execute")(sqlalchemy()
                                      .attr("select")(sqlalchemy().attr("func").attr("count")())
                                      .attr("select_from")(scans)
                                      .attr("where")(equals(scans.attr("c").attr("snapshot_id"), snapshot_id)));
    } else {
        py::dict by_snapshot;
        by_snapshot["snapshot_key"] = snapshot_id;
        count = s.attr("execute")(scan_statements().scans_of_snapshot, by_snapshot);
    }
    return count.attr("scalar_one")().cast<long long>();
}

void scan_started(py::object snapshot, py::object scan_ref, py::object scan_type) {
    py::object s = session();
    in_unit(s, [&] {
    py::object type_id = scan_type_id(s, scan_type.attr("value"));
    long long number = scans_of_snapshot(s, snapshot.attr("id")) + 1;
    // The row goes in as one statement; the record that stands for it joins the session as a row
    // read with those columns, so that the commit has nothing to flush. Its scan type is read
    // through its key when asked for, as every column is after the commit.
    py::dict columns;
    columns["name"] = "Scan " + std::to_string(number);
    columns["snapshot_id"] = snapshot.attr("id");
    columns["start_time"] = now_utc();
    columns["status"] = global("ScanStatus").attr("STARTED");
    columns["scantype_id"] = type_id;
    py::object inserted = s.attr("execute")(scan_statements().insert_scan, columns);
    columns["id"] = inserted.attr("inserted_primary_key")[py::int_(0)];
    py::object row = global("Scan")(**columns);
    orm().attr("make_transient_to_detached")(row);
    s.attr("add")(row);
    commit_keeping_id(s, row);
    scan_ref["scan"] = row;
    announce(row);
    });
}

void store_finished_scan(py::object scan_record, py::object pipelines, py::object scan_function);

// After a failed finish: the stored scan row, when there is one, is marked FAILED in a
// transaction of its own; when the database refuses that too, the row is left as it was.
void mark_scan_failed(py::object s, py::object scan_id) {
    if (scan_id.is_none()) return;
    try {
        py::dict changes;
        changes["status"] = global("ScanStatus").attr("FAILED");
        changes["end_time"] = now_utc();
        py::kwargs by_id;
        by_id["id"] = scan_id;
        query_by(s, global("Scan"), by_id).attr("update")(changes);
        s.attr("commit")();
    } catch (py::error_already_set& e) {
        try {
            s.attr("rollback")();
        } catch (py::error_already_set&) {
        }
        global("log").attr("warning")("Could not mark scan %s as failed: %s", scan_id, e.value());
    }
}

void scan_finished(py::object scan_record, py::object pipelines, py::object scan_function) {
    py::object s = session();
    py::object scan_id = py::getattr(scan_record, "id", py::none());
    try {
        in_unit(s, [&] { store_finished_scan(scan_record, pipelines, scan_function); });
    } catch (py::error_already_set&) {
        mark_scan_failed(s, scan_id);
        throw;
    }
    // Stored: whatever the announcement meets, the scan stays completed.
    in_unit(s, [&] { announce(scan_record); });
}

// How rows of one set of keys are handed to the driver as the insert statement binds them on a
// dialect whose driver receives a many-row insert in one call (SQLite): the statement's text, its
// parameters' names in order and each parameter's bind processor (None where the type has none);
// None where the statement would fill in a column itself (a default) or reads anything back.
py::object driver_insert(py::handle dialect, py::handle table, py::handle keys) {
    static py::dict* known = new py::dict();  // kept for the life of the process
    py::tuple key = py::make_tuple(dialect, table.attr("name"), keys);
    if (known->contains(key)) return (*known)[key];
    py::object plan = py::none();
    if (py::str("sqlite").equal(dialect.attr("name"))) {
        py::object compiled = table.attr("insert")().attr("compile")(py::arg("dialect") = dialect,
                                                                     py::arg("column_keys") = py::list(py::reinterpret_borrow<py::object>(keys)));
        if (pykit::truthy(compiled.attr("positional")) && !pykit::truthy(compiled.attr("insert_prefetch")) &&
            !pykit::truthy(compiled.attr("returning"))) {
            py::tuple names(compiled.attr("positiontup"));
            py::tuple processors(names.size());
            for (std::size_t i = 0; i < names.size(); ++i)
                processors[i] = compiled.attr("binds")[names[i]].attr("type").attr("dialect_impl")(dialect).attr(
                    "bind_processor")(dialect);
            plan = py::make_tuple(py::str(compiled), names, processors);
        }
    }
    (*known)[key] = plan;
    return plan;
}

// Inserts `rows` (dicts of one set of keys) into the table of `record_type` in one statement of the
// session's transaction. On SQLite, where every column comes from the rows, their values are bound
// here as the statement binds them (through the types' own processors) and go to the driver in one
// call; otherwise the statement binds them.
void insert_rows(py::handle s, py::handle record_type, const py::list& rows) {
    if (rows.empty()) return;
    py::object table = record_type.attr("__table__");
    py::object connection = s.attr("connection")();
    py::dict first = rows[0];
    py::tuple keys(py::list(first.attr("keys")()));
    py::object plan = driver_insert(connection.attr("dialect"), table, keys);
    bool same_keys = true;
    for (py::handle row : rows) same_keys = same_keys && PyDict_Size(row.ptr()) == static_cast<Py_ssize_t>(keys.size());
    if (plan.is_none() || !same_keys) {
        s.attr("execute")(table.attr("insert")(), rows);
        return;
    }
    py::tuple names = plan[py::int_(1)], processors = plan[py::int_(2)];
    const std::size_t width = names.size();
    std::vector<PyObject*> processor_of(width, nullptr);  // none where the value is bound as it is
    for (std::size_t i = 0; i < width; ++i)
        if (PyObject* p = PyTuple_GET_ITEM(processors.ptr(), i); p != Py_None) processor_of[i] = p;
    py::list bound(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), r);
        py::tuple values(width);
        for (std::size_t i = 0; i < width; ++i) {
            PyObject* value = PyDict_GetItemWithError(row, PyTuple_GET_ITEM(names.ptr(), i));
            if (!value) {
                if (PyErr_Occurred()) throw py::error_already_set();
                s.attr("execute")(table.attr("insert")(), rows);  // the statement reports the missing value
                return;
            }
            PyObject* item = processor_of[i] ? PyObject_CallOneArg(processor_of[i], value) : Py_NewRef(value);
            if (!item) throw py::error_already_set();
            PyTuple_SET_ITEM(values.ptr(), i, item);
        }
        PyList_SET_ITEM(bound.ptr(), r, values.release().ptr());
    }
    connection.attr("exec_driver_sql")(plan[py::int_(0)], bound);
}

// The segment rows of a finished scan: `listed` in the pipelines' order, `inserted` with parents
// before their children. Each pipeline's segments find their parents among its own. Every row gets
// its identifier here, so that children and issues can name it.
struct SegmentRows {
    py::list listed, inserted;
};

SegmentRows segment_rows(py::object pipelines, py::handle scan_id) {
    py::object new_id = global("shortuuid").attr("uuid");
    SegmentRows rows;
    for (py::handle pipeline : pipelines) {
        py::list found(pipeline.attr("get_segments")());
        const std::size_t n_found = found.size();
        std::vector<py::dict> made(n_found);
        std::vector<py::object> rule(n_found);  // each segment's business rule, as its row keys it
        py::dict by_rule;       // business rule -> position of the last segment holding it
        py::dict by_raw_rule;   // raw business rule -> position of the first segment holding it
        for (std::size_t i = 0; i < n_found; ++i) {
            py::handle segment = found[i];
            made[i] = segment_columns(segment);
            made[i]["id"_id] = new_id();
            made[i]["scan_id"_id] = scan_id;
            made[i]["parent_id"_id] = py::none();
            rows.listed.append(made[i]);
            rule[i] = segment.attr("business_rule"_id);
            by_rule[rule[i]] = py::int_(i);
            py::object raw = segment.attr("raw_business_rule"_id);
            if (!by_raw_rule.contains(raw)) by_raw_rule[raw] = py::int_(i);
        }
        std::vector<std::ptrdiff_t> parent(n_found, -1);
        for (std::size_t i = 0; i < n_found; ++i) {
            const auto at = by_rule[rule[i]].cast<std::size_t>();
            py::object parent_rule = found[i].attr("parent_segment_business_rule"_id);
            std::ptrdiff_t of = -1;
            if (!parent_rule.is_none() && by_raw_rule.contains(parent_rule))
                of = by_rule[rule[by_raw_rule[parent_rule].cast<std::size_t>()]].cast<std::ptrdiff_t>();
            parent[at] = of;
            made[at]["parent_id"_id] = of < 0 ? py::object(py::none()) : py::object(made[of]["id"_id]);
        }
        // Parents first (a server checks the parent key at each insert), otherwise in listed order.
        std::vector<char> state(n_found, 0);  // 0 not placed, 1 being placed, 2 placed
        std::vector<std::size_t> path;
        for (std::size_t i = 0; i < n_found; ++i) {
            for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i); at >= 0 && state[at] == 0; at = parent[at]) {
                state[at] = 1;
                path.push_back(static_cast<std::size_t>(at));
            }
            for (auto it = path.rbegin(); it != path.rend(); ++it) {
                state[*it] = 2;
                rows.inserted.append(made[*it]);
            }
            path.clear();
        }
    }
    return rows;
}

// Writes the end of the scan `scan_record` stands for: its end time and status, and its
// configuration row, which takes the place of any the scan had (that one then names no scan, as the
// relationship leaves it). The row is changed by statements, as the result rows are written; the
// record shows the new values without holding changes of its own. A scan whose row has gone is
// refused as the session refuses to update it.
void store_scan_end(py::handle s, py::handle scan_record, py::handle scan_id, py::handle end_time, py::handle status,
                    py::handle config) {
    const ScanStatements& q = scan_statements();
    py::dict changes;
    changes["end_time"] = end_time;
    changes["status"] = status;
    py::dict of_scan = changes.attr("copy")();
    of_scan["scan_key"] = scan_id;
    if (s.attr("execute")(q.end_scan, of_scan).attr("rowcount").cast<long long>() != 1)
        pykit::raise(global("StaleDataError"),
                     "UPDATE statement on table 'scan' expected to update 1 row(s); 0 were matched.");
    py::object set_committed = global("set_committed_value");
    for (auto item : changes) set_committed(scan_record, item.first, item.second);

    py::dict released;
    released["scan_id"] = py::none();
    released["scan_key"] = scan_id;
    s.attr("execute")(q.release_configs, released);
    py::dict row;
    row["scan_id"] = scan_id;
    row["config"] = config;
    s.attr("execute")(q.insert_config, row);
}

void store_finished_scan(py::object scan_record, py::object pipelines, py::object scan_function) {
    py::object s = session();
    py::object end_time = now_utc();

    py::object complete = py::module_::import("orva.pipeline").attr("PipelineState").attr("COMPLETE");
    py::object statuses = global("ScanStatus");
    py::object status = statuses.attr("COMPLETED");
    for (py::handle pipeline : pipelines)
        if (!py::object(pipeline.attr("state")).equal(complete)) status = statuses.attr("FAILED");

    // The result rows are built as plain columns and inserted table by table, rather than hung on
    // the scan's relationships: the rows stored are the same, without the session's bookkeeping of
    // every collection. They are read back through the relationships once committed.
    py::object scan_id = scan_record.attr("id");
    SegmentRows segments = segment_rows(pipelines, scan_id);
    py::dict segment_of_name;  // the first segment of each name, which an issue of that name names
    for (py::handle row : segments.listed) {
        py::object name = row["name"_id];
        if (!segment_of_name.contains(name)) segment_of_name[name] = row["id"_id];
    }

    py::list metrics, issues, aggregates;
    for (py::handle pipeline : pipelines) {
        py::object plain = pipeline.attr("store").attr("get")("metrics", py::dict());
        for (py::handle item : plain.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::dict row;
            row["name"] = pair[0];
            row["value"] = plain_number(pair[1]);
            row["privileged"] = py::none();
            row["unprivileged"] = py::none();
            metrics.append(row);
        }
        for (const char* kind : {"computed", "diff", "protected"})
            for (py::handle entry : global("get_metric_from_pipeline")(pipeline, kind))
                metrics.append(metric_columns(entry));
        for (py::handle issue : pipeline.attr("get_issues_output")()) {
            py::dict row = issue_columns(issue);
            py::str wanted(issue.attr("segment"));
            row["segment_id"] = segment_of_name.contains(wanted) ? py::object(segment_of_name[wanted]) : py::object(py::none());
            issues.append(row);
        }
        for (py::handle aggregate : pipeline.attr("get_aggregate_issues")())
            aggregates.append(issueaggregate_columns(aggregate));
    }
    py::object new_id = global("shortuuid").attr("uuid");
    for (py::list* rows : {&metrics, &issues, &aggregates})
        for (py::handle row : *rows) {
            row["id"_id] = new_id();
            row["scan_id"_id] = scan_id;
        }

    py::object config = py::none();
    if (!scan_function.is_none()) config = py::module_::import("orva.config").attr("get_function_config")();
    if (config.is_none()) config = global("get_config")();

    s.attr("add")(scan_record);
    store_scan_end(s, scan_record, scan_id, end_time, status, config);
    insert_rows(s, global("Segment"), segments.inserted);
    insert_rows(s, global("Issue"), issues);
    insert_rows(s, global("IssueAggregate"), aggregates);
    insert_rows(s, global("Metric"), metrics);
    commit_keeping_id(s, scan_record);
}

// -----------------------------------------------------------------------------------------------
// Registration and upload

void push_content_to_dashboard(py::object record) { global("saas").attr("submit_record_to_dashboard")(record); }

// Event member and handler name, in registration order.
const std::pair<const char*, const char*> kBindings[] = {
    {"PROJECT_CREATED", "store_created_project"},
    {"PROJECT_UPDATED", "store_updated_project"},
    {"PROJECT_KPIS_UPDATED", "store_updated_kpis"},
    {"DB_RECORD_CREATED", "push_content_to_dashboard"},
    {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", "validate_permissions_to_run_pipeline"},
    // The summaries of a new snapshot's data come first: when one of them fails, no snapshot row
    // has been written, so a snapshot either is stored whole or not at all.
    {"SNAPSHOT_CREATED", "record_distributions"},
    {"SNAPSHOT_CREATED", "record_dataprofile"},
    {"SNAPSHOT_CREATED", "store_created_snapshot"},
    {"SCAN_STARTED", "scan_started"},
    {"SCAN_FINISHED", "scan_finished"},
    {"SUMMARY_CREATED", "push_content_to_dashboard"},
    {"DATA_PROFILE_CREATED", "push_content_to_dashboard"},
    {"DATASET_CREATED", "store_created_dataset"},
};

void register_db_handlers() {
    py::object events = global("Events");
    for (const auto& [event, handler] : kBindings) global("register_handler")(events.attr(event), global(handler));
}

}  // namespace

ORVA_MODULE("orva.db.handlers", m) {
    module_globals.bind(m);
    m.doc() = "Handle events within the library, storing things to DB as needed.\n\n"
              "This isolates our database code from the data science objects.";
    // The package binds its configuration functions before it imports this module.
    m.attr("get_config") = py::module_::import("orva").attr("get_config");
    pykit::import_names(m, "orva.db.events", {"Events", "handle_event", "register_handler"});
    pykit::import_names(m, "orva.db.models", {"get_session", "Data", "DataConfig", "Contributor", "Model", "Scan",
                                              "ScanType", "Snapshot", "User"});
    m.attr("ProjectRecord") = py::module_::import("orva.db.models").attr("Project");
    pykit::import_names(m, "orva.db.models.scan",
                        {"Issue", "IssueAggregate", "Metric", "ScanConfig", "ScanStatus", "ScanType_", "Segment"});
    pykit::import_names(m, "sqlalchemy.orm.attributes", {"set_committed_value"});
    pykit::import_names(m, "sqlalchemy.orm.exc", {"StaleDataError"});
    m.attr("shortuuid") = py::module_::import("shortuuid");
    m.attr("saas") = py::module_::import("orva.saas");
    m.attr("charting") = py::module_::import("orva.charting");
    m.attr("log") = pykit::logger(kModule);

    using pykit::Args;
    using pykit::as_written;
    pykit::with_doc(pykit::define(m, "get_record", as_written("(session, record_type, **kwargs)"),
                                  [](const Args& a) { return get_record(a["session"], a["record_type"], a.varkw()); }),
                    "The one row of `record_type` whose columns equal the keyword arguments, or None.");
    pykit::with_doc(pykit::define(m, "get_or_create", as_written("(session, record_type, **kwargs)"),
                                  [](const Args& a) { return get_or_create_row(a["session"], a["record_type"], a.varkw()); }),
                    "A row of `record_type` whose columns equal the keyword arguments; when there is none,\n"
                    "one is inserted in the session's transaction. Safe against concurrent writers of the\n"
                    "same key when the table holds a unique key on those columns.");

    pykit::define(m, "store_created_project", as_written("(project)"),
                  [](const Args& a) { store_created_project(a["project"]); });
    pykit::define(m, "store_updated_project", as_written("(project)"),
                  [](const Args& a) { store_updated_project(a["project"]); });
    pykit::define(m, "store_updated_kpis", as_written("(project, kpis)"),
                  [](const Args& a) { store_updated_kpis(a["project"], a["kpis"]); });
    pykit::define(m, "assign_final_pipeline", as_written("(pipeline)"),
                  [](const Args& a) { assign_final_pipeline(a["pipeline"]); });
    pykit::define(m, "store_created_dataset", as_written("(adataset)"),
                  [](const Args& a) { store_created_dataset(a["adataset"]); });
    pykit::define(m, "validate_permissions_to_run_pipeline", as_written("(project)"),
                  [](const Args& a) { validate_permissions_to_run_pipeline(a["project"]); });

    pykit::with_doc(pykit::define(m, "store_created_snapshot", as_written("(snapshot)"),
                                  [](const Args& a) { store_created_snapshot(a["snapshot"]); }),
                    "Store a created snapshot");
    pykit::with_doc(pykit::define(m, "record_distributions", as_written("(snapshot)"),
                                  [](const Args& a) { record_distributions(a["snapshot"]); }),
                    "Record and submit data distributions for data belonging to a scan");
    pykit::with_doc(pykit::define(m, "record_dataprofile", as_written("(snapshot)"),
                                  [](const Args& a) { record_dataprofile(a["snapshot"]); }),
                    "Record and submit data profiles for datasets belonging to a snapshot");

    pykit::define(m, "create_segment_record", as_written("(asegment)"),
                  [](const Args& a) { return create_segment_record(a["asegment"]); });
    pykit::define(m, "create_issue_record", as_written("(segments, aissue)"),
                  [](const Args& a) { return create_issue_record(a["segments"], a["aissue"]); });
    pykit::define(m, "create_issueaggregate_record", as_written("(aissue_aggregate)"),
                  [](const Args& a) { return create_issueaggregate_record(a["aissue_aggregate"]); });
    pykit::with_doc(pykit::define(m, "get_metric_from_pipeline", as_written("(pipeline, metric_type)"),
                                  [](const Args& a) { return get_metric_from_pipeline(a["pipeline"], a["metric_type"]); }),
                    "Get Metrics from a pipeline");
    pykit::with_doc(pykit::define(m, "create_metric_record", as_written("(metric_dict)"),
                                  [](const Args& a) { return create_metric_record(a["metric_dict"]); }),
                    "Create a metric db record");

    pykit::define(m, "scan_started", as_written("(snapshot, scan_ref, scan_type)"),
                  [](const Args& a) { scan_started(a["snapshot"], a["scan_ref"], a["scan_type"]); });
    pykit::define(m, "scan_finished", as_written("(_, scan_record, pipelines, scan_function=None)"),
                  [](const Args& a) { scan_finished(a["scan_record"], a["pipelines"], a["scan_function"]); });

    pykit::define(m, "push_content_to_dashboard", as_written("(record)"),
                  [](const Args& a) { push_content_to_dashboard(a["record"]); });
    pykit::def(m, "register_db_handlers", &register_db_handlers);

    py::list all;
    all.append("register_db_handlers");
    m.attr("__all__") = all;
}

// orva.snapshots: the snapshot record (a dataset, an optional comparison dataset and an optional
// model of a project at a stage), its manager, and the frame in which every scan method runs. The
// scan methods themselves live in snapshots_<family>.cpp. A new snapshot announces itself with
// `SNAPSHOT_CREATED` and the persistence handlers store it; snapshots found by lookup are rebuilt
// descriptions without datasets or model.
#include "orva/snapshots.hpp"
#include "pykit/idioms.hpp"
#include "orva/pipeline_output.hpp"
#include "orva/saas/remote_items.hpp"
#include "orva/utils.hpp"

namespace py = pybind11;
namespace ev = orva::db::events;

namespace orva::snapshots {

namespace {
// Has internal linkage, so code outside this file reaches these names through `global`.
pykit::ModuleGlobals module_globals("orva.snapshots");

using orva::utils::release_free_heap;

// Releases the free heap when the scope ends, also when it ends by an exception.
struct FreeHeapOnExit {
    // A destructor is noexcept by default, so an exception leaving `release_free_heap` here would
    // end the process.
    ~FreeHeapOnExit() { release_free_heap(); }
};
}  // namespace

py::object global(const char* name) { return module_globals.get(name); }

// Imports the module when called, not when this one loads, so a pipeline's module is loaded at its
// first use; later calls find it in Python's module cache.
py::object pipeline_class(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

// Announces the scan and returns its record. `scan_ref` is an out-parameter: an event handler has
// to put the record under "scan", and without that the lookup at the end raises KeyError.
// `scan_type` is the name of a `ScanType_` member.
py::object start_scan(py::object snapshot, const char* scan_type) {
    py::dict scan_ref;
    ev::handle_event(ev::event("SCAN_STARTED"),
                     py::make_tuple(snapshot, scan_ref, global("ScanType_").attr(scan_type)));
    return scan_ref[py::str("scan")];
}

// The order segments, issues, aggregates is fixed, because `output_to_dataframe` tells the three
// apart by position alone.
py::object result_tables(py::object pipeline) {
    return global("output_to_dataframe")(py::make_tuple(
        pipeline.attr("get_segments")(), pipeline.attr("get_issues_output")(), pipeline.attr("get_aggregate_issues")()));
}

// Closes the scan opened by `start_scan`, whose result is passed as `record`. The event receives
// the whole list of pipelines, while the returned tables come from `result_pipeline` alone. The
// event is handled first, so an exception from it means no tables are returned.
py::object finish_scan(py::object snapshot, py::object record, py::list pipelines, py::object result_pipeline,
                       const char* method) {
    py::object finished = ev::event("SCAN_FINISHED");
    // `method` is the name of a snapshot attribute, whose `__name__` goes out as a fourth event
    // argument. A null pointer leaves that argument out altogether.
    if (method)
        ev::handle_event(finished, py::make_tuple(snapshot, record, pipelines, snapshot.attr(method).attr("__name__")));
    else
        ev::handle_event(finished, py::make_tuple(snapshot, record, pipelines));
    return result_tables(result_pipeline);
}

// Raises NotImplementedError naming the method and the backend unless the dataset's backend equals
// `PANDAS`.
void require_pandas(const char* method, py::object dataset) {
    py::object backend = dataset.attr("data_backend");
    if (backend.not_equal(global("DataBackend").attr("PANDAS")))
        pykit::raise(PyExc_NotImplementedError, std::string(method) + " not implemented for " +
                                                    py::str(backend).cast<std::string>() + " backend.");
}

// Subclasses of `BiasDataset` pass; other datasets raise ValueError.
void require_bias_dataset(py::object dataset) {
    if (!py::isinstance(dataset, global("BiasDataset")))
        pykit::raise(PyExc_ValueError, "The snapshot (class " + py::str(dataset.attr("__class__")).cast<std::string>() +
                                           ") does  not contain an appropriate dataset for this scan.");
}

// Turns a measure's name into the registry member that carries it as `__name__`. The comparison is
// Python equality, so passing the measure function itself matches nothing. Without a match a
// ValueError is raised, made of `message` and the value in double quotes.
py::object correlation_measure(py::object value, const char* message) {
    py::list registry = global("CORRELATION_MEASURES");
    for (py::handle measure : registry)
        if (value.equal(measure.attr("__name__"))) return py::reinterpret_borrow<py::object>(measure);
    pykit::raise(PyExc_ValueError, std::string(message) + "\"" + py::str(value).cast<std::string>() + "\"");
}

// Two percent of the training rows, or of the validation rows when there are no training rows:
// 1000 training rows give 20.0, while 0 training and 500 validation rows give 10.0. The result is
// not rounded to a whole number.
py::object default_group_size(py::object dataset) {
    py::object rows = dataset.attr("number_of_training_samples");
    if (!(rows > py::int_(0))) rows = dataset.attr("number_of_validation_samples");
    // The C call returns a new reference, which `reinterpret_steal` takes over without another
    // increment; null means a Python exception is already set.
    PyObject* product = PyNumber_Multiply(rows.ptr(), py::float_(0.02).ptr());
    if (!product) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(product);
}

namespace {

// Uses the repr, so strings appear quoted in messages and "1" can be told from 1.
std::string text_of(py::handle value) { return py::repr(value).cast<std::string>(); }

// A UserWarning pointing at the caller of the scan.
void warn(const std::string& message) {
    // Stack level 1 is the innermost Python frame, which is the caller since native code adds
    // none. The call returns -1 when a warning filter turns the warning into an error, and that
    // exception has to be passed on.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

// `numbers.Real` covers int, float and NumPy's real scalars. It also covers bool, a subclass of
// int.
bool is_number(py::handle value) { return py::isinstance(value, py::module_::import("numbers").attr("Real")); }

// Accepts mappings other than dict, so callers convert the value before iterating it as a dict.
bool is_mapping(py::handle value) {
    return py::isinstance(value, py::module_::import("collections.abc").attr("Mapping"));
}

// A (low, high) pair of numbers: a list, tuple or array of two numbers.
bool is_interval(py::handle value) {
    // Text and bytes are sequences as well and are refused first: the items of `b"ab"` are
    // integers, so it would otherwise pass as a pair of numbers.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PySequence_Check(value.ptr())) return false;
    Py_ssize_t n = PySequence_Size(value.ptr());
    // Some objects look like sequences but have no length, such as a zero-dimensional array. The
    // pending exception must be cleared, since this function answers false instead of raising.
    if (n < 0) {
        PyErr_Clear();
        return false;
    }
    if (n != 2) return false;
    py::sequence pair = py::reinterpret_borrow<py::sequence>(value);
    // Checking the items also refuses nested data: a two-by-two array has length 2, but its items
    // are arrays.
    return is_number(pair[0]) && is_number(pair[1]);
}

// The names among `names` that no member of `registry` has, in the order given.
py::list unknown_names(py::handle names, py::handle registry) {
    py::list known;  // compared by equality: a name need not be hashable
    // Registry members are known by their `__name__`, so each of them must have one.
    for (py::handle member : registry) known.append(member.attr("__name__"));
    py::list unknown;
    for (py::handle name : names) {
        // The result has three states: 1 for found, 0 for absent and -1 for a comparison that
        // raised.
        int found = PySequence_Contains(known.ptr(), name.ptr());
        if (found < 0) throw py::error_already_set();
        // A name given twice is reported twice. For a mapping the loop runs over its keys, which
        // is how thresholds are checked.
        if (!found) unknown.append(name);
    }
    return unknown;
}

// The names' reprs, separated by commas.
std::string listed(py::handle names) {
    std::string out;
    // The separator goes in front of each name but the first, so the names a and b give `'a',
    // 'b'`.
    for (py::handle name : names) out += (out.empty() ? "" : ", ") + text_of(name);
    return out;
}

// Returns the thresholds the scan is to use. None and a valid mapping come back as given, and a
// bare pair becomes None with a warning. Anything else raises TypeError.
py::object checked_thresholds(const ScanArguments& args) {
    py::object thresholds = args.thresholds;
    if (thresholds.is_none()) return thresholds;
    if (!is_mapping(thresholds)) {
        // A bare pair such as (0.1, 0.9) names no metric, so it is dropped and the scan can go on;
        // a lone 0.5 falls through to the TypeError.
        if (is_interval(thresholds)) {
            warn(std::string(args.method) + ": thresholds " + text_of(thresholds) +
                 " name no metric and are ignored; give them as {metric name: (low, high)}.");
            return py::none();
        }
        pykit::raise(PyExc_TypeError, std::string(args.method) +
                                          ": thresholds must map metric names to (low, high) pairs of numbers, not " +
                                          text_of(thresholds));
    }
    // The conversion to dict lets other mapping types be iterated here. The first value that is
    // not a pair of numbers stops the check, before unknown names are looked at.
    for (auto item : py::reinterpret_borrow<py::dict>(py::dict(thresholds)))
        if (!is_interval(item.second))
            pykit::raise(PyExc_TypeError, std::string(args.method) + ": thresholds[" + text_of(item.first) +
                                              "] must be a (low, high) pair of numbers, not " + text_of(item.second));
    // Unknown names only cause a warning and stay in the returned mapping. Without a registry
    // there is nothing to compare with, so the check is skipped.
    if (!args.registry.is_none()) {
        py::list unknown = unknown_names(thresholds, args.registry);
        if (py::len(unknown) > 0)
            warn(std::string(args.method) + ": thresholds of " + listed(unknown) +
                 " are ignored: no metric of this scan has that name.");
    }
    return thresholds;
}

void check_names(const ScanArguments& args) {
    // A single string is left unchecked, because iterating it would compare its characters: "mae"
    // would be reported as m, a and e.
    if (args.names.is_none() || args.registry.is_none() || PyUnicode_Check(args.names.ptr())) return;
    py::list unknown = unknown_names(args.names, args.registry);
    if (py::len(unknown) > 0)
        warn(std::string(args.method) + ": " + args.names_argument + " " + listed(unknown) +
             " ignored: no metric of this scan has that name.");
}

// Encoders may be absent, but when given each value must offer a callable `inverse_transform`. A
// bad entry raises TypeError, unlike an unknown metric name, which only warns.
void check_encoders(const ScanArguments& args) {
    py::object encoders = args.encoders;
    if (encoders.is_none()) return;
    if (!is_mapping(encoders))
        pykit::raise(PyExc_TypeError, std::string(args.method) +
                                          ": encoders must map column names to label encoders, not " + text_of(encoders));
    for (auto item : py::reinterpret_borrow<py::dict>(py::dict(encoders))) {
        // The default makes a missing attribute and one set to None the same case.
        py::object inverse = py::getattr(item.second, "inverse_transform", py::none());
        if (inverse.is_none() || !PyCallable_Check(inverse.ptr()))
            pykit::raise(PyExc_TypeError, std::string(args.method) + ": encoders[" + text_of(item.first) +
                                              "] must be a label encoder (with inverse_transform), not " +
                                              text_of(item.second));
    }
}

// A fitted model predicts a few rows up front, so that one whose outputs do not fit the rows is
// refused before the scan is recorded (the model checks its outputs on every prediction).
void check_model_outputs(const ScanArguments& args) {
    // Nothing is predicted without rows or when the model has no `model_fitted` value. A model of
    // None ends here too, as it has no such attribute.
    if (args.rows.is_none() || py::getattr(args.model, "model_fitted", py::none()).is_none()) return;
    // Rows that cannot be cut with `head`, or that are empty, give nothing to try the model on.
    if (!py::hasattr(args.rows, "head") || py::len(args.rows) == 0) return;
    // The predictions are thrown away; what counts is that an exception raised by `predict`
    // reaches the caller.
    args.model.attr("predict")(args.rows.attr("head")(5));
}

}  // namespace

// Runs the checks of a scan's arguments. A scan must go on with the returned thresholds, not with
// those it was given, since a bare pair has been replaced by None. The model is tried last, so
// wrong argument types are reported before any prediction is made.
py::object check_scan_arguments(const ScanArguments& args) {
    py::object thresholds = checked_thresholds(args);
    check_names(args);
    check_encoders(args);
    check_model_outputs(args);
    return thresholds;
}

// Wraps `body` and sets it as an attribute of the finished `Snapshot` class, so the class must be
// built before this is called. With `decorated`, the function is also passed through
// `use_config_for_missing_args`.
void add_method(py::module_& m, const char* name, const char* signature, pykit::Body body, bool decorated) {
    // A scan starts and ends without the free heap of what ran before it.
    pykit::Body scan = [body = std::move(body)](const pykit::Args& a) {
        release_free_heap();
        // Declared before `body` is called, so its destructor runs after the locals of the body
        // are gone and can release what they freed.
        FreeHeapOnExit release;
        return body(a);
    };
    py::object fn = pykit::function_from(name, std::string("Snapshot.") + name, "orva.snapshots", signature,
                                         m.attr("__dict__"), std::move(scan));
    global("Snapshot").attr(name) = decorated ? orva::config::use_config_for_missing_args(fn) : fn;
}

namespace {

// -----------------------------------------------------------------------------------------------
// The snapshot record

void calculate_significant_features(py::object self) {
    // Ranks the validation features by permutation importance and stores the names of the
    // strongest, at most 20. Does nothing for a backend other than pandas or without a model.
    py::object dataset = self.attr("dataset");
    if (dataset.attr("data_backend").not_equal(global("DataBackend").attr("PANDAS"))) return;
    py::object model = self.attr("model");
    if (!truthy(model)) return;
    // An unfitted model is fitted in place on the training data, so the snapshot's own model
    // object is changed by this call.
    if (!truthy(model.attr("model_fitted")))
        model.attr("fit")(dataset.attr("features_training"), dataset.attr("target_training"));
    py::object x_valid = dataset.attr("features_validation");
    py::object y_valid = dataset.attr("target_validation");
    py::object columns = dataset.attr("feature_names");
    // Each feature is shuffled 30 times and the drop in the score is averaged. The fixed random
    // state makes the shuffles repeatable.
    py::object result = py::module_::import("sklearn.inspection")
                            .attr("permutation_importance")(model, x_valid, y_valid, py::arg("n_repeats") = 30,
                                                            py::arg("random_state") = 0);
    // `argsort` sorts ascending, so the loop below walks it backwards: means of 0.1, 0.5 and 0.3
    // give the order 0, 2, 1, and the names are appended for columns 1, 2, 0.
    py::object order = py::module_::import("numpy").attr("argsort")(result.attr("importances_mean"));
    py::list features = self.attr("significant_features");
    py::ssize_t n = py::len(order);
    for (py::ssize_t i = n - 1; i >= 0; --i) features.append(columns[order[py::int_(i)]]);
    // The names were appended to the snapshot's existing list; with 25 features a new list of the
    // first 20 replaces it.
    if (py::len(features) > 20) self.attr("significant_features") = features[py::slice(0, 20, 1)];
}

// The stored text of significant features as a list of names ("" gives one empty name).
py::object split_features(py::object text) {
    // None is replaced first, since it has no `split`.
    if (!truthy(text)) text = py::str("");
    return text.attr("split")(",");
}

py::object build_snapshot(py::module_& m) {
    py::module_ builtins = py::module_::import("builtins");
    py::object optional = py::module_::import("typing").attr("Optional");
    py::object str = builtins.attr("str");
    py::object stages = py::module_::import("orva.snapshot_stage");

    pykit::DataclassBuilder b(m, "Snapshot");
    // The first six fields have no default and must precede those that do, as dataclasses require.
    // `project` is typed by a string, so its module need not be imported here. The two factories
    // give each snapshot its own store and feature list instead of shared ones.
    b.field("id", optional[str])
        .field("name", str)
        .field("dataset", m.attr("AbstractDataset"))
        .field("model", m.attr("BaseModel"))
        .field("project", py::str("orva.projects.Project"))
        .field("comparison_dataset", m.attr("AbstractDataset"))
        .field("bias_params", optional[m.attr("BiasParams")], py::none())
        .field("stage", stages.attr("SnapshotStage"), stages.attr("SnapshotStage").attr("PRE_PRODUCTION"))
        .field("status", stages.attr("SnapshotStatus"), stages.attr("SnapshotStatus").attr("INITIAL"))
        .field_factory("store", m.attr("Store"), m.attr("Store"))
        .field_factory("significant_features", builtins.attr("list"), builtins.attr("list"))
        .field("generate_data_profiles", builtins.attr("bool"), py::bool_(false))
        .field("enable_significance_calculation", builtins.attr("bool"), py::bool_(false))
        .field("pipeline_id", optional[str], py::none())
        .field("run_id", optional[str], py::none());
    // An id of None marks a new snapshot, which is then announced; one built with an id is a
    // description of a stored snapshot and stops at the check.
    b.define("__post_init__", pykit::as_written("(self)"), [](const pykit::Args& a) {
        py::object self = a["self"];
        if (!self.attr("id").is_none()) return;
        // Calculated before the event, so that its handlers already see the significant features.
        if (truthy(self.attr("enable_significance_calculation"))) self.attr("calculate_significant_features")();
        ev::handle_event(ev::event("SNAPSHOT_CREATED"), py::make_tuple(self));
        release_free_heap();
    });
    // Two snapshots are equal when their ids are. One without an id equals nothing, not even
    // itself when compared with `==`.
    b.define("__eq__", "(self, other) -> bool", [](const pykit::Args& a) -> py::object {
        py::object self = a["self"], other = a["other"];
        if (!py::isinstance(other, global("Snapshot"))) return py::bool_(false);
        if (self.attr("id").is_none()) return py::bool_(false);
        PyObject* result = PyObject_RichCompare(self.attr("id").ptr(), other.attr("id").ptr(), Py_EQ);
        if (!result) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    });
    // Follows `__eq__` by hashing the id alone. The id must therefore not change while the
    // snapshot is in a set or is a dict key.
    b.define("__hash__", pykit::as_written("(self)"),
             [](const pykit::Args& a) { return py::hash(a["self"].attr("id")); });
    // A class method of the record with the signature `sig` and the body `body`.
    auto classmethod = [&](const char* name, const char* sig, pykit::Body body) {
        b.attr(name, builtins.attr("classmethod")(pykit::function_from(
                         name, std::string("Snapshot.") + name, "orva.snapshots", pykit::as_written(sig),
                         m.attr("__dict__"), std::move(body))));
    };
    // Rebuilds a snapshot from its table row. The row's id is passed on, which keeps
    // `__post_init__` from announcing the snapshot again.
    classmethod("from_record", "(cls, record, project)", [](const pykit::Args& a) {
        py::object cls = a["cls"], record = a["record"], project = a["project"];
        return cls(py::arg("id") = record.attr("id"), py::arg("name") = record.attr("name"),
                   py::arg("dataset") = py::none(), py::arg("model") = py::none(),
                   py::arg("project") = project, py::arg("comparison_dataset") = py::none(),
                   py::arg("bias_params") = py::none(), py::arg("stage") = record.attr("stage"),
                   py::arg("status") = record.attr("status"),
                   py::arg("significant_features") = split_features(record.attr("significant_features")),
                   py::arg("pipeline_id") = record.attr("pipeline_id"),
                   py::arg("run_id") = record.attr("run_id"));
    });
    // Does the same for a dictionary from the dashboard. Here the id can be None, and then
    // constructing the snapshot announces it as a new one.
    classmethod("from_json", "(cls, record_json, project)", [](const pykit::Args& a) {
        py::object cls = a["cls"], json = a["record_json"], project = a["project"];
        auto key = [&](const char* k) { return json[py::str(k)]; };
        // These lookups have no default, so a missing key raises; `get_all` therefore names all
        // seven keys when it prepares the items.
        py::object id = key("id"), name = key("name"), stage = key("stage"), status = key("status");
        py::object features = split_features(key("significant_features"));
        py::object pipeline_id = key("pipeline_id"), run_id = key("run_id");
        return cls(py::arg("id") = id, py::arg("name") = name, py::arg("dataset") = py::none(),
                   py::arg("model") = py::none(), py::arg("project") = project,
                   py::arg("comparison_dataset") = py::none(), py::arg("stage") = stage,
                   py::arg("status") = status, py::arg("significant_features") = features,
                   py::arg("pipeline_id") = pipeline_id, py::arg("run_id") = run_id);
    });
    b.define("calculate_significant_features", "(self) -> None",
             [](const pykit::Args& a) { calculate_significant_features(a["self"]); });
    // Returns the stored scans as `Scan` records. A snapshot without an id has no rows to look for
    // and gives an empty list without opening a session.
    b.define("get_all_scans", "(self) -> List[Scan]", [](const pykit::Args& a) {
        py::list scans;
        py::object id = a["self"].attr("id");
        if (!truthy(id)) return scans;
        py::object rows = global("get_session")()
                              .attr("query")(global("ScanRecord"))
                              .attr("filter_by")(py::arg("snapshot_id") = id);
        py::object from_record = global("Scan").attr("from_record");
        for (py::handle row : rows) scans.append(from_record(row));
        return scans;
    });
    return b.build();
}

// -----------------------------------------------------------------------------------------------
// The snapshot manager

py::object create_snapshot(const pykit::Args& a) {
    py::object pipeline_id = a["pipeline_id"], pipeline_run_id = a["pipeline_run_id"];
    py::object details = global("get_pipeline_details")();
    // The two values are filled in separately: a caller who passes only `pipeline_id` keeps it and
    // still gets the run id of the current pipeline. Without pipeline details both stay as given.
    if (pipeline_id.is_none() && !details.is_none()) pipeline_id = details.attr("name");
    if (pipeline_run_id.is_none() && !details.is_none()) pipeline_run_id = details.attr("run_id");
    py::dict kwargs;
    // The explicit None makes `__post_init__` treat the snapshot as new and announce it.
    kwargs["id"] = py::none();
    kwargs["name"] = a["name"];
    kwargs["dataset"] = a["dataset"];
    kwargs["comparison_dataset"] = a["comparison_dataset"];
    kwargs["model"] = a["model"];
    kwargs["project"] = a["self"].attr("_project");
    kwargs["generate_data_profiles"] = a["generate_data_profiles"];
    kwargs["enable_significance_calculation"] = a["enable_significance_calculation"];
    kwargs["pipeline_id"] = pipeline_id;
    kwargs["run_id"] = pipeline_run_id;
    // Extra keyword arguments of `create`, such as `stage`, reach the `Snapshot` constructor this
    // way.
    return pykit::call_with_keywords(global("Snapshot"), kwargs, a.varkw());
}

// The query of the stored snapshots of the manager's project.
py::object project_rows(py::object manager) {
    // The query is returned unexecuted, so `get_by_name` can narrow it further and `get_all` can
    // run it as it is.
    return global("get_session")()
        .attr("query")(global("SnapshotRecord"))
        .attr("filter_by")(py::arg("project_id") = manager.attr("_project").attr("id"));
}

void build_manager(py::module_& m) {
    pykit::ClassBuilder b(m, "SnapshotManager");
    // The constructor keeps the project as `_project`, which the methods below read.
    b.storing_init(pykit::as_written("(self, _project)"));
    b.define("create",
             "(self, *, name: str, dataset: AbstractDataset, model: BaseModel, "
             "comparison_dataset: Optional[AbstractDataset] = None, generate_data_profiles: bool = False, "
             "enable_significance_calculation: bool = False, pipeline_id: Optional[str] = None, "
             "pipeline_run_id: Optional[str] = None, **params) -> Snapshot",
             &create_snapshot);
    b.define("get_by_id", "(self, snapshot_id) -> Optional[Snapshot]", [](const pykit::Args& a) -> py::object {
        py::object row = global("get_session")().attr("get")(global("SnapshotRecord"), a["snapshot_id"]);
        // An unknown id gives None instead of an exception.
        if (row.is_none()) return py::none();
        return global("Snapshot").attr("from_record")(row, a["self"].attr("_project"));
    });
    b.define("get_by_name", "(self, name: str) -> Optional[Snapshot]", [](const pykit::Args& a) -> py::object {
        // Names are unique only within a project: search this project's snapshots alone.
        py::object self = a["self"];
        py::object row = project_rows(self).attr("filter_by")(py::arg("name") = a["name"]).attr("first")();
        if (row.is_none()) return py::none();
        return global("Snapshot").attr("from_record")(row, self.attr("_project"));
    });
    // Joins the project's stored snapshots with those of the dashboard. Calling it can create
    // snapshots, because a dashboard item without an id is announced when it is built.
    b.define("get_all", "(self) -> List[Snapshot]", [](const pykit::Args& a) {
        py::object self = a["self"];
        py::object project = self.attr("_project");
        py::object snapshot = global("Snapshot");
        py::object rows = project_rows(self).attr("all")();
        // The set compares by id, so a dashboard snapshot whose id is already stored locally is
        // not added again and the local one stays.
        py::set snapshots;
        py::set names;
        for (py::handle row : rows) {
            snapshots.add(snapshot.attr("from_record")(row, project));
            names.add(row.attr("name"));
        }
        // A project without an id cannot be asked for on the dashboard, so only the local rows are
        // returned.
        if (truthy(project.attr("id"))) {
            py::dict args;
            args["project"] = project.attr("id");
            py::object remote = global("fetch_item")("/api/sync/snapshot", "snapshots", py::list(), args);
            // A dashboard snapshot without an identifier is stored as a new snapshot of the project,
            // once: from then on the local snapshot of its name stands for it.
            py::list items = orva::saas::remote_items(
                remote, "snapshot", {"id", "name", "stage", "status", "significant_features", "pipeline_id", "run_id"});
            for (py::handle item : items) {
                py::object name = item["name"];
                // Without this check each call would announce the same item as new once more. An
                // item that has an id is never skipped by its name.
                if (item["id"].is_none() && names.contains(name)) continue;
                // Recorded at once, so that of two items named "v1" without ids in one response
                // only the first creates a snapshot.
                names.add(name);
                snapshots.add(snapshot.attr("from_json")(item, project));
            }
        }
        // A set has no defined order, so callers cannot rely on the order of this list.
        return py::list(snapshots);
    });
    b.build();
}

// Turns the three parts of a scan's output into frames, by position: segments, issues and
// aggregates.
py::object output_to_dataframe(const pykit::Args& a) {
    py::object output = a["output"];
    return py::make_tuple(orva::records_frame(output[py::int_(0)]), orva::records_frame(output[py::int_(1)]),
                          orva::records_frame(output[py::int_(2)]));
}

}  // namespace

}  // namespace orva::snapshots

ORVA_MODULE("orva.snapshots", m) {
    using namespace orva::snapshots;
    // Must come before the first use of `global`, which reads from this binding.
    module_globals.bind(m);
    pykit::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Sequence", "Tuple"});
    py::object pandas = py::module_::import("pandas");
    pykit::import_names(m, "orva.biasparams", {"BiasParams"});
    pykit::import_names(m, "orva.config", {"get_pipeline_details", "use_config_for_missing_args"});
    pykit::import_names(m, "orva.datasets.abstract_dataset", {"AbstractDataset"});
    pykit::import_names(m, "orva.datasets.backend", {"DataBackend"});
    pykit::import_names(m, "orva.datasets.bias_dataset", {"BiasDataset"});
    pykit::import_names(m, "orva.db.events", {"Events", "handle_event"});
    pykit::import_names(m, "orva.db.models.scan", {"ScanType_"});
    // The table classes are called `Scan` and `Snapshot`, like the record classes of this module,
    // so they are stored under other names to keep both reachable.
    m.attr("ScanRecord") = py::module_::import("orva.db.models.scan").attr("Scan");
    m.attr("SnapshotRecord") = py::module_::import("orva.db.models.snapshot").attr("Snapshot");
    pykit::import_names(m, "orva.db.models.session", {"get_session"});
    pykit::import_names(m, "orva.drift_measures", {"CONCEPT_DRIFT_MEASURES", "DRIFT_MEASURES"});
    pykit::import_names(m, "orva.measures", {"CORRELATION_MEASURES"});
    pykit::import_names(m, "orva.metrics", {"accuracy", "equal_opportunity"});
    pykit::import_names(m, "orva.model", {"BaseModel"});
    pykit::import_names(m, "orva.pipeline", {"DEFAULT_ISSUE_LIMIT"});
    pykit::import_names(m, "orva.saas.fetch", {"fetch_item"});
    pykit::import_names(m, "orva.scans", {"Scan"});
    pykit::import_names(m, "orva.store", {"Store"});
    pykit::import_names(m, "orva.transforms", {"LabelEncoder"});

    m.attr("SegmentsType") = pandas.attr("DataFrame");
    m.attr("IssuesType") = pandas.attr("DataFrame");
    m.attr("AggregateIssuesType") = pandas.attr("DataFrame");
    // Subscripting with a tuple is the same as writing `Tuple[SegmentsType, IssuesType,
    // AggregateIssuesType]`, so the aliases and the typing import have to exist first.
    m.attr("ScanResult") =
        m.attr("Tuple")[py::make_tuple(m.attr("SegmentsType"), m.attr("IssuesType"), m.attr("AggregateIssuesType"))];

    pykit::define(m, "output_to_dataframe", "(output: Tuple[Any, Any, Any]) -> ScanResult", &output_to_dataframe);
    // Reads `AbstractDataset`, `BaseModel`, `BiasParams` and `Store` from the module as field
    // types, so it has to follow the imports. The manager comes after it because its signatures
    // name `Snapshot`.
    build_snapshot(m);
    build_manager(m);
}

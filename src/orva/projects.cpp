// orva.projects: the user's projects. A project is a named container of snapshots (reached through
// its snapshot manager) and of the key performance indicators reported to it. Projects never write
// rows themselves: a new one announces itself with `PROJECT_CREATED`, a change with
// `PROJECT_UPDATED`, and the persistence handlers store them. `open` and `get_all_projects` list the
// local rows, merged with the dashboard's projects when the user is logged in.
#include "orva/db/events.hpp"
#include "orva/db/models/table.hpp"
#include "orva/saas/remote_items.hpp"

namespace py = pybind11;
namespace ev = orva::db::events;

namespace {

pykit::ModuleGlobals module_globals("orva.projects");

using pykit::truthy;

// The indicators every project starts with, in order; the lists are made anew for each project.
void set_default_kpis(py::object kpis) {
    auto set_default = [&](const char* key, py::object value) { kpis.attr("setdefault")(key, value); };
    set_default("nr_issues_found", py::int_(0));
    set_default("nr_issues_tested", py::int_(0));
    set_default("nr_pipelines_run", py::int_(0));
    set_default("types_pipeline_run", py::list());
    set_default("data_pipeline_kpis", py::list());
    set_default("debias_pipeline_kpis", py::list());
    set_default("percentage_fn_privileged", py::int_(0));
    set_default("percentage_fn_unprivileged", py::int_(0));
    set_default("diff_priv_unpriv_due_mislabel", py::int_(0));
    set_default("additional_good_customers_potential_gain", py::int_(0));
    set_default("decrease_in_diff_priv_unpriv_due_mislabel", py::int_(0));
    set_default("decrease_in_nr_customers_mislabeled_due_bias", py::int_(0));
    set_default("percentage_capture_additional_good_customers", py::int_(0));
}

const char* const kFinalKpis[] = {"decrease_in_diff_priv_unpriv_due_mislabel",
                                  "decrease_in_nr_customers_mislabeled_due_bias",
                                  "percentage_capture_additional_good_customers"};
const char* const kInitialKpis[] = {"percentage_fn_privileged", "percentage_fn_unprivileged",
                                    "diff_priv_unpriv_due_mislabel", "additional_good_customers_potential_gain"};

// Whether a stored project other than `self` holds the name `name` (names are unique). A failed
// read leaves the thread's session usable.
bool name_taken(py::handle self, py::handle name) {
    py::object record = module_globals.get("ProjectRecord");
    py::object session = module_globals.get("get_session")();
    return orva::db::models::in_unit(session, [&] {
        py::object query = session.attr("query")(record.attr("id")).attr("filter_by")(py::arg("name") = name);
        py::object id = self.attr("id");
        if (!id.is_none()) query = query.attr("filter")(record.attr("id").attr("__ne__")(id));
        return !query.attr("first")().is_none();
    });
}

std::string taken_name_message(py::handle name) {
    return "A project named " + py::repr(name).cast<std::string>() + " already exists: project names are unique";
}

// After a failed update the object takes `column` back from its stored row, whatever the failure
// left there (the old value when nothing was written); without a readable row, the old value.
void resync_attribute(py::handle self, const char* attribute, const char* column, py::handle old) {
    py::object value = py::reinterpret_borrow<py::object>(old);
    try {
        py::object id = self.attr("id");
        py::object session = module_globals.get("get_session")();
        if (!id.is_none()) orva::db::models::in_unit(session, [&] {
            py::object row = session.attr("get")(module_globals.get("ProjectRecord"), id);
            if (!row.is_none()) value = row.attr(column);
        });
    } catch (py::error_already_set&) {
        // The database cannot be read: the object keeps the value it had.
    }
    self.attr(attribute) = value;
}

// Sets `attribute` to `value` and announces the change, when the value differs; the persistence
// handler stores it in the row's `column`. A name that another project holds is refused before
// anything changes. When storing fails, the object keeps what its row holds and the error
// propagates (a name taken meanwhile by another writer is refused as above).
void update_attribute(py::object self, const char* attribute, const char* column, py::object value) {
    if (!value.not_equal(self.attr(attribute))) return;
    const bool is_name = std::string(column) == "name";
    if (is_name && name_taken(self, value)) pykit::raise(PyExc_ValueError, taken_name_message(value));
    py::object old = self.attr(attribute);
    self.attr(attribute) = value;
    try {
        ev::handle_event(ev::event("PROJECT_UPDATED"), py::make_tuple(self));
    } catch (py::error_already_set& e) {
        resync_attribute(self, attribute, column, old);
        bool taken = false;
        if (is_name && e.matches(py::module_::import("sqlalchemy.exc").attr("IntegrityError"))) {
            try {
                taken = name_taken(self, value);
            } catch (py::error_already_set&) {
            }
        }
        if (!taken) throw;
        py::raise_from(e, PyExc_ValueError, taken_name_message(value).c_str());
        throw py::error_already_set();
    }
}

void update_kpis(const pykit::Args& a) {
    py::object self = a["self"], types_pipeline_run = a["types_pipeline_run"], nr_pipelines_run = a["nr_pipelines_run"],
               nr_issues_found = a["nr_issues_found"], nr_issues_tested = a["nr_issues_tested"],
               data_pipeline_kpis = a["data_pipeline_kpis"], debias_pipeline_kpis = a["debias_pipeline_kpis"],
               pipeline_object = a["pipeline_object"];
    py::object kpis = self.attr("kpis");
    if (truthy(types_pipeline_run)) kpis["types_pipeline_run"].attr("extend")(types_pipeline_run);
    kpis["types_pipeline_run"] = py::list(py::set(kpis["types_pipeline_run"]));
    for (auto [key, value] : {std::pair<const char*, py::object>{"nr_pipelines_run", nr_pipelines_run},
                              {"nr_issues_found", nr_issues_found},
                              {"nr_issues_tested", nr_issues_tested}}) {
        if (!truthy(value)) continue;
        py::object stored = kpis[key];
        PyObject* sum = PyNumber_InPlaceAdd(stored.ptr(), value.ptr());
        if (!sum) throw py::error_already_set();
        kpis[key] = py::reinterpret_steal<py::object>(sum);
    }
    if (truthy(data_pipeline_kpis)) kpis["data_pipeline_kpis"].attr("append")(data_pipeline_kpis);
    if (truthy(debias_pipeline_kpis)) kpis["debias_pipeline_kpis"].attr("append")(debias_pipeline_kpis);

    // A project that names its final (initial) pipeline keeps the report with the larger reduction
    // (difference); a plain project takes every report.
    if (truthy(debias_pipeline_kpis)) {
        bool take = !truthy(self.attr("get_final_pipeline")()) ||
                    kpis["decrease_in_diff_priv_unpriv_due_mislabel"] <=
                        debias_pipeline_kpis["decrease_in_diff_priv_unpriv_due_mislabel"];
        if (take) {
            // The reporting pipeline becomes the project's final one: a pipeline that defines
            // `assign_final` is told so, and one with an identifier is recorded with the project.
            py::object assign = py::getattr(pipeline_object, "assign_final", py::none());
            if (!assign.is_none()) assign();
            py::object pipeline_id = py::getattr(pipeline_object, "id", py::none());
            if (!pipeline_id.is_none()) self.attr("final_pipeline_id") = py::str(pipeline_id);
            for (const char* key : kFinalKpis) kpis[key] = debias_pipeline_kpis[key];
        }
    }
    if (truthy(data_pipeline_kpis)) {
        bool take = !truthy(self.attr("get_initial_pipeline")()) ||
                    kpis["diff_priv_unpriv_due_mislabel"] <= data_pipeline_kpis["diff_priv_unpriv_due_mislabel"];
        if (take)
            for (const char* key : kInitialKpis) kpis[key] = data_pipeline_kpis[key];
    }
    ev::handle_event(ev::event("PROJECT_KPIS_UPDATED"), py::make_tuple(self, kpis));
}

py::object kpis_dataframe(py::object self) {
    py::module_ pd = py::module_::import("pandas");
    py::object kpis = self.attr("kpis");
    auto table = [&](const char* key) {
        py::object records = kpis.attr("get")(key, py::none());
        return truthy(records) ? pd.attr("DataFrame").attr("from_dict")(records) : pd.attr("DataFrame")();
    };
    py::object result = pd.attr("concat")(py::make_tuple(table("data_pipeline_kpis"), table("debias_pipeline_kpis")));
    result.attr("reset_index")(py::arg("drop") = true, py::arg("inplace") = true);
    return result;
}

void build_project(py::module_& m) {
    pykit::ClassBuilder b(m, "Project");
    b.define(
        "__init__",
        "(self, name: str, _id: Optional[str] = None, _kpis: Optional[dict] = None, "
        "selection_criteria: Optional[str] = None)",
        [](const pykit::Args& a) {
            py::object self = a["self"], id = a["_id"], kpis = a["_kpis"];
            self.attr("_name") = a["name"];
            self.attr("id") = id;
            self.attr("snapshots") = module_globals.get("SnapshotManager")(self);
            self.attr("run_validated") = false;
            py::object own = truthy(kpis) ? kpis : py::dict();
            self.attr("kpis") = own;
            set_default_kpis(own);
            self.attr("_selection_criteria") = a["selection_criteria"];
            if (id.is_none()) ev::handle_event(ev::event("PROJECT_CREATED"), py::make_tuple(self));
        });
    b.property_rw(
        "name", [](py::object self) { return self.attr("_name"); },
        [](py::object self, py::object value) { update_attribute(self, "_name", "name", value); });
    b.property_rw(
        "selection_criteria", [](py::object self) { return self.attr("_selection_criteria"); },
        [](py::object self, py::object value) {
            update_attribute(self, "_selection_criteria", "selection_criteria", value);
        });
    b.define("__repr__", "(self) -> str", [](const pykit::Args& a) {
        py::object self = a["self"];
        return "<ORVA:Project [" + py::str(self.attr("id")).cast<std::string>() + "] \"" +
               py::str(self.attr("name")).cast<std::string>() + "\">";
    });
    b.define("_repr_html_", "(self) -> str", [](const pykit::Args& a) {
        py::object self = a["self"];
        return "\n<h3>" + py::str(self.attr("name")).cast<std::string>() + "</h3>\n<p>Project ID: " +
               py::str(self.attr("id")).cast<std::string>() + "</p>\n";
    });
    b.define_classmethod("from_record", pykit::as_written("(cls, record)"), [](const pykit::Args& a) {
        py::object record = a["record"];
        return a["cls"](py::arg("name") = record.attr("name"), py::arg("_id") = record.attr("id"),
                        py::arg("selection_criteria") = record.attr("selection_criteria"));
    });
    b.define_classmethod("from_json", pykit::as_written("(cls, record)"), [](const pykit::Args& a) {
        py::object record = a["record"];
        return a["cls"](py::arg("name") = record[py::str("name")], py::arg("_id") = record[py::str("id")]);
    });
    b.define("__hash__", pykit::as_written("(self)"),
             [](const pykit::Args& a) { return py::hash(a["self"].attr("_name")); });
    b.define(
        "__eq__", "(self, o: object) -> bool",
        [](const pykit::Args& a) -> bool {
            py::object self = a["self"], other = a["o"];
            if (!py::isinstance(other, module_globals.get("Project"))) return false;
            return self.attr("name").equal(other.attr("name"));
        });
    b.define("_get_project_record", pykit::as_written("(self, session)"), [](const pykit::Args& a) {
        return a["session"].attr("get")(module_globals.get("ProjectRecord"), a["self"].attr("id"));
    });
    b.define("get_initial_pipeline", pykit::as_written("(self)"), [](const pykit::Args&) { return py::none(); });
    b.define("get_final_pipeline", pykit::as_written("(self)"), [](const pykit::Args&) { return py::none(); });
    b.define("update_kpis",
             pykit::as_written("(self, types_pipeline_run=None, nr_pipelines_run=None, nr_issues_found=None, "
                               "nr_issues_tested=None, data_pipeline_kpis=None, debias_pipeline_kpis=None, "
                               "pipeline_object=None)"),
             &update_kpis);
    b.define("get_kpis", "(self) -> str", [](const pykit::Args& a) {
        return py::module_::import("json").attr("dumps")(a["self"].attr("kpis"), py::arg("indent") = 2);
    });
    b.define("get_kpis_dataframe", pykit::as_written("(self)"),
             [](const pykit::Args& a) { return kpis_dataframe(a["self"]); });
    b.define(
        "submit_data_summary", pykit::as_written("(self, data)"),
        [](const pykit::Args& a) {
            py::object data = a["data"];
            // A plain frame is summarised as a dataset of all its rows whose last column is the target.
            if (py::isinstance(data, py::module_::import("pandas").attr("DataFrame")))
                data = py::module_::import("orva.datasets.builders")
                           .attr("SimpleDatasetBuilder")
                           .attr("from_split_dataframes")(py::arg("training") = data)
                           .attr("build")();
            // The summary histograms of the data, recorded (and uploaded) by the charting module.
            py::module_::import("orva.charting").attr("generate_summary_histograms")(data);
        });
    b.build();
}

py::object get_all_projects() {
    py::object Project = module_globals.get("Project");
    py::object session = module_globals.get("get_session")();
    py::set projects;
    for (py::handle row : session.attr("query")(module_globals.get("ProjectRecord")).attr("all")())
        projects.add(Project.attr("from_record")(row));
    // A dashboard project without an identifier is stored as a new local project, once: from then
    // on the local project of its name stands for it.
    py::set names;
    for (py::handle project : projects) names.add(project.attr("name"));
    py::object remote = module_globals.get("fetch_item")("/api/sync/project", "projects", py::list());
    for (py::handle item : orva::saas::remote_items(remote, "project", {"id", "name"})) {
        py::object name = item["name"];
        if (item["id"].is_none() && names.contains(name)) continue;
        names.add(name);
        projects.add(Project.attr("from_json")(item));
    }
    return py::list(projects);
}

py::object open_project(py::object name, py::object create_if_missing) {
    for (py::handle project : get_all_projects())
        if (py::object(project.attr("name")).equal(name)) return py::reinterpret_borrow<py::object>(project);
    if (truthy(create_if_missing)) return module_globals.get("Project")(name);
    pykit::raise(PyExc_FileNotFoundError, "No existing project '" + py::str(name).cast<std::string>() + "'");
}

}  // namespace

ORVA_MODULE("orva.projects", m) {
    module_globals.bind(m);
    pykit::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
    pykit::import_names(m, "orva.db.events", {"Events", "handle_event"});
    pykit::import_names(m, "orva.db.models.session", {"get_session"});
    m.attr("ProjectRecord") = py::module_::import("orva.db.models.project").attr("Project");
    pykit::import_names(m, "orva.saas.fetch", {"fetch_item"});
    pykit::import_names(m, "orva.snapshots", {"SnapshotManager"});

    build_project(m);

    pykit::with_doc(pykit::define(m, "open", "(name: str, create_if_missing: bool = True) -> Project",
                                  [](const pykit::Args& a) { return open_project(a["name"], a["create_if_missing"]); }),
                    "Open a project, creating it if desired");
    pykit::define(m, "get_all_projects", "() -> List[Project]", [](const pykit::Args&) { return get_all_projects(); });
    py::list all;
    all.append("open");
    all.append("get_all_projects");
    m.attr("__all__") = all;
}

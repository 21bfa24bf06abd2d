// orva.pipeline: the scan machinery. A Pipeline runs its steps in order on the caller's thread with
// one shared Store and collects what they report (issues, data issues, aggregated issues, segments);
// a Pipeline in another pipeline's step list runs as a phase on that pipeline's store. A Step is the
// abstract unit of work.
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

// The logger depends on nothing but the module's logger and the given name, so __setstate__ can
// recreate it for a restored pipeline.
py::object child_logger(py::handle m, py::object name) { return m.attr("logger").attr("getChild")(name); }

// The result lists a pipeline reports into, in the order a run clears them.
// The instance attribute that indexes the held segments by rule (see add_segment).
constexpr const char* kSegmentIndex = "_segment_rules";
// __init__ creates these same four attributes from a list of its own; a name added here but not
// there would make the clearing loop in `run` fail on a missing attribute.
constexpr const char* kResultLists[] = {"issues", "dataissues", "segments", "aggregate_issues"};

// PipelineState is read from the module at once and so must already exist, while Store and
// Pipeline are looked up when a method runs. That lets `run` refer to the class being built here.
void build_pipeline(py::module_& m) {
    py::object state = m.attr("PipelineState");
    pykit::ClassBuilder b(m, "Pipeline");
    b.attr("TYPE", py::str("base"));
    b.define(
        "__init__",
        "(self, name: str = None, steps: 'List[Union[Pipeline, Step]]' = None, store: Store = None, "
        "inherit_store: Store = None, parent_pipeline: 'Pipeline' = None, record_to_db: bool = True, "
        "issue_storage_limit: int = 10000)",
        [m, state](const pykit::Args& a) {
            py::object self = a["self"], name = a["name"], store = a["store"], inherit_store = a["inherit_store"],
                       parent_pipeline = a["parent_pipeline"];
            py::object store_cls = m.attr("Store");
            // An empty name counts as not given. The default is asked of the instance, so a
            // subclass can supply its own naming.
            self.attr("name") = py::bool_(name) ? name : self.attr("default_pipeline_name")();
            self.attr("steps") = a["steps"];
            // The first match wins: a given store is used as it is, an inherited one becomes the
            // parent of a new store, and a `store` attribute already present (set by a subclass
            // before this call, say) is kept. Only then is an empty-handed pipeline given a new
            // store.
            if (py::bool_(store))
                self.attr("store") = store;
            else if (py::bool_(inherit_store))
                self.attr("store") = store_cls(py::arg("parent_store") = inherit_store);
            else if (!py::hasattr(self, "store"))
                self.attr("store") = store_cls();
            // Of the attributes this method assigns, only name, steps and store exist at this
            // point; set_pipeline cannot count on id, state or log.
            self.attr("store").attr("set_pipeline")(self);
            self.attr("state") = state.attr("IDLE");
            self.attr("deleted") = false;
            self.attr("child_pipelines") = py::list();
            self.attr("id") = py::str(py::module_::import("uuid").attr("uuid4")());
            self.attr("log") = child_logger(m, self.attr("name"));
            // The parent is held by id, not by reference, so a child does not keep its parent
            // alive; the `parent` property turns the id back into an object.
            self.attr("parent_id") = parent_pipeline.is_none() ? py::object(py::none()) : parent_pipeline.attr("id");
            self.attr("start_date") = py::none();
            self.attr("record_to_db") = a["record_to_db"];
            self.attr("issue_storage_limit") = a["issue_storage_limit"];
            for (const char* list : {"issues", "dataissues", "aggregate_issues", "segments"})
                self.attr(list) = py::list();
            // A model that a subclass set before this call, or declares on the class, is left in
            // place.
            if (!py::hasattr(self, "model")) self.attr("model") = py::none();
            m.attr("_pipelines_by_id")[self.attr("id")] = self;
        });
    // TYPE "base" and the number 42 give "BasePipeline0042"; a TYPE of "a-b" would contribute
    // "AB". The upper bound of randint is exclusive, so numbers run from 1 to 999 and names can
    // repeat; the id is what tells pipelines apart. The draw also advances NumPy's global random
    // state.
    b.define("default_pipeline_name", pykit::as_written("(self)"), [](const pykit::Args& a) {
        py::object self = a["self"];
        py::str kind = self.attr("TYPE").attr("title")().attr("replace")("-", "");
        py::object number = py::module_::import("numpy").attr("random").attr("randint")(1, 1000);
        return py::str("{}Pipeline{:04}").format(kind, py::int_(number));
    });
    b.property("parent", [m](py::object self) -> py::object {
        py::object parent_id = self.attr("parent_id");
        if (parent_id.is_none()) return py::none();
        // None can also mean that the parent has been collected, since the registry holds its
        // values weakly.
        return m.attr("_pipelines_by_id").attr("get")(parent_id);
    });
    // `run` calls this first. The default only checks that steps were supplied, and both None and
    // an empty list raise; a subclass can override it to fill `steps` itself.
    b.define("init_steps", pykit::as_written("(self)"), [](const pykit::Args& a) {
        py::object self = a["self"];
        py::object steps = self.attr("steps");
        if (!py::bool_(steps))
            pykit::raise(PyExc_NotImplementedError, "Pipeline must define steps");
    });
    // Deletion only sets a flag, here and recursively in each child. The warning lists direct
    // children alone, because deeper ones are reported by their own parent's call.
    b.define("delete", pykit::as_written("(self)"), [](const pykit::Args& a) {
        py::object self = a["self"];
        self.attr("deleted") = true;
        py::list children = self.attr("child_pipelines");
        py::list names;
        for (py::handle child : children) {
            child.attr("delete")();
            names.append(child.attr("name"));
        }
        if (py::len(children) > 0)
            self.attr("log").attr("warning")(py::str("Also deleted child pipelines: ") +
                                              py::str(", ").attr("join")(names));
    });
    // Depth-first search by id that stops at the first match. Only the matching pipeline's flag is
    // cleared: its children and ancestors keep theirs, so undoing a recursive `delete` takes one
    // call per pipeline.
    b.define(
        "undelete", "(self, data_pipeline_id: str)",
        [](const pykit::Args& a) -> py::object {
            py::object self = a["self"], data_pipeline_id = a["data_pipeline_id"];
            if (py::object(self.attr("id")).equal(data_pipeline_id)) {
                self.attr("deleted") = false;
                return self;
            }
            for (py::handle child : self.attr("child_pipelines")) {
                py::object found = child.attr("undelete")(data_pipeline_id);
                if (!found.is_none()) return found;
            }
            return py::none();
        });
    for (const char* getter : {"get_metrics_for_pipeline", "get_diff_metrics", "get_protected_metrics"}) {
        // Dropping the first four characters turns get_protected_metrics into protected_metrics.
        // The first getter does not follow that pattern and needs its entry spelled out.
        std::string entry = std::string(getter) == "get_metrics_for_pipeline"
                                ? "computed_metrics"
                                : std::string(getter).substr(4);  // get_diff_metrics -> diff_metrics
        b.define(getter, pykit::as_written("(self)"), [entry](const pykit::Args& a) {
            return a["self"].attr("store").attr("get")(entry, py::dict());
        });
    }
    // The pipeline's own model wins, and otherwise the question climbs the chain of parents.
    // "Unknown" means a model without NAME; None means that the climb found no model.
    b.define("get_algorithm_class_name", pykit::as_written("(self)"), [](const pykit::Args& a) -> py::object {
        py::object self = a["self"];
        py::object model = self.attr("model");
        if (!model.is_none()) return py::getattr(model, "NAME", py::str("Unknown"));
        py::object parent = self.attr("parent");
        if (!parent.is_none()) return parent.attr("get_algorithm_class_name")();
        return py::none();
    });
    b.define("get_issues", pykit::as_written("(self)"),
             [](const pykit::Args&) { return py::module_::import("pandas").attr("DataFrame")(); });
    // This getter and the three after it hand out the live list, not a copy, so a later `run`
    // empties what the caller holds.
    b.define("get_issues_output", pykit::as_written("(self)"),
             [](const pykit::Args& a) { return a["self"].attr("issues"); });
    b.define("get_dataissues_output", pykit::as_written("(self)"),
             [](const pykit::Args& a) { return a["self"].attr("dataissues"); });
    b.define("get_segments", pykit::as_written("(self)"),
             [](const pykit::Args& a) { return a["self"].attr("segments"); });
    b.define("get_aggregate_issues", pykit::as_written("(self)"),
             [](const pykit::Args& a) { return a["self"].attr("aggregate_issues"); });
    using pykit::as_written;
    b.define("add_issue", as_written("(self, aissue)"), [](const pykit::Args& a) {
        py::object issues = a["self"].attr("issues");
        // Once the limit is reached, further issues are dropped without notice: with a limit of 2,
        // the third call changes nothing. Data issues, aggregates and segments have no such cap.
        if (py::int_(py::len(issues)) < a["self"].attr("issue_storage_limit")) issues.attr("append")(a["aissue"]);
    });
    b.define("add_dataissue", as_written("(self, aissue)"),
             [](const pykit::Args& a) { a["self"].attr("dataissues").attr("append")(a["aissue"]); });
    b.define("add_aggregate_issue", as_written("(self, aIssueAggregate)"),
             [](const pykit::Args& a) { a["self"].attr("aggregate_issues").attr("append")(a["aIssueAggregate"]); });
    // Segments are unique by business rule, and callers should go on with the returned name. If
    // "A" is held with tags {t1}, adding "B" with the same rule and tags {t2} keeps only "A", now
    // tagged {t1, t2}, and returns "A".
    b.define(
        "add_segment", as_written("(self, segment)"),
        [](const pykit::Args& a) -> py::object {
            py::object self = a["self"], segment = a["segment"];
            py::object rule = segment.attr("business_rule");
            py::list segments = self.attr("segments");
            auto merged = [&](py::handle kept) {
                // Segment is a frozen dataclass, but this changes the contents of its tag set
                // rather than assigning a field, so it is allowed.
                kept.attr("tags").attr("update")(segment.attr("tags"));
                return py::object(kept.attr("name"));
            };
            // The first segment held for each rule, indexed once per list and kept while the list
            // grows only here; a rule that cannot be hashed, or a hit whose rule changed since, is
            // looked for along the list.
            bool hashable = PyObject_Hash(rule.ptr()) != -1 || (PyErr_Clear(), false);
            if (hashable) {
                py::object index = py::getattr(self, kSegmentIndex, py::none());
                // The index is a list of three: the segment list it describes, that list's length
                // when last indexed, and the rule dictionary. A replaced list or a different
                // length forces a rebuild; after 3 indexed segments, the clearing in `run` leaves
                // length 0 and the index is built anew.
                if (index.is_none() || !py::object(index[py::int_(0)]).is(segments) ||
                    index[py::int_(1)].cast<std::size_t>() != py::len(segments)) {
                    py::dict rules;
                    for (py::handle kept : segments) {
                        py::object r = kept.attr("business_rule");
                        if (PyObject_Hash(r.ptr()) == -1) {
                            PyErr_Clear();
                            continue;
                        }
                        // Keeping the first entry for a repeated rule gives the same answer as the
                        // scan along the list further down.
                        if (!rules.contains(r)) rules[r] = kept;
                    }
                    index = py::list(py::make_tuple(segments, py::len(segments), rules));
                    self.attr(kSegmentIndex) = index;
                }
                py::dict rules = index[py::int_(2)];
                if (rules.contains(rule)) {
                    py::object kept = rules[rule];
                    // The rule is compared again because a kept segment's rule may have changed
                    // without altering the length of the list. On a mismatch control falls through
                    // to the scan.
                    if (py::object(kept.attr("business_rule")).equal(rule)) return merged(kept);
                } else {
                    // List, dictionary and recorded length change together; leaving out the length
                    // would cause a full rebuild on the next call.
                    segments.append(segment);
                    rules[rule] = segment;
                    index[py::int_(1)] = py::len(segments);
                    return segment.attr("name");
                }
            }
            for (py::handle kept : segments)
                if (py::object(kept.attr("business_rule")).equal(rule)) return merged(kept);
            // This append leaves the recorded length behind, so the next call with a hashable rule
            // rebuilds the index and picks up the new segment.
            segments.append(segment);
            return segment.attr("name");
        });
    b.define("run", pykit::as_written("(self)"), [m, state](const pykit::Args& a) {
        py::object self = a["self"];
        // Runs before anything is touched, so a pipeline without steps raises with its state and
        // earlier results intact.
        self.attr("init_steps")();
        py::object log = self.attr("log");
        log.attr("info")("Starting pipeline");
        py::module_ datetime = py::module_::import("datetime");
        self.attr("start_date") = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
        py::object running = state.attr("RUNNING");
        self.attr("state") = running;
        for (const char* list : kResultLists) self.attr(list).attr("clear")();
        try {
            py::object pipeline_cls = m.attr("Pipeline");
            for (py::handle entry : self.attr("steps")) {
                if (py::isinstance(entry, pipeline_cls)) {
                    py::object phase_name = entry.attr("name");
                    log.attr("info")(py::str("Start Phase {}").format(phase_name));
                    // A phase that already has a parent keeps it; only an unset parent_id is
                    // filled in.
                    if (!py::bool_(entry.attr("parent_id"))) {
                        py::object id = self.attr("id");
                        entry.attr("parent_id") = py::bool_(id) ? id : self.attr("parent_id");
                    }
                    // The phase's own store is replaced before it runs, so its steps read and
                    // write the same data as the steps around it. Its result lists stay its own,
                    // and this loop does not copy them up.
                    entry.attr("store") = self.attr("store");
                    entry.attr("run")();
                    log.attr("info")(py::str("Completed Phase {}").format(phase_name));
                } else {
                    entry.attr("execute")(log, self);
                }
            }
            self.attr("state") = state.attr("COMPLETE");
        } catch (...) {
            // A state that a step set itself is left alone; only one still RUNNING becomes FAILED.
            // The rethrow lets a failing phase fail the enclosing pipeline too, and the remaining
            // steps are skipped.
            if (py::object(self.attr("state")).is(running)) self.attr("state") = state.attr("FAILED");
            throw;
        }
        log.attr("info")("Completed pipeline");
    });
    b.define("__repr__", pykit::as_written("(self)"), [](const pykit::Args& a) {
        py::object self = a["self"];
        return py::str("<{} ({})>").format(self.attr("name"), py::str(self.attr("id")));
    });
    // Tags live in the store, so a phase running on another pipeline's store adds to that
    // pipeline's tags. Repeated tags are kept.
    b.define("add_tag", as_written("(self, tag)"), [](const pykit::Args& a) {
        py::object store = a["self"].attr("store");
        store.attr("set_default")("tags", py::list());
        py::object tags = store.attr("tags");
        tags.attr("append")(a["tag"]);
    });
    b.define("__getstate__", pykit::as_written("(self)"), [](const pykit::Args& a) {
        py::object self = a["self"];
        // The copy lets entries be removed for pickling without taking them from the live
        // instance. Both removed entries can be recreated: the logger by __setstate__, the segment
        // index by the next add_segment.
        py::dict fields = py::dict(self.attr("__dict__")).attr("copy")();
        for (const char* transient : {"log", kSegmentIndex})
            if (fields.contains(transient)) PyDict_DelItemString(fields.ptr(), transient);
        return fields;
    });
    b.define("__setstate__", as_written("(self, state)"), [m](const pykit::Args& a) {
        auto fields = a.get<py::dict>("state");
        if (fields.contains("name")) fields["log"] = child_logger(m, fields["name"]);
        a["self"].attr("__dict__").attr("update")(fields);
    });
    b.build();
}

// Deriving from ABC with `execute` abstract means that a subclass can be instantiated only once it
// implements `execute`, which `run` calls with the pipeline's logger and the pipeline itself.
void build_step(py::module_& m) {
    pykit::ClassBuilder(m, "Step")
        .base(py::module_::import("abc").attr("ABC"))
        .abstract_stub("execute", "(self, log, pipeline, **kwargs) -> None")
        .define("__repr__", pykit::as_written("(self)"),
                [](const pykit::Args& a) {
                    return py::str("<Step: ") + py::type::of(a["self"]).attr("__name__") + py::str(">");
                })
        .build();
}

}  // namespace

ORVA_MODULE("orva.pipeline", m) {
    pykit::import_names(m, "orva.store", {"Store"});
    pykit::import_names(m, "orva.pipeline_output", {"Issue", "IssueAggregate", "Segment"});
    pykit::import_names(m, "orva.orva_dataissues.data_issues", {"DataIssue"});
    m.attr("model") = py::module_::import("orva.model");

    py::module_ logging = py::module_::import("logging");
    // basicConfig does nothing when the root logger already has handlers, so an application that
    // configured logging before this import keeps its setup.
    logging.attr("basicConfig")(py::arg("stream") = py::module_::import("sys").attr("stdout"),
                                py::arg("level") = logging.attr("INFO"));
    m.attr("logger") = pykit::logger("orva.pipeline");

    pykit::make_enum(m, "PipelineState",
                     {{"IDLE", py::int_(0)}, {"RUNNING", py::int_(1)}, {"FAILED", py::int_(2)}, {"COMPLETE", py::int_(3)}});
    // Weak values let a pipeline disappear from the registry once nothing else refers to it.
    m.attr("_pipelines_by_id") = py::module_::import("weakref").attr("WeakValueDictionary")();
    // The signature of Pipeline.__init__ spells out the same 10000 by itself, so changing one does
    // not change the other.
    m.attr("DEFAULT_ISSUE_LIMIT") = 10000;

    build_pipeline(m);
    build_step(m);
}

// orva.pipelines.debias_pipeline: the debias pipeline sits on a data pipeline that has run. One run
// executes an identification pipeline, a repair pipeline or both as phases, then the model, metric
// and key-indicator steps that measure the result against the data pipeline. It shares the data
// pipeline's model object and reads the data pipeline's store through a child store of its own; its
// getters hand out the identification results, the repaired dataset, the key indicators and the
// table of the thresholds the identification used. The evaluation step applies an identification
// again to the dataset a debias run repaired.
#include "orva/pipelines/bias_pipelines.hpp"
#include "orva/pipelines/coded_view.hpp"

namespace py = pybind11;
using namespace orva::bias_pipelines;

namespace {

// The thresholds the report knows, with their definitions, in the report's order.
constexpr std::pair<const char*, const char*> kThresholdDefinitions[] = {
    {"index_threshold",
     "%, used in profiler method: if a group indexes for a feature above this threshold relative to the average, "
     "then it is highlighted as such"},
    {"limited_features_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for unprivileged class is lower than "
     "that for the privileged class by more than this threshold, then issue detected"},
    {"group_threshold",
     "integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this threshold, then any "
     "findings for this group are inconclusive"},
    {"low_priv_sample_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the % volume of privileged class in this group is outside "
     "this threshold then issue found"},
    {"low_unpriv_sample_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the % volume of unprivileged class in this group is outside "
     "this threshold then issue found"},
    {"priv_skew_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unprivileged out of total unprivileged "
     "vs. its privileged equivalent is outside this threshold of difference then issue found"},
    {"unpriv_skew_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive privileged out of total privileged vs. "
     "its unprivileged equivalent is outside this threshold of difference then issue found"},
    {"correlation_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and target for unprivileged group "
     "vs. privileged group outside this threshold then issue identified, see docs"},
    {"proxy_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and demographic outside this "
     "threshold then feature possible proxy for demographic, see docs"},
};

// The report of the thresholds that the profiling and protected-statistics steps recorded in the
// store entry `thresholds`: one row per distinct (threshold, value) pair, with its definition.
py::object thresholds_table(py::handle self) {
    py::module_ pd = py::module_::import("pandas");
    py::object recorded = self.attr("store").attr("thresholds");
    // This pandas option is process-wide and stays set after the call. It changes only how wide
    // columns are printed, so the long definitions show uncut up to 200 characters; the table's
    // data is the same without it.
    pd.attr("set_option")("display.max_colwidth", 200);
    // The filter set and both definition columns are filled from the same array, so a threshold
    // name that passes the filter below is sure to find its definition in the merge at the end.
    py::set known;
    py::list names, definitions;
    for (const auto& [name, definition] : kThresholdDefinitions) {
        known.add(py::str(name));
        names.append(name);
        definitions.append(definition);
    }
    // Equal pairs collapse into one row; rows keep the order in which the pairs were first recorded.
    py::dict pairs;
    for (py::handle row : recorded) {
        // Any iterable row is accepted and must hold exactly three items: step name, threshold
        // name, value. The length check gives the messages of a Python three-way unpacking, so a
        // row of two items raises "not enough values to unpack (expected 3, got 2)".
        py::tuple triple = py::module_::import("builtins").attr("tuple")(row);
        if (py::len(triple) != 3)
            pykit::raise(PyExc_ValueError, py::len(triple) < 3
                                               ? "not enough values to unpack (expected 3, got " +
                                                     std::to_string(py::len(triple)) + ")"
                                               : std::string("too many values to unpack (expected 3)"));
        std::string step = py::str(triple[0]);
        // Rows from other steps and thresholds without a definition are dropped silently. The dict
        // serves as an ordered set: ("ProfilerStep", "index_threshold", 20) and
        // ("ProtectedStatsStep", "index_threshold", 20) give one row, while a later value of 30
        // gives a second row for the same threshold. The pair is a dict key, so a recorded value
        // must be hashable.
        if ((step == "ProfilerStep" || step == "ProtectedStatsStep") && known.contains(triple[1]))
            pairs[py::make_tuple(triple[1], triple[2])] = py::none();
    }
    py::list columns = py::list(py::make_tuple("threshold", "value"));
    // Listing the dict yields its keys, the (threshold, value) tuples. Naming the columns
    // explicitly keeps both of them when nothing was recorded, so the merge still finds its
    // "threshold" key and returns an empty table.
    py::object values = pd.attr("DataFrame")(py::list(pairs), py::arg("columns") = columns);
    py::dict definition_columns;
    definition_columns["threshold"] = names;
    definition_columns["definition"] = definitions;
    py::object table = pd.attr("DataFrame")(definition_columns);
    // A left merge keeps the row order of the recorded pairs. Each name occurs once on the
    // definition side, so no row is multiplied.
    return values.attr("merge")(table, py::arg("on") = "threshold", py::arg("how") = "left");
}

// Builds the DebiasPipeline class on the module. The base class is read from the module right
// here, so it must be imported before; the names used inside the constructor are looked up in the
// module on every call. The constructor does the real work by choosing the store and the step
// list, and the getters merely read what the steps left in the store or on the model.
void build_debias_pipeline(py::module_& m) {
    pykit::ClassBuilder b(m, "DebiasPipeline");
    b.base(m.attr("Pipeline")).attr("TYPE", py::str("debias"));
    b.define(
        "__init__",
        "(self, data_pipeline: DataPipeline = None, metrics: List[Callable] = None, store: Store = None, "
        "steps: List[Union[Pipeline, Step]] = None, identify_pipeline: Pipeline = None, "
        "repair_pipeline: Pipeline = None, random_seed: int = 4, refit: bool = False, **kwargs)",
        [m](const pykit::Args& a) {
            py::object self = a["self"], data_pipeline = a["data_pipeline"], metrics = a["metrics"];
            py::object store = a["store"], identify_pipeline = a["identify_pipeline"];
            py::object repair_pipeline = a["repair_pipeline"];
            // An empty list counts as not given, just like None, so at least one metric is always
            // measured.
            if (!truthy(metrics)) metrics = py::list(py::make_tuple(m.attr("true_pos_rate")));
            self.attr("metrics") = metrics;
            // This check has to come before the first use of the data pipeline, since the model
            // and the parent of the default store are both taken from it.
            if (!truthy(data_pipeline))
                pykit::raise(PyExc_ValueError,
                             "The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated");
            self.attr("model") = data_pipeline.attr("get_model")();
            self.attr("random_seed") = a["random_seed"];
            self.attr("data_pipeline") = data_pipeline;
            self.attr("identify_pipeline") = identify_pipeline;
            self.attr("repair_pipeline") = repair_pipeline;
            // A given store is used as it stands and gets no parent here. In the branch with
            // identification alone it must therefore already give access to `dataset` and
            // `bias_params`, which are read from it during construction.
            py::object chosen = truthy(store) ? store
                                              : py::object(m.attr("Store")(py::arg("parent_store") =
                                                                               data_pipeline.attr("store")));
            // The two phases are switched on by "is not None", not by truth value, and together
            // they select one of three step lists.
            bool identify = !identify_pipeline.is_none(), repair = !repair_pipeline.is_none();
            py::list list;
            // With both phases the list has six steps: identification, repair, refit, metrics,
            // change statistics, key indicators. With a repair alone it has four, because the
            // identification and the key indicators at the two ends fall away.
            if (repair) {
                if (identify) list.append(identify_pipeline);
                list.append(repair_pipeline);
                list.append(m.attr("FitRepairedModelStep")());
                list.append(m.attr("CalculateRepairedMetricsStep")());
                list.append(m.attr("CalculatePipelineChangeStatsStep")(py::arg("baseline_pipeline") = data_pipeline));
                if (identify) list.append(m.attr("DebiasPipelineKPIsStep")());
            } else if (identify) {
                // Unlike the repair branch, this one takes the dataset and its columns out of the
                // store while the object is being constructed. The data must be there by then;
                // replacing the store's dataset afterwards does not change the arguments these
                // steps were given.
                py::object dataset = chosen.attr("dataset");
                list.append(identify_pipeline);
                // The step reads the dataset's own table and fits the model on a copy of it.
                list.append(m.attr("FitModelStep")(orva::coded::held_features(dataset, "features_training"),
                                                   dataset.attr("target_training"), py::arg("refit") = a["refit"]));
                // The validation split is measured here, while the fit above uses the training
                // split. The chosen metrics are passed explicitly, whereas the step for repaired
                // metrics is built without arguments.
                list.append(m.attr("CalculateMetricsStep")(
                    py::arg("x") = dataset.attr("features_validation"), py::arg("pred") = py::none(),
                    py::arg("label") = dataset.attr("target_validation"),
                    py::arg("protected") = dataset.attr("protected_validation"),
                    py::arg("bias_params") = chosen.attr("bias_params"), py::arg("metrics") = metrics));
                list.append(m.attr("DebiasPipelineKPIsStep")());
            }
            // The caller's `steps` count only when neither phase is given; otherwise they are
            // ignored in favour of the list built above.
            py::object chosen_steps = (identify || repair) ? py::object(list) : a["steps"];
            chosen.attr("set_default")("repaired_datasets", py::list());
            chosen.attr("set_default")("thresholds", py::list());
            default_maps(chosen, {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"});
            // Extra keywords such as `record_to_db` go through to the base constructor. Passing
            // `parent_pipeline` among them raises a TypeError, because that argument is already
            // set here.
            m.attr("Pipeline").attr("__init__")(self, py::arg("steps") = chosen_steps,
                                                py::arg("parent_pipeline") = data_pipeline,
                                                py::arg("store") = chosen, **a.varkw());
            py::object pipeline_cls = m.attr("Pipeline");
            // This follows the base constructor because it reads the pipeline's own id, which
            // nothing above sets. A phase that is None fails the isinstance test and is skipped. A
            // child that already has a parent keeps it, so an identification pipeline reused in a
            // second debias pipeline stays linked to the first.
            for (py::handle child : {identify_pipeline, repair_pipeline})
                if (py::isinstance(child, pipeline_cls) && !truthy(child.attr("parent_id")))
                    child.attr("parent_id") = self.attr("id");
            self.attr("add_tag")("debias pipeline");
            warn_if_fitted(self, self.attr("model"));
        });
    no_op(b, "init_steps");
    b.define("get_debias_params_by_key", pykit::as_written("(self, key)"), [](const pykit::Args&) {});
    entry_getter(b, "get_debias_params_all", "bias_params");
    entry_getter(b, "get_dataset", "dataset");
    const auto self_only = pykit::as_written("(self)");
    // Only the first repaired dataset is handed out; while the list is empty, the lookup raises an
    // IndexError.
    b.define("get_repaired_dataset", self_only,
             [](const pykit::Args& a) { return a["self"].attr("store").attr("repaired_datasets")[py::int_(0)]; });
    b.define("get_model_architecture", self_only,
             [](const pykit::Args& a) { return a["self"].attr("model").attr("model_architecture"); });
    b.define("get_model_fit", self_only,
             [](const pykit::Args& a) { return a["self"].attr("model").attr("model_fitted"); });
    b.define("get_model", "(self) -> BaseModel", [](const pykit::Args& a) { return a["self"].attr("model"); });
    no_op(b, "auto_debias");
    b.define("get_thresholds", "(self) -> pd.DataFrame",
             [](const pykit::Args& a) { return thresholds_table(a["self"]); });
    // Calls the Python-level method, so a subclass that overrides `get_thresholds` changes the
    // JSON as well. The "split" layout holds column names, index and rows in separate lists.
    b.define("get_thresholds_json", self_only, [](const pykit::Args& a) {
        return a["self"].attr("get_thresholds")().attr("to_json")(py::arg("orient") = "split");
    });
    // Getter names and store entries differ, as with `get_issues_list`, which reads
    // `issues_dataframe_final`. The entries from here to `get_corr_summary` also stand in
    // `kEvaluatedEntries`, so a renamed entry must be changed in both places; `kpis` is not among
    // the copied ones.
    entry_getter(b, "get_profiler", "profiler_dataframe_clean");
    entry_getter(b, "get_profiler_top5", "profiler_dataframe_top5");
    entry_getter(b, "get_issues_summary", "issues_summary");
    entry_getter(b, "get_issues_list", "issues_dataframe_final");
    entry_getter(b, "get_sampling_summary", "sampling_dataframe_clean");
    entry_getter(b, "get_proxy_summary", "proxy_dataframe_clean");
    entry_getter(b, "get_corr_summary", "corr_dataframe_clean");
    entry_getter(b, "get_kpis", "kpis");
    add_segment_queries(b);
    b.build();
}

// The entries the evaluation copies from its temporary debias pipeline, in order.
constexpr const char* kEvaluatedEntries[] = {
    "segment_masks",           "all_segment_labels",      "repaired_datasets",      "profiler_dataframe_clean",
    "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean",
    "issues_dataframe_final",  "issues_summary",          "computed_metrics",       "diff_metrics",
    "protected_metrics",
};

// Builds the step that measures bias again after a repair. It runs a temporary data pipeline on
// the repaired dataset, then a temporary debias pipeline on top of that, and moves the results
// into the running pipeline's store under that pipeline's name. The running pipeline must offer
// `debias_pipeline`, `data_pipeline`, `identify_pipeline`, `store` and `name`.
void build_evaluate_step(py::module_& m) {
    pykit::ClassBuilder b(m, "EvaluateSourcesBiasStep");
    b.base(m.attr("Step")).doc(" Apply an identify method on a repaired dataset");
    b.define(
        "execute", pykit::as_written("(self, log, pipeline, **kwargs)"),
        [m](const pykit::Args& a) {
            py::object pipeline = a["pipeline"];
            py::object debias = pipeline.attr("debias_pipeline");
            py::object data = pipeline.attr("data_pipeline");
            // The repair must have run before this step, since an empty list raises an IndexError
            // here.
            py::object repaired = debias.attr("store").attr("repaired_datasets")[py::int_(0)];
            // Only the dataset is new; bias parameters, model, metrics and encoder come from the
            // original data pipeline, so that both evaluations rest on the same settings.
            py::object new_data = m.attr("DataPipeline")(
                py::arg("dataset") = repaired, py::arg("bias_params") = data.attr("store").attr("bias_params"),
                py::arg("model") = data.attr("model"), py::arg("metrics") = data.attr("metrics"),
                py::arg("encoder") = data.attr("encoder"), py::arg("record_to_db") = false);
            // Has to run before the debias pipeline is constructed, because that constructor asks
            // for the model and reads the dataset from this pipeline's store.
            new_data.attr("run")();
            // Without a repair pipeline the constructor takes its identification-only branch, and
            // without a store it creates a child of the new data pipeline's store, apart from the
            // original debias store.
            py::object new_debias = m.attr("DebiasPipeline")(
                py::arg("data_pipeline") = new_data, py::arg("metrics") = debias.attr("metrics"),
                py::arg("identify_pipeline") = pipeline.attr("identify_pipeline"), py::arg("record_to_db") = false);
            py::object debias_store = debias.attr("store");
            // The encoder is carried over before the run, so the steps can find it in the store,
            // and only if the original store has one.
            if (py::hasattr(debias_store, "encoder")) new_debias.attr("store").attr("encoder") = debias_store.attr("encoder");
            new_debias.attr("run")();

            py::object store = pipeline.attr("store");
            py::object source = new_debias.attr("store");
            for (const char* entry : kEvaluatedEntries) store.attr(entry) = source.attr(entry);
            py::object old_name = new_debias.attr("name");
            py::object new_name = pipeline.attr("name");
            // These three entries are keyed by pipeline name, so the result moves from the
            // temporary pipeline's key to the running one's: {"tmp": r} becomes {"eval": r}. The
            // new key is assigned before the old one is deleted, which relies on the two names
            // being different.
            for (const char* entry : {"computed_metrics", "diff_metrics", "protected_metrics"}) {
                py::object results = store.attr(entry);
                results[new_name] = results[old_name];
                results.attr("__delitem__")(old_name);
            }
        });
    b.build();
}

}  // namespace

// The imports come first because both builders read their base class, `Pipeline` or `Step`, from
// the module while they run. The remaining names are needed when a method is called, or appear in
// the signature texts, such as `Callable`, `BaseModel` and `pd`. The evaluation step looks up
// `DebiasPipeline` in this module only when it executes.
ORVA_MODULE("orva.pipelines.debias_pipeline", m) {
    m.attr("pd") = py::module_::import("pandas");
    pykit::import_names(m, "typing", {"Callable", "List", "Union"});
    pykit::import_names(m, "orva.metrics", {"true_pos_rate"});
    pykit::import_names(m, "orva.model", {"BaseModel"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.store", {"Store"});
    pykit::import_names(m, "orva.pipelines.data_pipeline", {"DataPipeline"});
    pykit::import_names(m, "orva.pipelines.steps",
                        {"CalculateMetricsStep", "CalculatePipelineChangeStatsStep", "CalculateRepairedMetricsStep",
                         "DebiasPipelineKPIsStep", "FitModelStep", "FitRepairedModelStep"});
    build_debias_pipeline(m);
    build_evaluate_step(m);
}

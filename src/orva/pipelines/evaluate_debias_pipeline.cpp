// orva.pipelines.evaluate_debias_pipeline: evaluates a finished debias run. Running it applies the
// bias-source identification again to the dataset the debias run repaired; its getters then show each
// result twice, before repair (from the debias pipeline's store) and after repair (from its own).
#include "orva/pipelines/bias_pipelines.hpp"

#include <tuple>

namespace py = pybind11;
using namespace orva::bias_pipelines;

namespace {

// The entries the constructor makes sure of: first those that start as empty lists, then those that
// start as empty mappings.
constexpr const char* kListEntries[] = {
    "segment_masks",          "segment_business_rules",  "all_segment_labels",     "repaired_datasets",
    "profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean",
    "corr_dataframe_clean",   "issues_dataframe_final",  "issues_summary",
};

// A getter of the entry `entry` of the debias pipeline's store.
void before_repair_getter(pykit::ClassBuilder& b, const char* method, const char* entry) {
    // The lambda outlives this call, so it owns a copy of the entry name instead of keeping the
    // caller's pointer. The store is looked up on each call, so the getter returns what the debias
    // pipeline holds at that moment.
    std::string name = entry;
    b.define(method, pykit::as_written("(self)"), [name](const pykit::Args& a) {
        return a["self"].attr("debias_pipeline").attr("store").attr(name.c_str());
    });
}

void build_pipeline(py::module_& m) {
    pykit::ClassBuilder b(m, "EvaluateDebiasPipeline");
    b.base(m.attr("Pipeline")).attr("TYPE", py::str("evaluate-debias"));
    b.define(
        "__init__",
        "(self, data_pipeline: DataPipeline = None, debias_pipeline: DebiasPipeline = None, "
        "identify_pipeline: Pipeline = None, steps: List[Union[Pipeline, Step]] = None, store: Store = None, "
        "random_seed: int = 4, **kwargs)",
        [m](const pykit::Args& a) {
            py::object self = a["self"], data_pipeline = a["data_pipeline"], debias_pipeline = a["debias_pipeline"];
            py::object identify_pipeline = a["identify_pipeline"], steps = a["steps"], store = a["store"];
            // Required despite the None default in the signature: the two fallbacks below and the
            // before-repair getters read from it. Checking first means a rejected call leaves no
            // attribute set on self.
            if (!truthy(debias_pipeline))
                pykit::raise(PyExc_ValueError, "The debias_pipeline parameter cannot be None");
            self.attr("debias_pipeline") = debias_pipeline;
            // The explicit py::object gives both branches of the conditional one type, since
            // attr() yields an accessor. The debias pipeline's attribute is read only when the
            // argument was not given.
            self.attr("data_pipeline") =
                truthy(data_pipeline) ? data_pipeline : py::object(debias_pipeline.attr("data_pipeline"));
            self.attr("identify_pipeline") =
                truthy(identify_pipeline) ? identify_pipeline : py::object(debias_pipeline.attr("identify_pipeline"));
            self.attr("random_seed") = a["random_seed"];
            // A fresh store keeps the after-repair results apart from the debias pipeline's. If a
            // caller passes that pipeline's own store, both getters of a pair read the same entry.
            py::object chosen = truthy(store) ? store : py::object(m.attr("Store")());
            if (!truthy(steps)) steps = py::list(py::make_tuple(m.attr("EvaluateSourcesBiasStep")()));
            // Each pass builds a new list, so no two entries share one mutable object.
            for (const char* entry : kListEntries) chosen.attr("set_default")(entry, py::list());
            default_maps(chosen, {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"});
            // Runs last because it takes the finished steps and the seeded store. A
            // parent_pipeline inside the extra keywords clashes with the one given here and raises
            // a TypeError.
            m.attr("Pipeline").attr("__init__")(self, py::arg("steps") = steps, py::arg("store") = chosen,
                                                py::arg("parent_pipeline") = debias_pipeline, **a.varkw());
        });
    no_op(b, "init_steps");
    // The constructor seeds neither bias_params nor dataset, so this getter and the next rely on
    // the entry having been stored by other means.
    entry_getter(b, "get_debias_params_all", "bias_params");
    entry_getter(b, "get_dataset", "dataset");
    no_op(b, "auto_debias");
    // Each row is after-getter, before-getter, shared entry. The last row, for example, makes
    // get_issues_summary_before_repair return self.debias_pipeline.store.issues_summary, while its
    // partner reads issues_summary from this pipeline's store.
    for (auto [after, before, entry] : {
             std::tuple{"get_issues_list_after_repair", "get_issues_list_before_repair", "issues_dataframe_final"},
             std::tuple{"get_corr_summary_after_repair", "get_corr_summary_before_repair", "corr_dataframe_clean"},
             std::tuple{"get_proxy_summary_after_repair", "get_proxy_summary_before_repair", "proxy_dataframe_clean"},
             std::tuple{"get_profiler_after_repair", "get_profiler_before_repair", "profiler_dataframe_clean"},
             std::tuple{"get_profiler_top5_after_repair", "get_profiler_top5_before_repair", "profiler_dataframe_top5"},
             std::tuple{"get_issues_summary_after_repair", "get_issues_summary_before_repair", "issues_summary"},
         }) {
        entry_getter(b, after, entry);
        before_repair_getter(b, before, entry);
    }
    // Returns the segment_masks entry, not all_segment_labels, which is a separate entry.
    entry_getter(b, "get_identify_segment_labels", "segment_masks");
    add_segment_queries(b);
    b.build();
}

}  // namespace

ORVA_MODULE("orva.pipelines.evaluate_debias_pipeline", m) {
    // The imports must precede build_pipeline, which reads Pipeline from the module at once as the
    // base class. Store and EvaluateSourcesBiasStep are looked up there later, when an instance is
    // constructed without a store or steps.
    pykit::import_names(m, "typing", {"List", "Union"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.store", {"Store"});
    pykit::import_names(m, "orva.pipelines.data_pipeline", {"DataPipeline"});
    pykit::import_names(m, "orva.pipelines.debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"});
    build_pipeline(m);
}

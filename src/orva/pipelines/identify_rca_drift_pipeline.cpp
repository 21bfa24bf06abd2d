// orva.pipelines.identify_rca_drift_pipeline: the root-cause searches for feature drift and target
// drift. For every feature (or the target), every drift measure and each searched side of the
// threshold interval, a step grows one drift segment tree over the base and the comparison rows and
// records the segments of the tree, with an issue for each segment whose drift breaks the threshold.
// Each pipeline holds one such step. `calculate_breakpoints` gives the bin edges of a continuous
// column over both datasets, with which the measures count the samples of a segment.
#include "orva/algorithms/abstract_decision_tree.hpp"
#include "orva/algorithms/coded_columns.hpp"
#include "orva/algorithms/drift_decision_tree.hpp"
#include "orva/pipelines/coded_view.hpp"
#include "orva/pipelines/rca_search.hpp"

#include <deque>

namespace py = pybind11;
using namespace orva::rca;

namespace {

pykit::ModuleGlobals module_globals("orva.pipelines.identify_rca_drift_pipeline");

// What tells the feature search and the target search apart.
struct DriftSearchKind {
    const char* class_name;
    const char* tag;
    const char* issue_prefix;
    bool per_feature;  // one tree per feature (else the target is scored)
};

const DriftSearchKind kTargetSearch{"RCATargetDriftSegmentsStep",
                                    "RCATargetDriftSegmentsStep - segments with target drift above/below a threshold.",
                                    "target_drift_RCA", false};
const DriftSearchKind kFeatureSearch{"RCAFeatureDriftSegmentsStep",
                                     "RCADriftSegmentsStep - find measures below or below a threshold",
                                     "feature_drift_RCA", true};

// The table an array-family tree reads: every feature of all rows, and for a target search the
// target column under the dataset's target name.
py::object drift_table(py::handle dataset, bool with_target) {
    py::object table = feature_table(dataset.attr("features"), dataset.attr("feature_names"));
    if (with_target) table[dataset.attr("target_name")] = dataset.attr("target");
    return table;
}

// The two tables of a search's trees over datasets held by pandas, made once for the search.
struct DriftTables {
    py::object x, y;
};

DriftTables drift_tables(const DriftSearchKind& kind, py::handle base, py::handle comparison) {
    py::object x = drift_table(base, !kind.per_feature), y = drift_table(comparison, !kind.per_feature);
    if (!kind.per_feature) {
        // The measures compare the two targets in one coded form.
        py::object name = base.attr("target_name");
        auto [base_target, comparison_target] = orva::coded::reference_pair(x[name], y[name], name);
        x = orva::coded::with_column(x, name, base_target);
        y = orva::coded::with_column(y, name, comparison_target);
    }
    return {x, y};
}

// Grows the drift tree of one column, measure and side: over the search's two tables when the base
// dataset is held by pandas, else through the two datasets themselves.
orva::trees::GrownTree grow_drift_tree(const DriftSearchKind& kind, py::handle self, py::dict config,
                                       std::optional<DriftTables>& tables) {
    py::object base = self.attr("base_dataset"), comparison = self.attr("comparison_dataset");
    py::dict keywords;
    py::object tree_cls;
    if (py::object(base.attr("data_backend")).equal(module_globals.get("DataBackend").attr("PANDAS"))) {
        if (!tables) tables = drift_tables(kind, base, comparison);
        keywords["x"] = tables->x;
        keywords["y"] = tables->y;
        for (auto item : config) keywords[item.first] = item.second;
        keywords["continuous"] = base.attr("continuous_features");
        keywords["categorical"] = categorical_feature_names(base);
        tree_cls = module_globals.get("OrvaDriftDecisionTreePandas");
    } else {
        keywords["base_dataset"] = base;
        keywords["comparison_dataset"] = comparison;
        for (auto item : config) keywords[item.first] = item.second;
        tree_cls = module_globals.get("OrvaDriftDecisionTreeDataset");
    }
    // The search records the scores of the tree's critical segments alone (see record in grow_trees).
    return orva::trees::GrownTree(call_with_keywords(tree_cls, keywords, self.attr("kwargs")), true);
}

// The trees of a search, each recorded on the pipeline as it is grown, the masks of the segments
// it adds held in `packed`.
void grow_trees(const DriftSearchKind& kind, py::object self, py::object log, py::object pipeline,
                orva::drift_scan::PackedSegmentMasks& packed) {
    py::object base = self.attr("base_dataset"), comparison = self.attr("comparison_dataset");
    pipeline.attr("add_tag")(kind.tag);
    auto sides = searched_sides(self.attr("ignore_lower"), self.attr("ignore_upper"));
    SegmentNumbers numbers;
    Aggregates aggregates("measure");
    py::str prefix(kind.issue_prefix);
    // The trees share the tables and what they work out of them.
    std::optional<DriftTables> tables;
    orva::trees::SharedTables shared;
    // The roots of the features' trees by the two-sample test measured at once.
    std::optional<orva::trees::DriftRootsAhead> roots;
    if (kind.per_feature) {
        py::object ks = py::module_::import("orva.drift_measures").attr("kolmogorov_smirnov");
        for (py::handle measure : self.attr("measures_list"))
            if (measure.is(ks)) {
                roots.emplace(py::list(self.attr("features")));
                break;
            }
    }

    // The bin edges of each continuous column, worked out at its first tree: they depend on the
    // column alone, not on the measure or the side.
    py::dict edges;

    // A grown tree to record: the drift of `column` by `measure` on one side of `interval`.
    struct Grown {
        orva::trees::GrownTree tree;
        py::object column, measure, interval;
        Side side;
    };
    // Of the segments' scores, those of the critical segments alone are read, for their issues.
    auto record = [&](Grown& grown) {
        Listing found = listing(grown.tree.tree());
        auto maps = numbers.number(found.all);
        py::str name = issue_name(prefix, grown.side);
        py::object aggregate = aggregates.get(pipeline, grown.measure, grown.side, name, grown.interval);
        if (!kind.per_feature) aggregate.attr("features").attr("add")(grown.column);
        module_globals.get("update_segments")(
            py::arg("segment_masks") = maps.summaries, py::arg("segment_business_rules") = maps.rules,
            py::arg("all_segments") = found.all, py::arg("critical_segments") = found.critical,
            py::arg("pipeline") = pipeline, py::arg("issue_name") = name, py::arg("feature") = grown.column,
            py::arg("athreshold_interval") = grown.interval, py::arg("measure") = grown.measure,
            py::arg("issue_aggregate") = aggregate);
        packed.pack_new();
    };
    // A tree whose last scores are still being measured waits to be recorded while the next trees
    // grow beside them, until they are measured or a few more trees wait; the trees are recorded in
    // the order they are grown.
    std::deque<Grown> waiting;
    constexpr std::size_t kWaiting = 2;
    bool failed = false;  // in recording a tree: the trees after it are not recorded
    auto record_waiting = [&](std::size_t held) {
        while (!failed && !waiting.empty() &&
               (waiting.size() > held || !waiting.front().tree.waiting() || waiting.front().tree.measured())) {
            Grown grown = std::move(waiting.front());
            waiting.pop_front();
            failed = true;
            record(grown);
            failed = false;
        }
    };
    // One tree: the drift of `column` by `measure` on one side of `interval`.
    auto search = [&](py::handle column, bool categorical, py::handle measure, py::handle interval,
                      const Side& side) {
        py::object breakpoints = py::none();
        if (!categorical) {
            if (!edges.contains(column))
                edges[column] = module_globals.get("calculate_breakpoints")(
                    py::arg("base_dataset") = base, py::arg("comparison_dataset") = comparison, py::arg("name") = column);
            breakpoints = edges[column].attr("copy")();  // each tree its own, as before
            log.attr("info")(py::str("Calculated breakpoints for ") + py::str(column));
        }
        py::dict config;
        config["score_feature"] = column;
        config["threshold"] = bound(interval, side);
        config["min_samples"] = self.attr("group_threshold");
        config["measure"] = measure;
        config["maximize"] = py::bool_(side.upper);
        config["find_most_granular"] = self.attr("find_most_granular");
        config["breakpoints"] = breakpoints;
        config["is_categorical"] = kind.per_feature ? base.attr("is_categorical_feature")(column)
                                                    : py::object(base.attr("target_categorical"));
        config["max_tree_depth"] = self.attr("max_tree_depth");
        bound_depth(config, self);
        if (!self.attr("encoders").is_none()) config["encoders"] = self.attr("encoders");
        log_search(log, side, config["threshold"]);

        waiting.push_back({grow_drift_tree(kind, self, config, tables), py::reinterpret_borrow<py::object>(column),
                           py::reinterpret_borrow<py::object>(measure), py::reinterpret_borrow<py::object>(interval),
                           side});
        record_waiting(kWaiting);
    };
    // Every measure and side for one column; `column_of` gives the column and its kind for a tree.
    auto search_measures = [&](const std::function<std::pair<py::object, bool>()>& column_of) {
        for (py::handle measure : self.attr("measures_list")) {
            log.attr("info")(py::str("Measure = ") + py::str(measure.attr("__name__")));
            py::object interval = interval_for(self.attr("threshold_lookup"), measure.attr("__name__"),
                                               self.attr("threshold_interval"));
            for (const Side& side : sides) {
                auto [column, categorical] = column_of();
                search(column, categorical, measure, interval, side);
            }
        }
    };

    try {
        if (kind.per_feature) {
            for (py::handle feature : self.attr("features")) {
                log.attr("info")(py::str("RCA drift scan for feature ") + py::str(feature));
                search_measures([&] {
                    bool categorical = py::object(base.attr("categorical_features")).contains(feature);
                    return std::make_pair(py::reinterpret_borrow<py::object>(feature), categorical);
                });
            }
        } else {
            log.attr("info")("RCA target drift scan.");
            search_measures([&] {
                return std::make_pair(py::object(base.attr("target_name")), truthy(base.attr("target_categorical")));
            });
        }
    } catch (...) {
        record_waiting(0);  // the trees grown before the error are recorded, as they were before it
        throw;
    }
    record_waiting(0);
}

void execute_search(const DriftSearchKind& kind, py::object self, py::object log, py::object pipeline) {
    orva::drift_scan::PackedSegmentMasks packed(pipeline);
    grow_trees(kind, self, log, pipeline, packed);
    packed.restore();  // the trees' tables are freed by now
}

const char* const kStepSignatureHead =
    "(self, base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, min_segment_size: int = None, "
    "max_tree_depth: int = 5, threshold_lower: float = 0.5, threshold_upper: float = 1.0, "
    "threshold_lookup: Dict[str, Tuple[float, float]] = None, ignore_upper=False, ignore_lower=False, "
    "encoders: Dict = None, drift_measures_list: List[Callable[[S, S], DriftMeasure]] = None, ";

void build_target_step(py::module_& m) {
    pykit::ClassBuilder b(m, kTargetSearch.class_name);
    b.base(m.attr("Step"));
    add_drift_step_init(b, false, std::string(kStepSignatureHead) + "find_most_granular: bool = False, **kwargs)");
    b.define("execute", "(self, log, pipeline: Pipeline)",
             [](const pykit::Args& a) { execute_search(kTargetSearch, a["self"], a["log"], a["pipeline"]); });
    b.build();
}

void build_feature_step(py::module_& m) {
    pykit::ClassBuilder b(m, kFeatureSearch.class_name);
    b.base(m.attr("Step"));
    add_drift_step_init(
        b, true,
        std::string(kStepSignatureHead) + "features: List[str] = None, find_most_granular: bool = False, **kwargs)");
    b.define("execute", pykit::as_written("(self, log, pipeline)"),
             [](const pykit::Args& a) { execute_search(kFeatureSearch, a["self"], a["log"], a["pipeline"]); });
    b.build();
}

// ---------------------------------------------------------------------------------------------
// The pipelines

struct PipelineKind {
    const char* class_name;
    const char* doc;
    const char* type;
    DriftPipelineKind init;
};

const PipelineKind kFeaturePipeline{"IdentifyFeatureDriftIssuesRCA",
                                    "Pipeline automatically finds segments in the data where there is feature drift\n"
                                    "    ",
                                    "identify-feature-drift",
                                    {"orva.pipelines.identify_rca_drift_pipeline", "RCAFeatureDriftSegmentsStep",
                                     true, true, false, "DRIFT_MEASURES"}};
const PipelineKind kTargetPipeline{"IdentifyTargetDriftIssuesRCA",
                                   "Pipeline automatically finds segments in the data where there is target drift\n"
                                   "    ",
                                   "identify-target-drift",
                                   {"orva.pipelines.identify_rca_drift_pipeline", "RCATargetDriftSegmentsStep",
                                    false, false, true, "DRIFT_MEASURES"}};

void build_pipeline(py::module_& m, const PipelineKind& kind) {
    pykit::ClassBuilder b(m, kind.class_name);
    b.base(m.attr("Pipeline")).doc(kind.doc).attr("TYPE", py::str(kind.type));
    std::string signature =
        "(self, pipeline: Pipeline = None, store: Store = None, base_dataset: AbstractDataset = None, "
        "comparison_dataset: AbstractDataset = None, threshold_lower: float = 0.5, threshold_upper: float = 1.0, "
        "ignore_lower_threshold: bool = False, ignore_upper_threshold: bool = True, "
        "threshold_lookup: Dict[str, Tuple[float, float]] = None, min_segment_size: int = None, "
        "drift_measures: List[Callable[[S, S], DriftMeasure]] = None, ";
    if (kind.init.with_features) signature += "features: List[str] = None, ";
    signature += "encoders: Dict = None, find_most_granular: bool = False, **kwargs)";
    add_drift_pipeline_init(b, kind.init, signature);
    b.build();
}

}  // namespace

ORVA_MODULE("orva.pipelines.identify_rca_drift_pipeline", m) {
    module_globals.bind(m);
    pykit::import_names(m, "typing", {"Callable", "Dict", "List", "Tuple", "TypeVar"});
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    pykit::import_names(m, "orva.algorithms", {"OrvaDriftDecisionTreeDataset", "OrvaDriftDecisionTreePandas"});
    pykit::import_names(m, "orva.datasets", {"AbstractDataset", "DataBackend"});
    pykit::import_names(m, "orva.drift_measures", {"DriftMeasure"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.pipeline_output", {"IssueAggregate"});
    pykit::import_names(m, "orva.pipelines.pipeline_steps.utils", {"update_segments"});
    pykit::import_names(m, "orva.store", {"Store"});
    pykit::make_typevar(m, "S");

    pykit::define(m, "calculate_breakpoints",
                  "(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, name: str) -> np.ndarray",
                  [](const pykit::Args& a) {
                      return orva::drift_scan::scott_breakpoints(a["base_dataset"], a["comparison_dataset"],
                                                                 a["name"]);
                  });

    build_target_step(m);
    build_feature_step(m);
    build_pipeline(m, kFeaturePipeline);
    build_pipeline(m, kTargetPipeline);
}

// orva.pipelines.identify_rca_concept_drift_pipeline: the root-cause search for concept drift. For
// every feature, every concept drift measure and each searched side of the threshold interval, the
// step grows one concept drift segment tree over the base and the comparison rows and records the
// segments where the relation between the feature and the target has moved beyond the threshold.
#include "orva/algorithms/coded_columns.hpp"
#include "orva/pipelines/coded_view.hpp"
#include "orva/pipelines/rca_search.hpp"

namespace py = pybind11;
using namespace orva::rca;

namespace {

pykit::ModuleGlobals module_globals("orva.pipelines.identify_rca_concept_drift_pipeline");

constexpr const char* kTag = "RCAConceptDriftSegmentsStep - find measures below or below a threshold";

// Every feature of all rows of `dataset`, with the target column under `target_name`.
py::object concept_table(py::handle dataset, py::handle target_name) {
    py::object table = feature_table(dataset.attr("features"), dataset.attr("feature_names"));
    table[target_name] = dataset.attr("target");
    return table;
}

// The trees of the search, each recorded on the pipeline as it is grown, the masks of the segments
// it adds held in `packed`.
void grow_trees(py::object self, py::object log, py::object pipeline, orva::drift_scan::PackedSegmentMasks& packed) {
    py::object base = self.attr("base_dataset"), comparison = self.attr("comparison_dataset");
    pipeline.attr("add_tag")(kTag);
    py::object target_name = base.attr("target_name");
    // The comparison rows' target goes under the base dataset's target name: the tree reads one column.
    py::object x = concept_table(base, target_name);
    py::object y = concept_table(comparison, target_name);
    // The measures read the two targets in one coded form.
    auto [base_target, comparison_target] = orva::coded::reference_pair(x[target_name], y[target_name], target_name);
    x = orva::coded::with_column(x, target_name, base_target);
    y = orva::coded::with_column(y, target_name, comparison_target);
    py::object continuous = base.attr("continuous_features");
    py::object categorical = base.attr("categorical_features");
    auto sides = searched_sides(self.attr("ignore_lower"), self.attr("ignore_upper"));
    SegmentNumbers numbers;
    Aggregates aggregates("measure");
    py::str prefix("concept_drift_RCA");
    // The trees share the tables and what they work out of them.
    orva::trees::SharedTables shared;

    for (py::handle feature : self.attr("features")) {
        log.attr("info")(py::str("RCA concept drift scan for feature ") + py::str(feature));
        for (py::handle measure : self.attr("measures_list")) {
            log.attr("info")(py::str("Measure = ") + py::str(measure.attr("__name__")));
            py::object interval = interval_for(self.attr("threshold_lookup"), measure.attr("__name__"),
                                               self.attr("threshold_interval"));
            for (const Side& side : sides) {
                py::dict config;
                config["categorical"] = categorical;
                config["continuous"] = continuous;
                config["score_feature"] = feature;
                config["target_feature"] = target_name;
                config["threshold"] = bound(interval, side);
                config["min_samples"] = self.attr("group_threshold");
                config["measure"] = measure;
                config["maximize"] = py::bool_(side.upper);
                config["find_most_granular"] = self.attr("find_most_granular");
                if (!self.attr("encoders").is_none()) config["encoders"] = self.attr("encoders");
                // The tree bins the feature with its own quantiles; these two stay in its settings.
                config["max_tree_depth"] = self.attr("max_tree_depth");
                bound_depth(config, self);
                config["is_categorical"] = py::bool_(categorical.contains(feature));
                log_search(log, side, config["threshold"]);

                py::dict keywords;
                keywords["x"] = x;
                keywords["y"] = y;
                for (auto item : config) keywords[item.first] = item.second;
                Listing found = grow(call_with_keywords(module_globals.get("OrvaConceptDriftDecisionTree"), keywords,
                                                        self.attr("kwargs")));
                auto maps = numbers.number(found.all);
                py::str name = issue_name(prefix, side);
                py::object aggregate = aggregates.get(pipeline, measure, side, name, interval);
                module_globals.get("update_segments")(
                    py::arg("segment_masks") = maps.summaries, py::arg("segment_business_rules") = maps.rules,
                    py::arg("all_segments") = found.all, py::arg("critical_segments") = found.critical,
                    py::arg("pipeline") = pipeline, py::arg("issue_name") = name, py::arg("feature") = feature,
                    py::arg("athreshold_interval") = interval, py::arg("measure") = measure,
                    py::arg("issue_aggregate") = aggregate);
                packed.pack_new();
            }
        }
    }
}

void execute(py::object self, py::object log, py::object pipeline) {
    orva::drift_scan::PackedSegmentMasks packed(pipeline);
    grow_trees(self, log, pipeline, packed);
    packed.restore();  // the trees' tables are freed by now
}

void build_step(py::module_& m) {
    pykit::ClassBuilder b(m, "RCAConceptDriftSegmentsStep");
    b.base(m.attr("Step"));
    add_drift_step_init(
        b, true,
        "(self, base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, min_segment_size: int = None, "
        "max_tree_depth: int = 5, threshold_lower: float = 0.5, threshold_upper: float = 1.0, "
        "threshold_lookup: Dict[str, Tuple[float, float]] = None, ignore_upper=False, ignore_lower=False, "
        "encoders: Dict = None, "
        "drift_measures_list: List[Callable[[List[float], List[float]], DriftMeasure]] = None, "
        "features: List[str] = None, find_most_granular: bool = False, **kwargs)");
    b.define("execute", "(self, log, pipeline: Pipeline)",
             [](const pykit::Args& a) { execute(a["self"], a["log"], a["pipeline"]); });
    b.build();
}

void build_pipeline(py::module_& m) {
    pykit::ClassBuilder b(m, "IdentifyConceptDriftIssuesRCA");
    b.base(m.attr("Pipeline"))
        .doc("Pipeline automatically finds segments in the data where there is concept drift")
        .attr("TYPE", py::str("identify-concept-drift"));
    static const DriftPipelineKind kind{"orva.pipelines.identify_rca_concept_drift_pipeline",
                                        "RCAConceptDriftSegmentsStep", true, false, false, "CONCEPT_DRIFT_MEASURES"};
    add_drift_pipeline_init(
        b, kind,
        "(self, pipeline: Pipeline = None, store=None, base_dataset: AbstractDataset = None, "
        "comparison_dataset: AbstractDataset = None, threshold_lower: float = 0.5, threshold_upper: float = 1.0, "
        "ignore_lower_threshold: bool = False, ignore_upper_threshold: bool = True, "
        "threshold_lookup: Dict[str, Tuple[float, float]] = None, min_segment_size: int = None, "
        "drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None, "
        "features: List[str] = None, encoders: Dict = None, find_most_granular: bool = False, **kwargs)");
    b.build();
}

}  // namespace

ORVA_MODULE("orva.pipelines.identify_rca_concept_drift_pipeline", m) {
    module_globals.bind(m);
    pykit::import_names(m, "typing", {"Callable", "Dict", "List", "Tuple"});
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    pykit::import_names(m, "orva.store", {"Store"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.pipeline_output", {"IssueAggregate"});
    pykit::import_names(m, "orva.drift_measures", {"DriftMeasure"});
    pykit::import_names(m, "orva.algorithms", {"OrvaConceptDriftDecisionTree"});
    pykit::import_names(m, "orva.algorithms.segment_types", {"SegmentSummary"});
    pykit::import_names(m, "orva.datasets", {"AbstractDataset"});
    pykit::import_names(m, "orva.pipelines.pipeline_steps.utils", {"update_segments"});
    build_step(m);
    build_pipeline(m);
}

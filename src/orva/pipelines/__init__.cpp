// orva.pipelines: the scan pipelines and the shared steps under one import path. The package imports
// its submodules in a fixed order, binds their public names and lists them in `__all__`.
#include "pykit/pykit.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// One table row: a submodule's name relative to the package, and the public names taken from it.
struct Submodule {
    const char* module;
    // An initializer_list only refers to its elements, and copying it does not copy them. That
    // works here because the rows are brace-initialised with static storage, so the backing arrays
    // last as long as the table.
    std::initializer_list<const char*> names;
};

// Row order is import order, so moving a row changes which submodule is loaded first. The order of
// names within a row does not affect `__all__`, which is sorted later.
const Submodule kSubmodules[] = {
    {"data_pipeline", {"DataPipeline"}},
    {"debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"}},
    {"ge_pipeline", {"GEPipeline"}},
    {"identify_pipeline",
     {"IdentifyBiasSources", "IdentifyDemographicLeakagePipeline", "IdentifyLeakagePipeline",
      "IdentifyTargetLeakagePipeline"}},
    {"identify_pipeline_auto", {"IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"}},
    {"identify_metric_issues_pipeline", {"AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline"}},
    {"identify_drift_pipeline", {"IdentifyFeatureDriftPipeline", "IdentifyTargetDriftPipeline"}},
    {"identify_concept_drift_pipeline", {"IdentifyConceptDriftPipeline"}},
    {"identify_rca_drift_pipeline", {"IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftIssuesRCA"}},
    {"identify_metric_issues_rca_pipeline", {"IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA"}},
    {"identify_rca_concept_drift_pipeline", {"IdentifyConceptDriftIssuesRCA"}},
    {"repair_pipeline", {"RepairResamplePipeline"}},
    {"evaluate_debias_pipeline", {"EvaluateDebiasPipeline"}},
    {"eda_pipeline", {"BiasEDAPipeline"}},
    {"infer_protected_pipeline", {"InferProtectedDataPipeline"}},
    {"data_issues_pipeline", {"IdentifyDataIssuesPipeline", "IdentifySoloDatasetIssuesPipeline"}},
    {"steps",
     {"BinningStep", "CalculateMetricsStep", "CalculatePipelineChangeStatsStep", "CalculateRepairedMetricsStep",
      "DataPipelineKPIsStep", "DebiasPipelineKPIsStep", "DemographicLeakageStep", "FitModelStep",
      "FitRepairedModelStep", "FitSegmentStep", "GetGroupLabelStep", "make_binned_dataset", "make_repaired_dataset",
      "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep", "RankBiasedSegmentsStep", "resample_group",
      "ResampleBiasedSegmentsStep", "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep",
      "TargetLeakageStep"}},
};

// Takes its text by value, so the caller's string keeps its case. The unsigned char parameter
// matters because std::tolower is undefined for negative char values.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

ORVA_MODULE("orva.pipelines", m) {
    std::vector<std::string> exported;
    for (const Submodule& sub : kSubmodules) {
        // The temporary string holding the full module path lives until the call returns, so its
        // c_str() stays valid throughout.
        pykit::import_names(m, (std::string("orva.pipelines.") + sub.module).c_str(), sub.names);
        // Nothing removes duplicates: a name in two rows would appear twice in `__all__`.
        exported.insert(exported.end(), sub.names.begin(), sub.names.end());
    }
    // Ignoring case puts `make_binned_dataset` between `IdentifyTargetLeakagePipeline` and
    // `NearestNeighborsStep`; a plain byte comparison would put it after every capitalised name.
    // Only the comparison keys are lowered, so the exported spelling is kept.
    std::stable_sort(exported.begin(), exported.end(),
                     [](const std::string& a, const std::string& b) { return lowered(a) < lowered(b); });
    py::list all;
    for (const auto& name : exported) all.append(name);
    // A star import of the package takes exactly the names in this list.
    m.attr("__all__") = all;
}

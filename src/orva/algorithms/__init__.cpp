// orva.algorithms: the segment-search trees of both families under their exported names. The drift
// and metric trees share class names across the families: the suffix "Pandas" names the trees over
// in-memory tables, "Dataset" the trees over the dataset interface.
#include "pykit/pykit.hpp"

namespace py = pybind11;
using namespace pykit::literals;

ORVA_MODULE("orva.algorithms", m) {
    auto bind = [&](const char* module, const char* name, const char* exported) {
        m.attr(exported) = py::module_::import(module).attr(name);
    };
    bind("orva.algorithms.concept_drift_decision_tree", "OrvaConceptDriftDecisionTree", "OrvaConceptDriftDecisionTree");
    bind("orva.algorithms.drift_decision_tree", "OrvaDriftDecisionTree", "OrvaDriftDecisionTreePandas");
    bind("orva.algorithms.drift_dataset_decision_tree", "OrvaDriftDecisionTree", "OrvaDriftDecisionTreeDataset");
    bind("orva.algorithms.metric_dataset_decision_tree", "OrvaMetricDecisionTree", "OrvaMetricDecisionTreeDataset");
    bind("orva.algorithms.metric_decision_tree", "OrvaMetricDecisionTree", "OrvaMetricDecisionTreePandas");
    for (const char* name : {"OrvaCorrelationDecisionTree", "OrvaProxyDecisionTree", "OrvaSkewDecisionTree"})
        bind("orva.algorithms.bias_decision_trees", name, name);
    py::list all;
    for (const char* name : {"OrvaDriftDecisionTreeDataset", "OrvaDriftDecisionTreePandas",
                             "OrvaMetricDecisionTreeDataset", "OrvaMetricDecisionTreePandas",
                             "OrvaConceptDriftDecisionTree", "OrvaCorrelationDecisionTree", "OrvaProxyDecisionTree",
                             "OrvaSkewDecisionTree"})
        all.append(name);
    m.attr("__all__"_id) = all;
}

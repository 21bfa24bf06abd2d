// orva.algorithms: the segment-search trees.
#include "pykit/pykit.hpp"

namespace py = pybind11;

ORVA_MODULE("orva.algorithms", m) {
    py::list all;
    auto add = [&](const char* module, const char* name, const char* exported) {
        m.attr(exported) = py::module_::import(module).attr(name);
        all.append(exported);
    };
    add("orva.algorithms.drift_decision_tree", "OrvaDriftDecisionTree", "OrvaDriftDecisionTreePandas");
    add("orva.algorithms.metric_decision_tree", "OrvaMetricDecisionTree", "OrvaMetricDecisionTreePandas");
    add("orva.algorithms.concept_drift_decision_tree", "OrvaConceptDriftDecisionTree",
        "OrvaConceptDriftDecisionTree");
    add("orva.algorithms.bias_decision_trees", "OrvaProxyDecisionTree", "OrvaProxyDecisionTree");
    add("orva.algorithms.bias_decision_trees", "OrvaCorrelationDecisionTree", "OrvaCorrelationDecisionTree");
    add("orva.algorithms.bias_decision_trees", "OrvaSkewDecisionTree", "OrvaSkewDecisionTree");
    m.attr("__all__") = all;
}

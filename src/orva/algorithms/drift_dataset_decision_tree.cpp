// orva.algorithms.drift_dataset_decision_tree: the segment tree over datasets that finds where one
// column (the score feature) has drifted between a base and a comparison dataset. Each condition is
// evaluated on both datasets and the column's two samples are scored by a drift measure.
#include "orva/algorithms/abstract_dataset_decision_tree.hpp"
#include "pykit/idioms.hpp"

namespace py = pybind11;

namespace {

using namespace orva::trees;

void drift_tree_init(py::module_ m, py::object self, py::object base_dataset, py::object comparison_dataset,
                     py::object score_feature, py::object measure, py::object maximize, py::object threshold,
                     py::object stop_min_threshold, py::object stop_max_threshold, py::object min_samples,
                     py::object max_depth, py::object find_most_granular, py::object split_on_features,
                     py::kwargs kwargs) {
    py::dict named;
    named["x"] = base_dataset;
    named["y"] = comparison_dataset;
    named["threshold"] = threshold;
    named["stop_min_threshold"] = stop_min_threshold;
    named["stop_max_threshold"] = stop_max_threshold;
    named["min_samples"] = min_samples;
    named["max_depth"] = max_depth;
    named["maximize"] = maximize;
    named["find_most_granular"] = find_most_granular;
    named["disjoint_mask"] = true;
    named["dataset_segment"] = m.attr("DatasetSegment").attr("ALL");
    named["cont_split_mode"] = m.attr("SplitMode").attr("PERCENTILES");
    named["split_on_features"] = split_on_features;
    pykit::call_with_keywords(m.attr("OrvaBaseDecisionTree").attr("__init__"), named, kwargs, py::make_tuple(self));
    self.attr("base_dataset") = base_dataset;
    self.attr("comparison_dataset") = comparison_dataset;
    self.attr("score_feature") = score_feature;
    self.attr("drift_measure") = measure;
    self.attr("kwargs") = py::dict(kwargs);
    if (compare(self.attr("x").attr("number_of_samples"), py::int_(0), Py_EQ))
        throw py::value_error("The dataset has no data to use for drift calculation.");
}

py::object score_condition(py::object self, py::object condition) {
    auto sample = [&](const char* dataset) {
        return self.attr(dataset).attr("get_segment_data")(py::arg("name") = self.attr("score_feature"),
                                                           py::arg("mask") = condition,
                                                           py::arg("dataset_segment") = self.attr("dataset_segment"));
    };
    py::object base = sample("base_dataset");
    py::object comparison = sample("comparison_dataset");
    py::dict kwargs = self.attr("kwargs");
    return self.attr("drift_measure")(base, comparison, **kwargs).attr("value");
}

}  // namespace

ORVA_MODULE("orva.algorithms.drift_dataset_decision_tree", m) {
    pykit::import_names(m, "numbers", {"Number"});
    pykit::import_names(m, "typing", {"Any", "Callable", "Optional", "Sequence", "Tuple"});
    pykit::import_names(m, "orva.datasets", {"AbstractDataset", "DatasetSegment"});
    pykit::import_names(m, "orva.drift_measures", {"DriftMeasure", "psi"});
    pykit::import_names(m, "orva.algorithms.abstract_dataset_decision_tree",
                        {"OrvaBaseDecisionTree", "TreeNode", "SplitMode"});
    py::object base = m.attr("OrvaBaseDecisionTree");
    pykit::ClassBuilder(m, "OrvaDriftDecisionTree")
        .base(base)
        .method("__init__",
                [m](py::object self, py::object base_dataset, py::object comparison_dataset, py::object score_feature,
                    py::object measure, py::object maximize, py::object threshold, py::object stop_min_threshold,
                    py::object stop_max_threshold, py::object min_samples, py::object max_depth,
                    py::object find_most_granular, py::object split_on_features, py::kwargs kwargs) {
                    drift_tree_init(m, self, base_dataset, comparison_dataset, score_feature, measure, maximize,
                                    threshold, stop_min_threshold, stop_max_threshold, min_samples, max_depth,
                                    find_most_granular, split_on_features, kwargs);
                },
                py::arg("base_dataset"), py::arg("comparison_dataset"), py::arg("score_feature"),
                py::arg("measure") = m.attr("psi"), py::arg("maximize") = true, py::arg("threshold") = 0.5,
                py::arg("stop_min_threshold") = py::none(), py::arg("stop_max_threshold") = py::none(),
                py::arg("min_samples") = 2, py::arg("max_depth") = -1, py::arg("find_most_granular") = false,
                py::arg("split_on_features") = py::none())
        .method("is_split_feature",
                [base](py::object self, py::object acolumn) {
                    return split_feature_unless(base, self, acolumn, {self.attr("score_feature")});
                },
                py::arg("acolumn"))
        .method("calculate_score",
                [](py::object self, py::object anode) { return self.attr("score_condition")(anode.attr("x_mask")); },
                py::arg("anode"))
        .method("score_split",
                [](py::object self, py::object anode, py::object split_value, py::object split_feature,
                   py::object split_symbol) {
                    return dataset::score_split(self, anode, split_value, split_feature, split_symbol,
                                                self.attr("dataset_segment"), true);
                },
                py::arg("anode"), py::arg("split_value"), py::arg("split_feature"), py::arg("split_symbol"))
        .method("score_condition", &score_condition, py::arg("condition"))
        .method("get_title",
                [](py::object self) {
                    return to_str("Feature [" + dataset::default_text(self.attr("score_feature")) +
                                  "] Drift RCA Decision Tree");
                })
        .build();
}

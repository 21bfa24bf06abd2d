// orva.algorithms.drift_decision_tree: the segment tree that finds where one column (the score
// feature) has drifted between base data `x` and comparison data `y`, scored by a drift measure.
#include "orva/algorithms/abstract_decision_tree.hpp"

namespace py = pybind11;

namespace {

using namespace orva::trees;

// The measure's value between base and comparison values, with the tree's keyword arguments.
py::object measured(py::handle self, py::handle base, py::handle comparison) {
    py::dict kwargs = self.attr("kwargs");
    return self.attr("measure")(base, comparison, **kwargs).attr("value");
}

py::object score_split(py::object self, py::object anode, py::object split_feature, py::object split_function,
                       py::object split_value, py::object split_symbol) {
    py::object np = py::module_::import("numpy");
    py::object score_feature = self.attr("score_feature");
    py::object x_values = self.attr("get_x_masked_feature")(anode, score_feature);
    py::object y_values = self.attr("get_y_masked_feature")(anode, score_feature);
    py::object x_lhs = split_function(self.attr("get_x_masked_feature")(anode, split_feature), split_value);
    py::object x_rhs = np.attr("logical_not")(x_lhs);
    py::object y_lhs = split_function(self.attr("get_y_masked_feature")(anode, split_feature), split_value);
    py::object y_rhs = np.attr("logical_not")(y_lhs);
    long long num_lhs = np.attr("count_nonzero")(x_lhs).cast<long long>();
    long long num_rhs = np.attr("count_nonzero")(x_rhs).cast<long long>();
    if (num_lhs < 2 || num_rhs < 2) return py::none();
    py::object left = measured(self, x_values[x_lhs], y_values[y_lhs]);
    py::object right = measured(self, x_values[x_rhs], y_values[y_rhs]);
    orva::trees::log_feature_split(self.attr("logger"), score_feature, split_feature, split_symbol, split_value,
                                   num_lhs, num_rhs, left, right, " members not ");
    return orva::trees::choose_split_score(left, right, num_lhs, num_rhs, self.attr("min_samples"),
                                           truthy(self.attr("maximize")));
}

}  // namespace

ORVA_MODULE("orva.algorithms.drift_decision_tree", m) {
    pykit::import_names(m, "orva.algorithms.abstract_decision_tree", {"OrvaBaseDecisionTree", "TreeNode"});
    pykit::import_names(m, "orva.drift_measures", {"psi"});
    py::object base = m.attr("OrvaBaseDecisionTree");
    pykit::ClassBuilder(m, "OrvaDriftDecisionTree")
        .base(base)
        .method("__init__",
                [base](py::object self, py::object x, py::object y, py::object score_feature, py::object measure,
                       py::object continuous, py::object categorical, py::object maximize, py::object threshold,
                       py::object min_samples, py::object max_depth, py::object find_most_granular,
                       py::object split_on_features, py::kwargs kwargs) {
                    base.attr("__init__")(self, py::arg("x") = x, py::arg("y") = y, py::arg("continuous") = continuous,
                                          py::arg("categorical") = categorical, py::arg("threshold") = threshold,
                                          py::arg("min_samples") = min_samples, py::arg("max_depth") = max_depth,
                                          py::arg("maximize") = maximize,
                                          py::arg("find_most_granular") = find_most_granular,
                                          py::arg("split_on_features") = split_on_features, **kwargs);
                    self.attr("score_feature") = score_feature;
                    self.attr("measure") = measure;
                    self.attr("disjoint_mask") = true;
                    self.attr("kwargs") = py::dict(kwargs);
                },
                py::arg("x"), py::arg("y"), py::arg("score_feature"), py::arg("measure") = m.attr("psi"),
                py::arg("continuous") = py::none(), py::arg("categorical") = py::none(), py::arg("maximize") = true,
                py::arg("threshold") = 0.5, py::arg("min_samples") = 2, py::arg("max_depth") = -1,
                py::arg("find_most_granular") = false, py::arg("split_on_features") = py::none())
        .method("is_split_feature",
                [base](py::object self, py::object acolumn) {
                    return orva::trees::split_feature_unless(base, self, acolumn, {self.attr("score_feature")});
                },
                py::arg("acolumn"))
        .method("calculate_score",
                [](py::object self, py::object anode) -> py::object {
                    py::object feature = self.attr("score_feature");
                    return measured(self, self.attr("get_x_masked_feature")(anode, feature),
                                    self.attr("get_y_masked_feature")(anode, feature));
                },
                py::arg("anode"))
        .method("score_split", &score_split, py::arg("anode"), py::arg("split_feature"), py::arg("split_function"),
                py::arg("split_value"), py::arg("split_symbol"))
        .method("get_title",
                [](py::object self) {
                    return orva::trees::to_str("Feature [" + text(self.attr("score_feature")) + "] Drift RCA Decision Tree");
                })
        .build();
}

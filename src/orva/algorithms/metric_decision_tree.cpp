// orva.algorithms.metric_decision_tree: the segment tree that finds where a model metric (or its
// privileged-minus-unprivileged difference) passes a threshold.
#include "orva/algorithms/abstract_decision_tree.hpp"

namespace py = pybind11;

namespace {

using namespace orva::trees;

constexpr const char* kBiasLabels[] = {"positive_outcome_label", "negative_outcome_label", "privileged",
                                       "unprivileged"};

py::object positions(py::handle anode) {
    py::object np = py::module_::import("numpy");
    return np.attr("asarray")(anode.attr("x_int_mask"), py::arg("dtype") = np.attr("intp"));
}

py::object score_masked_segment(py::object self, py::object anode, py::object masked_segment) {
    py::object np = py::module_::import("numpy");
    py::dict kwargs;
    py::object rows = positions(anode);
    py::object selection = py::none();
    if (!masked_segment.is_none()) selection = np.attr("asarray")(masked_segment, py::arg("dtype") = np.attr("bool_"));
    auto restricted = [&](py::object values) -> py::object {
        if (selection.is_none() || values.is_none()) return values;
        return values[selection];
    };
    kwargs["data"] = restricted(self.attr("x")[rows]);
    kwargs["pred"] = restricted(self.attr("get_predictions")(anode));
    kwargs["label"] = restricted(self.attr("get_target")(anode));
    if (!self.attr("protected").is_none()) kwargs["protected"] = restricted(self.attr("get_protected")(anode));
    py::dict config = self.attr("config");
    for (const char* key : kBiasLabels)
        if (config.contains(key)) kwargs[key] = config[key];
    py::object metric = self.attr("metric");
    py::object result;
    if (truthy(self.attr("use_metric_diff")))
        result = py::module_::import("orva.metrics").attr("metric_diff")(py::arg("metric") = metric, **kwargs);
    else
        result = metric(**kwargs);
    return result[metric.attr("__name__")];
}

py::object score_split(py::object self, py::object anode, py::object split_feature, py::object split_function,
                       py::object split_value, py::object split_symbol) {
    py::object np = py::module_::import("numpy");
    py::object lhs = split_function(self.attr("get_x_masked_feature")(anode, split_feature), split_value);
    py::object rhs = np.attr("logical_not")(lhs).attr("tolist")();
    long long num_lhs = np.attr("count_nonzero")(lhs).cast<long long>();
    long long num_rhs = np.attr("count_nonzero")(rhs).cast<long long>();
    if (num_lhs < 2 || num_rhs < 2) return py::none();
    py::object left = self.attr("_score_masked_segment")(anode, lhs);
    py::object right = self.attr("_score_masked_segment")(anode, rhs);
    py::object logger = self.attr("logger");
    if (debug_enabled(logger)) {
        std::string split = orva::trees::log_split_sides(logger, split_feature, split_symbol, split_value, num_lhs,
                                                         num_rhs);
        debug(logger, "Score where " + split + " is " + text(left));
        debug(logger, "Score where not (" + split + " is " + text(right));
    }
    return orva::trees::choose_split_score(left, right, num_lhs, num_rhs, self.attr("min_samples"),
                                           truthy(self.attr("maximize")));
}

}  // namespace

ORVA_MODULE("orva.algorithms.metric_decision_tree", m) {
    pykit::import_names(m, "orva.algorithms.abstract_decision_tree", {"OrvaBaseDecisionTree", "TreeNode"});
    pykit::import_names(m, "orva.metrics", {"accuracy", "metric_diff"});
    pykit::import_names(m, "functools", {"lru_cache"});
    py::object base = m.attr("OrvaBaseDecisionTree");
    py::object cls =
        pykit::ClassBuilder(m, "OrvaMetricDecisionTree")
            .base(base)
            .method("__init__",
                    [base](py::object self, py::object x, py::object y, py::object metric, py::object model,
                           py::object predictions, py::object protected_, py::object continuous,
                           py::object categorical, py::object maximize, py::object threshold, py::object min_samples,
                           py::object max_depth, py::object use_metric_diff, py::object find_most_granular,
                           py::object split_on_features, py::kwargs kwargs) {
                        base.attr("__init__")(self, py::arg("x") = x, py::arg("y") = y,
                                              py::arg("continuous") = continuous, py::arg("categorical") = categorical,
                                              py::arg("threshold") = threshold, py::arg("min_samples") = min_samples,
                                              py::arg("max_depth") = max_depth, py::arg("maximize") = maximize,
                                              py::arg("find_most_granular") = find_most_granular,
                                              py::arg("split_on_features") = split_on_features, **kwargs);
                        self.attr("protected") = protected_;
                        self.attr("metric") = metric;
                        self.attr("model") = model;
                        self.attr("predictions") = predictions;
                        self.attr("use_metric_diff") = use_metric_diff;
                        if (model.is_none() && predictions.is_none())
                            throw py::value_error("No model or model predictions provided in the config.");
                        if (predictions.is_none()) self.attr("predictions") = model.attr("predict")(x.attr("values"));
                    },
                    py::arg("x"), py::arg("y"), py::arg("metric") = m.attr("accuracy"), py::arg("model") = py::none(),
                    py::arg("predictions") = py::none(), py::arg("protected") = py::none(),
                    py::arg("continuous") = py::none(), py::arg("categorical") = py::none(),
                    py::arg("maximize") = true, py::arg("threshold") = 0.5, py::arg("min_samples") = 2,
                    py::arg("max_depth") = -1, py::arg("use_metric_diff") = false,
                    py::arg("find_most_granular") = false, py::arg("split_on_features") = py::none())
            .method("get_predictions",
                    [](py::object self, py::object anode) -> py::object {
                        py::object predictions = self.attr("predictions");
                        if (predictions.is_none()) return py::none();
                        return predictions[positions(anode)];
                    },
                    py::arg("anode"))
            .method("get_protected",
                    [](py::object self, py::object anode) -> py::object {
                        return py::module_::import("numpy").attr("array")(self.attr("protected"))[positions(anode)];
                    },
                    py::arg("anode"))
            .method("get_target",
                    [](py::object self, py::object anode) -> py::object {
                        return self.attr("get_y_masked")(anode)[py::make_tuple(
                            py::slice(py::none(), py::none(), py::none()), 0)];
                    },
                    py::arg("anode"))
            .method("calculate_score",
                    [](py::object self, py::object anode) -> py::object { return self.attr("_score_masked_segment")(anode); },
                    py::arg("anode"))
            .method("score_split", &score_split, py::arg("anode"), py::arg("split_feature"), py::arg("split_function"),
                    py::arg("split_value"), py::arg("split_symbol"))
            .method("_score_masked_segment", &score_masked_segment, py::arg("anode"),
                    py::arg("masked_segment") = py::none())
            .method("get_title",
                    [](py::object self) {
                        return orva::trees::to_str(text(self.attr("metric").attr("__name__")) +
                                                   " metric RCA Decision Tree");
                    })
            .build();
    for (const char* name : {"get_predictions", "get_protected", "get_target"})
        cls.attr(name) = m.attr("lru_cache")(py::arg("maxsize") = 32)(cls.attr("__dict__")[name]);
}

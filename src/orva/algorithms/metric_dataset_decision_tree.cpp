// orva.algorithms.metric_dataset_decision_tree: the segment tree over a dataset's validation part that
// finds where a model metric (or its privileged-minus-unprivileged difference) passes a threshold.
//
// The constructor predicts once for every validation row and keeps the frame in the dataset's
// prediction cache; every condition is then scored from the cache's rows.
#include "orva/algorithms/abstract_dataset_decision_tree.hpp"
#include "pykit/idioms.hpp"

namespace py = pybind11;

namespace {

using namespace orva::trees;

constexpr const char* kBiasFields[] = {"positive_outcome_label", "negative_outcome_label", "privileged",
                                       "unprivileged"};
constexpr const char* kNoPredictions = "No model or model predictions provided in the config.";

// The validation frame that the cache keeps: the features, the target, the predictions under
// `pred_label` and, for a bias dataset, the protected values.
py::object prediction_frame(py::handle self, py::handle validation_data, py::handle target, py::handle predictions,
                            bool bias) {
    py::object x = self.attr("x");
    py::object frame = validation_data.attr("copy")();
    frame[x.attr("target_name")] = target;
    frame[self.attr("pred_label")] = predictions;
    if (bias) frame[x.attr("protected_name")] = self.attr("protected");
    return frame;
}

void metric_tree_init(py::module_ m, py::object self, py::object x, py::object model, py::object metric,
                      py::object maximize, py::object threshold, py::object min_samples, py::object max_depth,
                      py::object use_metric_diff, py::object find_most_granular, py::object split_on_features,
                      py::object bias_params, py::kwargs kwargs) {
    py::dict named;
    named["x"] = x;
    named["threshold"] = threshold;
    named["min_samples"] = min_samples;
    named["max_depth"] = max_depth;
    named["maximize"] = maximize;
    named["find_most_granular"] = find_most_granular;
    named["split_on_features"] = split_on_features;
    named["dataset_segment"] = m.attr("DatasetSegment").attr("VALIDATION");
    named["cont_split_mode"] = m.attr("SplitMode").attr("PERCENTILES");
    pykit::call_with_keywords(m.attr("OrvaBaseDecisionTree").attr("__init__"), named, kwargs, py::make_tuple(self));

    self.attr("x") = x;
    self.attr("metric") = metric;
    self.attr("model") = model;
    self.attr("use_metric_diff") = use_metric_diff;
    self.attr("bias_params") = bias_params;
    for (const char* field : kBiasFields)
        self.attr(field) = bias_params.is_none() ? py::object(py::none()) : py::object(bias_params.attr(field));
    bool bias = py::isinstance(x, m.attr("BiasDataset"));
    self.attr("protected") = bias ? py::object(x.attr("get_protected_metric_calculation_params")()) : py::object(py::none());
    if (compare(x.attr("number_of_validation_samples"), py::int_(0), Py_EQ))
        throw py::value_error("The dataset has no validation data.");

    py::tuple params = unpack_exactly(x.attr("get_metric_calculation_params")(), 4);
    py::object handler = m.attr("get_calculation_handler")("predictions", py::type::of(x.attr("features_validation")));
    self.attr("handler") = handler;
    self.attr("pred_label") = py::str("prediction_") + py::str(m.attr("uuid").attr("uuid4")());
    if (!handler.is_none()) {
        if (!model.is_none()) {
            py::tuple result = unpack_exactly(
                handler(model, params[0], py::arg("prediction_label") = self.attr("pred_label"),
                        py::arg("target_label") = params[2], py::arg("exclude_labels") = params[3]),
                2);
            self.attr("pred_data") = result[0];
            self.attr("pred_label") = result[1];
        } else if (truthy(x.attr("has_predictions"))) {
            // The dataset's own predictions, cached under the tree's prediction label.
            self.attr("pred_data") = prediction_frame(self, params[0], params[2], params[1], bias);
        } else {
            throw py::value_error(kNoPredictions);
        }
    } else {
        if (model.is_none()) throw py::value_error(kNoPredictions);
        py::tuple fresh = unpack_exactly(x.attr("get_metric_calculation_params")(), 4);
        py::object predictions = model.attr("predict")(x.attr("features_validation"));
        self.attr("pred_data") = prediction_frame(self, fresh[0], fresh[2], predictions, bias);
    }
    x.attr("cache_predictions")(self.attr("pred_data"), self.attr("pred_label"), "");
}

// The metric (or its difference between the groups) of one condition's rows.
py::object metric_value(py::module_ m, py::handle self, py::object data, py::object pred, py::object label,
                        py::object protected_) {
    py::dict kwargs;
    py::object metric = self.attr("metric");
    bool diff = truthy(self.attr("use_metric_diff"));
    if (diff) kwargs["metric"] = metric;
    kwargs["data"] = data;
    kwargs["pred"] = pred;
    kwargs["label"] = label;
    kwargs["positive_outcome_label"] = self.attr("positive_outcome_label");
    kwargs["negative_outcome_label"] = self.attr("negative_outcome_label");
    kwargs["protected"] = protected_;
    kwargs["privileged"] = self.attr("privileged");
    kwargs["unprivileged"] = self.attr("unprivileged");
    py::object result = diff ? m.attr("metric_diff")(**kwargs) : metric(**kwargs);
    return result[metric.attr("__name__")];
}

py::object score_from_cache(py::module_ m, py::object self, py::object predictions_cache, py::object condition) {
    py::object data;
    if (!self.attr("handler").is_none())
        data = predictions_cache.attr("get_data")(py::arg("condition") = condition);
    else
        data = unpack_exactly(self.attr("x").attr("get_metric_calculation_params")(py::arg("mask") = condition), 4)[0];
    py::object pred = predictions_cache.attr("get_predicted")(condition);
    py::object label = predictions_cache.attr("get_target")(condition);
    py::object protected_ = predictions_cache.attr("get_protected")(condition);
    return metric_value(m, self, data, pred, label, protected_);
}

py::object score_condition(py::module_ m, py::object self, py::object condition) {
    py::object x = self.attr("x");
    py::object cache = x.attr("get_predictions_cache")();
    if (!cache.is_none()) return self.attr("score_from_cache")(cache, condition);
    py::object protected_ = py::isinstance(x, m.attr("BiasDataset"))
                                ? py::object(x.attr("get_protected_metric_calculation_params")(condition))
                                : py::object(py::none());
    py::object handler = self.attr("handler");
    py::tuple params = unpack_exactly(x.attr("get_metric_calculation_params")(condition), 4);
    py::object data, pred;
    if (!handler.is_none()) {
        py::tuple result = unpack_exactly(handler(self.attr("model"), params[0],
                                                  py::arg("prediction_label") = self.attr("pred_label"),
                                                  py::arg("target_label") = params[2],
                                                  py::arg("exclude_labels") = params[3]),
                                          2);
        data = result[0];
        pred = result[1];
    } else {
        data = params[0];
        pred = self.attr("model").attr("predict")(data);
    }
    return metric_value(m, self, data, pred, params[2], protected_);
}

}  // namespace

ORVA_MODULE("orva.algorithms.metric_dataset_decision_tree", m) {
    m.attr("uuid") = py::module_::import("uuid");
    pykit::import_names(m, "typing", {"Any", "Callable", "Optional", "Sequence", "Tuple"});
    pykit::import_names(m, "orva.biasparams", {"BiasParams"});
    pykit::import_names(m, "orva.calculation_handlers", {"get_calculation_handler"});
    pykit::import_names(m, "orva.datasets", {"AbstractDataset", "BiasDataset", "DatasetSegment", "PredictionCache"});
    pykit::import_names(m, "orva.metrics", {"accuracy", "metric_diff"});
    pykit::import_names(m, "orva.model", {"Model"});
    pykit::import_names(m, "orva.algorithms.abstract_dataset_decision_tree",
                        {"OrvaBaseDecisionTree", "TreeNode", "SplitMode"});
    pykit::ClassBuilder(m, "OrvaMetricDecisionTree")
        .base(m.attr("OrvaBaseDecisionTree"))
        .method("__init__",
                [m](py::object self, py::object x, py::object model, py::object metric, py::object maximize,
                    py::object threshold, py::object min_samples, py::object max_depth, py::object use_metric_diff,
                    py::object find_most_granular, py::object split_on_features, py::object bias_params,
                    py::kwargs kwargs) {
                    metric_tree_init(m, self, x, model, metric, maximize, threshold, min_samples, max_depth,
                                     use_metric_diff, find_most_granular, split_on_features, bias_params, kwargs);
                },
                py::arg("x"), py::arg("model"), py::arg("metric") = m.attr("accuracy"), py::arg("maximize") = true,
                py::arg("threshold") = 0.5, py::arg("min_samples") = 2, py::arg("max_depth") = -1,
                py::arg("use_metric_diff") = false, py::arg("find_most_granular") = false,
                py::arg("split_on_features") = py::none(), py::arg("bias_params") = py::none())
        .method("calculate_score",
                [](py::object self, py::object anode) { return self.attr("score_condition")(anode.attr("x_mask")); },
                py::arg("anode"))
        .method("score_split",
                [m](py::object self, py::object anode, py::object split_value, py::object split_feature,
                    py::object split_symbol) {
                    return dataset::score_split(self, anode, split_value, split_feature, split_symbol,
                                                m.attr("DatasetSegment").attr("VALIDATION"), false);
                },
                py::arg("anode"), py::arg("split_value"), py::arg("split_feature"), py::arg("split_symbol"))
        .method("score_from_cache",
                [m](py::object self, py::object predictions_cache, py::object condition) {
                    return score_from_cache(m, self, predictions_cache, condition);
                },
                py::arg("predictions_cache"), py::arg("condition") = "")
        .method("score_condition",
                [m](py::object self, py::object condition) { return score_condition(m, self, condition); },
                py::arg("condition"))
        .method("get_title",
                [](py::object self) {
                    return to_str(text(self.attr("metric").attr("__name__")) + " metric RCA Decision Tree");
                })
        .build();
}

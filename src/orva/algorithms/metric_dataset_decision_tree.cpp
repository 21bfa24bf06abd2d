// orva.algorithms.metric_dataset_decision_tree: the segment tree over a dataset's validation part that
// finds where a model metric (or its privileged-minus-unprivileged difference) passes a threshold.
//
// The constructor predicts once for every validation row and keeps the frame in the dataset's
// prediction cache; every condition is then scored from the cache's rows.
//
// The split search of a built-in count metric over a pandas dataset (`serves`) reads the rows of a
// candidate's sides from the node's mask and the clause's mask on the validation part (the condition
// engine's `and` of the two, and `not` of the clause) instead of filtering the tables by each side's
// whole condition. A side's value then follows from its rows per code (each row's part in the
// metric, worked out once per tree, as the trees over arrays count it, NumPy's warnings included);
// where the codes cannot be made, the metric gets NumPy arrays of the side's predictions, labels and
// protected values, which it reads as it reads the cache's Series of them.
#include "orva/algorithms/abstract_dataset_decision_tree.hpp"
#include "orva/algorithms/count_codes.hpp"
#include "pykit/idioms.hpp"

#include <cstdint>
#include <optional>
#include <vector>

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

void metric_tree_init(py::module_ m, const pykit::Args& a) {
    py::object self = a["self"], x = a["x"], model = a["model"], bias_params = a["bias_params"];
    py::dict named = a.keywords_of({"x", "threshold", "min_samples", "max_depth", "maximize", "find_most_granular", "split_on_features"});
    named["dataset_segment"] = m.attr("DatasetSegment").attr("VALIDATION");
    named["cont_split_mode"] = m.attr("SplitMode").attr("PERCENTILES");
    pykit::call_with_keywords(m.attr("OrvaBaseDecisionTree").attr("__init__"), named, a.varkw(), py::make_tuple(self));

    self.attr("x") = x;
    for (const char* field : {"metric", "model", "use_metric_diff", "bias_params"}) self.attr(field) = a[field];
    for (const char* field : kBiasFields)
        self.attr(field) = bias_params.is_none() ? py::object(py::none()) : py::object(bias_params.attr(field));
    bool bias = py::isinstance(x, m.attr("BiasDataset"));
    self.attr("protected") = bias ? py::object(x.attr("get_protected_metric_calculation_params")()) : py::object(py::none());
    if (compare(x.attr("number_of_validation_samples"), py::int_(0), Py_EQ))
        throw py::value_error("The dataset has no validation data.");

    py::tuple params = pykit::unpack(x.attr("get_metric_calculation_params")(), 4);
    py::object handler = m.attr("get_calculation_handler")("predictions", py::type::of(x.attr("features_validation")));
    self.attr("handler") = handler;
    self.attr("pred_label") = py::str("prediction_") + py::str(m.attr("uuid").attr("uuid4")());
    if (!handler.is_none()) {
        if (!model.is_none()) {
            py::tuple result = pykit::unpack(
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
        py::tuple fresh = pykit::unpack(x.attr("get_metric_calculation_params")(), 4);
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
        data = pykit::unpack(self.attr("x").attr("get_metric_calculation_params")(py::arg("mask") = condition), 4)[0];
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
    py::tuple params = pykit::unpack(x.attr("get_metric_calculation_params")(condition), 4);
    py::object data, pred;
    if (!handler.is_none()) {
        py::tuple result = pykit::unpack(handler(self.attr("model"), params[0],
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

// --- the split search, natively ---------------------------------------------------------------

// orva.metrics' built-in count metrics (kCountMetrics) and metric_diff as this module found them.
struct Originals {
    py::dict metrics;  // by name
    py::object metric_diff;
};
Originals* g_originals = nullptr;

const CountMetricKind* count_metric_of(py::handle metric) {
    for (const CountMetricKind& kind : kCountMetrics)
        if (metric.is(g_originals->metrics[kind.name])) return &kind;
    return nullptr;
}

bool is_original(py::handle metrics_module, const char* name) {
    return py::object(metrics_module.attr(name)).is(g_originals->metrics[name]);
}

// The one eligibility predicate of the native split scoring: a tree of exactly this class (a
// subclass may score conditions its own way) without a predictions handler, over a
// SimplePandasDataset or BiasPandasDataset (exactly) whose prediction cache (of the dataset's own
// cache class) is in place, with one of orva.metrics' own count metrics (the rate it delegates to
// and, for the difference between the groups, `metric_diff` also their own) for which no
// calculation handler is registered on tables, Series or arrays. The cache's table must also hold
// the validation part row for row, with NumPy-typed columns (see `inputs`).
bool serves(py::module_ m, py::handle self) {
    if (!py::type::of(self).is(m.attr("OrvaMetricDecisionTree")) || !self.attr("handler").is_none()) return false;
    py::object x = self.attr("x");
    const dataset::PandasDataset kind = dataset::pandas_dataset(x);
    if (kind == dataset::PandasDataset::Other) return false;
    py::object cache = x.attr("get_predictions_cache")();
    if (cache.is_none() || !py::type::of(cache).is(dataset::prediction_cache_class(kind))) return false;
    py::object metric = self.attr("metric");
    py::module_ metrics = py::module_::import("orva.metrics");
    const CountMetricKind* count = count_metric_of(metric);
    if (!count || !is_original(metrics, count->name) || (count->delegate && !is_original(metrics, count->delegate)))
        return false;
    const bool diff = truthy(self.attr("use_metric_diff"));
    if (diff && (!py::object(m.attr("metric_diff")).is(g_originals->metric_diff) ||
                 !py::object(metrics.attr("metric_diff")).is(g_originals->metric_diff)))
        return false;
    py::object handler = m.attr("get_calculation_handler");
    py::object pd = py::module_::import("pandas");
    for (py::handle table_type : {pd.attr("DataFrame"), pd.attr("Series"), py::module_::import("numpy").attr("ndarray")})
        for (const char* name : {count->name, count->delegate, diff ? "metric_diff" : nullptr})
            if (name && !handler(name, table_type).is_none()) return false;
    return true;
}

// What the native scoring reads of the prediction cache's table: the predictions, labels and
// protected values (None for a simple dataset) as NumPy arrays, each row's code for the tree's
// metric where the values compare element-wise (then a side's value follows from its rows per code;
// else the metric is asked with the side's arrays), and the last
// node's mask on the validation part.
struct Inputs {
    py::object pred, label, protected_;
    const CountMetricKind* kind = nullptr;
    bool diff = false;
    std::optional<std::vector<std::int32_t>> codes;
    dataset::NodeMask node;
};

// The cache's inputs, made again when the table, the dataset (or its validation table), the metric
// or its labels change; null unless the table holds the whole validation part row for row (the
// dataset's validation masks select its rows, as the cache itself reads them) and the columns the
// metric reads are NumPy-typed.
Inputs* inputs(py::handle self, py::handle x, py::handle cache, py::handle segment) {
    py::object table = cache.attr("_cache"), metric = self.attr("metric");
    const bool diff = truthy(self.attr("use_metric_diff"));
    py::tuple made_from = py::make_tuple(table, x, x.attr("_x_valid"), metric, py::bool_(diff),
                                         self.attr("positive_outcome_label"), self.attr("negative_outcome_label"),
                                         self.attr("privileged"), self.attr("unprivileged"));
    if (Inputs* kept; find_tree_cache(self, "_native_inputs", made_from, 4, kept)) return kept;
    auto made = std::make_unique<Inputs>();
    bool usable = py::object(cache.attr("_eval_cache")).is(x.attr("_eval_cache")[segment]) &&
                  truthy(x.attr("_x_valid").attr("index").attr("equals")(table.attr("index")));
    py::object np_dtype = py::module_::import("numpy").attr("dtype");
    auto column = [&](const char* label) -> py::object {
        py::object values = table[cache.attr(label)];
        if (!py::isinstance(values.attr("dtype"), np_dtype)) usable = false;
        return values.attr("to_numpy")();
    };
    if (usable) {
        made->pred = column("_predicted_label");
        made->label = column("_target_label");
        made->protected_ = py::hasattr(cache, "_protected_label") ? column("_protected_label") : py::object(py::none());
    }
    if (usable) {
        made->kind = count_metric_of(metric);
        made->diff = diff;
        try {
            py::object outcome = made->kind->outcome ? py::object(self.attr(made->kind->outcome)) : py::object(py::none());
            made->codes = count_codes(*made->kind, diff, made->pred, made->label, outcome, made->protected_,
                                      self.attr("privileged"), self.attr("unprivileged"),
                                      static_cast<std::size_t>(py::len(made->pred)));
        } catch (py::error_already_set&) {
            // Values that do not compare: the metric is asked, with its own errors.
        }
    }
    if (!usable) made.reset();
    return keep_tree_cache(self, "_native_inputs", made_from, std::move(made));
}

// The positions of a side's rows.
py::array_t<std::intptr_t> positions(const std::vector<std::uint8_t>& side) {
    std::vector<std::intptr_t> rows;
    for (std::size_t i = 0; i < side.size(); ++i)
        if (side[i]) rows.push_back(static_cast<std::intptr_t>(i));
    return py::array_t<std::intptr_t>(static_cast<py::ssize_t>(rows.size()), rows.data());
}

// The split's sides natively: none when a mask is not plain truth values or cannot be made (the
// general way then scores the split, with its own errors).
std::optional<py::tuple> native_score_split(py::module_ m, py::object self, py::object anode, py::object split_value,
                                            py::object split_feature, py::object split_symbol) {
    py::object x = self.attr("x");
    py::object segment = m.attr("DatasetSegment").attr("VALIDATION");
    Inputs* in = inputs(self, x, x.attr("get_predictions_cache")(), segment);
    if (!in) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> clause;
    try {
        if (!in->node.hold(x, segment, dataset::condition_of(anode))) return std::nullopt;
        clause = in->node.mask(x, segment, dataset::condition_clause(split_feature, split_symbol, split_value));
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
    if (!clause || !in->node.fits(*clause) || clause->size() != static_cast<std::size_t>(py::len(in->pred)))
        return std::nullopt;
    dataset::SideScoring scoring{
        [&] { return in->node.count(*clause, true); },
        [&](bool left, const py::str&) -> py::object {
            const std::vector<std::uint8_t> side = in->node.side(*clause, left);
            if (in->codes) {
                SideCounts counts;
                const std::vector<std::int32_t>& codes = *in->codes;
                for (std::size_t i = 0; i < side.size(); ++i) counts.codes[codes[i]] += side[i];
                for (std::int64_t c : counts.codes) counts.rows += c;
                return side_value(in->kind->metric, in->diff, counts);
            }
            py::array_t<std::intptr_t> rows = positions(side);
            py::object protected_ = in->protected_.is_none() ? py::object(py::none()) : py::object(in->protected_[rows]);
            return metric_value(m, self, py::none(), in->pred[rows], in->label[rows], protected_);
        }};
    return dataset::score_split(self, anode, split_value, split_feature, split_symbol, segment, false, &scoring);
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
    if (!g_originals) {
        auto* originals = new Originals();
        py::module_ metrics = py::module_::import("orva.metrics");
        for (const CountMetricKind& kind : kCountMetrics) originals->metrics[kind.name] = metrics.attr(kind.name);
        originals->metric_diff = metrics.attr("metric_diff");
        g_originals = originals;
    }
    pykit::import_names(m, "orva.algorithms.abstract_dataset_decision_tree",
                        {"OrvaBaseDecisionTree", "TreeNode", "SplitMode"});
    py::dict defaults;
    defaults["accuracy"] = m.attr("accuracy");
    pykit::ClassBuilder(m, "OrvaMetricDecisionTree")
        .base(m.attr("OrvaBaseDecisionTree"))
        .define("__init__",
                pykit::as_written("(self, x, model, metric=accuracy, maximize=True, threshold=0.5, min_samples=2, "
                                  "max_depth=-1, use_metric_diff=False, find_most_granular=False, "
                                  "split_on_features=None, bias_params=None, **kwargs)",
                                  defaults),
                [m](const pykit::Args& a) { metric_tree_init(m, a); })
        .define("calculate_score", pykit::as_written("(self, anode)"),
                [](const pykit::Args& a) { return a["self"].attr("score_condition")(a["anode"].attr("x_mask")); })
        .define("score_split", pykit::as_written("(self, anode, split_value, split_feature, split_symbol)"),
                [m](const pykit::Args& a) {
                    py::object self = a["self"], anode = a["anode"], split_value = a["split_value"];
                    py::object split_feature = a["split_feature"], split_symbol = a["split_symbol"];
                    if (serves(m, self))
                        if (auto scored = native_score_split(m, self, anode, split_value, split_feature, split_symbol))
                            return *scored;
                    return dataset::score_split(self, anode, split_value, split_feature, split_symbol,
                                                m.attr("DatasetSegment").attr("VALIDATION"), false);
                })
        .define("score_from_cache", pykit::as_written("(self, predictions_cache, condition='')"),
                [m](const pykit::Args& a) {
                    return score_from_cache(m, a["self"], a["predictions_cache"], a["condition"]);
                })
        .define("score_condition", pykit::as_written("(self, condition)"),
                [m](const pykit::Args& a) { return score_condition(m, a["self"], a["condition"]); })
        .define("get_title", pykit::as_written("(self)"),
                [](const pykit::Args& a) {
                    return to_str(text(a["self"].attr("metric").attr("__name__")) + " metric RCA Decision Tree");
                })
        .build();
}

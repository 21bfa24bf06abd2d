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
using namespace pykit::literals;

namespace {

using namespace orva::trees;

constexpr const char* kBiasFields[] = {"positive_outcome_label", "negative_outcome_label", "privileged",
                                       "unprivileged"};
constexpr const char* kNoPredictions = "No model or model predictions provided in the config.";

// The validation frame that the cache keeps: the features, the target, the predictions under
// `pred_label` and, for a bias dataset, the protected values.
py::object prediction_frame(py::handle self, py::handle validation_data, py::handle target, py::handle predictions,
                            bool bias) {
    py::object x = self.attr("x"_id);
    py::object frame = validation_data.attr("copy"_id)();
    frame[x.attr("target_name"_id)] = target;
    frame[self.attr("pred_label"_id)] = predictions;
    if (bias) frame[x.attr("protected_name"_id)] = self.attr("protected"_id);
    return frame;
}

void metric_tree_init(py::module_ m, const pykit::Args& a) {
    py::object self = a["self"], x = a["x"], model = a["model"], bias_params = a["bias_params"];
    py::dict named = a.keywords_of({"x", "threshold", "min_samples", "max_depth", "maximize", "find_most_granular", "split_on_features"});
    named["dataset_segment"] = m.attr("DatasetSegment"_id).attr("VALIDATION"_id);
    named["cont_split_mode"] = m.attr("SplitMode"_id).attr("PERCENTILES"_id);
    pykit::call_with_keywords(m.attr("OrvaBaseDecisionTree"_id).attr("__init__"_id), named, a.varkw(), py::make_tuple(self));

    self.attr("x"_id) = x;
    for (const char* field : {"metric", "model", "use_metric_diff", "bias_params"}) self.attr(field) = a[field];
    for (const char* field : kBiasFields)
        self.attr(field) = bias_params.is_none() ? py::object(py::none()) : py::object(bias_params.attr(field));
    bool bias = py::isinstance(x, m.attr("BiasDataset"_id));
    self.attr("protected"_id) = bias ? py::object(x.attr("get_protected_metric_calculation_params"_id)()) : py::object(py::none());
    if (compare(x.attr("number_of_validation_samples"_id), py::int_(0), Py_EQ))
        throw py::value_error("The dataset has no validation data.");

    py::tuple params = pykit::unpack(x.attr("get_metric_calculation_params"_id)(), 4);
    py::object handler = m.attr("get_calculation_handler"_id)("predictions", py::type::of(x.attr("features_validation"_id)));
    self.attr("handler"_id) = handler;
    self.attr("pred_label"_id) = py::str("prediction_") + py::str(m.attr("uuid"_id).attr("uuid4"_id)());
    if (!handler.is_none()) {
        if (!model.is_none()) {
            py::tuple result = pykit::unpack(
                handler(model, params[0], py::arg("prediction_label") = self.attr("pred_label"_id),
                        py::arg("target_label") = params[2], py::arg("exclude_labels") = params[3]),
                2);
            self.attr("pred_data"_id) = result[0];
            self.attr("pred_label"_id) = result[1];
        } else if (truthy(x.attr("has_predictions"_id))) {
            // The dataset's own predictions, cached under the tree's prediction label.
            self.attr("pred_data"_id) = prediction_frame(self, params[0], params[2], params[1], bias);
        } else {
            throw py::value_error(kNoPredictions);
        }
    } else {
        if (model.is_none()) throw py::value_error(kNoPredictions);
        py::tuple fresh = pykit::unpack(x.attr("get_metric_calculation_params"_id)(), 4);
        py::object predictions = model.attr("predict"_id)(x.attr("features_validation"_id));
        self.attr("pred_data"_id) = prediction_frame(self, fresh[0], fresh[2], predictions, bias);
    }
    x.attr("cache_predictions"_id)(self.attr("pred_data"_id), self.attr("pred_label"_id), "");
}

// The metric (or its difference between the groups) of one condition's rows.
py::object metric_value(py::module_ m, py::handle self, py::object data, py::object pred, py::object label,
                        py::object protected_) {
    py::dict kwargs;
    py::object metric = self.attr("metric"_id);
    bool diff = truthy(self.attr("use_metric_diff"_id));
    if (diff) kwargs["metric"] = metric;
    kwargs["data"] = data;
    kwargs["pred"] = pred;
    kwargs["label"] = label;
    kwargs["positive_outcome_label"] = self.attr("positive_outcome_label"_id);
    kwargs["negative_outcome_label"] = self.attr("negative_outcome_label"_id);
    kwargs["protected"] = protected_;
    kwargs["privileged"] = self.attr("privileged"_id);
    kwargs["unprivileged"] = self.attr("unprivileged"_id);
    py::object result = diff ? m.attr("metric_diff"_id)(**kwargs) : metric(**kwargs);
    return result[metric.attr("__name__"_id)];
}

py::object score_from_cache(py::module_ m, py::object self, py::object predictions_cache, py::object condition) {
    py::object data;
    if (!self.attr("handler"_id).is_none())
        data = predictions_cache.attr("get_data"_id)(py::arg("condition") = condition);
    else
        data = pykit::unpack(self.attr("x"_id).attr("get_metric_calculation_params"_id)(py::arg("mask") = condition), 4)[0];
    py::object pred = predictions_cache.attr("get_predicted"_id)(condition);
    py::object label = predictions_cache.attr("get_target"_id)(condition);
    py::object protected_ = predictions_cache.attr("get_protected"_id)(condition);
    return metric_value(m, self, data, pred, label, protected_);
}

py::object score_condition(py::module_ m, py::object self, py::object condition) {
    py::object x = self.attr("x"_id);
    py::object cache = x.attr("get_predictions_cache"_id)();
    if (!cache.is_none()) return self.attr("score_from_cache"_id)(cache, condition);
    py::object protected_ = py::isinstance(x, m.attr("BiasDataset"_id))
                                ? py::object(x.attr("get_protected_metric_calculation_params"_id)(condition))
                                : py::object(py::none());
    py::object handler = self.attr("handler"_id);
    py::tuple params = pykit::unpack(x.attr("get_metric_calculation_params"_id)(condition), 4);
    py::object data, pred;
    if (!handler.is_none()) {
        py::tuple result = pykit::unpack(handler(self.attr("model"_id), params[0],
                                                  py::arg("prediction_label") = self.attr("pred_label"_id),
                                                  py::arg("target_label") = params[2],
                                                  py::arg("exclude_labels") = params[3]),
                                          2);
        data = result[0];
        pred = result[1];
    } else {
        data = params[0];
        pred = self.attr("model"_id).attr("predict"_id)(data);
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
    if (!py::type::of(self).is(m.attr("OrvaMetricDecisionTree"_id)) || !self.attr("handler"_id).is_none()) return false;
    py::object x = self.attr("x"_id);
    const dataset::PandasDataset kind = dataset::pandas_dataset(x);
    if (kind == dataset::PandasDataset::Other) return false;
    py::object cache = x.attr("get_predictions_cache"_id)();
    if (cache.is_none() || !py::type::of(cache).is(dataset::prediction_cache_class(kind))) return false;
    py::object metric = self.attr("metric"_id);
    py::module_ metrics = py::module_::import("orva.metrics");
    const CountMetricKind* count = count_metric_of(metric);
    if (!count || !is_original(metrics, count->name) || (count->delegate && !is_original(metrics, count->delegate)))
        return false;
    const bool diff = truthy(self.attr("use_metric_diff"_id));
    if (diff && (!py::object(m.attr("metric_diff"_id)).is(g_originals->metric_diff) ||
                 !py::object(metrics.attr("metric_diff"_id)).is(g_originals->metric_diff)))
        return false;
    py::object handler = m.attr("get_calculation_handler"_id);
    py::object pd = py::module_::import("pandas");
    for (py::handle table_type : {pd.attr("DataFrame"_id), pd.attr("Series"_id), py::module_::import("numpy").attr("ndarray"_id)})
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
    py::object table = cache.attr("_cache"_id), metric = self.attr("metric"_id);
    const bool diff = truthy(self.attr("use_metric_diff"_id));
    py::tuple made_from = py::make_tuple(table, x, x.attr("_x_valid"_id), metric, py::bool_(diff),
                                         self.attr("positive_outcome_label"_id), self.attr("negative_outcome_label"_id),
                                         self.attr("privileged"_id), self.attr("unprivileged"_id));
    if (Inputs* kept; find_tree_cache(self, "_native_inputs", made_from, 4, kept)) return kept;
    auto made = std::make_unique<Inputs>();
    bool usable = py::object(cache.attr("_eval_cache"_id)).is(x.attr("_eval_cache"_id)[segment]) &&
                  truthy(x.attr("_x_valid"_id).attr("index"_id).attr("equals"_id)(table.attr("index"_id)));
    py::object np_dtype = py::module_::import("numpy").attr("dtype"_id);
    auto column = [&](const char* label) -> py::object {
        py::object values = table[cache.attr(label)];
        if (!py::isinstance(values.attr("dtype"_id), np_dtype)) usable = false;
        return values.attr("to_numpy"_id)();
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
                                      self.attr("privileged"_id), self.attr("unprivileged"_id),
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
    py::object x = self.attr("x"_id);
    py::object segment = m.attr("DatasetSegment"_id).attr("VALIDATION"_id);
    Inputs* in = inputs(self, x, x.attr("get_predictions_cache"_id)(), segment);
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
    m.attr("uuid"_id) = py::module_::import("uuid");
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
        originals->metric_diff = metrics.attr("metric_diff"_id);
        g_originals = originals;
    }
    pykit::import_names(m, "orva.algorithms.abstract_dataset_decision_tree",
                        {"OrvaBaseDecisionTree", "TreeNode", "SplitMode"});
    py::dict defaults;
    defaults["accuracy"] = m.attr("accuracy"_id);
    pykit::ClassBuilder(m, "OrvaMetricDecisionTree")
        .base(m.attr("OrvaBaseDecisionTree"_id))
        .define("__init__",
                pykit::as_written("(self, x, model, metric=accuracy, maximize=True, threshold=0.5, min_samples=2, "
                                  "max_depth=-1, use_metric_diff=False, find_most_granular=False, "
                                  "split_on_features=None, bias_params=None, **kwargs)",
                                  defaults),
                [m](const pykit::Args& a) { metric_tree_init(m, a); })
        .define("calculate_score", pykit::as_written("(self, anode)"),
                [](const pykit::Args& a) { return a["self"].attr("score_condition"_id)(a["anode"].attr("x_mask"_id)); })
        .define("score_split", pykit::as_written("(self, anode, split_value, split_feature, split_symbol)"),
                [m](const pykit::Args& a) {
                    py::object self = a["self"], anode = a["anode"], split_value = a["split_value"];
                    py::object split_feature = a["split_feature"], split_symbol = a["split_symbol"];
                    if (serves(m, self))
                        if (auto scored = native_score_split(m, self, anode, split_value, split_feature, split_symbol))
                            return *scored;
                    return dataset::score_split(self, anode, split_value, split_feature, split_symbol,
                                                m.attr("DatasetSegment"_id).attr("VALIDATION"_id), false);
                })
        .define("score_from_cache", pykit::as_written("(self, predictions_cache, condition='')"),
                [m](const pykit::Args& a) {
                    return score_from_cache(m, a["self"], a["predictions_cache"], a["condition"]);
                })
        .define("score_condition", pykit::as_written("(self, condition)"),
                [m](const pykit::Args& a) { return score_condition(m, a["self"], a["condition"]); })
        .define("get_title", pykit::as_written("(self)"),
                [](const pykit::Args& a) {
                    return to_str(text(a["self"].attr("metric"_id).attr("__name__"_id)) + " metric RCA Decision Tree");
                })
        .build();
}

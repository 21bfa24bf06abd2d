// orva.algorithms.metric_decision_tree: the segment tree that finds where a model metric (or its
// privileged-minus-unprivileged difference) passes a threshold.
//
// The split search scores every candidate of a node at once natively (`serves`, `native_scores`)
// for the built-in count metrics: each row's part in the metric's numerator and denominator (per
// protected group for a difference) is worked out once per tree, and the candidates' sides are
// counted from the tree's sorted orders; and for individual fairness, each side's value is read from
// the consistency terms the tree works out once per row. Any other metric takes the general way, one
// `score_split` call per candidate.
#include "orva/algorithms/metric_decision_tree.hpp"
#include "orva/algorithms/abstract_decision_tree.hpp"
#include "orva/algorithms/coded_columns.hpp"
#include "orva/pipelines/coded_view.hpp"
#include "orva/algorithms/count_codes.hpp"
#include "orva/consistency.hpp"

#include "kernels/confusion.hpp"
#include "kernels/consistency_split.hpp"

#include <cmath>
#include <limits>

namespace py = pybind11;
using namespace pykit::literals;

namespace {

using namespace orva::trees;
namespace ds = orva::kernels::drift_split;
namespace k = orva::kernels;

constexpr const char* kBiasLabels[] = {"positive_outcome_label", "negative_outcome_label", "privileged",
                                       "unprivileged"};

py::object positions(py::handle anode) { return node_positions(anode, true); }

// The modules the eligibility checks read (their attributes are looked up at each check), imported
// once: a module stays the one object in sys.modules.
py::handle module_once(PyObject*& kept, const char* name) {
    if (!kept) kept = py::module_::import(name).release().ptr();  // held for the life of the process
    return kept;
}
PyObject* g_metrics_module = nullptr;
PyObject* g_numpy_module = nullptr;
py::handle metrics_module() { return module_once(g_metrics_module, "orva.metrics"); }
py::handle numpy_module() { return module_once(g_numpy_module, "numpy"); }

std::optional<py::object> consistency_score(py::handle self, py::object rows);

py::object score_masked_segment(py::object self, py::object anode, py::object masked_segment) {
    py::object np = py::module_::import("numpy");
    py::dict kwargs;
    py::object rows = positions(anode);
    py::object selection = py::none();
    if (!masked_segment.is_none()) selection = np.attr("asarray"_id)(masked_segment, py::arg("dtype") = np.attr("bool_"_id));
    if (auto score = consistency_score(self, selection.is_none() ? rows : py::object(rows[selection]))) return *score;
    auto restricted = [&](py::object values) -> py::object {
        if (selection.is_none() || values.is_none()) return values;
        return values[selection];
    };
    kwargs["data"] = restricted(self.attr("x"_id)[rows]);
    kwargs["pred"] = restricted(self.attr("get_predictions"_id)(anode));
    kwargs["label"] = restricted(self.attr("get_target"_id)(anode));
    if (!self.attr("protected"_id).is_none()) kwargs["protected"] = restricted(self.attr("get_protected"_id)(anode));
    py::dict config = self.attr("config"_id);
    for (const char* key : kBiasLabels)
        if (config.contains(key)) kwargs[key] = config[key];
    py::object metric = self.attr("metric"_id);
    py::object result;
    if (truthy(self.attr("use_metric_diff"_id)))
        result = py::module_::import("orva.metrics").attr("metric_diff"_id)(py::arg("metric") = metric, **kwargs);
    else
        result = metric(**kwargs);
    return result[metric.attr("__name__"_id)];
}

bool serves_consistency(py::handle self);

// The class's own `_score_masked_segment`, as registered.
PyObject* g_own_segment_scoring = nullptr;

py::object score_split(py::object self, py::object anode, py::object split_feature, py::object split_function,
                       py::object split_value, py::object split_symbol) {
    py::object np = py::module_::import("numpy");
    py::object lhs = orva::coded::split_rows(split_function, self.attr("get_x_masked_feature"_id)(anode, split_feature), split_value);
    long long num_lhs = 0, num_rhs = 0;
    py::object left, right;
    if (py::type::of(self).attr("_score_masked_segment"_id).ptr() == g_own_segment_scoring && serves_consistency(self)) {
        // The sides' rows straight from the node's positions: what `_score_masked_segment` selects.
        py::object sides = np.attr("asarray"_id)(lhs, py::arg("dtype") = np.attr("bool_"_id));
        py::object rows = positions(anode);
        py::object left_rows = rows[sides], right_rows = rows[np.attr("logical_not"_id)(sides)];
        num_lhs = static_cast<long long>(py::len(left_rows));
        num_rhs = static_cast<long long>(py::len(right_rows));
        if (num_lhs < 2 || num_rhs < 2) return py::none();
        left = *consistency_score(self, left_rows);
        right = *consistency_score(self, right_rows);
    } else {
        py::object rhs = np.attr("logical_not"_id)(lhs).attr("tolist"_id)();
        num_lhs = np.attr("count_nonzero"_id)(lhs).cast<long long>();
        num_rhs = np.attr("count_nonzero"_id)(rhs).cast<long long>();
        if (num_lhs < 2 || num_rhs < 2) return py::none();
        left = self.attr("_score_masked_segment"_id)(anode, lhs);
        right = self.attr("_score_masked_segment"_id)(anode, rhs);
    }
    py::object logger = self.attr("logger"_id);
    if (debug_enabled(logger)) {
        std::string split = orva::trees::log_split_sides(logger, split_feature, split_symbol, split_value, num_lhs,
                                                         num_rhs);
        debug(logger, "Score where " + split + " is " + text(left));
        debug(logger, "Score where not (" + split + " is " + text(right));
    }
    return orva::trees::choose_split_score(left, right, num_lhs, num_rhs, self.attr("min_samples"_id),
                                           truthy(self.attr("maximize"_id)));
}


// --- native scoring -------------------------------------------------------------------------------

// The functions of orva.metrics as they were when this module was made: the native scoring stands in
// only for these.
struct Originals {
    py::object metric_diff;
    std::vector<py::object> metrics;  // by kCountMetrics
};
Originals* g_originals = nullptr;

const CountMetricKind* count_metric_of(py::handle metric) {
    for (std::size_t i = 0; i < std::size(kCountMetrics); ++i)
        if (metric.is(g_originals->metrics[i])) return &kCountMetrics[i];
    return nullptr;
}

bool is_original(const char* name) {
    py::object now = metrics_module().attr(name);
    for (std::size_t i = 0; i < std::size(kCountMetrics); ++i)
        if (std::string(kCountMetrics[i].name) == name) return now.is(g_originals->metrics[i]);
    return false;
}

// The eligibility predicate of the native scoring (one place): a tree of exactly this class (see
// register_batch_scorer) whose metric is one of the built-in count metrics (accuracy, the true
// positive and negative rates, and as a difference between the groups also demographic parity,
// equal odds and equal opportunity), the rate it delegates to and `metric_diff` still orva.metrics'
// own, no calculation handler registered for any of them on arrays, over a two-dimensional array
// table with one prediction per row. Per tree (see tree_data) the label, prediction and protected
// values must also compare element-wise.
bool serves_now(py::handle self);

// What a native scorer works out of a tree alone, kept for the node its build works on.
template <typename T>
struct NodeKept {
    std::uint64_t step = 0;
    T value{};

    // The value kept for `self` at this node, else none.
    std::optional<T> get(py::handle self) const {
        const std::uint64_t now = orva::trees::node_step(self);
        if (now != 0 && now == step) return value;
        return std::nullopt;
    }
    T keep(py::handle self, T made) {
        step = orva::trees::node_step(self);
        value = made;
        return made;
    }
};

bool serves(py::handle self) {
    thread_local NodeKept<bool> kept;
    if (auto known = kept.get(self)) return *known;
    return kept.keep(self, serves_now(self));
}

bool serves_now(py::handle self) {
    py::object metric = self.attr("metric"_id);
    const CountMetricKind* kind = count_metric_of(metric);
    if (!kind) return false;
    py::handle metrics = metrics_module();
    if (kind->delegate && !is_original(kind->delegate)) return false;
    const bool diff = truthy(self.attr("use_metric_diff"_id));
    if (diff && !py::object(metrics.attr("metric_diff"_id)).is(g_originals->metric_diff)) return false;
    py::object handler = metrics.attr("get_calculation_handler"_id);
    py::object ndarray = numpy_module().attr("ndarray"_id);
    for (const char* name : {kind->name, kind->delegate, diff ? "metric_diff" : nullptr})
        if (name && !handler(name, ndarray).is_none()) return false;
    // A table still waiting for its first read will be its frame's values: a two-dimensional array.
    py::object x = pending_table(self);
    if (!x) {
        x = self.attr("x"_id);
        if (!py::isinstance(x, ndarray) || x.attr("ndim"_id).cast<int>() != 2) return false;
    }
    py::object predictions = self.attr("predictions"_id);
    if (!py::isinstance(predictions, ndarray) || predictions.attr("ndim"_id).cast<int>() != 1 ||
        py::len(predictions) != py::len(x))
        return false;
    return !diff || !self.attr("protected"_id).is_none();
}

// The coded split columns of a tree's table: made once for all the trees of a search that grows
// them over the same table (see SharedTables), else for this tree.
std::shared_ptr<SplitColumns> table_columns(const py::array& table, py::list names) {
    SharedTables* shared = SharedTables::current();
    if (!shared) return std::make_shared<SplitColumns>(table, names);
    using Kept = std::shared_ptr<SplitColumns>;
    py::object kept = shared->derived(table, py::make_tuple("split columns", py::tuple(names)), [&]() -> py::object {
        return py::capsule(new Kept(std::make_shared<SplitColumns>(table, names)),
                           [](void* p) { delete static_cast<Kept*>(p); });
    });
    return *static_cast<Kept*>(py::reinterpret_borrow<py::capsule>(kept).get_pointer());
}

// The same of the table that a frame's values will be (see pending_table), read from the frame's
// columns.
std::shared_ptr<SplitColumns> frame_columns(py::handle frame, py::list names) {
    SharedTables* shared = SharedTables::current();
    if (!shared) return std::make_shared<SplitColumns>(frame, names, SplitColumns::BoxedFrame{});
    using Kept = std::shared_ptr<SplitColumns>;
    py::object kept = shared->derived(frame, py::make_tuple("boxed split columns", py::tuple(names)), [&]() -> py::object {
        return py::capsule(new Kept(std::make_shared<SplitColumns>(frame, names, SplitColumns::BoxedFrame{})),
                           [](void* p) { delete static_cast<Kept*>(p); });
    });
    return *static_cast<Kept*>(py::reinterpret_borrow<py::capsule>(kept).get_pointer());
}

// The model's predictions for the rows of the frame `x`: made once for all the trees of a search
// over the same frame with the same model (see SharedTables), else for this tree.
py::object model_predictions(py::handle model, py::handle x) {
    auto predict = [&]() -> py::object { return model.attr("predict"_id)(x.attr("values"_id)); };
    SharedTables* shared = SharedTables::current();
    if (!shared) return predict();
    return shared->derived(x, py::make_tuple("predictions", model), predict);
}

struct TreeData {
    k::CountMetric metric;
    bool diff = false;
    std::shared_ptr<SplitColumns> columns;
    std::vector<std::int32_t> codes;  // by row
    ds::Score score;
    bool indexed = false;  // the split features' column indexes made (see metric_columns)
};

py::object config_value(py::handle self, const char* key) {
    py::dict config = self.attr("config"_id);
    return config.contains(key) ? py::object(config[key]) : py::object(py::none());
}

// --- individual fairness -------------------------------------------------------------------------

// Terms over the rows of `group` (all rows when none), spread back to a row-long array: made, or
// started (`ahead`), when this is made (see orva::consistency::PendingTerms), taken once.
class GroupTerms {
public:
    GroupTerms(py::object x, py::object predictions, py::object outcome, py::object group, bool ahead)
        : rows_(py::len(x)), group_(group),
          terms_(group.is_none() ? x : py::object(x[group]), group.is_none() ? predictions : py::object(predictions[group]),
                 outcome, ahead) {}

    py::object take() {
        py::object terms = terms_.take();
        if (group_.is_none() || terms.is_none()) return terms;
        py::module_ np = py::module_::import("numpy");
        py::object out = np.attr("full"_id)(rows_, np.attr("nan"_id));
        out.attr("__setitem__"_id)(group_, terms);
        return out;
    }

private:
    std::size_t rows_;
    py::object group_;
    orva::consistency::PendingTerms terms_;
};

// Individual fairness in a tree: each row's consistency term is read against its nearest rows among
// all the tree's rows (among the rows of its own group, for the difference between the groups),
// found once per tree in the standardised feature space of those rows, and a segment's value is the
// metric of its rows' terms. The segment of every row thus has the metric's own value over the table.
// Serves orva.metrics' own individual_fairness (no calculation handler on arrays), alone or as the
// difference between the groups through orva.metrics' own metric_diff, over a two-dimensional array
// table with one prediction per row; other metrics are asked segment by segment.
struct ConsistencyTerms {
    bool diff = false;
    py::object all, privileged, unprivileged;  // terms by row (none: too few rows for a value)
    py::object privileged_rows, unprivileged_rows;  // group membership by row
    std::vector<GroupTerms> pending;  // the terms being made: all rows; or privileged, unprivileged
    // What the batch scoring reads, made at its first node (see batch_terms): the terms of each
    // group a value reads (all rows; or the privileged, then the unprivileged rows) as doubles
    // (empty: no terms) with the group's membership by row (empty: every row), and the coded
    // split columns. None of it when a term array is not float64 or the columns cannot be read.
    bool batch_made = false;
    std::vector<std::vector<double>> terms;
    std::vector<std::vector<std::uint8_t>> members;
    std::shared_ptr<SplitColumns> columns;
};

bool serves_consistency(py::handle self) {
    if (!orva::consistency::is_builtin(self.attr("metric"_id))) return false;
    py::module_ metrics = py::module_::import("orva.metrics");
    py::object ndarray = py::module_::import("numpy").attr("ndarray"_id);
    if (truthy(self.attr("use_metric_diff"_id))) {
        if (!py::object(metrics.attr("metric_diff"_id)).is(g_originals->metric_diff) ||
            !metrics.attr("get_calculation_handler"_id)("metric_diff", ndarray).is_none() ||
            self.attr("protected"_id).is_none())
            return false;
    }
    py::object x = self.attr("x"_id), predictions = self.attr("predictions"_id);
    return py::isinstance(x, ndarray) && x.attr("ndim"_id).cast<int>() == 2 && py::isinstance(predictions, ndarray) &&
           predictions.attr("ndim"_id).cast<int>() == 1 && py::len(predictions) == py::len(x);
}

// `numpy.isin(prot, test)` for an array of protected values, read in place where it can be (see
// group_members).
py::object group_rows(py::object prot, py::object test) {
    py::array a = py::reinterpret_borrow<py::array>(prot);
    if (a.ndim() == 1 && a.dtype().kind() == 'O') {
        const auto rows = static_cast<std::size_t>(a.shape(0));
        if (auto in = group_members(prot, test, rows)) {
            py::array_t<bool> out(static_cast<py::ssize_t>(rows));
            std::copy(in->begin(), in->end(), out.mutable_data());
            return std::move(out);
        }
    }
    return py::module_::import("numpy").attr("isin"_id)(prot, test);
}

// What a tree's terms are made from: its table, predictions and protected values (kept by identity),
// the groups' labels, the positive outcome and whether the groups' difference is read.
py::tuple consistency_made_from(py::handle self) {
    return py::make_tuple(self.attr("x"_id), self.attr("predictions"_id), self.attr("protected"_id),
                          config_value(self, "privileged"), config_value(self, "unprivileged"),
                          config_value(self, "positive_outcome_label"), py::bool_(truthy(self.attr("use_metric_diff"_id))));
}

// The tree's terms. `ahead`: their neighbour searches are only started, and run beside the caller's
// work until the terms are first asked for.
ConsistencyTerms* consistency_terms(py::handle self, bool ahead = false) {
    py::object x = self.attr("x"_id), predictions = self.attr("predictions"_id), protected_ = self.attr("protected"_id);
    const bool diff = truthy(self.attr("use_metric_diff"_id));
    py::tuple made_from = consistency_made_from(self);
    ConsistencyTerms* t = nullptr;
    if (!find_tree_cache(self, "_consistency_terms", made_from, 3, t)) {
        auto made = std::make_unique<ConsistencyTerms>();
        made->diff = diff;
        py::object outcome = config_value(self, "positive_outcome_label");
        if (!diff) {
            made->pending.emplace_back(x, predictions, outcome, py::none(), ahead);
        } else {
            py::module_ np = py::module_::import("numpy");
            py::object prot = np.attr("array"_id)(protected_);
            made->privileged_rows = group_rows(prot, config_value(self, "privileged"));
            made->unprivileged_rows = group_rows(prot, config_value(self, "unprivileged"));
            made->pending.emplace_back(x, predictions, outcome, made->privileged_rows, ahead);
            made->pending.emplace_back(x, predictions, outcome, made->unprivileged_rows, ahead);
        }
        t = keep_tree_cache(self, "_consistency_terms", made_from, std::move(made));
    }
    if (!ahead && !t->pending.empty()) {
        try {
            if (!diff) {
                t->all = t->pending[0].take();
            } else {
                t->privileged = t->pending[0].take();
                t->unprivileged = t->pending[1].take();
            }
        } catch (...) {
            py::delattr(self, "_consistency_terms");  // made again when next read
            throw;
        }
        t->pending.clear();
    }
    return t;
}

// The metric's value over the rows at positions `rows` (within `group`, when one is given).
py::object consistency_over(py::object terms, py::object group, py::object rows) {
    if (terms.is_none()) return py::module_::import("numpy").attr("nan"_id);
    if (!group.is_none()) rows = rows[group[rows]];
    return orva::consistency::value(terms[rows]);
}

// The score of the segment of the tree's rows at positions `rows`, from the tree's terms; none where
// the tree's metric is not served (see serves_consistency).
std::optional<py::object> consistency_score(py::handle self, py::object rows) {
    if (!serves_consistency(self)) return std::nullopt;
    ConsistencyTerms* t = consistency_terms(self);
    if (!t->diff) return consistency_over(t->all, py::none(), rows);
    py::object p = consistency_over(t->privileged, t->privileged_rows, rows);
    py::object u = consistency_over(t->unprivileged, t->unprivileged_rows, rows);
    if (u.equal(py::int_(0))) return py::module_::import("numpy").attr("nan"_id);
    return p - u;
}

// The tree's data, made at its first node and kept while the table, the predictions, the labels,
// the protected values and the metric stay; none when they cannot be read natively.
TreeData* tree_data_now(py::handle self);

TreeData* tree_data(py::handle self) {
    thread_local NodeKept<TreeData*> kept;
    if (auto known = kept.get(self)) return *known;
    return kept.keep(self, tree_data_now(self));
}

TreeData* tree_data_now(py::handle self) {
    py::object frame = pending_table(self);
    py::object x = frame ? frame : py::object(self.attr("x"_id));
    py::object y = self.attr("y"_id), predictions = self.attr("predictions"_id);
    py::object protected_ = self.attr("protected"_id), metric = self.attr("metric"_id), diff = self.attr("use_metric_diff"_id);
    py::tuple made_from = py::make_tuple(x, y, predictions, protected_, metric, config_value(self, "privileged"),
                                         config_value(self, "unprivileged"),
                                         config_value(self, "positive_outcome_label"),
                                         config_value(self, "negative_outcome_label"), py::bool_(truthy(diff)));
    if (TreeData* kept; find_tree_cache(self, "_native_split_data", made_from, 9, kept)) return kept;
    auto data = std::make_unique<TreeData>();
    bool usable = true;
    try {
        const CountMetricKind* kind = count_metric_of(metric);
        data->metric = kind->metric;
        data->diff = truthy(diff);
        std::size_t rows;
        if (frame) {
            rows = py::len(frame);
            data->columns = frame_columns(frame, self.attr("x_columns"_id));
        } else {
            py::array table = py::reinterpret_borrow<py::array>(x);
            rows = static_cast<std::size_t>(table.shape(0));
            data->columns = table_columns(table, self.attr("x_columns"_id));
        }
        py::object label = y[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
        py::object outcome = kind->outcome ? config_value(self, kind->outcome) : py::object(py::none());
        auto codes = count_codes(*kind, data->diff, predictions, label, outcome, protected_,
                                 config_value(self, "privileged"), config_value(self, "unprivileged"), rows);
        usable = codes.has_value();
        if (usable) data->codes = std::move(*codes);
        data->score.x = data->codes;
        data->score.buckets = kCodes;
    } catch (py::error_already_set&) {
        // Values the native scoring cannot compare: the general way reports them where a split needs them.
        usable = false;
    }
    if (!usable) data.reset();
    return keep_tree_cache(self, "_native_split_data", made_from, std::move(data));
}

// A node's candidates scored at once: each side's rows and what its value reads are worked out
// natively; the side values are made (as the general way makes them) when the split search asks for
// a candidate's score or records.
class SidesBatch : public orva::trees::SplitBatch {
public:
    SidesBatch(py::handle self, std::vector<orva::trees::FeatureCandidates> features)
        : self_(py::reinterpret_borrow<py::object>(self)), features_(std::move(features)),
          min_samples_(self.attr("min_samples"_id)), maximize_(truthy(self.attr("maximize"_id))) {}

    py::object score(std::size_t f, std::size_t c) override { return made(f, c).score; }

    void log(std::size_t f, std::size_t c) override {
        Made& s = made(f, c);
        if (s.left_rows < 2 || s.right_rows < 2) return;
        const orva::trees::FeatureCandidates& fc = features_[f];
        py::object logger = self_.attr("logger"_id);
        std::string split = log_split_sides(logger, fc.feature, py::str(fc.categorical ? "==" : "<="), fc.values[c],
                                            s.left_rows, s.right_rows);
        debug(logger, "Score where " + split + " is " + text(s.left));
        debug(logger, "Score where not (" + split + " is " + text(s.right));
    }

protected:
    // The rows of both sides of candidate c of feature f, and the value of one side.
    virtual std::array<std::int64_t, 2> side_rows(std::size_t f, std::size_t c) const = 0;
    virtual py::object side_value(std::size_t f, std::size_t c, bool left) = 0;

private:
    struct Made {
        std::int64_t left_rows = 0, right_rows = 0;
        py::object left, right, score;
        bool made = false;
    };

    Made& made(std::size_t f, std::size_t c) {
        if (made_.empty()) {
            made_.resize(features_.size());
            for (std::size_t i = 0; i < features_.size(); ++i) made_[i].resize(py::len(features_[i].values));
        }
        Made& s = made_[f][c];
        if (s.made) return s;
        s.made = true;
        const auto [left_rows, right_rows] = side_rows(f, c);
        s.left_rows = left_rows;
        s.right_rows = right_rows;
        if (left_rows < 2 || right_rows < 2) {
            s.score = py::none();
            return s;
        }
        s.left = side_value(f, c, true);
        s.right = side_value(f, c, false);
        s.score = choose_split_score(s.left, s.right, left_rows, right_rows, min_samples_, maximize_);
        return s;
    }

    py::object self_;
    std::vector<orva::trees::FeatureCandidates> features_;
    std::vector<std::vector<Made>> made_;
    py::object min_samples_;
    bool maximize_;
};

// A share's value as a double, as `share_value` gives it; none where that value comes with NumPy's
// warnings (accuracy over no labelled row).
std::optional<double> share_double(k::CountMetric metric, const k::Share& share) {
    if (share.denominator == 0) {
        if (metric == k::CountMetric::Accuracy) return std::nullopt;
        return std::numeric_limits<double>::quiet_NaN();
    }
    return k::metric_value(metric, share);
}

// A side's value as a double, as `side_value` gives it (float64 arithmetic throughout); none where
// making it would log or warn (rows without a label, accuracy over no labelled row).
std::optional<double> side_double(k::CountMetric metric, bool diff, const SideCounts& side) {
    const k::Share first = side.share(kNumerator, kDenominator);
    if (!diff) {
        if (metric == k::CountMetric::Accuracy && side.rows != first.denominator) return std::nullopt;
        return share_double(metric, first);
    }
    const auto p = share_double(metric, first);
    const auto u = share_double(metric, side.share(kUnprivilegedNumerator, kUnprivilegedDenominator));
    if (!p || !u) return std::nullopt;
    if (*u == 0.0) return std::numeric_limits<double>::quiet_NaN();
    return *p - *u;
}

class MetricBatch : public SidesBatch {
public:
    MetricBatch(py::handle self, const TreeData& data, std::vector<orva::trees::FeatureCandidates> features,
                std::vector<std::vector<std::array<SideCounts, 2>>> counts)
        : SidesBatch(self, std::move(features)), data_(data), counts_(std::move(counts)) {}

    // The candidate's sides as doubles, so that the pick reads them without making a value object
    // for each: false where a side's value would log or warn (the general way makes those).
    bool sides(std::size_t f, std::size_t c, Sides& out) override {
        const auto& [left, right] = counts_[f][c];
        out.num_lhs = left.rows;
        out.num_rhs = right.rows;
        out.split = left.rows >= 2 && right.rows >= 2;
        if (!out.split) return true;
        const auto l = side_double(data_.metric, data_.diff, left), r = side_double(data_.metric, data_.diff, right);
        if (!l || !r) return false;
        out.left_present = out.right_present = true;
        out.left = *l;
        out.right = *r;
        return true;
    }

protected:
    std::array<std::int64_t, 2> side_rows(std::size_t f, std::size_t c) const override {
        return {counts_[f][c][0].rows, counts_[f][c][1].rows};
    }
    py::object side_value(std::size_t f, std::size_t c, bool left) override {
        return orva::trees::side_value(data_.metric, data_.diff, counts_[f][c][left ? 0 : 1]);
    }

private:
    const TreeData& data_;
    std::vector<std::vector<std::array<SideCounts, 2>>> counts_;
};

SideCounts side_counts(const ds::Side& side) {
    SideCounts out;
    out.rows = side.n_x;
    for (std::int32_t c = 0; c < kCodes; ++c) out.codes[c] = side.x[c];
    return out;
}

PyObject* g_tree_class = nullptr;

// A node's score from the tree's row codes; none when they cannot be read natively.
std::optional<py::object> count_node_score(py::handle self, py::handle anode) {
    TreeData* data = tree_data(self);
    if (!data) return std::nullopt;
    SideCounts counts;
    NodeRows node_rows = NodeRows::of(anode, true);
    for (std::int64_t row : node_rows.rows()) {
        ++counts.rows;
        ++counts.codes[data->codes[row]];
    }
    return orva::trees::side_value(data->metric, data->diff, counts);
}

std::unique_ptr<orva::trees::SplitBatch> count_scores(py::handle self, py::handle anode,
                                                      const std::vector<orva::trees::FeatureCandidates>& features) {
    TreeData* data = tree_data(self);
    if (!data) return nullptr;
    auto coded = code_candidates(*data->columns, self.attr("x_columns"_id), features);
    if (!coded) return nullptr;
    NodeRows node_rows = NodeRows::of(anode, true);
    std::span<const std::int64_t> rows = node_rows.rows();
    std::vector<std::vector<ds::Split>> splits(coded->size());
    std::vector<std::vector<std::array<SideCounts, 2>>> scored(coded->size());
    {
        py::gil_scoped_release release;
        ds::Node node{rows, {}};
        // A row costs a few nanoseconds to count per feature: the pool's threads are woken only for
        // nodes whose counting outweighs waking them.
        spread(coded->size(), coded->size() * rows.size(), [&](std::size_t i) {
            const CodedCandidates& c = (*coded)[i];
            splits[i] = ds::count_splits(node, data->columns->column(c.column), data->score, c.rule, c.values);
        });
        for (std::size_t i = 0; i < splits.size(); ++i) {
            scored[i].resize(splits[i].size());
            for (std::size_t c = 0; c < splits[i].size(); ++c)
                scored[i][c] = {side_counts(splits[i][c].left), side_counts(splits[i][c].right)};
        }
    }
    return std::make_unique<MetricBatch>(self, *data, features, std::move(scored));
}

// --- individual fairness, natively --------------------------------------------------------------

// The tree's terms with what the batch scoring reads of them (made at its first node); none when
// a term array is not float64 (NumPy would add another type differently) or the columns cannot be
// read natively.
ConsistencyTerms* batch_terms(py::handle self) {
    ConsistencyTerms* t = consistency_terms(self);
    if (t->batch_made) return t->columns ? t : nullptr;
    t->batch_made = true;
    try {
        py::array table = py::reinterpret_borrow<py::array>(self.attr("x"_id));
        const auto rows = static_cast<std::size_t>(table.shape(0));
        std::vector<std::pair<py::object, py::object>> groups;  // terms, membership
        if (!t->diff) groups.emplace_back(t->all, py::none());
        else groups = {{t->privileged, t->privileged_rows}, {t->unprivileged, t->unprivileged_rows}};
        for (const auto& [terms, membership] : groups) {
            std::vector<double> values;
            if (!terms.is_none()) {
                py::array a = py::array::ensure(terms);
                if (!a || a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != rows ||
                    !a.dtype().equal(py::dtype::of<double>()))
                    return nullptr;
                auto d = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
                values.assign(d.data(), d.data() + rows);
            }
            std::vector<std::uint8_t> members;
            if (!membership.is_none()) {
                auto truth = truth_values(membership, rows);
                if (!truth) return nullptr;
                members = std::move(*truth);
            }
            t->terms.push_back(std::move(values));
            t->members.push_back(std::move(members));
        }
        t->columns = table_columns(table, self.attr("x_columns"_id));
    } catch (py::error_already_set&) {
        // Values the native scoring cannot read: the general way reports them where a split needs them.
        t->columns.reset();
    }
    return t->columns ? t : nullptr;
}

// NumPy's float64 type and NaN (the float), looked up once for the values of a node's candidates.
struct ValueObjects {
    py::object float64, nan;
    ValueObjects() {
        py::module_ np = py::module_::import("numpy");
        float64 = np.attr("float64"_id), nan = np.attr("nan"_id);
    }
};

// A side's value object over one group, as orva.metrics gives it: NaN (the float) without terms or
// below ten rows, else a float64.
py::object group_value(const k::consistency_split::GroupValue& g, const ValueObjects& objects) {
    if (g.rows < 10) return objects.nan;
    return objects.float64(g.value);
}

// A set of rows' score as consistency_score gives it: the value, or the privileged value minus the
// unprivileged one (NaN when the latter is 0).
py::object consistency_value(bool diff, const k::consistency_split::Side& side, const ValueObjects& objects) {
    if (!diff) return group_value(side.groups[0], objects);
    py::object p = group_value(side.groups[0], objects), u = group_value(side.groups[1], objects);
    if (u.equal(py::int_(0))) return objects.nan;
    return p - u;
}

std::vector<k::consistency_split::Group> term_groups(const ConsistencyTerms& t) {
    std::vector<k::consistency_split::Group> groups;
    for (std::size_t g = 0; g < t.terms.size(); ++g) groups.push_back({t.terms[g], t.members[g]});
    return groups;
}

// A node's score from the tree's terms; none when they cannot be read natively.
std::optional<py::object> consistency_node_score(py::handle self, py::handle anode) {
    ConsistencyTerms* t = batch_terms(self);
    if (!t) return std::nullopt;
    NodeRows node_rows = NodeRows::of(anode, true);
    std::span<const std::int64_t> rows = node_rows.rows();
    return consistency_value(t->diff, k::consistency_split::whole(rows, term_groups(*t)), ValueObjects());
}

class ConsistencyBatch : public SidesBatch {
public:
    ConsistencyBatch(py::handle self, bool diff, std::vector<orva::trees::FeatureCandidates> features,
                     std::vector<std::vector<k::consistency_split::Split>> splits)
        : SidesBatch(self, std::move(features)), diff_(diff), splits_(std::move(splits)) {}

protected:
    std::array<std::int64_t, 2> side_rows(std::size_t f, std::size_t c) const override {
        return {splits_[f][c].left.rows, splits_[f][c].right.rows};
    }
    py::object side_value(std::size_t f, std::size_t c, bool left) override {
        return consistency_value(diff_, left ? splits_[f][c].left : splits_[f][c].right, objects_);
    }

private:
    bool diff_;
    std::vector<std::vector<k::consistency_split::Split>> splits_;
    ValueObjects objects_;
};

std::unique_ptr<orva::trees::SplitBatch> consistency_scores(py::handle self, py::handle anode,
                                                            const std::vector<orva::trees::FeatureCandidates>& features) {
    ConsistencyTerms* t = batch_terms(self);
    if (!t) return nullptr;
    auto coded = code_candidates(*t->columns, self.attr("x_columns"_id), features);
    if (!coded) return nullptr;
    NodeRows node_rows = NodeRows::of(anode, true);
    std::span<const std::int64_t> rows = node_rows.rows();
    std::vector<k::consistency_split::Group> groups = term_groups(*t);
    // Each row's side is read from its column's groups of equal values (made once for the trees of
    // the table), and the node's terms are read once for all its features.
    std::vector<std::size_t> js;
    for (const CodedCandidates& c : *coded) js.push_back(c.column);
    t->columns->make_indexes(js);
    std::vector<std::vector<k::consistency_split::Split>> splits(coded->size());
    {
        py::gil_scoped_release release;
        const k::consistency_split::NodeTerms node = k::consistency_split::node_terms(rows, groups);
        // A row costs some times what it costs a count metric's split (a wide sum per group into its
        // candidate's bin): the threads are woken for smaller nodes.
        spread(coded->size(), 4 * coded->size() * rows.size(), [&](std::size_t i) {
            const CodedCandidates& c = (*coded)[i];
            splits[i] = k::consistency_split::splits(node, t->columns->x[c.column].values,
                                                     t->columns->indexes[c.column].get(), c.rule, c.values);
        });
    }
    return std::make_unique<ConsistencyBatch>(self, t->diff, features, std::move(splits));
}

// --- the batch scorer ----------------------------------------------------------------------------

// The eligibility predicate of the batch scoring (one place): the count metrics `serves` takes, or
// individual fairness as `serves_consistency` takes it.
bool batch_serves(py::handle self) { return serves(self) || serves_consistency(self); }

// A node's score, natively for a tree of exactly this class (a subclass may override
// `_score_masked_segment`) that the batch scoring serves; none otherwise.
std::optional<py::object> native_node_score(py::handle self, py::handle anode) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) != g_tree_class || !batch_serves(self)) return std::nullopt;
    if (count_metric_of(self.attr("metric"_id))) return count_node_score(self, anode);
    return consistency_node_score(self, anode);
}

std::unique_ptr<orva::trees::SplitBatch> native_scores(py::handle self, py::handle anode,
                                                       const std::vector<orva::trees::FeatureCandidates>& features) {
    if (count_metric_of(self.attr("metric"_id))) return count_scores(self, anode, features);
    return consistency_scores(self, anode, features);
}

SplitColumns* metric_columns(py::handle self) {
    if (count_metric_of(self.attr("metric"_id))) {
        if (TreeData* data = tree_data(self)) {
            // The split search of a node counts the candidates of every split feature from their
            // columns' indexes: those not made yet are made at once, on the threads.
            SplitColumns& columns = *data->columns;
            if (!data->indexed) {
                data->indexed = true;
                std::vector<std::size_t> js;
                try {
                    py::list names = self.attr("x_columns"_id);
                    py::object split_on = self.attr("split_on_features"_id);
                    for (std::size_t j = 0; j < columns.x.size() && j < names.size(); ++j)
                        if (columns.x[j].kind != CodedColumn::Kind::Unreadable && split_on.contains(names[j]))
                            js.push_back(j);
                } catch (py::error_already_set&) {
                    js.clear();  // split features the list cannot tell: each index is made at its first use
                }
                columns.make_indexes(js);
            }
            return data->columns.get();
        }
    } else if (ConsistencyTerms* t = batch_terms(self)) {
        return t->columns.get();
    }
    return nullptr;
}

}  // namespace

bool orva::trees::is_own_metric_tree(py::handle cls) { return cls.ptr() == g_tree_class; }

void orva::trees::start_consistency_terms(py::handle tree) {
    try {
        if (serves_consistency(tree)) consistency_terms(tree, true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void orva::trees::share_consistency_terms(py::handle from, py::handle to) {
    auto own = [](py::handle tree) { return reinterpret_cast<PyObject*>(Py_TYPE(tree.ptr())) == g_tree_class; };
    if (!own(from) || !own(to)) return;
    try {
        if (!serves_consistency(from) || !serves_consistency(to)) return;
        py::object kept = py::getattr(from, "_consistency_terms", py::none());
        if (!py::isinstance<py::tuple>(kept) || py::len(kept) != 2) return;
        const py::tuple theirs = py::tuple(kept)[0], mine = consistency_made_from(to);
        if (py::len(theirs) != py::len(mine) || !py::object(theirs[0]).is(mine[0])) return;
        py::module_ np = py::module_::import("numpy");
        // The predictions and the protected values: the same objects, or arrays of one type and equal values.
        for (std::size_t i : {1, 2}) {
            py::object a = theirs[i], b = mine[i];
            if (a.is(b)) continue;
            if (!py::isinstance<py::array>(a) || !py::isinstance<py::array>(b) ||
                !py::reinterpret_borrow<py::array>(a).dtype().equal(py::reinterpret_borrow<py::array>(b).dtype()) ||
                !truthy(np.attr("array_equal"_id)(a, b)))
                return;
        }
        for (std::size_t i = 3; i < py::len(mine); ++i)
            if (!compare(theirs[i], mine[i], Py_EQ)) return;
        to.attr("_consistency_terms") = py::make_tuple(mine, py::tuple(kept)[1]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // the tree makes its own terms
    }
}

ORVA_MODULE("orva.algorithms.metric_decision_tree", m) {
    pykit::import_names(m, "orva.algorithms.abstract_decision_tree", {"OrvaBaseDecisionTree", "TreeNode"});
    pykit::import_names(m, "orva.metrics", {"accuracy", "metric_diff"});
    pykit::import_names(m, "functools", {"lru_cache"});
    py::object base = m.attr("OrvaBaseDecisionTree"_id);
    py::dict scope(m.attr("__dict__"_id));
    auto signature = [&](const std::string& text) { return pykit::as_written(text, scope); };
    py::object cls =
        pykit::ClassBuilder(m, "OrvaMetricDecisionTree")
            .base(base)
            .define("__init__",
                    signature("(self, x, y, metric=accuracy, model=None, predictions=None, protected=None, "
                              "continuous=None, categorical=None, maximize=True, threshold=0.5, min_samples=2, "
                              "max_depth=-1, use_metric_diff=False, find_most_granular=False, "
                              "split_on_features=None, **kwargs)"),
                    [base](const pykit::Args& a) {
                        orva::trees::init_base(base, a, {"x", "y", "continuous", "categorical", "threshold",
                                                         "min_samples", "max_depth", "maximize",
                                                         "find_most_granular", "split_on_features"});
                        py::object self = a["self"], model = a["model"], predictions = a["predictions"];
                        self.attr("protected"_id) = a["protected"];
                        self.attr("metric"_id) = a["metric"];
                        self.attr("model"_id) = model;
                        self.attr("predictions"_id) = predictions;
                        self.attr("use_metric_diff"_id) = a["use_metric_diff"];
                        if (model.is_none() && predictions.is_none())
                            throw py::value_error("No model or model predictions provided in the config.");
                        if (predictions.is_none()) self.attr("predictions"_id) = model_predictions(model, a["x"]);
                    })
            .define("get_predictions", signature("(self, anode)"),
                    [](const pykit::Args& a) -> py::object {
                        py::object predictions = a["self"].attr("predictions"_id);
                        if (predictions.is_none()) return py::none();
                        return predictions[positions(a["anode"])];
                    })
            .define("get_protected", signature("(self, anode)"),
                    [](const pykit::Args& a) -> py::object {
                        return py::module_::import("numpy").attr("array"_id)(a["self"].attr("protected"_id))[positions(
                            a["anode"])];
                    })
            .define("get_target", signature("(self, anode)"),
                    [](const pykit::Args& a) -> py::object {
                        return a["self"].attr("get_y_masked"_id)(a["anode"])[py::make_tuple(
                            py::slice(py::none(), py::none(), py::none()), 0)];
                    })
            .define("calculate_score", signature("(self, anode)"),
                    [](const pykit::Args& a) -> py::object {
                        py::object self = a["self"], anode = a["anode"];
                        if (auto score = native_node_score(self, anode)) return *score;
                        return self.attr("_score_masked_segment"_id)(anode);
                    })
            .define("score_split", signature(orva::trees::kScoreSplitSignature),
                    [](const pykit::Args& a) {
                        return score_split(a["self"], a["anode"], a["split_feature"], a["split_function"],
                                           a["split_value"], a["split_symbol"]);
                    })
            .define("_score_masked_segment", signature("(self, anode, masked_segment=None)"),
                    [](const pykit::Args& a) { return score_masked_segment(a["self"], a["anode"], a["masked_segment"]); })
            .method("get_title",
                    [](py::object self) {
                        return orva::trees::to_str(text(self.attr("metric"_id).attr("__name__"_id)) +
                                                   " metric RCA Decision Tree");
                    })
            .build();
    for (const char* name : {"get_predictions", "get_protected", "get_target"})
        cls.attr(name) = m.attr("lru_cache"_id)(py::arg("maxsize") = 32)(cls.attr("__dict__"_id)[name]);
    if (!g_originals) {
        py::module_ metrics = py::module_::import("orva.metrics");
        auto* o = new Originals();
        o->metric_diff = metrics.attr("metric_diff"_id);
        for (const CountMetricKind& kind : kCountMetrics) o->metrics.push_back(metrics.attr(kind.name));
        g_originals = o;
    }
    g_tree_class = cls.ptr();
    orva::trees::defer_table_values(cls);
    g_own_segment_scoring = py::object(cls.attr("_score_masked_segment"_id)).ptr();
    orva::trees::register_batch_scorer(cls, {&batch_serves, &native_scores, &metric_columns});
}

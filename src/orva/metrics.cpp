// orva.metrics: the accuracy and bias metric catalogues, the prediction metrics, their evaluation per
// protected group and the individual-fairness metrics.
//
// The built-in count metrics run on the native confusion-count kernel when their inputs are numeric
// NumPy arrays (or pandas Series of them) and no calculation handler is registered for them; any
// other input takes the NumPy computation, which gives the same values. A user's metric, a handler
// and every unusual input keep the Python path.
#include "kernels/ball_query.hpp"
#include "kernels/confusion.hpp"
#include "kernels/distinct_rows.hpp"
#include "kernels/thread_pool.hpp"
#include "orva/consistency.hpp"
#include "orva/pipelines/coded_view.hpp"
#include "pykit/idioms.hpp"
#include "pykit/pykit.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

namespace py = pybind11;
namespace k = orva::kernels;

namespace {

// Inputs below this many rows are counted without releasing the interpreter lock.
constexpr std::size_t kReleaseGilRows = std::size_t{1} << 16;

const char* const kMetricLabels[][2] = {
    {"accuracy", "Accuracy"},
    {"true_pos_rate", "True Positive Rate"},
    {"true_neg_rate", "True Negative Rate"},
    {"demographic_parity", "Demographic Parity"},
    {"equal_odds_tpr", "Equal Odds TPR"},
    {"equal_odds_tnr", "Equal Odds TNR"},
    {"equal_opportunity", "Equal Opportunity"},
};

// A registered count metric: its wrapper, what it counts, and the handler names it consults (its
// own under the type of `data` or `pred`; the equal-odds family also the rate it delegates to,
// under the type of `pred`).
struct Builtin {
    py::object wrapper;
    k::CountMetric metric;
    bool negative_outcome;  // the rate of the negative outcome (else of the positive one)
    const char* name;
    const char* delegate;  // module attribute called with pred, label and one outcome label, or null
};

struct State {
    py::module_ module;
    py::object asarray, isin, np_round, np_mean, np_sum, np_abs, float64, int64, nan, ndarray;
    py::object np_bool, np_integer, np_floating;
    std::vector<Builtin> builtins;

    State(py::module_ m, py::module_ np)
        : module(m),
          asarray(np.attr("asarray")),
          isin(np.attr("isin")),
          np_round(np.attr("round")),
          np_mean(np.attr("mean")),
          np_sum(np.attr("sum")),
          np_abs(np.attr("abs")),
          float64(np.attr("float64")),
          int64(np.attr("int64")),
          nan(np.attr("nan")),
          ndarray(np.attr("ndarray")),
          np_bool(np.attr("bool_")),
          np_integer(np.attr("integer")),
          np_floating(np.attr("floating")) {}

    // A pandas type, once pandas is loaded (an object can be a Series only then), else None.
    static py::object pandas_type(const char* name) {
        PyObject* pandas = PyDict_GetItemString(PyImport_GetModuleDict(), "pandas");
        if (!pandas) return py::none();
        return py::handle(pandas).attr(name);
    }
    py::object handler(const char* name, py::handle atype) const {
        return module.attr("get_calculation_handler")(name, atype);
    }
};

// Lives as long as the process: the module's functions use it until the interpreter exits.
State* state = nullptr;

// ---------------------------------------------------------------------------------------------
// Kernel inputs

// A one-dimensional numeric NumPy array as a kernel column (small integer types widened to int64).
struct ArrayColumn {
    py::array array;
    k::Column column;
    std::size_t size;
};

std::optional<ArrayColumn> column_of(py::handle obj) {
    if (!py::isinstance<py::array>(obj)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 1) return std::nullopt;
    py::dtype dt = a.dtype();
    char order = dt.byteorder();
    if (order != '=' && order != '|') return std::nullopt;
    char kind = dt.kind();
    auto size = static_cast<std::size_t>(dt.itemsize());
    k::ValueKind vk;
    if (kind == 'b') {
        vk = k::ValueKind::Bool;
    } else if (kind == 'i' && size == 8) {
        vk = k::ValueKind::Int64;
    } else if (kind == 'f' && size == 8) {
        vk = k::ValueKind::Float64;
    } else if ((kind == 'i' || kind == 'u') && size < 8) {
        a = a.attr("astype")(state->int64);
        vk = k::ValueKind::Int64;
    } else {
        return std::nullopt;
    }
    return ArrayColumn{a, {static_cast<const std::byte*>(a.data()), a.strides(0), vk},
                       static_cast<std::size_t>(a.shape(0))};
}

// A label or group value that the kernel compares as NumPy would: None, an integer within int64,
// a float of at most 64 bits (NumPy's own scalars included).
std::optional<k::Scalar> scalar_of(py::handle v) {
    if (v.is_none()) return k::Scalar::none();
    if (PyBool_Check(v.ptr())) return k::Scalar::integer(v.ptr() == Py_True);
    if (PyFloat_Check(v.ptr())) return k::Scalar::real(PyFloat_AS_DOUBLE(v.ptr()));
    py::object as_int;
    if (PyLong_Check(v.ptr())) {
        as_int = py::reinterpret_borrow<py::object>(v);
    } else {
        if (py::isinstance(v, state->np_bool)) return k::Scalar::integer(PyObject_IsTrue(v.ptr()) == 1);
        if (py::isinstance(v, state->np_integer)) {
            as_int = py::int_(py::reinterpret_borrow<py::object>(v));
        } else if (py::isinstance(v, state->np_floating) && v.attr("itemsize").cast<int>() <= 8) {
            return k::Scalar::real(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
        } else {
            return std::nullopt;
        }
    }
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    return k::Scalar::integer(x);
}

// The values of a group as `np.isin` reads them: one value, or a list or tuple of values. A set
// that holds a float compares every value as a float, as the array NumPy makes of it does.
std::optional<std::vector<k::Scalar>> group_values_of(py::handle v) {
    std::vector<k::Scalar> out;
    if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
        for (py::handle item : v) {
            auto s = scalar_of(item);
            if (!s || s->kind == k::Scalar::Kind::None) return std::nullopt;
            out.push_back(*s);
        }
    } else {
        auto s = scalar_of(v);
        if (!s || s->kind == k::Scalar::Kind::None) return std::nullopt;
        out.push_back(*s);
    }
    bool any_float = false;
    for (const auto& s : out) any_float |= s.kind == k::Scalar::Kind::Float;
    if (any_float)
        for (auto& s : out) s = k::Scalar::real(s.d);
    return out;
}

// Python str objects coded by their text: equal texts take one code, so that codes compare equal
// exactly where NumPy's comparison of the objects is true. One table codes every column and label
// that are compared with each other. A column or label that holds anything but str objects (a
// missing value, a NumPy str, a number) takes no code, nor does a text past the first kMost.
class TextCodes {
public:
    static constexpr std::size_t kMost = 16;

    std::optional<std::int64_t> code(PyObject* v) {
        if (!PyUnicode_CheckExact(v) || PyUnicode_READY(v) < 0) return std::nullopt;
        for (std::size_t k = 0; k < texts_.size(); ++k)
            if (texts_[k] == v) return static_cast<std::int64_t>(k);
        for (std::size_t k = 0; k < texts_.size(); ++k)
            if (orva::coded::same_text(texts_[k], v)) return static_cast<std::int64_t>(k);
        if (texts_.size() == kMost) return std::nullopt;
        texts_.push_back(v);
        return static_cast<std::int64_t>(texts_.size() - 1);
    }
    std::optional<k::Scalar> scalar(py::handle v) {
        auto c = code(v.ptr());
        if (!c) return std::nullopt;
        return k::Scalar::integer(*c);
    }
    // A one-dimensional array of str objects as the int64 array of their codes.
    std::optional<ArrayColumn> column(py::handle values) {
        auto items = orva::coded::object_items(values);
        if (!items) return std::nullopt;
        py::array_t<std::int64_t> codes(items->size);
        std::int64_t* out = codes.mutable_data();
        for (py::ssize_t i = 0; i < items->size; ++i) {
            items->prefetch(i + orva::coded::ObjectItems::kAhead);
            auto c = code((*items)[i]);
            if (!c) return std::nullopt;
            out[i] = *c;
        }
        return ArrayColumn{codes, {reinterpret_cast<const std::byte*>(out), sizeof(std::int64_t), k::ValueKind::Int64},
                           static_cast<std::size_t>(items->size)};
    }
    // The values of a group as `np.isin` reads them (one str, or a list or tuple of them), coded.
    std::optional<std::vector<k::Scalar>> group(py::handle v) {
        std::vector<k::Scalar> out;
        const bool listed = py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v);
        if (!listed) {
            auto s = scalar(v);
            if (!s) return std::nullopt;
            out.push_back(*s);
            return out;
        }
        for (py::handle item : v) {
            auto s = scalar(item);
            if (!s) return std::nullopt;
            out.push_back(*s);
        }
        return out;
    }

private:
    std::vector<PyObject*> texts_;  // borrowed from the values coded, which outlive the table
};

template <class F>
auto maybe_without_gil(std::size_t rows, F&& f) {
    if (rows < kReleaseGilRows) return f();
    py::gil_scoped_release release;
    return f();
}

// ---------------------------------------------------------------------------------------------
// Metric values

py::object rate_object(std::int64_t numerator, std::int64_t denominator) {
    if (denominator == 0) return state->nan;
    return state->float64(k::rate(numerator, denominator));
}

using orva::coded::equals;

// accuracy: the share of equal rows, rounded to 2 places.
py::object accuracy_numpy(py::object pred, py::object label) {
    return state->np_round(state->np_mean(equals(pred, label)), 2);
}

py::object ratio_or_nan(py::object numerator, py::object denominator) {
    if (py::bool_(pykit::rich_compare(denominator, py::int_(0), Py_NE))) return numerator / denominator;
    return state->nan;
}

// true positive / negative rate: correct predictions of the outcome / rows labelled with it.
py::object rate_numpy(py::object pred, py::object label, py::object outcome) {
    py::object labelled = equals(label, outcome);
    py::object correct = equals(pred, label) & labelled;
    return ratio_or_nan(state->np_sum(correct), state->np_sum(labelled));
}

py::object parity_numpy(py::object pred, py::object outcome) {
    return ratio_or_nan(state->np_sum(equals(pred, outcome)), py::int_(py::len(pred)));
}

// The value of a count metric from its kernel share (the NumPy computation for an empty accuracy,
// whose NaN comes with NumPy's warnings).
py::object value_of(k::CountMetric metric, const k::Share& share) {
    if (metric == k::CountMetric::Accuracy) {
        if (share.denominator == 0) {
            py::object empty = state->asarray(py::list());
            return accuracy_numpy(empty, empty);
        }
        return state->float64(k::metric_value(metric, share));
    }
    return rate_object(share.numerator, share.denominator);
}

// Says how many rows the accuracy left out for having no label.
void log_unlabelled(long long rows) {
    if (rows <= 0) return;
    py::module_::import("logging").attr("getLogger")("orva.metrics").attr("info")(
        py::str("accuracy: {} rows without a label are left out").attr("format")(rows));
}

// The accuracy of the rows that have a label (a missing label is no wrong prediction); `pred` and
// `label` are NumPy arrays.
py::object labelled_accuracy_numpy(py::object pred, py::object label) {
    auto p = py::reinterpret_borrow<py::array>(pred), l = py::reinterpret_borrow<py::array>(label);
    if (p.ndim() == 1 && l.ndim() == 1 && p.shape(0) == l.shape(0)) {
        py::object missing = py::module_::import("pandas").attr("isna")(label);
        long long unlabelled = state->np_sum(missing).cast<long long>();
        if (unlabelled > 0) {
            py::object labelled = missing.attr("__invert__")();
            log_unlabelled(unlabelled);
            return accuracy_numpy(pred[labelled], label[labelled]);
        }
    }
    return accuracy_numpy(pred, label);
}

// The inputs of a count metric as the confusion-count kernel takes them.
struct CountInputs {
    ArrayColumn pred;
    std::optional<ArrayColumn> label;  // for the metrics that read labels
    k::Scalar outcome;
};

// What the kernel serves (the values of the NumPy way, which takes everything else): predictions,
// and labels when `labelled`, that are one-dimensional NumPy arrays of one length, either numeric
// (bool, int64, float64, smaller integers widened; see column_of) with an outcome that NumPy
// compares as a plain number (see scalar_of), or of Python str objects only with an outcome given
// as a str (accuracy reads none), compared as their codes (see TextCodes).
std::optional<CountInputs> compared(k::CountMetric metric, py::handle a, py::handle b, py::handle outcome,
                                    bool labelled) {
    auto pc = column_of(a);
    std::optional<k::Scalar> os;
    std::optional<ArrayColumn> lc;
    if (pc) {
        os = scalar_of(outcome);
        if (labelled) lc = column_of(b);
    } else {
        TextCodes texts;
        pc = texts.column(a);
        if (!pc) return std::nullopt;
        if (labelled) lc = texts.column(b);
        os = metric == k::CountMetric::Accuracy ? k::Scalar::none() : texts.scalar(outcome);
    }
    if (!pc || !os || (labelled && (!lc || lc->size != pc->size))) return std::nullopt;
    return CountInputs{std::move(*pc), std::move(lc), *os};
}

// The inputs of a count metric on the kernel; for accuracy at least one row (the accuracy of
// nothing is NumPy's NaN with its warning).
std::optional<CountInputs> kernel_inputs(k::CountMetric metric, py::handle a, py::handle b, py::handle outcome) {
    auto in = compared(metric, a, b, outcome, metric != k::CountMetric::DemographicParity);
    if (in && metric == k::CountMetric::Accuracy && in->pred.size == 0) return std::nullopt;
    return in;
}

// A count metric on the caller's values.
py::object count_metric(k::CountMetric metric, py::object pred, py::object label, py::object outcome) {
    py::object a = state->asarray(pred);
    py::object b = metric != k::CountMetric::DemographicParity ? state->asarray(label) : py::none();
    auto in = kernel_inputs(metric, a, b, outcome);
    if (!in) {
        switch (metric) {
            case k::CountMetric::Accuracy: return labelled_accuracy_numpy(a, b);
            case k::CountMetric::DemographicParity: return parity_numpy(a, outcome);
            default: return rate_numpy(a, b, outcome);
        }
    }
    const std::size_t n = in->pred.size;
    k::MetricInputs args{metric, in->pred.column, in->label ? &in->label->column : nullptr, in->outcome};
    auto share = maybe_without_gil(n, [&] { return k::count_share(n, args); });
    if (metric == k::CountMetric::Accuracy) log_unlabelled(static_cast<long long>(n) - share.denominator);
    return value_of(metric, share);
}

// ---------------------------------------------------------------------------------------------
// Group evaluation

py::object get_name(py::handle metric) { return metric.attr("__name__"); }

bool is_counterfactual(py::handle name) { return py::str(name).cast<std::string>() == "individual_fairness_cf"; }

// One group's value: the metric called on the group's rows.
py::object group_value(py::object metric, py::object name, py::object mask, py::object pred, py::object label,
                       py::object data, py::object pos, py::object neg) {
    py::dict kw;
    kw["pred"] = pred[mask];
    kw["label"] = label[mask];
    if (!data.is_none()) kw["data"] = data[mask];
    kw["positive_outcome_label"] = pos;
    kw["negative_outcome_label"] = neg;
    return metric(**kw)[name];
}

using GroupPair = std::pair<py::object, py::object>;

bool is_exact(py::handle obj, py::handle type) { return !type.is_none() && py::type::of(obj).is(type); }

// Both group values of a built-in count metric from one pass of the kernel, when the Python
// path would do exactly the same: plain arrays or Series of equal length, numeric values, and
// no handler registered for the metric (or the rate it delegates to).
std::optional<GroupPair> fused_group_values(py::object metric, py::object pred, py::object label,
                                            py::object protected_, py::object data, py::object privileged,
                                            py::object unprivileged, py::object pos, py::object neg) {
    const Builtin* builtin = nullptr;
    for (const auto& b : state->builtins)
        if (metric.is(b.wrapper)) builtin = &b;
    if (!builtin) return std::nullopt;
    if (builtin->delegate) {
        // The rate it delegates to must still be the module's own.
        py::object current = state->module.attr(builtin->delegate);
        bool own = false;
        for (const auto& b : state->builtins) own |= current.is(b.wrapper) && std::string(b.name) == builtin->delegate;
        if (!own) return std::nullopt;
    }

    py::object series = state->pandas_type("Series");
    auto indexable = [&](py::handle v) { return is_exact(v, state->ndarray) || is_exact(v, series); };
    if (!indexable(pred) || !indexable(label)) return std::nullopt;
    if (!data.is_none() && !is_exact(data, state->ndarray) && !is_exact(data, state->pandas_type("DataFrame")))
        return std::nullopt;

    py::object prot = state->asarray(protected_);
    if (py::reinterpret_borrow<py::array>(prot).ndim() != 1) return std::nullopt;
    auto n = static_cast<std::size_t>(py::len(prot));
    auto in = compared(builtin->metric, state->asarray(pred), state->asarray(label),
                       builtin->negative_outcome ? neg : pos, true);
    if (!in || in->pred.size != n) return std::nullopt;
    if (!data.is_none()) {
        if (py::array::check_(data) && py::reinterpret_borrow<py::array>(data).ndim() == 0) return std::nullopt;
        if (static_cast<std::size_t>(py::len(data)) != n) return std::nullopt;
    }

    py::handle handler_type = data.is_none() ? py::type::of(pred) : py::type::of(data);
    if (!state->handler(builtin->name, handler_type).is_none()) return std::nullopt;
    if (builtin->delegate && !state->handler(builtin->delegate, py::type::of(pred)).is_none()) return std::nullopt;

    // Group membership: from the protected values in the kernel where they are numeric and the
    // group values plain, otherwise from NumPy's own membership test.
    // Protected texts (str objects only) and groups given as texts are compared as codes.
    auto gc = column_of(prot);
    std::optional<std::vector<k::Scalar>> pv, uv;
    if (gc) {
        pv = group_values_of(privileged), uv = group_values_of(unprivileged);
    } else {
        TextCodes texts;
        gc = texts.column(prot);
        if (gc) pv = texts.group(privileged), uv = texts.group(unprivileged);
    }
    k::Groups groups;
    py::array pmask, umask;
    if (gc && pv && uv) {
        groups.protected_values = &gc->column;
        groups.privileged = *pv;
        groups.unprivileged = *uv;
    } else {
        pmask = py::array::ensure(state->isin(protected_, privileged));
        umask = py::array::ensure(state->isin(protected_, unprivileged));
        if (!pmask || !umask || pmask.ndim() != 1 || umask.ndim() != 1 || pmask.strides(0) != 1 ||
            umask.strides(0) != 1 || pmask.dtype().kind() != 'b' || umask.dtype().kind() != 'b')
            return std::nullopt;
        groups.privileged_mask = static_cast<const std::uint8_t*>(pmask.data());
        groups.unprivileged_mask = static_cast<const std::uint8_t*>(umask.data());
    }
    k::MetricInputs inputs{builtin->metric, in->pred.column, &in->label->column, in->outcome};
    auto shares = maybe_without_gil(n, [&] { return k::count_group_shares(n, inputs, groups); });
    return GroupPair{value_of(builtin->metric, shares.privileged), value_of(builtin->metric, shares.unprivileged)};
}

// The metric of a call of metric_diff or metric_protected, measured on each group.
GroupPair group_values(const pykit::Args& a, py::object name) {
    py::object metric = a["metric"], pred = a["pred"], label = a["label"], protected_ = a["protected"],
               data = a["data"], privileged = a["privileged"], unprivileged = a["unprivileged"],
               pos = a["positive_outcome_label"], neg = a["negative_outcome_label"];
    if (auto fused = fused_group_values(metric, pred, label, protected_, data, privileged, unprivileged, pos, neg))
        return *fused;
    py::object p = group_value(metric, name, state->isin(protected_, privileged), pred, label, data, pos, neg);
    py::object u = group_value(metric, name, state->isin(protected_, unprivileged), pred, label, data, pos, neg);
    return {p, u};
}

// ---------------------------------------------------------------------------------------------
// Individual fairness

// The direct way to the neighbours is taken when the module still holds scikit-learn's own scaler and
// neighbour search and `x` is a two-dimensional array of float64 values without infinities,
// integers or truth values (what the scaler turns into float64 without a question). Then the scaler
// runs without scikit-learn's repeated input checks (the values were checked here), the ball tree
// that `NearestNeighbors(algorithm="ball_tree")` would build is built, and its neighbours are read
// natively from its arrays, the query rows split over threads. The neighbours are the same; anything
// else (infinite values, other dtypes, a replaced class) takes the general way, with its errors.
bool direct_neighbour_search(py::handle x) {
    py::module_ preprocessing = py::module_::import("sklearn.preprocessing");
    py::module_ neighbors = py::module_::import("sklearn.neighbors");
    if (!py::object(state->module.attr("StandardScaler")).is(py::object(preprocessing.attr("StandardScaler"))) ||
        !py::object(state->module.attr("NearestNeighbors")).is(py::object(neighbors.attr("NearestNeighbors"))))
        return false;
    if (!py::isinstance<py::array>(x)) return false;
    auto a = py::reinterpret_borrow<py::array>(x);
    if (a.ndim() != 2 || a.shape(1) == 0) return false;
    char kind = a.dtype().kind();
    if (kind == 'b' || kind == 'i' || kind == 'u') return true;
    if (kind != 'f' || a.dtype().itemsize() != 8) return false;
    return !pykit::truthy(py::module_::import("numpy").attr("isinf")(x).attr("any")());
}

// The standardised features; a missing value (kept by the scaler) stands at its column's mean, 0
// once scaled. `checked`: the values were checked by `direct_neighbour_search`.
py::object scaled_features(py::object x, bool checked) {
    py::object scaled;
    auto scale = [&] { scaled = state->module.attr("StandardScaler")().attr("fit")(x).attr("transform")(x); };
    if (checked) {
        py::object checks_off = py::module_::import("sklearn").attr("config_context")(
            py::arg("assume_finite") = true, py::arg("skip_parameter_validation") = true);
        checks_off.attr("__enter__")();
        try {
            scale();
        } catch (...) {
            checks_off.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        checks_off.attr("__exit__")(py::none(), py::none(), py::none());
    } else {
        scale();
    }
    py::object missing = state->module.attr("np").attr("isnan")(scaled);
    if (pykit::truthy(missing.attr("any")())) scaled = state->module.attr("np").attr("where")(missing, 0.0, scaled);
    return scaled;
}

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Int64s = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

}  // namespace

// The neighbour searches, of the consistency terms' own namespace because its pending terms hold one.
namespace orva::consistency {

// The ten nearest rows of each of `queries` in a built ball tree, found natively as the tree's own
// query finds them (see ball_query.hpp), over threads. The tree's arrays must have the layout the
// kernel reads; the caller checked the query rows. Made with the interpreter, run without it.
struct NeighbourQuery {
    Doubles data, bounds, rows, radius;
    Int64s order, start, end, leaf, out;
    orva::kernels::BallTreeArrays arrays;

    NeighbourQuery(py::object tree, py::object queries) {
        py::tuple got = tree.attr("get_arrays")();
        py::object nodes = got[2];
        data = Doubles::ensure(got[0]), bounds = Doubles::ensure(got[3]), rows = Doubles::ensure(queries);
        order = Int64s::ensure(got[1]);
        start = Int64s::ensure(nodes["idx_start"]), end = Int64s::ensure(nodes["idx_end"]),
        leaf = Int64s::ensure(nodes["is_leaf"]);
        radius = Doubles::ensure(nodes["radius"]);
        if (!data || !bounds || !rows || !order || !start || !end || !leaf || !radius) throw py::error_already_set();
        arrays = {pykit::span_of(data), static_cast<std::size_t>(data.shape(1)), pykit::span_of(order),
                  pykit::span_of(start), pykit::span_of(end), pykit::span_of(leaf), pykit::span_of(radius),
                  pykit::span_of(bounds)};
        out = Int64s({rows.shape(0), py::ssize_t{10}});
        queries_ = pykit::span_of(rows);
        found_ = {out.mutable_data(), static_cast<std::size_t>(out.size())};
    }
    void run() const { orva::kernels::BallTreeQuery(arrays).query(queries_, 10, found_); }

private:
    std::span<const double> queries_;
    std::span<std::int64_t> found_;
};

// The ten nearest rows of every row of `x` (itself included) in the standardised feature space,
// found in two steps: the search is prepared when this is made, and the direct way's queries run
// at once, or (`ahead`) beside the caller's other work, yielding to it (see Background::start);
// `indices` gives them once they are done.
//
// The direct way builds the tree as `NearestNeighbors` builds it. A row whose values repeat those
// of an earlier row (to the bit) is not queried again: a query depends only on the values it is
// given, so it gets the same neighbours, in the same order, as the first such row.
class Neighbours {
public:
    Neighbours(const Neighbours&) = delete;
    Neighbours& operator=(const Neighbours&) = delete;
    Neighbours(py::object x, bool ahead) {
        const bool direct = direct_neighbour_search(x);
        py::object scaled = scaled_features(x, direct);
        if (!direct) {
            py::object nn = state->module.attr("NearestNeighbors")(py::arg("n_neighbors") = 10,
                                                                  py::arg("algorithm") = "ball_tree");
            found_ = nn.attr("fit")(scaled).attr("kneighbors")(scaled)[py::int_(1)];
            return;
        }
        py::object tree = py::module_::import("sklearn.neighbors")
                              .attr("BallTree")(scaled, py::arg("leaf_size") = 30, py::arg("metric") = "euclidean");
        Doubles values = Doubles::ensure(scaled);
        if (!values) throw py::error_already_set();
        const auto rows = static_cast<std::size_t>(values.shape(0)), cols = static_cast<std::size_t>(values.shape(1));
        orva::kernels::DistinctRows distinct;
        {
            py::gil_scoped_release release;
            distinct = orva::kernels::distinct_rows(std::span<const double>(values.data(), rows * cols), rows, cols);
        }
        if (distinct.first.size() == rows) {
            query_.emplace(tree, values);
        } else {
            query_.emplace(tree, values[Int64s(static_cast<py::ssize_t>(distinct.first.size()), distinct.first.data())]);
            group_ = Int64s(static_cast<py::ssize_t>(rows), distinct.group.data());
        }
        if (ahead) {
            search_.start([this] { query_->run(); }, true);
        } else {
            py::gil_scoped_release release;
            query_->run();
        }
    }

    py::object indices() {
        if (!query_) return found_;
        {
            py::gil_scoped_release release;
            search_.wait();
        }
        if (group_.is_none()) return query_->out;
        return query_->out[group_];
    }

private:
    py::object found_;  // the general way's neighbours
    std::optional<NeighbourQuery> query_;
    py::object group_ = py::none();  // each row's first row of the same values, where rows repeat
    orva::kernels::Background search_;  // last, so that a running search is waited for first
};

}  // namespace orva::consistency

namespace {

using orva::consistency::Neighbours;

py::object neighbour_indices(py::object x) { return Neighbours(x, false).indices(); }

bool too_few_rows(py::object x) {
    py::object first = x.attr("shape")[py::int_(0)];
    return first < py::int_(10);
}

// Predictions as numbers: numeric predictions stay as they are; outcomes such as ">50K" / "<=50K"
// become 1 for the positive outcome and 0 for any other, which gives the same consistency as the
// predictions coded 1 and 0 beforehand.
py::object numeric_predictions(py::object pred, py::object positive_outcome_label) {
    py::object p = state->asarray(pred);
    char kind = py::reinterpret_borrow<py::array>(p).dtype().kind();
    if (std::string_view("biufc").find(kind) != std::string_view::npos || positive_outcome_label.is_none()) return p;
    return state->asarray(equals(p, positive_outcome_label), py::arg("dtype") = state->float64);
}

// Each row's consistency term, from each row's ten nearest rows `idx`: how far its prediction lies
// from the mean prediction of its five nearest rows (itself included).
py::object terms_of_neighbours(py::object idx, py::object p) {
    py::object first_five = idx[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(0, 5, 1))];
    py::object neighbour_mean = p[first_five].attr("mean")(py::arg("axis") = 1);
    return state->np_abs(p - neighbour_mean);
}

// The terms of the rows of `x`, which has at least ten rows.
py::object consistency_terms_of(py::object x, py::object p) { return terms_of_neighbours(neighbour_indices(x), p); }

py::object consistency_of(py::object terms) {
    py::object consistency_group = py::int_(1) - state->np_mean(terms);
    return state->np_round(consistency_group, 2);
}

py::object individual_fairness_value(py::object data, py::object pred, py::object positive_outcome_label) {
    py::object x = orva::coded::table(data);  // text categories as codes
    py::object p = numeric_predictions(pred, positive_outcome_label);
    if (too_few_rows(x)) return state->nan;
    return consistency_of(consistency_terms_of(x, p));
}

py::object individual_fairness_cf_value(py::object pred, py::object data, py::object protected_, py::object privileged,
                                        py::object unprivileged, py::object pos, py::object neg) {
    py::object x = orva::coded::table(data);  // text categories as codes
    py::object p = state->asarray(pred);
    py::object prot = state->asarray(protected_);
    if (too_few_rows(x)) return state->nan;
    py::object idx = neighbour_indices(x);
    py::object selected = idx[equals(p, neg) & equals(prot, unprivileged)];
    auto count = py::len(selected);
    // No unprivileged row predicted negative: the share has no denominator.
    if (count == 0) return state->nan;
    py::object marked = equals(prot[selected], privileged) & equals(p[selected], pos);
    py::object counting = state->np_sum(marked.attr("any")(py::arg("axis") = 1));
    return state->np_round(counting / py::int_(count), 2);
}

// ---------------------------------------------------------------------------------------------
// Registration

py::object define_metric(py::module_& m, const char* name, py::object fn, py::object registry_decorator) {
    py::object registered = registry_decorator(m.attr("custom_metric")(fn));
    m.attr(name) = registered;
    return registered;
}

// The arguments of a call as keywords: its named parameters in order, then what **kwargs collected.
// Handler dispatch shared by the seven count metrics: the handler registered under `name` for the
// type of `data` (or of `pred`), called with the metric's own parameters and every further keyword.
std::optional<py::object> dispatch(const char* name, const pykit::Args& a) {
    py::dict extra = a.varkw();
    py::object data = extra.contains("data") ? py::object(extra["data"]) : py::object(py::none());
    py::object handler = state->handler(name, py::type::of(data.is_none() ? a["pred"] : data));
    if (handler.is_none()) return std::nullopt;
    return handler(**a.keywords(true));
}

// A registered rate of `pred`, `label` and one outcome label (`outcome_key`): counted here, or,
// for equal_odds_tpr, equal_odds_tnr and equal_opportunity, the value of the module's registered
// `delegate` metric; each after its own handler dispatch.
py::object make_rate_metric(py::module_& m, const char* name, const char* outcome_key, const char* delegate) {
    std::string key = outcome_key, metric_name = name, target = delegate ? delegate : "";
    return pykit::define(m, name, "(pred=None, label=None, " + key + "=None, **kwargs) -> dict",
                         [key, metric_name, target](const pykit::Args& a) -> py::object {
                             if (auto r = dispatch(metric_name.c_str(), a)) return *r;
                             if (target.empty())
                                 return count_metric(k::CountMetric::OutcomeRate, a["pred"], a["label"], a[key]);
                             return state->module.attr(target.c_str())(py::arg("pred") = a["pred"],
                                                                       py::arg("label") = a["label"],
                                                                       py::arg(key.c_str()) = a[key])[target.c_str()];
                         });
}

py::object make_accuracy(py::module_& m) {
    return pykit::define(m, "accuracy", "(pred=None, label=None, **kwargs) -> dict",
                         [](const pykit::Args& a) -> py::object {
                             if (auto r = dispatch("accuracy", a)) return *r;
                             return count_metric(k::CountMetric::Accuracy, a["pred"], a["label"], py::none());
                         });
}

py::object make_demographic_parity(py::module_& m) {
    return pykit::define(m, "demographic_parity", "(pred=None, positive_outcome_label=None, **kwargs) -> dict",
                         [](const pykit::Args& a) -> py::object {
                             if (auto r = dispatch("demographic_parity", a)) return *r;
                             return count_metric(k::CountMetric::DemographicParity, a["pred"], py::none(),
                                                 a["positive_outcome_label"]);
                         });
}

py::object registry_decorator(py::module_& m, const char* name, py::list registry) {
    return pykit::define(m, name, "(f: Callable) -> Callable", [registry](const pykit::Args& a) {
        py::object f = a["f"];
        registry.attr("append")(f);
        return f;
    });
}

void remember_builtin(py::object wrapper, k::CountMetric metric, bool negative_outcome, const char* name,
                      const char* delegate) {
    state->builtins.push_back({wrapper, metric, negative_outcome, name, delegate});
}

// The module's own individual_fairness, as registered.
py::object* g_individual_fairness = nullptr;

}  // namespace

namespace orva::consistency {

bool is_builtin(py::handle metric) {
    return g_individual_fairness && metric.is(*g_individual_fairness) &&
           state->handler("individual_fairness", state->ndarray).is_none();
}

struct PendingTerms::Search {
    py::object predictions;
    Neighbours neighbours;
};

PendingTerms::PendingTerms(py::object data, py::object pred, py::object positive_outcome_label, bool ahead) {
    py::object x = orva::coded::table(data);  // text categories as codes
    if (too_few_rows(x)) return;
    py::object p = numeric_predictions(pred, positive_outcome_label);
    search_.reset(new Search{p, Neighbours(x, ahead)});
}

PendingTerms::~PendingTerms() = default;
PendingTerms::PendingTerms(PendingTerms&&) noexcept = default;

py::object PendingTerms::take() {
    if (!search_) return py::none();
    return terms_of_neighbours(search_->neighbours.indices(), search_->predictions);
}

py::object value(py::object terms) {
    if (py::len(terms) < 10) return state->nan;
    return consistency_of(terms);
}

}  // namespace orva::consistency

ORVA_MODULE("orva.metrics", m) {
    // 1. Imports.
    py::module_ np = py::module_::import("numpy");
    pykit::import_names(m, "typing", {"Callable"});
    m.attr("np") = np;
    pykit::import_names(m, "sklearn.neighbors", {"NearestNeighbors"});
    pykit::import_names(m, "sklearn.preprocessing", {"StandardScaler"});
    pykit::import_names(m, "orva.calculation_handlers", {"get_calculation_handler"});
    pykit::import_names(m, "orva.custom_metrics", {"custom_metric"});

    state = new State(m, np);

    // 2. Display labels.
    py::dict labels;
    for (const auto& row : kMetricLabels) labels[row[0]] = row[1];
    m.attr("METRIC_LABELS") = labels.attr("copy")();

    // 3. The registries and 4. their decorators.
    py::list accuracy_metrics, bias_metrics;
    m.attr("ACCURACY_METRICS") = accuracy_metrics;
    m.attr("BIAS_METRICS") = bias_metrics;
    py::object accuracy_metric = registry_decorator(m, "accuracy_metric", accuracy_metrics);
    py::object bias_metric = registry_decorator(m, "bias_metric", bias_metrics);

    // 5. The functions, in order.
    using CM = k::CountMetric;
    remember_builtin(define_metric(m, "accuracy", make_accuracy(m), accuracy_metric), CM::Accuracy, false, "accuracy",
                     nullptr);
    struct Rate {
        const char* name;
        bool negative_outcome;
        const char* delegate;
    };
    const Rate accuracy_rates[] = {{"true_pos_rate", false, nullptr}, {"true_neg_rate", true, nullptr}};
    const Rate bias_rates[] = {
        {"equal_odds_tpr", false, "true_pos_rate"},
        {"equal_odds_tnr", true, "true_neg_rate"},
        {"equal_opportunity", false, "true_pos_rate"},
    };
    auto register_rate = [&](const Rate& r, py::object decorator) {
        const char* key = r.negative_outcome ? "negative_outcome_label" : "positive_outcome_label";
        py::object fn = make_rate_metric(m, r.name, key, r.delegate);
        remember_builtin(define_metric(m, r.name, fn, decorator), CM::OutcomeRate, r.negative_outcome, r.name,
                         r.delegate);
    };
    for (const Rate& r : accuracy_rates) register_rate(r, accuracy_metric);
    remember_builtin(define_metric(m, "demographic_parity", make_demographic_parity(m), bias_metric),
                     CM::DemographicParity, false, "demographic_parity", nullptr);
    for (const Rate& r : bias_rates) register_rate(r, bias_metric);

    // The parameters after `metric` of metric_diff and metric_protected.
    const std::string group_parameters =
        "pred=None, label=None, protected=None, data=None, privileged=None, unprivileged=None, "
        "positive_outcome_label=None, negative_outcome_label=None, *args, **kwargs)";
    pykit::define(m, "metric_diff", pykit::as_written("(metric=None, " + group_parameters),
                  [](const pykit::Args& a) -> py::object {
                      py::object name = get_name(a["metric"]);
                      py::dict out;
                      if (is_counterfactual(name)) {
                          out[name] = state->nan;
                          return out;
                      }
                      py::object data = a["data"];
                      py::object handler =
                          state->handler("metric_diff", py::type::of(data.is_none() ? a["pred"] : data));
                      if (!handler.is_none()) {
                          out[name] = handler(*a.varargs(), **a.keywords(true));
                          return out;
                      }
                      auto [p, u] = group_values(a, name);
                      out[name] = u.equal(py::int_(0)) ? state->nan : py::object(p - u);
                      return out;
                  });

    pykit::define(m, "metric_protected", pykit::as_written("(metric, " + group_parameters),
                  [](const pykit::Args& a) -> py::object {
                      py::object name = get_name(a["metric"]);
                      py::dict out;
                      if (is_counterfactual(name)) {
                          out[name] = py::make_tuple("privileged", state->nan, "unprivileged", state->nan);
                          return out;
                      }
                      auto [p, u] = group_values(a, name);
                      out[name] = py::make_tuple("privileged", p, "unprivileged", u);
                      return out;
                  });

    pykit::define(m, "predictions_changed",
                  pykit::as_written("(predi, predf, positive_outcome_label, negative_outcome_label)"),
                  [](const pykit::Args& a) {
                      py::object predi = a["predi"], predf = a["predf"], pos = a["positive_outcome_label"],
                                 neg = a["negative_outcome_label"];
                      // Counted on the inputs themselves: their comparisons must be element-wise (arrays or
                      // Series); a single truth value cannot be counted.
                      py::object builtin_sum = py::module_::import("builtins").attr("sum");
                      auto count = [&](py::object mask) {
                          return PyBool_Check(mask.ptr()) ? builtin_sum(mask) : state->np_sum(mask);
                      };
                      py::object pos_changed = count(equals(predi, pos) & equals(predf, neg));
                      py::object neg_changed = count(equals(predi, neg) & equals(predf, pos));
                      py::dict out;
                      out["pos_outcome_changed"] = pos_changed;
                      out["neg_outcome_changed"] = neg_changed;
                      out["all_outcome_changed"] = pos_changed + neg_changed;
                      out["count_all_pos_changed"] = count(equals(predf, pos)) - count(equals(predi, pos));
                      out["count_all_neg_changed"] = count(equals(predf, neg)) - count(equals(predi, neg));
                      return out;
                  });

    py::object individual_fairness =
        pykit::define(m, "individual_fairness", "(data=None, pred=None, *args, **kwargs) -> dict",
                      [](const pykit::Args& a) {
                          py::dict extra = a.varkw();
                          py::object pos = extra.contains("positive_outcome_label")
                                               ? py::object(extra["positive_outcome_label"])
                                               : py::object(py::none());
                          return individual_fairness_value(a["data"], a["pred"], pos);
                      });
    g_individual_fairness = new py::object(define_metric(m, "individual_fairness", individual_fairness, bias_metric));

    // The ten nearest rows of every row of a table, nearest first, as the consistency of individual
    // fairness reads them.
    pykit::define(m, "_neighbour_indices", pykit::as_written("(data)"),
                  [](const pykit::Args& a) { return neighbour_indices(state->asarray(a["data"])); });

    pykit::define(m, "individual_fairness_cf",
                  pykit::as_written("(pred=None, data=None, protected=None, privileged=None, unprivileged=None, "
                                    "positive_outcome_label=None, negative_outcome_label=None, *args, **kwargs)"),
                  [](const pykit::Args& a) {
                      py::dict out;
                      out["individual_fairness_cf"] = individual_fairness_cf_value(
                          a["pred"], a["data"], a["protected"], a["privileged"], a["unprivileged"],
                          a["positive_outcome_label"], a["negative_outcome_label"]);
                      return out;
                  });

    // 6. The built-in counts, noted once.
    py::dict counts;
    counts["ACCURACY_METRICS"] = py::len(accuracy_metrics);
    counts["BIAS_METRICS"] = py::len(bias_metrics);
    m.attr("__final_metric_counts") = counts;

    // 7. Reset.
    py::object reset = pykit::define(m, "reset_metric_lists", "() -> None",
                                     [accuracy_metrics, bias_metrics, counts](const pykit::Args&) {
                                         for (auto [registry, key] :
                                              {std::pair{accuracy_metrics, "ACCURACY_METRICS"},
                                               std::pair{bias_metrics, "BIAS_METRICS"}}) {
                                             auto keep = counts[key].cast<std::size_t>();
                                             while (py::len(registry) > keep) registry.attr("pop")();
                                         }
                                     });
    pykit::with_doc(reset, "Reset metrics by removing metrics added since we loaded this module");
}

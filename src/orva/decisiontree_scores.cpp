// orva.decisiontree: the scores of the proxy and correlation trees, as their general scorers give
// them (the built-in Pearson measure computed as NumPy computes it, to the bit).
#include "orva/decisiontree.hpp"

#include "kernels/exact_integers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace pykit::literals;

namespace orva::decisiontree {

// --- scores shared by the proxy and correlation trees ------------------------------------------------

bool is_builtin_measure(py::handle measure) {
    for (py::handle m : py::tuple(names().measures))
        if (m.is(measure)) return true;
    return false;
}

// A pandas column whose values NumPy holds as they are (numbers, truth values).
bool plain_numpy_column(py::handle values) {
    if (!py::hasattr(values, "to_numpy") || !py::isinstance(values.attr("dtype"_id), names().np.attr("dtype"_id)))
        return false;
    std::string kind = py::str(values.attr("dtype"_id).attr("kind"_id));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

// The values a measure selects from: the built-in measures read a column as a NumPy array (the
// same values, selected faster); any other measure gets the column as it is.
py::object measure_source(py::handle measure, py::object values) {
    if (is_builtin_measure(measure) && py::hasattr(values, "to_numpy") &&
        py::isinstance(values.attr("dtype"_id), names().np.attr("dtype"_id)))
        return values.attr("to_numpy"_id)();
    return values;
}

// The values at the true entries of `mask`; all of them when `mask` is none.
py::object select(py::handle values, py::handle mask) {
    if (mask.is_none()) return py::reinterpret_borrow<py::object>(values);
    return values[mask];
}

// A vector as float64 values when NumPy's correlation reads it so: float64, or integers within
// float64's exact range.
std::optional<std::vector<double>> pearson_input(py::handle values) {
    if (!py::type::of(values).is(names().np.attr("ndarray"_id))) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(values);
    if (a.ndim() != 1) return std::nullopt;
    const char kind = a.dtype().kind();
    if (kind == 'f' && a.itemsize() == 8) {
        DoubleArray d = DoubleArray::ensure(a);
        return std::vector<double>(d.data(), d.data() + d.size());
    }
    if (kind != 'i' || a.itemsize() > 8) return std::nullopt;
    Int64Array ints = Int64Array::ensure(a);
    std::vector<double> out(ints.data(), ints.data() + ints.size());
    for (std::int64_t v : span_of(ints))
        if (v > orva::kernels::kExactIntegerLimit || v < -orva::kernels::kExactIntegerLimit) return std::nullopt;
    return out;
}

// The built-in Pearson measure of two vectors as NumPy computes it; none where the measure is
// called as it is (another measure, other vectors, or a value NumPy gives as not a number).
std::optional<py::object> pearson_natively(py::handle measure, py::handle first, py::handle second) {
    if (!is_pearson(measure)) return std::nullopt;
    auto a = pearson_input(first);
    auto b = a ? pearson_input(second) : std::nullopt;
    if (!b) return std::nullopt;
    auto r = corrcoef_of(*a, *b);
    if (!r) return std::nullopt;
    return names().np.attr("float64"_id)(*r);
}

// `measure(feature, target).value` over the rows of `rows` when the feature column `feature_name` is
// categorical, else `measure(target, feature).value`; `native`: the built-in Pearson measure
// computed here where it can be (pearson_natively).
py::object measured(py::handle self, py::handle measure, py::handle feature_name, py::handle feature,
                    py::handle target, py::handle rows, bool native = false) {
    py::object f = select(measure_source(measure, py::reinterpret_borrow<py::object>(feature)), rows);
    py::object t = select(measure_source(measure, py::reinterpret_borrow<py::object>(target)), rows);
    const bool feature_first = contains(self.attr("categorical"_id), feature_name);
    py::handle first = feature_first ? f : t, second = feature_first ? t : f;
    if (native)
        if (auto v = pearson_natively(measure, first, second)) return *v;
    return measure(first, second).attr("value"_id);
}

py::object bool_mask(py::handle mask) { return names().np.attr("asarray"_id)(mask, py::arg("dtype") = "bool"); }

// Column `position` on a node's rows as `measure` reads it: a built-in measure reads the NumPy array
// of a column of NumPy's type (measure_source), here the growing tree's array selected by the node's
// mask; any other measure, and a node outside a growing tree, gets the node's own column.
py::object node_column(py::handle self, py::handle position, py::handle measure) {
    py::object x = self.attr("x"_id);
    if (in_tree(x) && is_builtin_measure(measure)) {
        py::object values = table_array(x, position);
        if (!values.is_none()) return values[bool_mask(self.attr("mask"_id))];
    }
    return column_at(self.attr("x_mask"_id), position);
}

// The two sides of a threshold over a node's column, and their row counts (Sides).
Sides threshold_sides(py::handle self, py::handle value, py::handle col) {
    Names& n = names();
    py::object column = column_at(self.attr("x_mask"_id), col);
    // A column of numbers compares the same as its NumPy array, which is quicker to compare.
    if (plain_numpy_column(column)) column = column.attr("to_numpy"_id)();
    py::object op = names().op;
    Sides s;
    s.lhs = bool_mask(op.attr("le"_id)(column, value));
    s.rhs = bool_mask(op.attr("gt"_id)(column, value));
    s.num_lhs = n.np.attr("count_nonzero"_id)(s.lhs).cast<long long>();
    s.num_rhs = n.np.attr("count_nonzero"_id)(s.rhs).cast<long long>();
    return s;
}

// --- proxy tree -----------------------------------------------------------------------------------

bool two_distinct_targets(py::handle self) {
    py::object y = self.attr("y"_id);
    // The nodes of a growing tree share their target: it is counted once.
    if (t_scope && t_scope->y == y.ptr()) {
        if (t_scope->two_targets < 0) t_scope->two_targets = py::len(names().pd.attr("unique"_id)(y)) == 2;
        return t_scope->two_targets == 1;
    }
    return py::len(names().pd.attr("unique"_id)(y)) == 2;
}

py::object proxy_get_measure(py::object self, py::object col1) {
    py::object name = column_label(self.attr("x"_id), col1);
    if (contains(self.attr("continuous"_id), name))
        return self.attr(two_distinct_targets(self) ? "binary_cont_measure" : "cat_cont_measure");
    if (contains(self.attr("categorical"_id), name)) return self.attr("cat_cat_measure"_id);
    return self.attr("cont_cont_measure"_id);
}

py::object score_measure(py::handle self) {
    py::object measure = self.attr("score_measure"_id);
    if (measure.is_none())
        throw py::type_error("The tree has no score measure: its score_feature " + text(self.attr("score_feature"_id)) +
                             " is not a column of x");
    return measure;
}

// Position and values of the score feature among the node's rows.
std::pair<py::object, py::object> score_feature_of_node(py::handle self) {
    py::object x = self.attr("x"_id), feature = self.attr("score_feature"_id);
    auto [present, p] = score_feature_location(x, feature);
    if (!present) p = x.attr("columns"_id).attr("get_loc"_id)(feature);  // the index's own error
    return {column_label(x, p), node_column(self, p, self.attr("score_measure"_id))};
}

std::optional<std::vector<py::object>> node_measures(py::handle self);

py::object proxy_calculate_score(py::object self) {
    if (auto native = node_measures(self)) return absolute((*native)[0]);
    py::object measure = score_measure(self);
    auto [name, feature] = score_feature_of_node(self);
    return absolute(measured(self, measure, name, feature, self.attr("y_mask"_id), py::none()));
}

py::object proxy_score_segment(py::object self, py::object acol, py::object segment) {
    py::object rows = bool_mask(segment);
    py::object name = self.attr("x"_id).attr("columns"_id)[acol];
    return absolute(measured(self, self.attr("score_measure"_id), name, column_at(self.attr("x"_id), acol), self.attr("y"_id),
                             rows, true));
}

// The proxy score of one branch of a node's rows folded into the running split score: measured only
// when the branch has more than `min_samples` rows, skipped when it measures not-a-number.
py::object proxy_fold(py::handle self, py::handle measure, py::handle name, py::handle feature, py::handle target,
                      py::handle branch, long long count, py::object split_score) {
    if (!compare(py::int_(count), self.attr("min_samples"_id), Py_GT)) return split_score;
    py::object score = absolute(measured(self, measure, name, feature, target, branch));
    if (is_nan(score)) return split_score;
    return larger(score, split_score);
}

// The proxy split score of a categorical column from its branches (`branch(i)` gives the rows of
// item i and their count), folded over the items.
py::object proxy_categorical_from(py::handle self, std::size_t items,
                                  const std::function<std::pair<py::object, long long>(std::size_t)>& branch) {
    py::object split_score = py::float_(0.0);
    py::object measure = score_measure(self);
    auto [name, feature] = score_feature_of_node(self);
    py::object target = self.attr("y_mask"_id);
    for (std::size_t i = 0; i < items; ++i) {
        auto [rows, count] = branch(i);
        split_score = proxy_fold(self, measure, name, feature, target, rows, count, split_score);
    }
    return split_score;
}

py::object proxy_score_split_categorical(py::object self, py::object split_col_idx) {
    Names& n = names();
    py::object column = column_at(self.attr("x_mask"_id), split_col_idx);
    py::list items = distinct_items(column);
    return proxy_categorical_from(self, py::len(items), [&](std::size_t i) {
        py::object branch = bool_mask(names().op.attr("eq"_id)(column, items[i]));
        return std::make_pair(branch, n.np.attr("sum"_id)(branch).cast<long long>());
    });
}

// The proxy split score of a threshold from its two sides.
py::object proxy_continuous_from(py::handle self, const Sides& s) {
    auto [name, feature] = score_feature_of_node(self);
    debug([&] {
        return "LHS Split count = " + std::to_string(s.num_lhs) + ", RHS Split count = " + std::to_string(s.num_rhs);
    });
    if (s.num_rhs < 2 || s.num_lhs < 2) return py::float_(0.0);
    py::object measure = score_measure(self);
    py::object target = self.attr("y_mask"_id);
    py::object split_score = py::float_(0.0);
    split_score = proxy_fold(self, measure, name, feature, target, s.lhs, s.num_lhs, split_score);
    split_score = proxy_fold(self, measure, name, feature, target, s.rhs, s.num_rhs, split_score);
    return split_score;
}

py::object proxy_score_split_continuous(py::object self, py::object split_value, py::object split_col_idx) {
    return proxy_continuous_from(self, threshold_sides(self, split_value, split_col_idx));
}

// --- correlation tree -------------------------------------------------------------------------------

py::object correlation_get_measure(py::object self, py::object col1) {
    py::object name = column_label(self.attr("x"_id), col1);
    const bool target_continuous = truthy(self.attr("target_continuous"_id));
    if (contains(self.attr("continuous"_id), name) && target_continuous) return self.attr("cont_cont_measure"_id);
    if (contains(self.attr("categorical"_id), name) && !target_continuous) return self.attr("cat_cat_measure"_id);
    if (!target_continuous && two_distinct_targets(self)) return self.attr("binary_cont_measure"_id);
    return self.attr("cat_cont_measure"_id);
}

// |measure over the rows of `mask1` - measure over the rows of `mask2`| of a feature column and the
// target, in the order the score feature's kind gives.
py::object correlation_difference(py::handle self, py::handle feature, py::handle target, py::handle mask1,
                                  py::handle mask2, bool native = false) {
    py::object measure = self.attr("score_measure"_id);
    py::object name = self.attr("score_feature"_id);
    py::object first = measured(self, measure, name, feature, target, mask1, native);
    py::object second = measured(self, measure, name, feature, target, mask2, native);
    return absolute(first - second);
}

py::object corr_diff_abs(py::object self, py::object amask1, py::object amask2) {
    py::object feature = node_column(self, self.attr("score_feature_idx"_id), self.attr("score_measure"_id));
    return correlation_difference(self, feature, self.attr("y_mask"_id), amask1, amask2);
}

// Privileged and unprivileged rows of a table, by its protected column.
std::pair<py::object, py::object> group_masks(py::handle self, py::handle table) {
    Names& n = names();
    py::object values = table[self.attr("protected"_id)];
    return {n.np.attr("isin"_id)(values, self.attr("privileged"_id)), n.np.attr("isin"_id)(values, self.attr("unprivileged"_id))};
}

// Privileged and unprivileged rows of the tree's table, worked out once while a tree is being grown
// or read (membership is decided row by row).
std::pair<py::object, py::object> table_group_masks(py::handle self) {
    py::object x = self.attr("x"_id);
    if (!in_tree(x)) return group_masks(self, x);
    py::tuple from = py::make_tuple(self.attr("protected"_id), self.attr("privileged"_id), self.attr("unprivileged"_id));
    if (!t_scope->groups.holds(from)) t_scope->groups.keep(from, group_masks(self, x));
    return t_scope->groups.value;
}

// Privileged and unprivileged rows of a node's rows: within a growing tree, the table's flags
// selected by the node's mask.
std::pair<py::object, py::object> node_group_masks(py::handle self) {
    if (!in_tree(self.attr("x"_id))) return group_masks(self, self.attr("x_mask"_id));
    auto [priv, unpriv] = table_group_masks(self);
    py::object rows = bool_mask(self.attr("mask"_id));
    return {priv[rows], unpriv[rows]};
}

py::object correlation_calculate_score(py::object self) {
    if (auto native = node_measures(self)) {
        PyObject* d = PyNumber_Subtract((*native)[0].ptr(), (*native)[1].ptr());
        if (!d) throw py::error_already_set();
        return absolute(py::reinterpret_steal<py::object>(d));
    }
    auto [priv, unpriv] = node_group_masks(self);
    return self.attr("corr_diff_abs"_id)(priv, unpriv);
}

py::object correlation_score_segment(py::object self, py::object acol, py::object segment) {
    Names& n = names();
    py::object rows = bool_mask(segment);
    auto [priv, unpriv] = table_group_masks(self);
    py::object and_ = n.np.attr("logical_and"_id);
    return correlation_difference(self, column_at(self.attr("x"_id), acol), self.attr("y"_id), and_(rows, priv),
                                  and_(rows, unpriv), true);
}

// The difference within one side of a node's rows folded into the running split score: kept when it
// is a number and the side has at least `min_samples` rows.
py::object correlation_fold(py::handle self, py::handle side, py::handle priv, py::handle unpriv,
                            py::object best) {
    Names& n = names();
    py::object and_ = n.np.attr("logical_and"_id);
    py::object d = self.attr("corr_diff_abs"_id)(and_(side, priv), and_(side, unpriv));
    if (!is_nan(d) && compare(n.np.attr("sum"_id)(side), self.attr("min_samples"_id), Py_GE)) return larger(d, best);
    return best;
}

// The correlation split score of a categorical column from the rows of each of its `items` items
// (`side(i)`), folded over the items.
py::object correlation_categorical_from(py::handle self, std::size_t items,
                                        const std::function<py::object(std::size_t)>& side) {
    py::object best = py::float_(0.0);
    auto [priv, unpriv] = node_group_masks(self);
    for (std::size_t i = 0; i < items; ++i) best = correlation_fold(self, side(i), priv, unpriv, best);
    return best;
}

py::object correlation_score_split_categorical(py::object self, py::object split_col_idx) {
    py::object column = column_at(self.attr("x_mask"_id), split_col_idx);
    py::list items = distinct_items(column);
    return correlation_categorical_from(self, py::len(items), [&](std::size_t i) {
        return bool_mask(names().op.attr("eq"_id)(column, items[i]));
    });
}

// The correlation split score of a threshold from its two sides.
py::object correlation_continuous_from(py::handle self, const Sides& s) {
    if (s.num_rhs < 2 || s.num_lhs < 2) return py::float_(0.0);
    auto [priv, unpriv] = node_group_masks(self);
    py::object best = py::float_(0.0);
    best = correlation_fold(self, s.lhs, priv, unpriv, best);
    best = correlation_fold(self, s.rhs, priv, unpriv, best);
    return best;
}

py::object correlation_score_split_continuous(py::object self, py::object row_value, py::object split_col_idx) {
    return correlation_continuous_from(self, threshold_sides(self, row_value, split_col_idx));
}

void correlation_init(const pykit::Args& a) {
    py::object self = a["self"], target_continuous = a["target_continuous"];
    py::dict kwargs = a.varkw();
    self.attr("target_continuous"_id) = target_continuous;
    // A tree that treats its target as continuous hands the flag to its children through the
    // configuration, so that every node scores with the same measure.
    if (truthy(target_continuous)) kwargs["target_continuous"] = target_continuous;
    py::object init = names().OrvaBaseDecisionTree.attr("__init__"_id);
    if (init.is(names().orva_init)) {
        // The keywords the call would collect: a dict of their own.
        orva_init(self, a["x"], a["y"], a["mask"], a["depth"], a["min_samples"], a["max_depth"], a["build"],
                  a["segment_name"], py::reinterpret_steal<py::kwargs>(PyDict_Copy(kwargs.ptr())));
        return;
    }
    py::dict named;
    for (const char* name : {"x", "y", "mask", "depth", "min_samples", "max_depth", "build", "segment_name"})
        named[name] = a[name];
    init(self, **named, **kwargs);
}

// NumPy's corrcoef where the centred values of one vector or of both are all exactly 0: NaN, with
// the warnings NumPy gives as it divides by the spreads. Those are learnt once from NumPy itself
// (the first vector constant, the second, both) and given again as NumPy gives them (message,
// category, file, line and the module's registry), while NumPy handles floating-point errors as it
// does by default; `replay` is false elsewhere, where NumPy must be called.
class ConstantCorrcoef {
public:
    enum Pattern { First = 0, Second = 1, Both = 2 };

    bool replay(Pattern pattern) {
        Names& n = names();
        if (!n.np.attr("geterr"_id)().equal(defaults_)) return false;
        if (!learnt_) learn();
        if (warnings_.is_none()) return false;
        tools_["replay"](warnings_[py::int_(static_cast<int>(pattern))]);
        return true;
    }

private:
    void learn() {
        learnt_ = true;
        py::exec(R"(
import sys, warnings
import numpy as np

def learn():
    found = []
    for a, b in (([1.0, 1.0, 1.0], [1.0, 2.0, 4.0]), ([1.0, 2.0, 4.0], [3.0, 3.0, 3.0]), ([2.0, 2.0], [5.0, 5.0])):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            with np.errstate(divide="warn", over="warn", under="ignore", invalid="warn"):
                np.corrcoef(a, b)
        given = []
        for w in seen:
            module = next((m for m in list(sys.modules.values()) if getattr(m, "__file__", None) == w.filename), None)
            if module is None:
                return None
            # A warning of another thread that arrived meanwhile is not NumPy's.
            if module.__name__.partition(".")[0] != "numpy":
                continue
            given.append((str(w.message), w.category, w.filename, w.lineno, module.__name__, vars(module)))
        found.append(given)
    return found

def replay(given):
    # As a warning from a frame of the module: its registry, and no source line read in advance.
    for message, category, filename, lineno, module, module_globals in given:
        registry = module_globals.setdefault("__warningregistry__", {})
        warnings.warn_explicit(message, category, filename, lineno, module, registry)
)",
                 tools_);
        warnings_ = tools_["learn"]();
    }

    py::dict defaults_ = [] {
        py::dict d;
        d["divide"] = "warn", d["over"] = "warn", d["under"] = "ignore", d["invalid"] = "warn";
        return d;
    }();
    py::dict tools_;
    py::object warnings_ = py::none();
    bool learnt_ = false;
};

ConstantCorrcoef& constant_corrcoef() {
    static ConstantCorrcoef* const kept = new ConstantCorrcoef();  // kept for the process, as the interpreter's objects are
    return *kept;
}

// `numpy.corrcoef(first, second)[0, 1]` to the bit, without its Python steps: NumPy's own sums and
// product matrix, and the same arithmetic between them (means, centring, scaling by 1 / (n - 1),
// division by each spread, clipping to [-1, 1]); NaN, with NumPy's warnings, where a vector is
// constant and the other one's spread a positive number (`ConstantCorrcoef`). None where NumPy's
// value is otherwise not a number (fewer than two rows, an infinite or missing spread, or one that
// rounds to 0): the measure itself is called there.
namespace {

// What corrcoef_of finds of two vectors before it gives any warning: NumPy's value (`value`), or
// NaN with the warnings of a constant vector (`constant`, with its pattern), or neither.
struct CorrcoefFound {
    std::optional<double> value;
    std::optional<ConstantCorrcoef::Pattern> constant;
};

CorrcoefFound corrcoef_found(std::span<const double> first, std::span<const double> second) {
    const std::size_t m = first.size();
    if (m < 2 || second.size() != m) return {};
    Names& n = names();
    py::array_t<double> stacked({py::ssize_t{2}, static_cast<py::ssize_t>(m)});
    double* x = stacked.mutable_data();
    std::copy(first.begin(), first.end(), x);
    std::copy(second.begin(), second.end(), x + m);
    DoubleArray sums = DoubleArray::ensure(n.add_reduce(stacked, 1));
    if (!sums) throw py::error_already_set();
    const double mean0 = sums.data()[0] / static_cast<double>(m), mean1 = sums.data()[1] / static_cast<double>(m);
    if (!std::isfinite(mean0) || !std::isfinite(mean1)) return {};
    for (std::size_t i = 0; i < m; ++i) x[i] -= mean0;
    for (std::size_t i = m; i < 2 * m; ++i) x[i] -= mean1;
    // `stacked.T.conj()` is the transposed view itself for real values (NumPy then multiplies the
    // matrix by its transpose as such).
    py::array transposed(py::dtype::of<double>(), {static_cast<py::ssize_t>(m), py::ssize_t{2}},
                         {static_cast<py::ssize_t>(sizeof(double)), static_cast<py::ssize_t>(m * sizeof(double))}, x,
                         stacked);
    DoubleArray product = DoubleArray::ensure(n.dot(stacked, transposed));
    if (!product) throw py::error_already_set();
    const double scale = 1.0 / static_cast<double>(m - 1);
    const double* c = product.data();
    const double s0 = std::sqrt(c[0] * scale), s1 = std::sqrt(c[3] * scale);
    auto flat = [&](const double* v) { return std::all_of(v, v + m, [](double e) { return e == 0.0; }); };
    const bool flat0 = flat(x), flat1 = flat(x + m);
    if (flat0 || flat1) {
        auto spread = [](bool flat, double s) { return flat || (s > 0.0 && std::isfinite(s)); };
        if (!spread(flat0, s0) || !spread(flat1, s1)) return {};
        using P = ConstantCorrcoef::Pattern;
        return {std::nullopt, flat0 && flat1 ? P::Both : flat0 ? P::First : P::Second};
    }
    if (!(s0 > 0.0) || !(s1 > 0.0) || !std::isfinite(s0) || !std::isfinite(s1)) return {};
    const double r = (c[1] * scale / s0) / s1;
    if (std::isnan(r)) return {};
    return {std::min(1.0, std::max(-1.0, r)), std::nullopt};
}

}  // namespace

std::optional<double> corrcoef_of(std::span<const double> first, std::span<const double> second) {
    CorrcoefFound found = corrcoef_found(first, second);
    if (found.value || !found.constant) return found.value;
    if (!constant_corrcoef().replay(*found.constant)) return std::nullopt;
    volatile double zero = 0.0;
    return zero / zero;  // the processor's NaN, as NumPy's division gives it
}

bool corrcoef_quietly(std::span<const double> first, std::span<const double> second) {
    // Finite values of at most 1e100 are summed and multiplied by NumPy without a floating-point
    // error (and so without a warning).
    auto tame = [](std::span<const double> v) {
        return std::all_of(v.begin(), v.end(), [](double e) { return std::isfinite(e) && std::fabs(e) <= 1e100; });
    };
    return tame(first) && tame(second) && corrcoef_found(first, second).value.has_value();
}

}  // namespace orva::decisiontree

// orva.algorithms.concept_drift_decision_tree: the segment tree that finds where the relation between
// one feature (the score feature) and the target has drifted between a base table `x` and a
// comparison table `y`.
//
// A segment's score compares, class by class of the score feature (its values, or its quantile bins
// over both tables when it is continuous), the distribution of the target in the base rows with the
// one in the comparison rows, and keeps the largest distance. The two sides' tables are laid out on
// the same classes, so that a column (and a row) stands for the same class in both; a class without
// rows on one side gives a column of NaN there and is not compared. A segment without base rows or
// without comparison rows has nothing to compare and scores 0.0.
#include "orva/algorithms/abstract_decision_tree.hpp"

#include "kernels/concept_distance.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace py = pybind11;
namespace cd = orva::kernels::concept_distance;

namespace {

using namespace orva::trees;

py::object np() { return py::module_::import("numpy"); }

py::object column_of(py::handle table, py::handle columns, py::handle feature) {
    return table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns.attr("index")(feature))];
}

void tree_init(py::object base, py::object self, py::object x, py::object y, py::object score_feature,
               py::object target_feature, py::object measure, py::object continuous, py::object categorical,
               py::object maximize, py::object threshold, py::object min_samples, py::object max_depth,
               py::object find_most_granular, py::object split_on_features, py::object number_of_bins,
               py::kwargs kwargs) {
    base.attr("__init__")(self, py::arg("x") = x, py::arg("y") = y, py::arg("continuous") = continuous,
                          py::arg("categorical") = categorical, py::arg("threshold") = threshold,
                          py::arg("min_samples") = min_samples, py::arg("max_depth") = max_depth,
                          py::arg("maximize") = maximize, py::arg("split_on_features") = split_on_features,
                          py::arg("find_most_granular") = find_most_granular, **kwargs);
    self.attr("target_feature") = target_feature;
    self.attr("score_feature") = score_feature;
    self.attr("measure") = measure;
    self.attr("number_of_bins") = number_of_bins;
    self.attr("disjoint_mask") = true;
    py::object concatenate = np().attr("concatenate");
    auto pooled = [&](py::handle feature) {
        return concatenate(py::make_tuple(column_of(self.attr("x"), self.attr("x_columns"), feature),
                                          column_of(self.attr("y"), self.attr("y_columns"), feature)));
    };
    self.attr("_feature_values_all") = pooled(score_feature);
    self.attr("_target_values_all") = pooled(target_feature);
}

// What a tree derives from one of its pooled columns (its classes, its quantile edges) stays the
// same while the tree grows: it is computed once per pooled column and `key`, and kept on the tree.
py::object per_pooled_column(py::handle self, py::handle all_values, py::tuple key,
                             const std::function<py::object()>& compute) {
    py::object cache = py::getattr(self, "_pooled_cache", py::none());
    if (!py::isinstance<py::list>(cache)) {
        cache = py::list();
        self.attr("_pooled_cache") = cache;
    }
    for (py::handle entry : cache) {
        py::tuple e = py::reinterpret_borrow<py::tuple>(entry);
        if (py::object(e[0]).is(all_values) && compare(e[1], key, Py_EQ)) return e[2];
    }
    py::object value = compute();
    // A tree pools two columns (its feature and its target); values passed from elsewhere come and go.
    if (py::len(cache) >= 4) cache.attr("pop")(0);
    cache.attr("append")(py::make_tuple(all_values, key, value));
    return value;
}

// The counter of one side's values and their classes: the values themselves for a categorical column
// (every pooled value counted, with 0 when absent), else their quantile bins over the pooled values.
py::tuple get_counter_values(py::object self, py::object values, py::object all_values, py::object is_categorical) {
    py::object Counter = py::module_::import("collections").attr("Counter");
    if (truth(is_categorical)) {
        py::object counter = Counter(values);
        py::object zero = py::int_(0);
        // The pooled values in order of first occurrence.
        py::object pooled = per_pooled_column(self, all_values, py::make_tuple("unique"), [&] {
            return py::list(py::module_::import("pandas").attr("unique")(all_values));
        });
        for (py::handle value : pooled) {
            int present = PySequence_Contains(counter.ptr(), value.ptr());
            if (present < 0) throw py::error_already_set();
            if (!present) counter[value] = zero;
        }
        return py::make_tuple(counter, values);
    }
    py::object n = np();
    // A table with columns of several kinds is held as one array of objects: its numbers are binned as numbers.
    auto numbers = [&](py::object a) -> py::object {
        if (py::isinstance(a, n.attr("ndarray")) && compare(a.attr("dtype"), n.attr("dtype")("O"), Py_EQ))
            return a.attr("astype")(n.attr("float64"));
        return a;
    };
    values = numbers(values);
    py::object bins = self.attr("number_of_bins");
    py::object edges = per_pooled_column(self, all_values, py::make_tuple("quantile", bins), [&] {
        return n.attr("quantile")(numbers(all_values), n.attr("arange")(bins) / bins);
    });
    py::list digitized_values_list = n.attr("digitize")(values, edges).attr("tolist")();
    return py::make_tuple(Counter(digitized_values_list), digitized_values_list);
}

// P(target class | feature class) of one side, classes in ascending order; shared with the
// whole-dataset conditional tables.
py::object calculate_conditionals(py::object target_counter, py::object feature_counter, py::object target_values,
                                  py::object feature_values) {
    return py::module_::import("orva.datasets.utils")
        .attr("calculate_conditionals_from_counter")(target_counter, feature_counter, target_values, feature_values);
}

// Gives each of two counters the classes of the other, with count 0.
void share_classes(py::object a, py::object b) {
    py::object zero = py::int_(0);
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        for (py::handle key : py::list(from)) {
            int present = PySequence_Contains(to.ptr(), key.ptr());
            if (present < 0) throw py::error_already_set();
            if (!present) to[key] = zero;
        }
    }
}

// --- the built-in measures, computed natively ----------------------------------------------------

using Kernel = std::optional<double> (*)(std::span<const double>, std::span<const double>);

// The kernel of a built-in measure (the registered function itself), or none for any other measure.
Kernel kernel_for(py::handle measure) {
    static py::object* kl = new py::object(py::module_::import("orva.drift_measures").attr("kl_divergence"));
    static py::object* js =
        new py::object(py::module_::import("orva.drift_measures").attr("jensen_shannon_distance"));
    if (measure.is(*kl)) return &cd::kl_divergence;
    if (measure.is(*js)) return &cd::jensen_shannon;
    return nullptr;
}

// The two conditional tables of a segment (target classes x feature classes, same shape) as doubles.
struct NativeTables {
    py::array_t<double, py::array::c_style> base, comp;
    std::size_t rows = 0, columns = 0;
    Kernel kernel = nullptr;

    // Column j of both tables; false when a side has a NaN in it (no rows of that class).
    bool column(long long j, std::vector<double>& b, std::vector<double>& c) const {
        const double* bd = base.data();
        const double* cdata = comp.data();
        b.resize(rows);
        c.resize(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            b[i] = bd[i * columns + static_cast<std::size_t>(j)];
            c[i] = cdata[i * columns + static_cast<std::size_t>(j)];
            if (std::isnan(b[i]) || std::isnan(c[i])) return false;
        }
        return true;
    }
};

// Both tables when they are two-dimensional float64 arrays of the same shape, else none.
std::optional<NativeTables> native_tables(py::handle base_cp, py::handle comp_cp, Kernel kernel) {
    using Exact = py::array_t<double, py::array::c_style>;
    auto usable = [](py::handle t) {
        return py::isinstance<py::array>(t) && py::reinterpret_borrow<py::array>(t).ndim() == 2 &&
               py::reinterpret_borrow<py::array>(t).dtype().equal(py::dtype::of<double>());
    };
    if (!usable(base_cp) || !usable(comp_cp)) return std::nullopt;
    NativeTables t;
    t.base = Exact::ensure(base_cp);
    t.comp = Exact::ensure(comp_cp);
    if (!t.base || !t.comp) return std::nullopt;
    if (t.base.shape(0) != t.comp.shape(0) || t.base.shape(1) != t.comp.shape(1)) return std::nullopt;
    t.rows = static_cast<std::size_t>(t.base.shape(0));
    t.columns = static_cast<std::size_t>(t.base.shape(1));
    t.kernel = kernel;
    return t;
}

py::object score_masked_segment(py::object self, py::object anode, py::object masked_segments) {
    py::object n = np();
    py::object score_feature = self.attr("score_feature"), target_feature = self.attr("target_feature");
    py::object base_feature = self.attr("get_x_masked_feature")(anode, score_feature);
    py::object comp_feature = self.attr("get_y_masked_feature")(anode, score_feature);
    py::object base_target = self.attr("get_x_masked_feature")(anode, target_feature);
    py::object comp_target = self.attr("get_y_masked_feature")(anode, target_feature);
    if (!masked_segments.is_none()) {
        py::tuple pair = py::tuple(masked_segments);
        if (py::len(pair) != 2) throw py::value_error("masked_segments must hold a base and a comparison selection");
        py::object base_rows = n.attr("asarray")(pair[0], py::arg("dtype") = n.attr("bool_"));
        py::object comp_rows = n.attr("asarray")(pair[1], py::arg("dtype") = n.attr("bool_"));
        base_feature = base_feature[base_rows], base_target = base_target[base_rows];
        comp_feature = comp_feature[comp_rows], comp_target = comp_target[comp_rows];
    }
    if (py::len(base_feature) == 0 || py::len(comp_feature) == 0) return py::float_(0.0);

    py::object categorical = self.attr("is_categorical")(score_feature);
    py::object target_all = self.attr("_target_values_all"), feature_all = self.attr("_feature_values_all");
    py::tuple base_t = self.attr("get_counter_values")(base_target, target_all, categorical);
    py::tuple comp_t = self.attr("get_counter_values")(comp_target, target_all, categorical);
    py::tuple base_f = self.attr("get_counter_values")(base_feature, feature_all, categorical);
    py::tuple comp_f = self.attr("get_counter_values")(comp_feature, feature_all, categorical);
    share_classes(base_t[0], comp_t[0]);
    share_classes(base_f[0], comp_f[0]);
    py::object base_cp = self.attr("calculate_conditionals")(base_t[0], base_f[0], base_t[1], base_f[1]);
    py::object comp_cp = self.attr("calculate_conditionals")(comp_t[0], comp_f[0], comp_t[1], comp_f[1]);

    py::object logger = self.attr("logger");
    bool log_on = debug_enabled(logger);
    if (log_on) {
        debug(logger, text(base_cp));
        debug(logger, text(comp_cp));
    }
    py::object measure = self.attr("measure");
    py::object isnan = n.attr("isnan");
    auto column = [](py::handle table, long long j) {
        return table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
    };
    auto has_nan = [&](py::handle values) { return truth(isnan(values).attr("any")()); };
    auto python_distance = [&](py::object base_col, py::object comp_col) -> py::object {
        return measure(base_col.attr("tolist")(), comp_col.attr("tolist")()).attr("value");
    };
    // The built-in measures are computed here on the two tables, column by column, where the kernel
    // answers; the measure itself is called for every other column and for any other measure.
    std::optional<NativeTables> native;
    if (Kernel kernel = kernel_for(measure); kernel != nullptr) native = native_tables(base_cp, comp_cp, kernel);
    // The distance of column j, or None when a side has no rows of that class.
    auto distance = [&](long long j) -> py::object {
        if (native) {
            std::vector<double> base_col, comp_col;
            if (!native->column(j, base_col, comp_col)) return py::none();
            if (std::optional<double> value = native->kernel(base_col, comp_col))
                return n.attr("float64")(*value);
            return python_distance(column(base_cp, j), column(comp_cp, j));
        }
        py::object base_col = column(base_cp, j), comp_col = column(comp_cp, j);
        if (has_nan(base_col) || has_nan(comp_col)) return py::none();
        return python_distance(base_col, comp_col);
    };

    long long num_feature_classes = py::tuple(base_cp.attr("shape"))[1].cast<long long>();
    py::object max_distance = py::float_(0.0);
    try {
        py::object first = distance(0);
        if (!first.is_none()) max_distance = first;
    } catch (py::error_already_set&) {
        if (debug_enabled(logger)) {
            debug(logger, "base cp shape = " + text(base_cp.attr("shape")));
            debug(logger, "comp cp shape = " + text(comp_cp.attr("shape")));
            debug(logger, text(base_cp));
            debug(logger, text(comp_cp));
        }
        throw;
    }
    for (long long j = 1; j < num_feature_classes; ++j) {
        py::object class_dist = distance(j);
        if (class_dist.is_none()) continue;
        if (!compare(max_distance, class_dist, Py_GT)) max_distance = class_dist;
    }
    return max_distance;
}

py::object score_split(py::object self, py::object anode, py::object split_feature, py::object split_function,
                       py::object split_value, py::object split_symbol) {
    py::object n = np();
    py::object x_lhs = split_function(self.attr("get_x_masked_feature")(anode, split_feature), split_value);
    py::object x_rhs = n.attr("logical_not")(x_lhs).attr("tolist")();
    py::object y_lhs = split_function(self.attr("get_y_masked_feature")(anode, split_feature), split_value);
    py::object y_rhs = n.attr("logical_not")(y_lhs).attr("tolist")();
    long long num_lhs = n.attr("count_nonzero")(x_lhs).cast<long long>();
    long long num_rhs = n.attr("count_nonzero")(x_rhs).cast<long long>();
    py::object left = self.attr("_score_masked_segment")(anode, py::make_tuple(x_lhs, y_lhs));
    py::object right = self.attr("_score_masked_segment")(anode, py::make_tuple(x_rhs, y_rhs));
    log_feature_split(self.attr("logger"), self.attr("score_feature"), split_feature, split_symbol, split_value,
                      num_lhs, num_rhs, left, right, "  members, not ");
    return choose_split_score(left, right, num_lhs, num_rhs, self.attr("min_samples"), truth(self.attr("maximize")));
}

}  // namespace

ORVA_MODULE("orva.algorithms.concept_drift_decision_tree", m) {
    pykit::import_names(m, "orva.algorithms.abstract_decision_tree", {"OrvaBaseDecisionTree", "TreeNode"});
    pykit::import_names(m, "orva.drift_measures", {"DriftMeasure", "kl_divergence"});
    pykit::import_names(m, "collections", {"Counter"});
    m.attr("logging") = py::module_::import("logging");
    m.attr("np") = np();
    m.attr("pd") = py::module_::import("pandas");
    py::object base = m.attr("OrvaBaseDecisionTree");
    py::object cls =
        pykit::ClassBuilder(m, "OrvaConceptDriftDecisionTree")
            .base(base)
            .method("__init__",
                    [base](py::object self, py::object x, py::object y, py::object score_feature,
                           py::object target_feature, py::object measure, py::object continuous,
                           py::object categorical, py::object maximize, py::object threshold, py::object min_samples,
                           py::object max_depth, py::object find_most_granular, py::object split_on_features,
                           py::object number_of_bins, py::kwargs kwargs) {
                        tree_init(base, self, x, y, score_feature, target_feature, measure, continuous, categorical,
                                  maximize, threshold, min_samples, max_depth, find_most_granular, split_on_features,
                                  number_of_bins, kwargs);
                    },
                    py::arg("x"), py::arg("y"), py::arg("score_feature"), py::arg("target_feature"),
                    py::arg("measure") = m.attr("kl_divergence"), py::arg("continuous") = py::none(),
                    py::arg("categorical") = py::none(), py::arg("maximize") = true, py::arg("threshold") = 0.5,
                    py::arg("min_samples") = 2, py::arg("max_depth") = -1, py::arg("find_most_granular") = false,
                    py::arg("split_on_features") = py::none(), py::arg("number_of_bins") = 10)
            .method("is_split_feature",
                    [base](py::object self, py::object acolumn) {
                        return split_feature_unless(base, self, acolumn,
                                                    {self.attr("score_feature"), self.attr("target_feature")});
                    },
                    py::arg("acolumn"))
            .method("get_counter_values", &get_counter_values, py::arg("values"), py::arg("all_values"),
                    py::arg("is_categorical") = true)
            .staticmethod("calculate_conditionals", &calculate_conditionals, py::arg("target_counter"),
                          py::arg("feature_counter"), py::arg("target_values"), py::arg("feature_values"))
            .method("_score_masked_segment", &score_masked_segment, py::arg("anode"),
                    py::arg("masked_segments") = py::none())
            .method("calculate_score",
                    [](py::object self, py::object anode) -> py::object {
                        return self.attr("_score_masked_segment")(anode);
                    },
                    py::arg("anode"))
            .method("score_split", &score_split, py::arg("anode"), py::arg("split_feature"), py::arg("split_function"),
                    py::arg("split_value"), py::arg("split_symbol"))
            .method("stop_split",
                    [base](py::object self, py::object anode) -> py::object {
                        py::object stop = base.attr("stop_split")(self, anode);
                        if (truth(stop)) return stop;
                        return py::bool_(compare(anode.attr("score"), py::float_(0.0), Py_EQ));
                    },
                    py::arg("anode"))
            .method("get_title",
                    [](py::object self) {
                        return to_str("Concept Drift for feature " + text(self.attr("score_feature")) +
                                      " RCA Decision Tree");
                    })
            .build();
    pykit::with_doc(cls.attr("__dict__")["calculate_score"], "Returns a score for this node.");
}

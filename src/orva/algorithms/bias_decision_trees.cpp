// orva.algorithms.bias_decision_trees: the segment trees over arrays that look for bias.
//
// `OrvaProxyDecisionTree` finds where a feature stands in for the protected attribute (the strength
// of their correlation), `OrvaCorrelationDecisionTree` where the correlation of a feature with the
// target differs between the privileged and the unprivileged group, and `OrvaSkewDecisionTree` where
// the shares of positive outcomes of the two groups differ. The core grows and lists the trees; each
// supplies its node score, its split score, its split features and its title.
#include "orva/algorithms/abstract_decision_tree.hpp"
#include "orva/pipelines/coded_view.hpp"
#include "pykit/idioms.hpp"

#include <cmath>

namespace py = pybind11;
using namespace pykit::literals;

namespace {

using namespace orva::trees;

// Joins the two sides in the first record of a scored split.
constexpr const char* kBetweenSides = " members ,                          not ";
constexpr const char* kNodeScoreDoc = "Returns a score for this node.";

using pykit::np;

using pykit::absolute;

// The two sides of a candidate split over a node's rows: the left mask (where the condition holds),
// its negation and their counts.
struct Sides {
    py::object lhs, rhs;
    long long num_lhs = 0, num_rhs = 0;
    // Whether both sides have the 2 rows a side score needs.
    bool scorable() const { return num_lhs >= 2 && num_rhs >= 2; }
};

Sides split_sides(py::handle self, py::handle anode, py::handle split_feature, py::handle split_function,
                  py::handle split_value) {
    py::object n = np();
    Sides s;
    s.lhs = orva::coded::split_rows(split_function, self.attr("get_x_masked_feature"_id)(anode, split_feature), split_value);
    s.rhs = n.attr("logical_not"_id)(s.lhs);
    s.num_lhs = n.attr("count_nonzero"_id)(s.lhs).cast<long long>();
    s.num_rhs = n.attr("count_nonzero"_id)(s.rhs).cast<long long>();
    return s;
}

// The larger side score when both sides reach `min_samples` or neither does (the right one only
// when strictly larger), else the score of the side that does; logged first.
py::object combine(py::handle self, py::handle split_feature, py::handle split_symbol, py::handle split_value,
                   const Sides& s, py::handle left, py::handle right) {
    log_feature_split(self.attr("logger"_id), self.attr("score_feature"_id), split_feature, split_symbol, split_value,
                      s.num_lhs, s.num_rhs, left, right, kBetweenSides);
    return choose_split_score(left, right, s.num_lhs, s.num_rhs, self.attr("min_samples"_id), true);
}

// The privileged and unprivileged rows among protected values (a single value or a list of values each).
std::pair<py::object, py::object> group_masks(py::handle self, py::handle protected_values) {
    py::object bias_params = self.attr("bias_params"_id);
    py::object isin = np().attr("isin"_id);
    return {isin(protected_values, bias_params.attr("privileged"_id)),
            isin(protected_values, bias_params.attr("unprivileged"_id))};
}

py::object protected_values(py::handle self, py::handle anode) {
    return self.attr("get_x_masked_feature"_id)(anode, self.attr("bias_params"_id).attr("protected"_id));
}

bool is_categorical(py::handle self, py::handle feature) { return self.attr("categorical"_id).contains(feature); }

// The score feature's values on a node's rows. A table with columns of several kinds is held as one
// array of objects; the values of a continuous numeric score feature go to the measures as numbers.
py::object score_values(py::handle self, py::handle anode) {
    py::object feature = self.attr("score_feature"_id);
    py::object values = self.attr("get_x_masked_feature"_id)(anode, feature);
    py::object n = np();
    if (compare(values.attr("dtype"_id), n.attr("dtype"_id)("O"), Py_EQ) && !is_categorical(self, feature) &&
        self.attr("num_dtypes"_id).contains(feature))
        return values.attr("astype"_id)(n.attr("float64"_id));
    return values;
}

std::size_t category_count(py::handle self, py::handle feature) {
    return py::len(py::dict(self.attr("cat_sets"_id))[feature]);
}

// The measure for a categorical side with `categories` values against a continuous one.
py::object categorical_continuous(py::handle self, std::size_t categories) {
    return self.attr(categories > 2 ? "cat_cont_measure" : "binary_cont_measure");
}

// The measure of the correlation of the score feature with another variable: the categorical one
// when both are categorical, the one for a categorical side against a continuous one (by the number
// of categories of the categorical side, `other_categories()` for the other variable) when one is,
// else the continuous one.
template <class Count>
py::object correlation_measure(py::handle self, py::handle score_feature, bool feature_categorical,
                               bool other_categorical, Count other_categories) {
    if (feature_categorical && other_categorical) return self.attr("cat_cat_measure"_id);
    if (feature_categorical) return categorical_continuous(self, category_count(self, score_feature));
    if (other_categorical) return categorical_continuous(self, other_categories());
    return self.attr("cont_cont_measure"_id);
}

// Stores the four correlation measures, the score feature, the bias parameters and the numeric columns.
void store_measures(py::handle self, py::handle x, py::handle cont_cont, py::handle cat_cat, py::handle cat_cont,
                    py::handle binary_cont, py::handle score_feature, py::handle bias_params) {
    self.attr("cont_cont_measure"_id) = cont_cont;
    self.attr("cat_cat_measure"_id) = cat_cat;
    self.attr("cat_cont_measure"_id) = cat_cont;
    self.attr("binary_cont_measure"_id) = binary_cont;
    self.attr("score_feature"_id) = score_feature;
    self.attr("bias_params"_id) = bias_params;
    self.attr("num_dtypes"_id) =
        py::list(x.attr("select_dtypes"_id)(py::arg("include") = np().attr("number"_id)).attr("columns"_id));
}

// --- proxy tree ---------------------------------------------------------------------------------

// |measure| of the score feature's values and the first column of `y`, the categorical one first.
py::object proxy_measure(py::handle self, py::handle x_values, py::handle y_values) {
    py::object measure = self.attr("measure"_id);
    py::object result = is_categorical(self, self.attr("score_feature"_id)) ? measure(x_values, y_values)
                                                                         : measure(y_values, x_values);
    return absolute(result.attr("value"_id));
}

py::object proxy_calculate_score(const pykit::Args& a) {
    py::object self = a["self"], anode = a["anode"];
    py::object val = proxy_measure(self, score_values(self, anode), self.attr("get_y_masked_feature"_id)(anode));
    if (truthy(np().attr("isnan"_id)(val))) return py::none();
    return val;
}

py::object proxy_score_split(const pykit::Args& a) {
    py::object self = a["self"], anode = a["anode"], split_feature = a["split_feature"];
    py::object split_function = a["split_function"], split_value = a["split_value"], split_symbol = a["split_symbol"];
    py::object x_values = score_values(self, anode);
    py::object y_values = self.attr("get_y_masked_feature"_id)(anode);
    Sides s = split_sides(self, anode, split_feature, split_function, split_value);
    if (!s.scorable()) return py::none();
    py::object left = proxy_measure(self, x_values[s.lhs], y_values[s.lhs]);
    py::object right = proxy_measure(self, x_values[s.rhs], y_values[s.rhs]);
    return combine(self, split_feature, split_symbol, split_value, s, left, right);
}

// Stores the four correlation measures, the score feature, the bias parameters and the numeric columns.
void store_measures(const pykit::Args& a) {
    store_measures(a["self"], a["x"], a["cont_cont_measure"], a["cat_cat_measure"], a["cat_cont_measure"],
                   a["binary_cont_measure"], a["score_feature"], a["bias_params"]);
}

void proxy_init(py::handle base, const pykit::Args& a) {
    init_base(base, a,
              {"x", "y", "continuous", "categorical", "threshold", "min_samples", "max_depth", "split_on_features"});
    store_measures(a);
    py::object self = a["self"], score_feature = a["score_feature"];
    py::object protected_ = a["bias_params"].attr("protected"_id);
    bool feature_cat = is_categorical(self, score_feature), protected_cat = is_categorical(self, protected_);
    self.attr("measure"_id) = correlation_measure(self, score_feature, feature_cat, protected_cat,
                                               [&] { return category_count(self, protected_); });
}

// --- correlation-difference tree ------------------------------------------------------------------

py::object corr_diff_abs(const pykit::Args& a) {
    py::object self = a["self"], x_mask = a["x_mask"], y_mask = a["y_mask"];
    py::object mask_priv = a["mask_priv"], mask_unpriv = a["mask_unpriv"];
    py::object measure = self.attr("measure"_id);
    bool feature_first = is_categorical(self, self.attr("score_feature"_id));
    auto value = [&](py::handle rows) -> py::object {
        py::object xs = x_mask[rows], ys = y_mask[rows];
        return (feature_first ? measure(xs, ys) : measure(ys, xs)).attr("value"_id);
    };
    py::object p = value(mask_priv);
    py::object u = value(mask_unpriv);
    return absolute(p - u);
}

py::object correlation_calculate_score(const pykit::Args& a) {
    py::object self = a["self"], anode = a["anode"];
    py::object x_mask = score_values(self, anode);
    py::object y_mask = self.attr("get_y_masked_feature"_id)(anode);
    auto [mask_priv, mask_unpriv] = group_masks(self, protected_values(self, anode));
    return self.attr("corr_diff_abs"_id)(x_mask, y_mask, mask_priv, mask_unpriv);
}

py::object correlation_score_split(const pykit::Args& a) {
    py::object self = a["self"], anode = a["anode"], split_feature = a["split_feature"];
    py::object split_function = a["split_function"], split_value = a["split_value"], split_symbol = a["split_symbol"];
    py::object x_mask = score_values(self, anode);
    py::object y_mask = self.attr("get_y_masked_feature"_id)(anode);
    Sides s = split_sides(self, anode, split_feature, split_function, split_value);
    if (!s.scorable()) return py::none();
    auto [mask_priv, mask_unpriv] = group_masks(self, protected_values(self, anode));
    auto side = [&](py::handle rows) {
        return self.attr("corr_diff_abs"_id)(x_mask[rows], y_mask[rows], mask_priv[rows], mask_unpriv[rows]);
    };
    py::object left = side(s.lhs);
    py::object right = side(s.rhs);
    return combine(self, split_feature, split_symbol, split_value, s, left, right);
}

void correlation_init(py::handle base, const pykit::Args& a) {
    init_base(base, a, {"x", "y", "continuous", "categorical", "threshold", "min_samples", "max_depth"});
    store_measures(a);
    py::object self = a["self"], score_feature = a["score_feature"];
    bool feature_cat = is_categorical(self, score_feature), target_cont = truthy(a["target_continuous"]);
    self.attr("measure"_id) = correlation_measure(self, score_feature, feature_cat, !target_cont, [&] {
        py::object target = self.attr("y"_id)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
        return py::len(py::module_::import("pandas").attr("unique"_id)(target));
    });
}

// --- skew tree -------------------------------------------------------------------------------------

py::object skew_calculation(const pykit::Args& a) {
    py::object self = a["self"], y_mask = a["y_mask"], mask_priv = a["mask_priv"], mask_unpriv = a["mask_unpriv"];
    py::object n = np();
    PyObject* equal = PyObject_RichCompare(y_mask.ptr(), self.attr("bias_params"_id).attr("positive_outcome_label"_id).ptr(), Py_EQ);
    if (!equal) throw py::error_already_set();
    py::object mask_positive = n.attr("asarray"_id)(py::reinterpret_steal<py::object>(equal), py::arg("dtype") = n.attr("bool_"_id));
    auto count = [&](py::handle mask) { return n.attr("count_nonzero"_id)(mask).cast<long long>(); };
    auto share = [](long long part, long long whole) {
        return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
    };
    long long unpriv_positive = count(n.attr("logical_and"_id)(mask_unpriv, mask_positive));
    long long unpriv = count(mask_unpriv);
    long long priv_positive = count(n.attr("logical_and"_id)(mask_priv, mask_positive));
    long long priv = count(mask_priv);
    return py::float_(std::fabs(share(unpriv_positive, unpriv) - share(priv_positive, priv)));
}

py::object skew_calculate_score(const pykit::Args& a) {
    py::object self = a["self"], anode = a["anode"];
    auto [mask_priv, mask_unpriv] = group_masks(self, protected_values(self, anode));
    return self.attr("skew_calculation"_id)(py::arg("y_mask") = self.attr("get_y_masked_feature"_id)(anode),
                                         py::arg("mask_priv") = mask_priv, py::arg("mask_unpriv") = mask_unpriv);
}

py::object skew_score_split(const pykit::Args& a) {
    py::object self = a["self"], anode = a["anode"], split_feature = a["split_feature"];
    py::object split_function = a["split_function"], split_value = a["split_value"], split_symbol = a["split_symbol"];
    py::object protected_ = protected_values(self, anode);
    py::object outcomes = self.attr("get_y_masked_feature"_id)(anode);
    Sides s = split_sides(self, anode, split_feature, split_function, split_value);
    if (!s.scorable()) return py::none();
    auto [mask_priv, mask_unpriv] = group_masks(self, protected_);
    auto side = [&](py::handle rows) {
        return self.attr("skew_calculation"_id)(outcomes[rows], mask_priv[rows], mask_unpriv[rows]);
    };
    py::object left = side(s.lhs);
    py::object right = side(s.rhs);
    return combine(self, split_feature, split_symbol, split_value, s, left, right);
}

}  // namespace

ORVA_MODULE("orva.algorithms.bias_decision_trees", m) {
    pykit::import_names(m, "orva.algorithms.abstract_decision_tree", {"OrvaBaseDecisionTree", "TreeNode"});
    pykit::import_names(m, "orva.measures", {"pearsons", "cramersv", "rankbiserial", "pointbiserial"});
    py::object base = m.attr("OrvaBaseDecisionTree"_id);
    py::dict scope(m.attr("__dict__"_id));
    constexpr const char* kMeasures =
        "cont_cont_measure=pearsons, cat_cat_measure=cramersv, cat_cont_measure=rankbiserial, "
        "binary_cont_measure=pointbiserial, ";
    // A split feature of the base tree other than the score feature.
    auto not_score_feature = [base](const pykit::Args& a) {
        py::object self = a["self"];
        return split_feature_unless(base, self, a["acolumn"], {self.attr("score_feature"_id)});
    };
    auto signature = [&](const std::string& text) { return pykit::as_written(text, scope); };

    py::object proxy =
        pykit::ClassBuilder(m, "OrvaProxyDecisionTree")
            .base(base)
            .define("__init__",
                    signature(std::string("(self, x, y, score_feature, bias_params, ") + kMeasures +
                              "continuous=None, categorical=None, threshold=0.5, min_samples=2, max_depth=-1, "
                              "split_on_features=None, **kwargs)"),
                    [base](const pykit::Args& a) { proxy_init(base, a); })
            .define("is_split_feature", signature("(self, acolumn)"),
                    [base](const pykit::Args& a) {
                        py::object self = a["self"];
                        return split_feature_unless(base, self, a["acolumn"],
                                                    {self.attr("bias_params"_id).attr("protected"_id),
                                                     self.attr("score_feature"_id)});
                    })
            .define("calculate_score", signature("(self, anode)"), &proxy_calculate_score, kNodeScoreDoc)
            .define("score_split", signature(kScoreSplitSignature), &proxy_score_split)
            .method("get_title",
                    [](py::object self) {
                        return to_str("Proxy RCA Decision Tree " + text(self.attr("bias_params"_id).attr("protected"_id)) +
                                      "/" + text(self.attr("score_feature"_id)));
                    })
            .build();

    py::object correlation =
        pykit::ClassBuilder(m, "OrvaCorrelationDecisionTree")
            .base(base)
            .define("__init__",
                    signature(std::string("(self, x, y, score_feature, bias_params, ") + kMeasures +
                              "continuous=None, categorical=None, target_continuous=False, threshold=0.5, "
                              "min_samples=2, max_depth=-1, **kwargs)"),
                    [base](const pykit::Args& a) { correlation_init(base, a); })
            .define("is_split_feature", signature("(self, acolumn)"), not_score_feature)
            .define("corr_diff_abs", signature("(self, x_mask, y_mask, mask_priv, mask_unpriv)"), &corr_diff_abs)
            .define("calculate_score", signature("(self, anode)"), &correlation_calculate_score, kNodeScoreDoc)
            .define("score_split", signature(kScoreSplitSignature), &correlation_score_split)
            .method("get_title",
                    [](py::object self) {
                        return to_str("Correlation RCA Decision Tree " + text(self.attr("score_feature"_id)));
                    })
            .build();

    py::object skew =
        pykit::ClassBuilder(m, "OrvaSkewDecisionTree")
            .base(base)
            .define("__init__",
                    signature("(self, x, y, score_feature, bias_params, continuous=None, categorical=None, "
                              "threshold=0.5, min_samples=2, max_depth=-1, **kwargs)"),
                    [base](const pykit::Args& a) {
                        init_base(base, a, {"x", "y", "continuous", "categorical", "threshold", "min_samples",
                                            "max_depth"});
                        py::object self = a["self"];
                        self.attr("bias_params"_id) = a["bias_params"];
                        self.attr("score_feature"_id) = a["score_feature"];
                    })
            .define("is_split_feature", signature("(self, acolumn)"), not_score_feature)
            .define("calculate_score", signature("(self, anode)"), &skew_calculate_score, kNodeScoreDoc)
            .define("skew_calculation", signature("(self, y_mask, mask_priv, mask_unpriv)"), &skew_calculation)
            .define("score_split", signature(kScoreSplitSignature), &skew_score_split)
            .method("get_title",
                    [](py::object self) { return to_str("Skew RCA Decision Tree " + text(self.attr("score_feature"_id))); })
            .build();
}

// orva.algorithms.abstract_dataset_decision_tree: the core of the segment trees over datasets.
//
// A node holds no rows: it holds a condition (`x_mask`) that the dataset evaluates with its condition
// engine, and the same clauses with readable values (`segment_name`). `BaseDecisionTree` grows a tree
// of such nodes through the dataset interface (the split search asks the dataset for categories,
// quantiles and counts), lists the segments and renders DOT text; `OrvaBaseDecisionTree` settles
// thresholds, stop and validity rules and the readable rule texts for the concrete trees, which
// supply `calculate_score` and `score_split`.
//
// Every hook is called through the tree object, so a subclass's form takes effect everywhere. The
// rules, listings, DOT text and threshold tests are those of the trees over arrays
// (abstract_decision_tree), and the quantile grid of the split search is the shared kernel's.
#include "orva/algorithms/abstract_dataset_decision_tree.hpp"
#include "pykit/idioms.hpp"

#include "orva/datasets/conditions.hpp"
#include "orva/datasets/pandas/base_pandas_dataset.hpp"

#include "kernels/rule_text.hpp"
#include "kernels/split_search.hpp"

#include <string_view>
#include <vector>

namespace py = pybind11;
using namespace pykit::literals;

namespace {

using namespace orva::trees;
using orva::trees::dataset::condition_of;
namespace ss = orva::kernels::split_search;

// Python objects looked up when the module body runs and shared by the functions below. The struct
// is created with new and not deleted, so no static destructor drops these references after the
// interpreter has shut down.
struct Names {
    py::object np_array, np_asarray, np_unique, Number, format, getLogger;
    py::object ALL, TRAINING, VALIDATION, TESTING;
    py::object PERCENTILES;
    // Filled in later than the members above, once the module body has built each class.
    py::object TreeNode, BaseDecisionTree;
};
// Null until the module body has run. names() dereferences it without a test, so nothing that
// calls names() may run before that.
Names* g_names = nullptr;
Names& names() { return *g_names; }

// Decides whether condition_clause writes a value bare or in quotes. Python's bool passes as a
// number too, being a subclass of int.
bool is_number(py::handle value) { return PyObject_IsInstance(value.ptr(), names().Number.ptr()) == 1; }

// --- TreeNode ---------------------------------------------------------------------------------

void node_init(const pykit::Args& a) {
    py::object self = a["self"], x_dataset = a["x_dataset"], x_mask = a["x_mask"];
    py::object number_of_samples = a["number_of_samples"];
    self.attr("x_dataset"_id) = x_dataset;
    self.attr("x_mask"_id) = x_mask;
    self.attr("y_dataset"_id) = a["y_dataset"];
    self.attr("y_mask"_id) = a["y_mask"];
    // The root keeps -1. For the other nodes build_decision_tree writes the parent's position in
    // the tree's `nodes` list here, and adds the children's positions to child_indices.
    self.attr("parent_index"_id) = -1;
    self.attr("child_indices"_id) = py::list();
    self.attr("score"_id) = py::none();
    self.attr("segment_name"_id) = a["segment_name"];
    // Counting runs the condition through the dataset, so a caller that already knows the size can
    // hand it in and save that evaluation. create_split_node hands in none, so each child it makes
    // is counted here.
    if (number_of_samples.is_none())
        number_of_samples = x_dataset.attr("filter_count"_id)(x_mask, py::arg("dataset_segment") = a["dataset_segment"]);
    self.attr("number_of_samples"_id) = number_of_samples;
    self.attr("depth"_id) = a["depth"];
}

// --- BaseDecisionTree -----------------------------------------------------------------------------

void tree_init(const pykit::Args& a) {
    Names& n = names();
    py::object self = a["self"], x = a["x"], dataset_segment = a["dataset_segment"];
    self.attr("x"_id) = x;
    self.attr("y"_id) = a["y"];
    self.attr("nodes"_id) = py::list();
    self.attr("min_samples"_id) = a["min_samples"];
    self.attr("max_depth"_id) = a["max_depth"];
    self.attr("disjoint_mask"_id) = a["disjoint_mask"];
    self.attr("dataset_segment"_id) = dataset_segment;
    self.attr("continuous_split_mode"_id) = a["cont_split_mode"];
    // Each segment paired with the attribute of `x` that holds its row count. The pointers refer
    // to members of Names, which outlives the call.
    const std::pair<py::object*, const char*> counts[] = {{&n.ALL, "number_of_samples"},
                                                          {&n.VALIDATION, "number_of_validation_samples"},
                                                          {&n.TRAINING, "number_of_training_samples"},
                                                          {&n.TESTING, "number_of_testing_samples"}};
    bool known = false;
    for (const auto& [segment, field] : counts) {
        if (compare(dataset_segment, *segment, Py_EQ)) {
            self.attr("number_of_samples"_id) = x.attr(field);
            known = true;
            break;
        }
    }
    // Raised when the loop met no equal segment; otherwise number_of_samples would be left unset,
    // and it is read later when segments are listed.
    if (!known) throw py::value_error("Unknown segment " + text(dataset_segment));
    // Named after the class of the object itself, so a subclass logs under its own name.
    self.attr("logger"_id) = n.getLogger(py::type::of(self).attr("__name__"_id));
}

// An empty parent is the root's condition: joined("", "c") is "c" and joined("p", "c") is "p and
// c". Nothing is put in parentheses, so a clause has to bind more tightly than `and`; a comparison
// and "not " before a comparison both do.
std::string joined(const std::string& parent, const std::string& clause) {
    return parent.empty() ? clause : parent + " and " + clause;
}

// Makes one child of a split. Two texts grow side by side by one clause: the condition the dataset
// evaluates, with the raw split value, and the segment name, with the value get_real_name returns.
// The child is neither scored nor linked to its parent here; build_decision_tree does both.
py::object create_split_node(py::object self, py::object anode, py::object asplit_value, py::object split_symbol,
                             py::object column_name) {
    py::object real_name = self.attr("get_real_name"_id)(column_name, asplit_value);
    std::string mask = joined(condition_of(anode), orva::trees::dataset::condition_clause(column_name, split_symbol,
                                                                                          asplit_value));
    // With disjoint_mask the comparison dataset is cut by the same condition as `x`, so both sides
    // of a comparison describe the same segment. Otherwise the mask is None.
    py::object y_mask = truthy(self.attr("disjoint_mask"_id)) ? py::object(to_str(mask)) : py::object(py::none());
    std::string clause =
        orva::trees::split_clause(orva::kernels::rule_text::quoted_name(text(column_name)), text(split_symbol), text(real_name));
    py::object parent_name = anode.attr("segment_name"_id);
    // The root's name is empty, or None if a caller passed that, and its child's name then starts
    // with the clause instead of " and ".
    std::string name = parent_name.is_none() || !truthy(parent_name) ? clause : text(parent_name) + " and " + clause;
    py::object logger = self.attr("logger"_id);
    if (debug_enabled(logger)) debug(logger, "Creating split " + name);
    // number_of_samples isn't passed, so constructing the node evaluates the new condition to
    // count its rows.
    return names().TreeNode(py::arg("x_dataset") = self.attr("x"_id), py::arg("x_mask") = to_str(mask),
                            py::arg("y_dataset") = self.attr("y"_id), py::arg("y_mask") = y_mask,
                            py::arg("depth") = py::object(anode.attr("depth"_id)) + py::int_(1),
                            py::arg("segment_name") = to_str(name),
                            py::arg("dataset_segment") = self.attr("dataset_segment"_id));
}

// --- split search ---------------------------------------------------------------------------------

// The tree classes that score a feature's candidates at once, and their scorers.
std::vector<std::pair<PyObject*, orva::trees::dataset::FeatureScorer>> g_feature_scorers;

// Matches the exact class, by identity. An instance of a subclass gets nullptr even when its base
// is registered, because the subclass may override the scoring hooks, and a scorer made for the
// base would pass them by.
orva::trees::dataset::FeatureScorer feature_scorer_of(py::handle self) {
    for (const auto& [cls, scorer] : g_feature_scorers)
        if (reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) == cls) return scorer;
    return nullptr;
}

// Returns None when no candidate was accepted, otherwise (sizes, second item of the result,
// feature, value, score, (left score, right score)), which build_decision_tree unpacks as six
// items. The best split is carried across the features, so an equal candidate of a later feature
// has to win by better_split_score's tie rule.
py::object find_best_split(py::object self, py::object anode) {
    Names& n = names();
    py::object logger = self.attr("logger"_id);
    bool log_on = debug_enabled(logger);
    py::object x = self.attr("x"_id), segment = self.attr("dataset_segment"_id);
    py::object dataset = anode.attr("x_dataset"_id), mask = anode.attr("x_mask"_id);
    py::object best_split = py::none(), best_score = py::none();

    // Takes one candidate's result in the form score_split returns: (sizes, None, (left score,
    // right score), score). unpack checks the lengths as Python's unpacking would, so a hook
    // returning another shape fails here and not later in the growth.
    auto consider = [&](py::handle feature, py::handle value, py::object result, bool categorical) {
        py::tuple parts = pykit::unpack(result, 4);
        py::tuple sides = pykit::unpack(parts[2], 2);
        py::object ascore = parts[3];
        if (log_on) {
            if (categorical) debug(logger, "Split Score = " + text(ascore));
            else debug(logger, "Split Score at " + text(value) + " = " + text(ascore));
        }
        // The sizes of the best split so far, which better_split_score needs to settle equal
        // scores. They are None until a first split has been accepted.
        py::object best_sizes = best_split.is_none() ? py::object(py::none()) : py::object(best_split[py::int_(0)]);
        // The hook decides alone, also about candidates without a score: in
        // orva_better_split_score a None score never wins, so a split refused for its size can't
        // become the best one.
        if (truthy(self.attr("better_split_score"_id)(ascore, best_score, parts[0], best_sizes))) {
            if (log_on) debug(logger, "Previous Best Split \"" + text(best_split) + "\"");
            best_score = ascore;
            // The item order is a contract with build_decision_tree, which reads the feature at 2,
            // the value at 3, the score at 4 and the side scores at 5.
            best_split = py::make_tuple(parts[0], parts[1], feature, value, ascore, py::make_tuple(sides[0], sides[1]));
        }
    };

    // Each candidate of a feature in turn: through the tree's hooks, or from the class's scores of
    // all of them at once.
    const orva::trees::dataset::FeatureScorer scorer = feature_scorer_of(self);
    // Both ways hand the candidates to `consider` in the order of `values`. That order matters:
    // with the strict comparison in orva_better_split_score, the earlier of two equally good and
    // equally balanced candidates stays.
    auto consider_all = [&](py::handle feature, py::handle values, bool categorical) {
        const char* hook = categorical ? "score_split_categorical" : "score_split_continuous";
        if (!scorer) {
            for (py::handle value : values) consider(feature, value, self.attr(hook)(anode, value, feature), categorical);
            return;
        }
        // Copied into a list because the scorer and the loop below must agree on which candidate
        // has index c, and `values` may be an array or another iterable.
        py::list candidates(py::reinterpret_borrow<py::object>(values));
        // The scorer may return null, for instance when it can't handle the feature. Each
        // candidate then goes through the tree's hook, just as for a class without a scorer.
        std::unique_ptr<orva::trees::dataset::FeatureScores> scores = scorer(self, anode, feature, candidates, categorical);
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            py::object value = candidates[c];
            consider(feature, value, scores ? py::object(scores->result(c)) : py::object(self.attr(hook)(anode, value, feature)),
                     categorical);
        }
    };

    py::list features(x.attr("feature_names"_id));
    for (py::handle feature : features) {
        if (!truthy(self.attr("is_split_feature"_id)(feature))) continue;
        std::string fname = log_on ? text(feature) : std::string();
        // A feature that is neither categorical nor continuous falls through both tests and yields
        // no candidates.
        if (truthy(x.attr("is_categorical_feature"_id)(feature))) {
            py::object categories = dataset.attr("get_feature_categories"_id)(
                py::arg("name") = feature, py::arg("dataset_segment") = segment, py::arg("mask") = mask);
            if (log_on) {
                debug(logger, "Testing split on categorical column \"" + fname + "\"");
                debug(logger, "'" + fname + "' split values = " + text(categories));
            }
            // With a single category `==` would take all the rows that have a value, leaving
            // nothing to compare, so two are needed.
            if (py::len(categories) > 1) {
                consider_all(feature, categories, true);
            } else if (log_on) {
                debug(logger, "No split");
            }
        } else if (truthy(x.attr("is_continuous_feature"_id)(feature))) {
            if (log_on)
                debug(logger, "Testing split on continuous column " + fname + " using " +
                                  text(self.attr("continuous_split_mode"_id)));
            // A constant column has no value that separates its rows. This test also makes the
            // fallback from median to mean further down work, which relies on at least two
            // different values.
            if (truthy(dataset.attr("all_identical"_id)(feature, segment, py::arg("mask") = mask))) {
                if (log_on) debug(logger, "No split");
            } else {
                py::list levels;
                py::object row_values = py::list();
                if (compare(self.attr("continuous_split_mode"_id), n.PERCENTILES, Py_EQ)) {
                    py::object rows = anode.attr("number_of_samples"_id);
                    double count = py::float_(rows).cast<double>();
                    // Division of doubles in C++ would give infinity or NaN without a word, so an
                    // empty node raises the error that Python's division raises.
                    if (count == 0.0) {
                        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
                        throw py::error_already_set();
                    }
                    // The step depends on min_samples and on the size of this node, so the grid is
                    // worked out anew for each node.
                    double step = ss::quantile_step(py::float_(self.attr("min_samples"_id)).cast<double>(), count);
                    if (log_on) debug(logger, "Quantile Step = " + text(py::float_(step)));
                    for (double level : ss::quantile_grid(step)) levels.append(py::float_(level));
                    // np.unique sorts the quantiles and drops repeats, so levels that land on the
                    // same value cost one scoring: 1, 1, 3 leaves 1 and 3. In a column with few
                    // distinct values many levels coincide.
                    row_values = n.np_unique(n.np_array(
                        dataset.attr("quantiles"_id)(feature, levels, segment, py::arg("mask") = mask)));
                } else {
                    // In this mode the level serves the log line below and nothing else.
                    // row_values stays empty, which leads to the median branch.
                    levels.append(py::float_(0.5));
                }
                if (log_on) debug(logger, "Quantiles = " + text(levels));
                // Reached in median mode, and also in percentile mode when the quantiles came back
                // empty.
                if (py::len(row_values) == 0) {
                    py::object split_value = dataset.attr("median"_id)(feature, segment, py::arg("mask") = mask);
                    py::object largest = dataset.attr("feature_max"_id)(feature, segment, py::arg("mask") = mask);
                    // A median equal to the largest value would send all rows with a value to the
                    // `<=` side. The mean lies below the maximum as soon as two values differ: for
                    // 1, 5, 5 the median and the maximum are both 5, while the mean of about 3.67
                    // parts 1 from the two fives.
                    if (compare(split_value, largest, Py_EQ))
                        split_value = dataset.attr("mean"_id)(feature, segment, py::arg("mask") = mask);
                    py::list one;
                    one.append(split_value);
                    row_values = one;
                }
                if (log_on)
                    debug(logger, fname + " split values = " + text(row_values) + " , " +
                                      std::to_string(py::len(row_values)));
                // An array of quantiles or a list with one value: consider_all takes either, since
                // it just iterates.
                consider_all(feature, row_values, false);
            }
        }
        if (log_on) debug(logger, "Best Split '" + text(best_split) + "'");
    }
    return best_split;
}

// --- growth ---------------------------------------------------------------------------------------

// Whether the children of a continuous split of `node` at `value` leave out rows of the node: rows
// of the base part without a value counted from the node's size, of the comparison dataset directly.
bool leaves_rows_out(py::handle self, py::handle node, py::handle left, py::handle right, py::handle feature,
                     py::handle value) {
    auto count = [](py::handle n) { return n.attr("number_of_samples"_id).cast<long long>(); };
    // A row without a value meets neither `<=` nor `>`. With 100 rows in the node, 60 on the left
    // and 35 on the right, five rows are in neither child.
    if (count(left) + count(right) != count(node)) return true;
    // The comparison dataset matters just when its rows are cut by the same conditions. Without
    // disjoint_mask, or without `y`, the test on the base part settles it.
    if (!truthy(self.attr("disjoint_mask"_id)) || self.attr("y"_id).is_none()) return false;
    py::str gt = py::str(">"), le = py::str("<=");
    // Selects the node's rows that fail both comparisons, which are those where the feature has no
    // value.
    std::string missing = "not " + orva::trees::dataset::condition_clause(feature, le, value) + " and not " +
                          orva::trees::dataset::condition_clause(feature, gt, value);
    return self.attr("y"_id)
               .attr("filter_count"_id)(to_str(joined(condition_of(node), missing)),
                                     py::arg("dataset_segment") = self.attr("dataset_segment"_id))
               .cast<long long>() > 0;
}

// Grows the tree depth first with a stack of its own instead of recursion. Nodes live in the flat
// `nodes` list and refer to each other by position, so the list may only grow while the tree is
// built. A node that is stopped, or for which no split is found, simply stays without children and
// is a leaf.
void build_decision_tree(py::object self) {
    Names& n = names();
    // This is the tree's own list and not a copy, so clearing and appending act on the attribute.
    // Clearing it first lets the method run again on the same tree without stale positions.
    py::list nodes = self.attr("nodes"_id);
    nodes.attr("clear"_id)();
    py::object x = self.attr("x"_id);
    py::object root = truthy(self.attr("disjoint_mask"_id))
                          ? n.TreeNode(py::arg("x_dataset") = x, py::arg("y_dataset") = self.attr("y"_id),
                                       py::arg("dataset_segment") = self.attr("dataset_segment"_id))
                          : n.TreeNode(py::arg("x_dataset") = x, py::arg("dataset_segment") = self.attr("dataset_segment"_id));
    nodes.append(root);
    // Only the root is scored directly. The children take over the side scores that their split
    // already worked out.
    root.attr("score"_id) = self.attr("calculate_score"_id)(root);
    py::object logger = self.attr("logger"_id);
    // Each entry holds a node with its position in `nodes`, which the children need as their
    // parent_index.
    std::vector<std::pair<Py_ssize_t, py::object>> stack{{0, root}};
    while (!stack.empty()) {
        // The pair is copied out before pop_back destroys the entry, so `node` keeps its own
        // reference.
        auto [position, node] = stack.back();
        stack.pop_back();
        if (truthy(self.attr("stop_split"_id)(node))) continue;
        bool log_on = debug_enabled(logger);
        if (log_on) {
            py::object name = node.attr("segment_name"_id);
            std::string label = !name.is_none() && truthy(name) ? text(name) : "root";
            debug(logger, "Expanding node " + label + " with " + text(node.attr("number_of_samples"_id)) +
                              " samples and score = " + text(node.attr("score"_id)));
        }
        // Called through the object so that an override in a subclass is used. None means no
        // acceptable split, and the node stays a leaf.
        py::object best = self.attr("find_best_split"_id)(node);
        if (best.is_none()) continue;
        // find_best_split's tuple: feature at 2, split value at 3, score at 4 and the two side
        // scores at 5. An override has to keep this form.
        py::tuple split = pykit::unpack(best, 6);
        py::object feature = split[2], value = split[3];
        py::tuple side_scores = pykit::unpack(split[5], 2);
        if (log_on)
            debug(logger, "Best split is for feature " + text(feature) + " for value " + text(value) + " with score " +
                              text(split[4]));
        const char *left_symbol, *right_symbol;
        // The symbols must match those the candidates were scored with: `==` for categorical and
        // `<=` for continuous features, as in score_split_categorical and score_split_continuous.
        // Otherwise the side scores would belong to other rows than the children hold.
        if (truthy(x.attr("is_categorical_feature"_id)(feature))) {
            left_symbol = "==", right_symbol = "!=";
        } else if (truthy(x.attr("is_continuous_feature"_id)(feature))) {
            left_symbol = "<=", right_symbol = ">";
        } else {
            // Leaves the node a leaf, before anything has been appended to the list.
            continue;
        }
        py::object left = self.attr("create_split_node"_id)(node, value, left_symbol, feature);
        left.attr("score"_id) = side_scores[0];
        py::object right = self.attr("create_split_node"_id)(node, value, right_symbol, feature);
        // The split scored the rows not at or below the value; where some of them have no value,
        // `k > v` leaves those out, and the right child is made of exactly the scored rows.
        if (std::string_view(left_symbol) == "<=" && leaves_rows_out(self, node, left, right, feature, value))
            right = self.attr("create_split_node"_id)(node, value, orva::trees::kNotAtOrBelow, feature);
        // Set after the possible replacement above, so the score lands on the node that is kept.
        right.attr("score"_id) = side_scores[1];
        // Read before the children are appended: with just the root in the list, the left child
        // gets position 1 and the right one 2. Siblings are always neighbours, and a child's
        // position is greater than its parent's.
        Py_ssize_t left_position = py::len(nodes);
        for (const py::object& child : {left, right}) {
            child.attr("parent_index"_id) = position;
            // The length before the append is the position the child is about to take, so this
            // line has to come before the append.
            node.attr("child_indices"_id).attr("append"_id)(py::len(nodes));
            nodes.append(child);
        }
        // Pushed first so that it is popped last: the left subtree is finished before the right
        // child is expanded. With the root at 0 and its children at 1 and 2, node 1's children get
        // 3 and 4, and node 2's come after all descendants of node 1.
        stack.emplace_back(left_position + 1, right);
        stack.emplace_back(left_position, left);
    }
}

// --- OrvaBaseDecisionTree -------------------------------------------------------------------------

using pykit::contains;

void orva_init(const pykit::Args& a) {
    py::object self = a["self"], x = a["x"], split_on_features = a["split_on_features"];
    // The keyword arguments that the signature doesn't name. They are kept as `config`, where the
    // encoders are looked up below.
    py::dict config = a.varkw();
    self.attr("config"_id) = config;
    for (const char* field : {"maximize", "find_most_granular", "threshold", "stop_min_threshold", "stop_max_threshold"})
        self.attr(field) = a[field];
    py::list num_dtypes;
    for (py::handle name : x.attr("all_feature_names"_id))
        if (truthy(x.attr("is_numerical"_id)(name))) num_dtypes.append(name);
    self.attr("num_dtypes"_id) = num_dtypes;
    // Without an explicit choice the tree may split on each feature of the dataset;
    // is_split_feature tests membership in this collection.
    self.attr("split_on_features"_id) = split_on_features.is_none() ? py::object(x.attr("feature_names"_id)) : split_on_features;
    // Maps a categorical feature to the set of its labels, which simplify_segment_name reads
    // later. It stays empty when the configuration has no encoders.
    py::dict cat_sets;
    if (config.contains("encoders")) {
        py::object encoders = config["encoders"];
        py::object to_int = py::module_::import("builtins").attr("int"_id);
        py::object isna = py::module_::import("pandas").attr("isna"_id);
        for (py::handle name : x.attr("categorical_features"_id)) {
            // A missing code has no label: it stays among the categories as NaN.
            py::list codes;
            bool missing = false;
            for (py::handle category : x.attr("get_feature_categories"_id)(name)) {
                // Sorted out before the conversion, because int() raises on NaN. The flag
                // remembers that the category occurred.
                if (truthy(isna(category))) missing = true;
                else codes.append(to_int(category));
            }
            // An encoder turns codes into labels, say 0 and 1 into two names. A feature without an
            // encoder keeps its integer codes as labels.
            py::set labels = contains(encoders, name) ? py::set(encoders[name].attr("inverse_transform"_id)(codes))
                                                      : py::set(codes);
            // Added after the decoding, so the encoder never sees a missing code.
            if (missing) labels.add(py::module_::import("numpy").attr("nan"_id));
            cat_sets[name] = labels;
        }
    }
    orva::trees::init_core_tree(a, names().BaseDecisionTree, cat_sets, config,
                                {"x", "y", "min_samples", "max_depth", "dataset_segment", "cont_split_mode"});
}

// Tells whether the first score should replace the second. The test is strict in both directions
// and in the tie rule, so on full equality the split found earlier stays, and the result doesn't
// change from run to run for the same order of candidates.
bool orva_better_split_score(py::object self, py::object ascore1, py::object ascore2, py::object split1,
                             py::object split2) {
    // Tested first: a candidate without a score loses even when there is no best score yet, while
    // the next line lets any real score beat None.
    if (ascore1.is_none()) return false;
    if (ascore2.is_none()) return true;
    // On equal scores the more balanced split wins: sizes (50, 50) differ by 0 and beat (30, 70),
    // which differ by 40.
    if (compare(ascore1, ascore2, Py_EQ)) {
        // Without both pairs of sizes the tie can't be settled, and the current split stays.
        if (split1.is_none() || split2.is_none()) return false;
        py::tuple one = pykit::unpack(split1, 2);
        py::tuple two = pykit::unpack(split2, 2);
        py::object abs = py::module_::import("builtins").attr("abs"_id);
        return compare(abs(one[0] - one[1]), abs(two[0] - two[1]), Py_LT);
    }
    return compare(ascore1, ascore2, truthy(self.attr("maximize"_id)) ? Py_GT : Py_LT);
}

}  // namespace

namespace orva::trees::dataset {

// Formats as an f-string without a format specification does, through the value's own __format__.
// Conditions and log lines both use it, so a value is written the same way in each.
std::string default_text(py::handle value) { return text(names().format(value, "")); }

// None and the empty string both mean a node without a condition, which is the root. `joined`
// relies on getting the empty string for it.
std::string condition_of(py::handle anode) {
    py::object mask = anode.attr("x_mask"_id);
    return mask.is_none() ? std::string() : text(mask);
}

// Writes one comparison the condition engine can read. A number stays bare, so 3 is compared as a
// number, while any other value goes through quoted_text and is compared as text.
// create_split_node and score_split both build their clauses here, so a child's condition matches
// the one its split was scored with.
std::string condition_clause(py::handle feature, py::handle symbol, py::handle value) {
    std::string shown = default_text(value);
    if (!is_number(value)) shown = orva::kernels::rule_text::quoted_text(shown, '\'');
    return split_clause(orva::kernels::rule_text::quoted_name(text(feature)), text(symbol), shown);
}

namespace {

// orva's pandas datasets and their cache classes, found at first use.
struct PandasClasses {
    py::object simple, bias, simple_cache, bias_cache;
};

// Imports the two dataset modules on the first call and not when this module loads. The static is
// initialised once, and the struct is never freed, so its references aren't released at exit.
const PandasClasses& pandas_classes() {
    static const PandasClasses* classes = [] {
        py::module_ simple = py::module_::import("orva.datasets.pandas.simple_pandas_dataset");
        py::module_ bias = py::module_::import("orva.datasets.pandas.bias_pandas_dataset");
        return new PandasClasses{simple.attr("SimplePandasDataset"_id), bias.attr("BiasPandasDataset"_id),
                                 simple.attr("SimplePandasPredictionCache"_id), bias.attr("BiasPandasPredictionCache"_id)};
    }();
    return *classes;
}

}  // namespace

// Compares the exact type, so a subclass of either dataset is reported as Other. It may override
// methods, and code relying on the known class would pass those by.
PandasDataset pandas_dataset(py::handle dataset) {
    py::handle type = py::type::of(dataset);
    const PandasClasses& c = pandas_classes();
    if (type.is(c.simple)) return PandasDataset::Simple;
    if (type.is(c.bias)) return PandasDataset::Bias;
    return PandasDataset::Other;
}

// Other gets the simple cache class as well, so the kind has to be told apart by the caller where
// that matters.
py::object prediction_cache_class(PandasDataset kind) {
    const PandasClasses& c = pandas_classes();
    return kind == PandasDataset::Bias ? c.bias_cache : c.simple_cache;
}

// Evaluates a condition to one byte per row of the segment's table. nullopt means the result
// wasn't a one-dimensional boolean array. The call may also drop the node's rows held so far, when
// it finds that the table is a different object.
std::optional<std::vector<std::uint8_t>> NodeMask::mask(py::handle dataset, py::handle segment,
                                                        const std::string& condition) {
    py::str text = to_str(condition);
    py::object table = orva::base_pandas_dataset::segment_frame(dataset, segment);
    // Identity and not equality: it is cheap, and the cached columns belong to this very table
    // object.
    if (!table.is(frame)) {
        // Another table (the dataset's part replaced): nothing read from the former one holds.
        frame = table;
        columns = py::dict();
        made = false;
        rows.clear();
        positioned_ = false;
    }
    // The array evaluator comes first and reuses `columns` between calls. When it gives no result,
    // the dataset's own get_eval evaluates the same text.
    std::optional<py::object> made_mask = orva::conditions::evaluate_array(table, text, columns);
    py::object values = made_mask ? *made_mask : py::object(dataset.attr("get_eval"_id)(segment, text));
    py::array a = py::array::ensure(names().np_asarray(values));
    // Kind 'b' is NumPy's boolean. Integers or objects are refused here and not read as truth
    // values, since the conversion below would accept them silently.
    if (!a || a.ndim() != 1 || a.dtype().kind() != 'b') return std::nullopt;
    // Asks for contiguous storage, because the bytes are read below through a plain pointer. A
    // strided view would otherwise yield the wrong rows.
    auto b = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(a);
    const auto* data = reinterpret_cast<const std::uint8_t*>(b.data());
    // Copied out, so the result stays valid after the array is released.
    return std::vector<std::uint8_t>(data, data + b.shape(0));
}

// Makes `rows` the rows of the node with this condition and keeps them for further calls. After
// false nothing is held, and `rows` must not be used, since an empty `rows` would pass for the
// whole table.
bool NodeMask::hold(py::handle dataset, py::handle segment, const std::string& node_condition) {
    // The condition alone isn't enough: if the dataset's part has been replaced, the same text
    // selects rows of another table.
    if (made && condition == node_condition &&
        py::object(orva::base_pandas_dataset::segment_frame(dataset, segment)).is(frame))
        return true;
    // Cleared before evaluating, so a failure or an exception in between leaves the object marked
    // as not made, and not with the former node's rows under a new condition.
    made = false;
    rows.clear();
    positioned_ = false;
    // With an empty condition nothing is evaluated and `rows` stays empty. side() and count() read
    // that as "every row belongs to the node".
    if (!node_condition.empty()) {
        auto made_mask = mask(dataset, segment, node_condition);
        if (!made_mask) return false;
        rows = std::move(*made_mask);
    }
    // Recorded after the evaluation has succeeded, since the test for reuse trusts both fields.
    condition = node_condition;
    made = true;
    return true;
}

// The indices of the node's rows, worked out on the first request and kept until hold() or mask()
// resets them. For a node without a condition `rows` is empty and so is this list, which there
// doesn't mean that the node has no rows. The reference shows new contents once another node is
// held and this is called again.
const std::vector<std::int64_t>& NodeMask::positions() {
    if (!positioned_) {
        positions_.clear();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i]) positions_.push_back(static_cast<std::int64_t>(i));
        positioned_ = true;
    }
    return positions_;
}

// Both walk every row without branches: a node's rows and a clause's flags follow no pattern.
std::vector<std::uint8_t> NodeMask::side(const std::vector<std::uint8_t>& clause, bool left) const {
    // Marks the rows of the node on one side of a clause: left where the clause holds, right where
    // it doesn't. `clause` has to cover the same rows as `rows`, since both are read at the same
    // index.
    std::vector<std::uint8_t> out(clause.size());
    const std::uint8_t want = left;
    if (rows.empty()) {
        for (std::size_t i = 0; i < clause.size(); ++i) out[i] = (clause[i] != 0) == want;
    } else {
        // With rows 1, 1, 0 and clause 1, 0, 1 the left side is 1, 0, 0 and the right side 0, 1,
        // 0. The third row lies outside the node and is on neither side.
        for (std::size_t i = 0; i < clause.size(); ++i) out[i] = (rows[i] != 0) & ((clause[i] != 0) == want);
    }
    return out;
}

// The number of rows that side() would mark for the same arguments, without building the vector.
// The left and right counts add up to the node's size.
long long NodeMask::count(const std::vector<std::uint8_t>& clause, bool left) const {
    const std::uint8_t want = left;
    long long n = 0;
    if (rows.empty()) {
        for (std::size_t i = 0; i < clause.size(); ++i) n += (clause[i] != 0) == want;
    } else {
        for (std::size_t i = 0; i < clause.size(); ++i) n += (rows[i] != 0) & ((clause[i] != 0) == want);
    }
    return n;
}

void register_feature_scorer(py::handle tree_class, FeatureScorer scorer) {
    // Keeps a plain pointer without taking a reference, so the class must stay alive as long as
    // trees are grown. Registering a class twice has no effect, as the lookup stops at the first
    // match.
    g_feature_scorers.emplace_back(tree_class.ptr(), scorer);
}

// Scores one candidate split and returns (sizes, None, (left score, right score), score). Given a
// `scoring`, the counts and side scores come from it; without one, the dataset counts the left
// side and the tree's score_condition scores each side. Sizes, refusals and the choice of the
// final score are the same on both ways, so they can't drift apart.
py::tuple score_split(py::handle self, py::handle anode, py::handle split_value, py::handle split_feature,
                      py::handle split_symbol, py::handle count_segment, bool filter_records,
                      const SideScoring* scoring) {
    std::string lhs = condition_clause(split_feature, split_symbol, split_value);
    std::string parent = condition_of(anode);
    py::str full_lhs = to_str(joined(parent, lhs));
    // The right side is the negation and not the opposite comparison. Rows without a value fail
    // `<=` and therefore land on the right, which is why build_decision_tree checks the right
    // child for rows left out.
    py::str full_rhs = to_str(joined(parent, "not " + lhs));
    long long num_lhs = scoring ? scoring->count_left()
                                : anode.attr("x_dataset"_id).attr("filter_count"_id)(full_lhs, count_segment).cast<long long>();
    // Subtraction saves a second evaluation and agrees with the negated condition: 60 of 100 rows
    // on the left leave 40 on the right, rows without a value included.
    long long num_rhs = anode.attr("number_of_samples"_id).cast<long long>() - num_lhs;
    py::tuple sizes = py::make_tuple(num_lhs, num_rhs);
    // A side with fewer than two rows refuses the split before anything is scored: 100 rows parted
    // into 99 and 1 give sizes (99, 1) and a None score, which never wins in
    // orva_better_split_score.
    if (num_lhs < 2 || num_rhs < 2) return py::make_tuple(sizes, py::none(), py::make_tuple(py::none(), py::none()), py::none());

    py::object logger = self.attr("logger"_id);
    bool log_on = debug_enabled(logger);
    std::string split = default_text(split_feature) + " " + default_text(split_symbol) + " " + default_text(split_value);
    if (log_on)
        debug(logger, split + " = " + std::to_string(num_lhs) + " members not " + split + " = " +
                          std::to_string(num_rhs) + " members");
    auto left_record = [&](py::handle score) {
        if (log_on) debug(logger, "Score where " + split + " is " + text(score));
    };
    auto right_record = [&](py::handle score) {
        if (log_on) debug(logger, "Score where not (" + split + ") is " + text(score));
    };
    auto filter_record = [&](py::handle condition) {
        if (log_on && filter_records) debug(logger, "Filter = " + text(condition));
    };
    // The one place where the two ways of scoring part. Both receive the condition text of the
    // side.
    auto score_side = [&](bool left_side, const py::str& condition) -> py::object {
        return scoring ? scoring->score(left_side, condition) : py::object(self.attr("score_condition"_id)(condition));
    };
    py::object left = py::none(), right = py::none(), score;
    // The sizes and min_samples decide which sides get a score. A side that isn't scored keeps
    // None, and its child node later carries None as its score.
    switch (sides_to_score(num_lhs, num_rhs, self.attr("min_samples"_id))) {
        case Sides::Both:
            left = score_side(true, full_lhs);
            right = score_side(false, full_rhs);
            left_record(left);
            filter_record(full_lhs);
            right_record(right);
            filter_record(full_rhs);
            // Both sides have a score, and the split is judged by the better of them in the tree's
            // direction, not by a mean.
            score = better_side(left, right, truthy(self.attr("maximize"_id)));
            break;
        case Sides::Left:
            left = score_side(true, full_lhs);
            left_record(left);
            // With one side scored, its score stands for the whole split.
            score = left;
            break;
        case Sides::Right:
            right = score_side(false, full_rhs);
            right_record(right);
            score = right;
            break;
    }
    return py::make_tuple(sizes, py::none(), py::make_tuple(left, right), score);
}

}  // namespace orva::trees::dataset

ORVA_MODULE("orva.algorithms.abstract_dataset_decision_tree", m) {
    // The imported modules and names are set as module attributes, so they can be reached from
    // Python as in a module written there, and the lookups below read them back.
    m.attr("logging"_id) = py::module_::import("logging");
    m.attr("re"_id) = py::module_::import("re");
    m.attr("np"_id) = py::module_::import("numpy");
    pykit::import_names(m, "abc", {"ABCMeta", "abstractmethod"});
    pykit::import_names(m, "enum", {"Enum"});
    pykit::import_names(m, "numbers", {"Number"});
    pykit::import_names(m, "typing", {"Any", "List", "Optional", "Tuple"});
    pykit::import_names(m, "orva.datasets", {"AbstractDataset", "DatasetSegment"});
    pykit::import_names(m, "orva.transforms", {"LabelEncoder"});
    pykit::import_names(m, "orva.algorithms.segment_types", {"SegmentSummary", "SegmentSummaryDict"});

    // If the body runs again in the same process, the existing struct is kept. The members
    // assigned after this block are replaced each time, so they refer to the classes built last.
    if (!g_names) {
        auto* n = new Names();
        n->np_array = m.attr("np"_id).attr("array"_id);
        n->np_unique = m.attr("np"_id).attr("unique"_id);
        n->np_asarray = m.attr("np"_id).attr("asarray"_id);
        n->Number = m.attr("Number"_id);
        n->format = py::module_::import("builtins").attr("format"_id);
        n->getLogger = m.attr("logging"_id).attr("getLogger"_id);
        py::object segments = m.attr("DatasetSegment"_id);
        n->ALL = segments.attr("ALL"_id);
        n->TRAINING = segments.attr("TRAINING"_id);
        n->VALIDATION = segments.attr("VALIDATION"_id);
        n->TESTING = segments.attr("TESTING"_id);
        g_names = n;
    }
    Names& n = names();

    using pykit::as_written;
    using Args = pykit::Args;
    py::object split_mode = pykit::make_enum(m, "SplitMode", {{"PERCENTILES", py::int_(0)}, {"MEDIAN", py::int_(1)}});
    // find_best_split compares a tree's split mode with this member, so it has to be set before a
    // tree is grown.
    n.PERCENTILES = split_mode.attr("PERCENTILES"_id);
    // The enum defaults of the signatures.
    py::dict enums;
    // The signature texts below name these two as defaults; the dictionary supplies the objects
    // the names stand for.
    enums["ALL"] = n.ALL;
    enums["PERCENTILES"] = n.PERCENTILES;

    // Kept in Names because create_split_node and build_decision_tree construct nodes through it.
    n.TreeNode = pykit::ClassBuilder(m, "TreeNode")
                     .define("__init__",
                             as_written("(self, x_dataset, x_mask='', y_dataset=None, y_mask=None, depth=0, "
                                        "segment_name='', dataset_segment=ALL, number_of_samples=None)",
                                        enums),
                             &node_init)
                     .define("isleaf", as_written("(self)"),
                             [](const Args& a) { return py::len(a["self"].attr("child_indices"_id)) == 0; })
                     .build();

    // One body for both listings. get_segments passes false and lists valid segments.
    // get_all_segments passes true, and its include_segments_below_min chooses between every
    // segment and those above the minimum; that argument is read in this case alone, as
    // get_segments has no such parameter.
    auto segments = [](bool every) {
        return [every](const Args& a) {
            py::object self = a["self"];
            auto which = !every ? orva::trees::Listing::Valid
                         : truthy(a["include_segments_below_min"]) ? orva::trees::Listing::Every
                                                                   : orva::trees::Listing::AboveMin;
            return orva::trees::segment_listing(self, truthy(a["simplify"]), which, false,
                                                self.attr("x"_id).attr("number_of_samples"_id));
        };
    };
    pykit::ClassBuilder base_class(m, "BaseDecisionTree");
    base_class.metaclass(m.attr("ABCMeta"_id))
        .doc("\n    Abstract decision tree\n    ")
        .define("__init__",
                as_written("(self, x, y=None, min_samples=2, max_depth=-1, disjoint_mask=False, "
                           "dataset_segment=ALL, cont_split_mode=PERCENTILES, **kwargs)",
                           enums),
                &tree_init);
    py::object base =
        orva::trees::define_base_methods(
            base_class, "(self, ascore1, ascore2, split1=None, split2=None)",
            [](const Args& a) { return to_str(orva::trees::dataset::default_text(a["avalue"])); },
            [](const Args& a) { return find_best_split(a["self"], a["anode"]); })
            .define("create_split_node", as_written("(self, anode, asplit_value, split_symbol, column_name)"),
                    [](const Args& a) {
                        return create_split_node(a["self"], a["anode"], a["asplit_value"], a["split_symbol"],
                                                 a["column_name"]);
                    })
            .define("build_decision_tree", as_written("(self)"), [](const Args& a) { build_decision_tree(a["self"]); })
            .define("get_segments", as_written("(self, simplify=True)"), segments(false))
            .define("get_all_segments", as_written("(self, simplify=True, include_segments_below_min=False)"),
                    segments(true))
            .define("as_dot", as_written("(self)"), [](const Args& a) { return orva::trees::dot(a["self"], false); })
            .define("exceeds_threshold", as_written("(self, anode)"), [](const Args&) { return true; })
            .build();
    base.attr("build_decision_tree"_id).attr("__doc__"_id) = "Builds the decision tree.";
    // Works on the finished class, so it comes after build(). exceeds_threshold is listed although
    // it has a body above that returns true.
    orva::trees::declare_abstract(base, {"calculate_score", "better_split_score", "score_split_categorical",
                                         "score_split_continuous", "get_real_name", "is_node_segment_valid",
                                         "exceeds_threshold"});
    // orva_init hands this class to init_core_tree, so it must be in place before the first tree
    // derived from OrvaBaseDecisionTree is constructed.
    n.BaseDecisionTree = base;

    // Makes the body of a split hook for one symbol. It calls score_split through the object with
    // keyword arguments, so a concrete tree has to keep the parameter names split_feature,
    // split_value and split_symbol. The captured pointer refers to a string literal and stays
    // valid.
    auto scorer = [](const char* symbol) {
        return [symbol](const Args& a) {
            return a["self"].attr("score_split"_id)(a["anode"], py::arg("split_feature") = a["split_feature"],
                                                 py::arg("split_value") = a["split_value"],
                                                 py::arg("split_symbol") = symbol);
        };
    };
    // Its score_split is an abstract stub that both scoring hooks lead to, while
    // is_node_segment_valid goes through exceeds_threshold. A concrete tree that overrides either
    // one thereby changes the methods built on it.
    pykit::ClassBuilder(m, "OrvaBaseDecisionTree")
        .base(base)
        .define("__init__",
                as_written("(self, x, y=None, threshold=0.5, stop_min_threshold=None, stop_max_threshold=None, "
                           "min_samples=2, max_depth=-1, maximize=True, find_most_granular=False, dataset_segment=ALL, "
                           "cont_split_mode=PERCENTILES, split_on_features=None, **kwargs)",
                           enums),
                &orva_init)
        .define("is_split_feature", as_written("(self, acolumn)"),
                [](const Args& a) { return contains(a["self"].attr("split_on_features"_id), a["acolumn"]); })
        .define("better_split_score", as_written("(self, ascore1, ascore2, split1=None, split2=None)"),
                [](const Args& a) {
                    // split1 and split2 default to None, in which case a tie in score leaves the
                    // current split in place.
                    return orva_better_split_score(a["self"], a["ascore1"], a["ascore2"], a["split1"], a["split2"]);
                })
        .define("get_real_name", as_written("(self, afeature, avalue)"),
                [](const Args& a) { return orva::trees::readable_value(a["self"], a["afeature"], a["avalue"]); })
        .define("simplify_segment_name", as_written("(self, asegment_name, quote_cat=False)"),
                [](const Args& a) {
                    py::object self = a["self"], x = self.attr("x"_id);
                    return orva::trees::simplified_rule(a["asegment_name"], x.attr("categorical_features"_id),
                                                        x.attr("continuous_features"_id), self.attr("cat_sets"_id));
                })
        .define("stop_split", as_written("(self, anode)"),
                [](const Args& a) { return orva::trees::stops_at_threshold(a["self"], a["anode"], true); })
        .abstract_stub("score_split", "(self, anode, split_value, split_feature: str, split_symbol: str)")
        .define("score_split_categorical", as_written("(self, anode, split_value, split_feature)"), scorer("=="))
        .define("score_split_continuous", as_written("(self, anode, split_value, split_feature)"), scorer("<="))
        .define("exceeds_threshold", as_written("(self, anode)"),
                [](const Args& a) { return orva::trees::passes_threshold(a["self"], a["anode"]); })
        .define("is_node_segment_valid", as_written("(self, anode)"),
                [](const Args& a) -> py::object { return a["self"].attr("exceeds_threshold"_id)(a["anode"]); })
        .define("has_valid_children", as_written("(self, anode)"),
                [](const Args& a) { return orva::trees::valid_descendant(a["self"], a["anode"]); })
        .build();
}

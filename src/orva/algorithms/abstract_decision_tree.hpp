// Shared helpers of the segment trees over arrays (orva.algorithms.*_decision_tree).
#pragma once

#include "pykit/idioms.hpp"

#include "kernels/candidate_batch.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orva::trees {

namespace py = pybind11;

// The interpreter's truth test; errors propagate.
using pykit::truthy;
using pykit::compare;
using pykit::text;
using pykit::to_str;
using pykit::debug_enabled;
using pykit::debug;

// Logs the first record of a scored split ("f <= 1.0 = 12 members not f <= 1.0 = 88 members") and
// returns the split's text ("f <= 1.0") for the records that follow.
// `between` is the text that joins the two sides.
std::string log_split_sides(py::handle logger, py::handle split_feature, py::handle split_symbol,
                            py::handle split_value, long long num_lhs, long long num_rhs,
                            const char* between = " members not ");

// Logs the records of a scored split of a tree with a score feature: the sides (joined by
// `between`), then "Score for feature F where <split> is L" and "... where not (<split> is R".
void log_feature_split(py::handle logger, py::handle score_feature, py::handle split_feature,
                       py::handle split_symbol, py::handle split_value, long long num_lhs, long long num_rhs,
                       py::handle left, py::handle right, const char* between);

// Which sides of a candidate split are scored: both when both reach `min_samples` rows or neither
// does, else the one that does.
enum class Sides { Both, Left, Right };
Sides sides_to_score(long long num_lhs, long long num_rhs, py::handle min_samples);
// The better of two side scores: the other when one is none, else the right one only when it is
// strictly better (greater when maximizing, smaller otherwise).
py::object better_side(py::handle left, py::handle right, bool maximize);

// The split score of a candidate from its two side scores and base-row counts: the better side
// when both sides reach `min_samples` or neither does, else the side that does.
py::object choose_split_score(py::handle left, py::handle right, long long num_lhs, long long num_rhs,
                              py::handle min_samples, bool maximize);

// Sets the tree's `and_splitter` and `whitespace_splitter`: compiled patterns that match the word
// "and" with the blanks around it, or a run of blanks, outside double quotes and backquotes.
void set_rule_splitters(py::handle self);

// The end of both `OrvaBaseDecisionTree.__init__`s: stores `cat_sets` (the categories of the
// categorical features), sets the rule splitters and calls the `__init__` of `core_tree` (the
// module's `BaseDecisionTree`) on `a["self"]` with the arguments of `a` named in `forwarded`, merged
// with the tree's configuration `config` (a keyword in both is the interpreter's TypeError for a
// keyword given twice).
// The arguments of `a` named in `names`, as keywords to pass on.
void init_core_tree(const pykit::Args& a, py::handle core_tree, py::dict cat_sets, py::handle config,
                    std::initializer_list<std::string_view> forwarded);

// A tree's split-feature filter: `base`'s answer for the column, and when that is true whether the
// column is none of `excluded`.
py::object split_feature_unless(py::handle base, py::handle self, py::handle acolumn,
                                std::initializer_list<py::object> excluded);

// The signature of every tree's `score_split`.
inline constexpr const char* kScoreSplitSignature =
    "(self, anode, split_feature, split_function, split_value, split_symbol)";

// Runs `base.__init__` on the tree with the arguments of the parameters `names`, then the keywords
// its own `**kwargs` collected.
inline void init_base(py::handle base, const pykit::Args& a, std::initializer_list<const char*> names) {
    py::dict keywords;
    for (const char* name : names) keywords[name] = a[name];
    base.attr("__init__")(a["self"], **keywords, **a.varkw());
}

// --- native scoring of a node's candidate splits ----------------------------------------------------

// The candidate splits of one feature of a node, as the split search lists them: `==` values of a
// categorical feature, else `<=` thresholds of a continuous one.
struct SplitColumns;

struct FeatureCandidates {
    py::object feature;
    bool categorical;
    py::list values;
};

// The scores of every candidate split of a node, computed at once. `score(f, c)` is what the tree's
// `score_split` returns for candidate c of feature f; `log(f, c)` writes the debug records that
// `score_split` writes for it. Once `list_scores` has listed the candidates natively, the batch is
// the pick's (kernels/candidate_batch): the candidates that score, in order, with their scores.
class SplitBatch : public kernels::best_pick::CandidateBatch {
public:
    // A candidate as a batch may hold it natively: whether it splits at all (else its score is
    // None), the base rows of each side and each side's value (absent: None). Its score is then
    // what `choose_split_score` makes of the sides, with each value a float that compares as the
    // double does.
    struct Sides {
        bool split = false;
        long long num_lhs = 0, num_rhs = 0;
        bool left_present = false, right_present = false;
        double left = 0.0, right = 0.0;
    };

    virtual py::object score(std::size_t feature, std::size_t candidate) = 0;
    virtual void log(std::size_t feature, std::size_t candidate) = 0;
    // Candidate c of feature f natively, when the batch holds its candidates so.
    virtual bool sides(std::size_t /*feature*/, std::size_t /*candidate*/, Sides& /*out*/) { return false; }
    // Heard before the pick goes over `sides` (the first candidate with the least score, or the
    // greatest when it maximizes, the score made of the sides as `choose_split_score` makes it): a
    // batch may then leave out the values the pick cannot need, and mark the candidates it leaves
    // out as not splitting, when no candidate it leaves out could be picked.
    virtual void settle(double /*min_samples*/, bool /*maximize*/) {}

    // A candidate's split score made of its sides as `choose_split_score` makes it: the side that
    // reaches min_samples when only one does, else the better side; none when that is None.
    static std::optional<double> score_of(const Sides& s, double min_samples, bool maximize) {
        if (!s.split) return std::nullopt;
        const bool left_large = static_cast<double>(s.num_lhs) >= min_samples;
        const bool right_large = static_cast<double>(s.num_rhs) >= min_samples;
        if (left_large != right_large) {
            if (!(left_large ? s.left_present : s.right_present)) return std::nullopt;
            return left_large ? s.left : s.right;
        }
        if (!s.left_present || !s.right_present) {
            if (!s.left_present && !s.right_present) return std::nullopt;
            return s.left_present ? s.left : s.right;
        }
        const bool right_better = maximize ? s.right > s.left : s.right < s.left;
        return right_better ? s.right : s.left;
    }

    // Lists the candidates of every feature (`counts[f]` of feature f) whose score, made of their
    // sides, is not None (None never beats the best); false when the batch does not hold its
    // candidates natively.
    bool list_scores(const std::vector<std::size_t>& counts, double min_samples, bool maximize) {
        settle(min_samples, maximize);
        scoring_.clear();
        scores_.clear();
        Sides s;
        for (std::size_t f = 0; f < counts.size(); ++f) {
            for (std::size_t c = 0; c < counts[f]; ++c) {
                if (!sides(f, c, s)) return false;
                if (auto score = score_of(s, min_samples, maximize)) {
                    scoring_.push_back({f, c});
                    scores_.push_back(*score);
                }
            }
        }
        return true;
    }

    std::size_t size() const final { return scoring_.size(); }
    kernels::best_pick::Bounds bounds(std::size_t i) const final {
        return kernels::best_pick::Bounds::exactly(scores_[i]);
    }
    double exact(std::size_t i) final { return scores_[i]; }
    kernels::best_pick::Candidate candidate(std::size_t i) const final { return scoring_[i]; }

private:
    std::vector<kernels::best_pick::Candidate> scoring_;
    std::vector<double> scores_;
};

// The score of a node still being measured on another thread: the range it lies in at once, and
// `narrow`, tighter bounds of it at a small share of its cost, and `measured`, whether it is measured
// by now. The build then goes on to the node's split where the tree's stop rule needs no more of the
// score than the bounds, and calls `calculate_score` for it before it ends.
struct LaterScore {
    double at_least = 0.0, at_most = 0.0;
    std::function<std::pair<double, double>()> narrow;
    std::function<bool()> measured;
};

// A node holding a stand-in for its score, which is still being measured (see LaterScore);
// `critical`: whether the score passes the threshold (or the rule makes no comparison), so that the
// node may be listed among the tree's segments of interest.
struct LaterNode {
    py::object node;
    std::function<bool()> measured;
    bool critical = true;
};

// A tree class's native scorer. `serves(tree)` is the scorer's one eligibility predicate (measure,
// configuration, data); `score(tree, node, candidates)` may still return none for a node whose
// columns it cannot read. Either way the split search then calls `score_split` per candidate.
struct BatchScorer {
    bool (*serves)(py::handle self);
    std::unique_ptr<SplitBatch> (*score)(py::handle self, py::handle anode,
                                         const std::vector<FeatureCandidates>& candidates);
    // The tree's coded split columns (null: none), from which the candidate search reads a node's
    // base values of a feature (see node_values and node_categories in coded_columns.hpp).
    SplitColumns* (*columns)(py::handle self);
    // A node's score that is still being measured beside the build (see LaterScore); none where
    // `calculate_score` is to give it at once. Null for a scorer whose scores never wait.
    std::optional<LaterScore> (*later)(py::handle self, py::handle anode) = nullptr;
};
// A tree grown as its `build_decision_tree` grows it, but for the scores still being measured
// beside the build (see LaterScore): those nodes hold stand-ins until `tree()` sets their scores, as
// the build does before it returns. The measuring goes on meanwhile, beside whatever the caller
// does. A tree whose class has a `build_decision_tree` of its own is grown by it, whole.
//
// A search that reads the scores of the tree's segments of interest alone (those its own
// `get_segments` lists: the nodes whose score passes the threshold) grows it with
// `critical_scores_only`: where the class keeps its own listing and threshold tests, a node whose
// stand-in settles that it does not pass keeps the stand-in, and its score is never measured
// (see critical_scores_only).
class GrownTree {
public:
    explicit GrownTree(py::object tree, bool critical_scores_only = false);
    // Whether some scores are still to be set, and whether they are all measured by now.
    bool waiting() const { return !later_.empty(); }
    bool measured() const;
    // The tree, with every score the search reads set.
    py::object tree();

private:
    py::object tree_;
    std::vector<LaterNode> later_;
    bool critical_only_ = false;
};

// Whether `tree` is grown by a GrownTree on this thread that reads the scores of its critical nodes
// alone (see GrownTree): a scorer may then leave a score that cannot pass the threshold unmeasured.
bool critical_scores_only(py::handle tree);
// Whether a score still being measured passes the threshold of the class's own stop rule, where its
// bounds (first, else narrowed) settle it and the rule makes the comparison; none elsewhere.
std::optional<bool> later_passes(py::handle tree, const LaterScore& pending);

// The node the build of `tree` works on: a number of its own for each node, 0 for a tree whose
// build is not at a node on this thread. What a native scorer works out from the tree alone
// (eligibility, data) may be kept while it lasts, so that a change of handler, of attribute or of
// function made between nodes is still seen.
std::uint64_t node_step(py::handle tree);
// Whether the build of `tree` asks its class's own `find_best_split` for the split of `node`
// without reading the split's score (it logs no debug records): a scorer may then leave a costly
// score of the split it picks to be measured later, beside the build, as a child's score is, and
// give a bound of it in its place.
bool pick_score_unread(py::handle tree, py::handle node);
// Registers `scorer` for trees of exactly class `cls` (a subclass may override any hook, so it
// takes the general way).
void register_batch_scorer(py::handle cls, BatchScorer scorer);

// Trees of class `cls` and its subclasses whose scoring reads their table through the coded split
// columns: grown in a search (while SharedTables lives) over a pandas frame whose values are
// objects (float64, int64 and object columns, one at least of objects), such a tree makes `x`, the
// frame's values, at its first read rather than at its construction; `cls` defines `x` as the
// attribute that makes it (a non-data descriptor: once made, or set, `x` is in the tree's __dict__).
void defer_table_values(py::handle cls);
// The frame whose values a tree's `x` will hold, while `x` waits for its first read; null otherwise.
py::object pending_table(py::handle self);
// `x` of a deferring tree at its first read (the descriptor's body).
py::object deferred_table(py::handle self);

// --- shared by the trees over arrays and over datasets --------------------------------------------

// The right side of a continuous split at v is what the split scores: the rows not at or below v,
// rows without a value included. Where a node holds such rows its right child is made with this
// symbol, and its clause reads "not `k` <= v"; elsewhere "`k` > v" selects the same rows.
inline constexpr const char* kNotAtOrBelow = "not <=";
// The clause "<name> <symbol> <value>" of a split, or "not <name> <= <value>" for kNotAtOrBelow.
std::string split_clause(const std::string& name, const std::string& symbol, const std::string& value);
// The last clause of a rule of clauses joined by "and" (the whole rule when it has one).
std::string last_clause(std::string_view rule);

// A tree's rule with one clause per feature (bounds merged into an interval, exclusions into a list
// or, where `cat_sets` knows the categories, their complement). `categorical` and `continuous` list
// the feature names of each kind; features of neither kind are dropped.
py::str simplified_rule(py::handle rule, py::handle categorical, py::handle continuous, py::dict cat_sets);

// `simplified_rule` for the rules of one tree, with what they share worked out once: the kind of
// feature each name of their clauses is, the category texts of each categorical feature, the text
// of each bound, and the clauses of each rule simplified, which a rule that extends it by a clause
// ("<rule> and <clause>") takes on. The name lists and `cat_sets` must stay as they are while it
// lives.
class RuleSimplifier {
public:
    RuleSimplifier(py::handle categorical, py::handle continuous, py::dict cat_sets);
    ~RuleSimplifier();
    // `parent`: the rule of the node's parent (none or any text), whose clauses are taken on where
    // `rule` extends it and it was simplified here before.
    py::str simplify(py::handle rule, py::handle parent = py::handle());

    // A bound of a continuous clause: its number when the token is a plain number, else the value
    // Python reads from it; and its text in the simplified rule.
    struct Bound {
        std::optional<double> number;
        py::object value;
        std::string text;
    };
    struct Clause;  // of rule text
    struct Parsed;  // a rule simplified

private:
    enum class Kind { Neither, Categorical, Continuous };
    Kind kind_of(std::string_view feature);
    const std::optional<std::set<std::string>>& categories_of(std::string_view feature);
    const Bound& bound_of(std::string_view token);
    std::optional<std::string> clause_of(std::string_view feature, const std::vector<Clause>& clauses);
    const Parsed* extended_parent(std::string_view rule, py::handle parent, std::size_t& own) const;
    void merge_clauses(Parsed& made, const Parsed* base, const std::vector<std::string_view>& changed);

    // Maps from texts, looked up by views.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    template <typename T>
    using ByText = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

    py::object categorical_, continuous_;
    py::dict cat_sets_;
    ByText<Kind> kinds_;
    ByText<std::optional<std::set<std::string>>> categories_;
    ByText<Bound> bounds_;
    std::unordered_map<std::string_view, std::unique_ptr<Parsed>> parsed_;  // by its text, which it holds
    std::deque<std::string> clauses_;  // the clauses of the simplified rules
};

// The readable text of a split value in a segment name: decoded through the tree's "encoders"
// configuration and double-quoted (escaped), plain for a feature in `num_dtypes`, else double-quoted.
py::str readable_value(py::object self, py::object afeature, py::object avalue);

// Segment listings over a tree's `nodes`, depth first, later child first. `Valid`: the nodes that
// `is_node_segment_valid` accepts (every subtree walked); `AboveMin`: nodes with more than
// `min_samples` rows (a node left out hides its subtree); `Every`: all nodes. `node_masks`: the
// node's `x_mask` as `business_rule_or_mask`, else none; `total`: `total_number_of_samples`.
enum class Listing { Valid, AboveMin, Every };
py::dict segment_listing(py::handle self, bool simplify, Listing which, bool node_masks, py::handle total);

// The tree's Graphviz DOT text; `array_layout` keeps the node-line layout of the array trees.
py::str dot(py::handle self, bool array_layout);

// The threshold trees' stop rule (with the `stop_max_threshold` / `stop_min_threshold` tests when
// `stop_values`), threshold test and descendant search.
bool stops_at_threshold(py::handle self, py::handle anode, bool stop_values);
bool passes_threshold(py::handle self, py::handle anode);
bool valid_descendant(py::handle self, py::handle anode);

// Defines on a `BaseDecisionTree` class, after its `__init__`, the methods both (over arrays and
// over datasets) define alike, from `is_split_feature` to `get_title`: the stubs of the hooks a tree
// fills in, `better_split_score` with the signature `better_split_signature`, `get_real_name`'s body
// and the split search `find_best_split` calls.
pykit::ClassBuilder& define_base_methods(pykit::ClassBuilder& cls, const char* better_split_signature,
                                         pykit::Body get_real_name, pykit::Body find_best_split);

// Marks the named members of a built class abstract and updates its abstract-method set.
void declare_abstract(py::object cls, std::initializer_list<const char*> members);

// A native structure a tree works out once (coded columns, row classes ...) and keeps on itself under
// `name` while what it was made from stays: the first `by_identity` members of `made_from` the same
// objects, the others equal. `find` tells whether one is kept and gives it (null when the tree's
// data could not be read natively); `keep` stores `made` (null for that case) and gives it back.
template <typename T>
bool find_tree_cache(py::handle self, const char* name, const py::tuple& made_from, std::size_t by_identity,
                     T*& found) {
    py::object kept = py::getattr(self, name, py::none());
    if (!py::isinstance<py::tuple>(kept) || py::len(kept) != 2) return false;
    py::tuple from = py::tuple(kept)[0];
    if (py::len(from) != py::len(made_from)) return false;
    for (std::size_t i = 0; i < py::len(made_from); ++i) {
        bool same = i < by_identity ? py::object(from[i]).is(made_from[i]) : compare(from[i], made_from[i], Py_EQ);
        if (!same) return false;
    }
    py::object capsule = py::tuple(kept)[1];
    found = capsule.is_none() ? nullptr : capsule.cast<py::capsule>().get_pointer<T>();
    return true;
}

template <typename T>
T* keep_tree_cache(py::handle self, const char* name, py::tuple made_from, std::unique_ptr<T> made) {
    T* out = made.release();
    py::object capsule = py::none();
    if (out) capsule = py::capsule(out, [](void* p) { delete static_cast<T*>(p); });
    self.attr(name) = py::make_tuple(made_from, capsule);
    return out;
}

}  // namespace orva::trees

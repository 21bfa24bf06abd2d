// orva.eda_decisiontree: the exploratory segment tree. Every node is an object of the tree class
// itself; the root's constructor grows the whole tree depth first. Nodes are scored with a two-sample
// test of the whole table's target against the node's target, splits by the larger distance of their
// two sides; the split scores of the built-in test run in a native kernel (kernels/ks_split).
#include "kernels/exact_integers.hpp"
#include "kernels/hellinger.hpp"
#include "kernels/hellinger_batches.hpp"
#include "kernels/ks_split.hpp"
#include "kernels/row_subsets.hpp"
#include "kernels/thread_pool.hpp"
#include "orva/algorithms/coded_columns.hpp"
#include "orva/encoded_labels.hpp"
#include "orva/ks_test.hpp"
#include "orva/eda_decisiontree.hpp"
#include "orva/hellinger_distance.hpp"
#include "pykit/idioms.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <functional>
#include <numeric>
#include <optional>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace orva::eda_decisiontree {

constexpr const char* kModule = "orva.eda_decisiontree";

// ---------------------------------------------------------------------------------------------
// Rule text. Values and labels written into a segment name are quoted so that the name reads back
// word by word (shlex rules) whatever the data holds.

// `"..."` with backslash and double quote escaped, as a double-quoted shell word reads them.
std::string double_quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A column label as one word: unchanged when it is a plain word, quoted otherwise.
std::string label_word(py::handle label) {
    std::string s = text(label);
    bool plain = !s.empty();
    for (unsigned char c : s)
        if (std::isspace(c) || c == '"' || c == '\'' || c == '\\') plain = false;
    return plain ? s : double_quoted(s);
}

// Cuts a name at " and " outside double-quoted words.
std::vector<std::string> split_conditions(const std::string& name) {
    static const std::string sep = " and ";
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (quoted && c == '\\' && i + 1 < name.size()) {
            cur += c;
            cur += name[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (!quoted && name.compare(i, sep.size(), sep) == 0) {
            out.push_back(cur);
            cur.clear();
            i += sep.size() - 1;
            continue;
        }
        cur += c;
    }
    out.push_back(cur);
    return out;
}

// One item of a list text: a text in double quotes (escaped as the interpreter escapes it, with
// quotes kept readable), anything else in its plain form.
std::string list_item(py::handle v) {
    if (!py::isinstance<py::str>(v)) return py::repr(v);
    std::string r = py::repr(v);
    std::string body = r.substr(1, r.size() - 2), out;
    const bool single = r.front() == '\'';
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\' && i + 1 < body.size()) {
            if (single && body[i + 1] == '\'') {
                out += '\'';
            } else {
                out += body[i];
                out += body[i + 1];
            }
            ++i;
        } else if (body[i] == '"') {
            out += "\\\"";
        } else {
            out += body[i];
        }
    }
    return "\"" + out + "\"";
}

std::string list_text(py::handle values) {
    std::string out = "[";
    bool first = true;
    for (py::handle v : values) {
        if (!first) out += ", ";
        out += list_item(v);
        first = false;
    }
    return out + "]";
}

// The values a column's conditions compare it with by an operator ("==", "<=" ...), in order.
using ConditionWords = std::function<py::list(const char* op)>;

// The clause of a categorical column from the values its conditions compare it with: "==" the
// first value it equals, else the values it differs from ("!=" one, "not in" several), or where
// the tree's `cat_sets` knows its categories, those left ("==" one, "in" fewer).
std::string categorical_clause(py::handle config, const py::str& acat, const ConditionWords& words) {
    const std::string name = acat;
    py::list equal = words("==");
    if (py::len(equal) > 0) return name + " == " + double_quoted(py::str(equal[0]));
    py::set neq_cat(words("!="));
    std::string part;
    if (py::len(neq_cat) > 1) {
        part = "not " + name + " in " + list_text(neq_cat);
    } else {
        if (py::len(neq_cat) == 0) pykit::raise(PyExc_IndexError, "list index out of range");
        part = name + " != " + double_quoted(py::str(*neq_cat.begin()));
    }
    py::object cat_sets = config["cat_sets"];
    if (contains(cat_sets, acat)) {
        py::object simp_set = py::object(cat_sets[acat]) - py::object(neq_cat);
        if (py::len(simp_set) == 1)
            part = name + " == " + double_quoted(text(*simp_set.begin()));
        else if (py::len(simp_set) < py::len(neq_cat))
            part = name + " in " + list_text(simp_set);
    }
    return part;
}

// The clause of a continuous column from the bounds of its conditions: "lo < name <= hi" with the
// tightest of each, "name <= hi" or "name > lo"; empty without bounds.
std::string continuous_clause(const std::string& name, const ConditionWords& words) {
    py::object to_float = builtins().attr("float");
    auto bounds = [&](const char* op) {
        py::list out;
        for (py::handle w : words(op)) out.append(to_float(w));
        return out;
    };
    py::list leq = bounds("<=");
    py::list gr = bounds(">");
    std::string leq_s = py::len(leq) ? std::string(text(builtins().attr("min")(leq))) : "";
    std::string gr_s = py::len(gr) ? std::string(text(builtins().attr("max")(gr))) : "";
    if (!leq_s.empty() && !gr_s.empty()) return gr_s + " < " + name + " <= " + leq_s;
    if (!leq_s.empty()) return name + " <= " + leq_s;
    if (!gr_s.empty()) return name + " > " + gr_s;
    return "";
}

py::object simplify_segment_name(py::object self, py::object asegment_name) {
    py::object shlex_split = py::module_::import("shlex").attr("split");
    std::vector<py::list> conds;
    for (const auto& cond : split_conditions(asegment_name.cast<std::string>()))
        conds.push_back(shlex_split(py::str(cond).attr("strip")()));
    py::set cats;
    for (auto& c : conds) cats.add(c[0]);
    std::string translated;
    auto append = [&](const std::string& part) {
        if (part.empty()) return;
        translated = translated.empty() ? part : translated + " and " + part;
    };
    py::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
    py::object config = self.attr("config");
    for (py::handle acat_h : cats) {
        py::str acat = py::reinterpret_borrow<py::str>(acat_h);
        const std::string name = acat;
        std::vector<py::list> matching;
        for (auto& c : conds)
            if (py::str(c[0]).attr("strip")().equal(acat)) matching.push_back(c);
        ConditionWords words = [&](const char* op) {
            py::list out;
            for (auto& c : matching)
                if (py::str(c[1]).equal(py::str(op))) out.append(c[2]);
            return out;
        };
        if (contains(categorical, acat)) append(categorical_clause(config, acat, words));
        if (contains(continuous, acat)) append(continuous_clause(name, words));
    }
    return py::str(translated);
}

// ---------------------------------------------------------------------------------------------
// What the nodes of a tree share while its root grows it: the target ordered by value and the codes
// of its categorical columns, each made at its first use. The root's constructor opens it for its
// table and target, which stay as they are while the tree grows; a node of another table or target
// opens its own.

thread_local TreeShared* growing = nullptr;

// Opens the shared state of a node's table and target for as long as it lives, unless it is open.
class TreeScope {
public:
    TreeScope(py::handle x, py::handle y) {
        if (growing && growing->x.is(x) && growing->y.is(y)) return;
        outer_ = growing;
        own_.emplace();
        own_->x = py::reinterpret_borrow<py::object>(x);
        own_->y = py::reinterpret_borrow<py::object>(y);
        growing = &*own_;
    }
    ~TreeScope() {
        if (own_) growing = outer_;
    }
    bool owns() const { return own_.has_value(); }
    TreeScope(const TreeScope&) = delete;
    TreeScope& operator=(const TreeScope&) = delete;

private:
    TreeShared* outer_ = nullptr;
    std::optional<TreeShared> own_;
};

// The open shared state of a node's table and target, if any.
TreeShared* shared_of(py::handle self) {
    if (!growing || !growing->x.is(self.attr("x")) || !growing->y.is(self.attr("y"))) return nullptr;
    return growing;
}

// Target values as float64 when the kernel computes exactly what the built-in test computes on them:
// a numeric array with no missing value and integers that float64 holds exactly.
std::optional<DoubleArray> exact_doubles(py::object values) {
    py::object arr = np().attr("asarray")(values);
    std::string kind = py::str(arr.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u" && kind != "f") return std::nullopt;
    if (kind == "f" && arr.attr("dtype").attr("itemsize").cast<int>() != 8) return std::nullopt;
    if (py::len(arr) == 0) return std::nullopt;
    if (kind != "f" && py::bool_(np().attr("abs")(arr.attr("astype")("float64")).attr("max")() >= py::float_(orva::kernels::kExactDoubleLimit)))
        return std::nullopt;
    DoubleArray d = DoubleArray::ensure(arr);
    if (!d) throw py::error_already_set();
    for (double v : std::span<const double>(d.data(), static_cast<std::size_t>(d.size())))
        if (std::isnan(v)) return std::nullopt;
    return d;
}

TargetOrder order_target(std::span<const double> v) {
    TargetOrder t;
    const std::size_t n = v.size();
    t.order.resize(n);
    std::iota(t.order.begin(), t.order.end(), std::size_t{0});
    std::sort(t.order.begin(), t.order.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b] || (v[a] == v[b] && a < b); });
    t.run_ends.assign(n, 0);
    auto whole = std::make_shared<orva::kernels::KsSample>();
    whole->n = static_cast<std::int64_t>(n);
    for (std::size_t r = 0; r < n; ++r) {
        if (r + 1 < n && v[t.order[r + 1]] == v[t.order[r]]) continue;
        t.run_ends[r] = 1;
        whole->values.push_back(v[t.order[r]]);
        whole->counts_le.push_back(static_cast<std::int64_t>(r) + 1);
    }
    t.whole = std::move(whole);
    return t;
}

// The tree's target order, made at its first use; none when the target is not one the test reads
// natively (`exact_doubles`).
const TargetOrder* target_order(TreeShared& shared) {
    if (!shared.target) {
        auto v = exact_doubles(shared.y);
        shared.target.emplace(v ? std::optional<TargetOrder>(order_target(span_of(*v))) : std::nullopt);
    }
    return *shared.target ? &**shared.target : nullptr;
}

// Sizes and two-sided statistic of the target's rows in `first` (every row when null) against its rows
// in `second`, from the counts of each up to every value either holds: the largest differences of the
// test's `searchsorted(..., side="right") / n`, before it snaps the statistic to its exact grid. The
// statistic is NaN when a sample is empty.
orva::kernels::KsQuery masked_statistic(const TargetOrder& t, const bool* first, const bool* second) {
    const std::size_t n = t.order.size();
    std::int64_t n1 = first ? 0 : static_cast<std::int64_t>(n), n2 = 0;
    for (std::size_t p = 0; p < n; ++p) n2 += second[p];
    if (first)
        for (std::size_t p = 0; p < n; ++p) n1 += first[p];
    if (n1 == 0 || n2 == 0) return {n1, n2, std::nan("")};
    const double d1 = static_cast<double>(n1), d2 = static_cast<double>(n2);
    std::int64_t c1 = 0, c2 = 0;
    bool seen = false;
    double hi = -std::numeric_limits<double>::infinity(), lo = std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t p = t.order[r];
        const bool in_first = first ? first[p] : true;
        c1 += in_first, c2 += second[p];
        seen = seen || in_first || second[p];
        if (!t.run_ends[r] || !seen) continue;  // the run goes on, or neither sample holds its value
        seen = false;
        const double diff = static_cast<double>(c1) / d1 - static_cast<double>(c2) / d2;
        hi = std::max(hi, diff);
        lo = std::min(lo, diff);
    }
    const double min_s = std::clamp(-lo, 0.0, 1.0);
    return {n1, n2, min_s > hi ? min_s : hi};
}

// Whether pandas' factorize codes a column by the equality its comparisons use: a NumPy column of
// integers or booleans, or of texts (missing values aside).
bool coded_by_factorize(py::handle column) {
    py::object dtype = column.attr("dtype");
    if (!py::isinstance(dtype, np().attr("dtype"))) return false;
    const std::string kind = py::str(dtype.attr("kind"));
    if (kind == "i" || kind == "u" || kind == "b") return true;
    return kind == "O" && py::str(pd().attr("api").attr("types").attr("infer_dtype")(column, py::arg("skipna") = true))
                              .equal(py::str("string"));
}

// The tree's codes of column `col` of its table, made at their first use; none when pandas compares
// the column by other rules than its codes.
const ColumnCodes* column_codes(TreeShared& shared, Py_ssize_t col) {
    auto [it, created] = shared.columns.try_emplace(col);
    if (created) {
        py::object column = shared.x.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), col)];
        if (coded_by_factorize(column)) {
            py::tuple fact = pd().attr("factorize")(column);
            Int64Array codes = Int64Array::ensure(fact[0]);
            ColumnCodes c{{codes.data(), codes.data() + codes.size()}, py::dict()};
            std::int64_t next = 0;
            for (py::handle u : fact[1]) c.code_of[u] = py::int_(next++);
            it->second = std::move(c);
        }
    }
    return it->second ? &*it->second : nullptr;
}

// The built-in tree class and the methods its construction calls, as defined.
struct BuiltinTree {
    py::object cls;
    std::vector<std::pair<const char*, py::object>> methods;
};
BuiltinTree& builtin_tree() {
    static BuiltinTree* t = new BuiltinTree();
    return *t;
}

// Whether a node's p-value may wait for the end of the root's construction: the node is of the
// built-in tree class with the methods its construction calls as defined (none of them reads a
// node's significance, nor does anything else before the root's constructor returns).
bool deferrable(py::handle self) {
    const BuiltinTree& t = builtin_tree();
    py::handle cls = py::type::handle_of(self);
    if (!t.cls || !cls.is(t.cls)) return false;
    for (const auto& [name, fn] : t.methods)
        if (!py::getattr(cls, name).is(fn)) return false;
    return true;
}

// Writes the waiting nodes' p-values.
void settle_pvalues(TreeShared& shared) {
    if (shared.pending.empty()) return;
    std::vector<orva::kernels::KsQuery> queries;
    for (const auto& p : shared.pending) queries.push_back(p.second);
    const auto reported = orva::ks_test::reported(queries, &shared.pvalues);
    py::object float64 = np().attr("float64");
    for (std::size_t k = 0; k < queries.size(); ++k) shared.pending[k].first.attr("significance") = float64(reported[k].pvalue);
    shared.pending.clear();
}

// ---------------------------------------------------------------------------------------------
// Construction, stop rule, building

py::object empty_mask() {
    static py::object* mask = new py::object(np().attr("array")(py::list()));  // kept for the process
    return *mask;
}

void base_init(py::object self, py::object x, py::object y, py::object mask, py::object depth, py::object min_samples,
               py::object max_depth, py::object build, py::object segment_name, py::kwargs) {
    TreeScope tree(x, y);
    TreeShared& shared = *growing;
    const bool grown_by_tree = tree.owns() || std::exchange(shared.child_of_tree, false);
    self.attr("x") = x;
    self.attr("y") = y;
    if (py::len(mask) == 0) {
        py::object rows = x.attr("shape")[py::int_(0)];
        self.attr("mask") = np().attr("full")(rows, true);
    } else {
        self.attr("mask") = np().attr("array")(mask);
    }
    self.attr("children") = py::list();
    self.attr("score") = np().attr("nan");
    self.attr("split_column") = py::none();
    self.attr("split_item") = py::none();
    self.attr("depth") = depth;
    self.attr("min_samples") = min_samples;
    self.attr("max_depth") = max_depth;
    py::object m = self.attr("mask");
    self.attr("number_of_samples") = np().attr("sum")(m);
    self.attr("number_of_features") = x.attr("shape")[py::int_(1)];
    self.attr("x_mask") = x.attr("iloc")[py::make_tuple(m, py::slice(py::none(), py::none(), py::none()))];
    self.attr("y_mask") = y[m];
    self.attr("segment_name") = segment_name;
    shared.deferring = grown_by_tree && deferrable(self);
    py::object result;
    try {
        result = self.attr("calculate_score")();
    } catch (...) {
        shared.deferring = false;
        throw;
    }
    shared.deferring = false;
    py::tuple scored = unpack(result, 2);
    self.attr("score") = scored[0];
    self.attr("significance") = scored[1];
    if (py::bool_(build)) {
        debug([&] {
            py::str n = text(self.attr("number_of_samples")), s = text(self.attr("score"));
            if (py::str(segment_name).equal(py::str("")))
                return py::str("Expanding root with " + std::string(n) + " samples and score = " + std::string(s));
            return py::str("Expanding node for " + std::string(text(segment_name)) + " with " + std::string(n) +
                           " samples and score = " + std::string(s));
        });
        self.attr("build_decision_tree")();
    }
    if (tree.owns()) settle_pvalues(shared);
}

bool stop_split(py::object self) {
    py::object zero = py::int_(0);
    py::object min_samples = self.attr("min_samples");
    if (min_samples > zero && py::object(self.attr("number_of_samples")) < min_samples) return true;
    py::object max_depth = self.attr("max_depth");
    if (max_depth > zero && py::object(self.attr("depth")) >= max_depth) return true;
    return py::float_(std::numeric_limits<double>::infinity()).equal(self.attr("score"));
}

// The keyword arguments a node is constructed with: its own fields, then every configuration entry.
py::dict node_kwargs(py::object x, py::object y, py::object mask, py::object depth, py::object min_samples,
                     py::object max_depth, py::object segment_name, py::object build, py::handle config) {
    py::dict kw;
    kw["x"] = x;
    kw["y"] = y;
    kw["mask"] = mask;
    kw["depth"] = depth;
    kw["min_samples"] = min_samples;
    kw["max_depth"] = max_depth;
    kw["segment_name"] = segment_name;
    kw["build"] = build;
    for (auto item : py::reinterpret_borrow<py::dict>(config)) kw[item.first] = item.second;
    return kw;
}

// A categorical split's child mask from the tree's codes of the column: the parent's rows whose value
// equals (`equal`) or differs from the split value, as pandas compares them (a missing value equals
// nothing and differs from everything, a missing split value the same). Eligibility: the tree's
// shared state is open, the split column is a position of a column pandas' factorize codes by the
// equality of its comparisons (`coded_by_factorize`), the split value is a text, number or boolean
// found among its categories, or None or NaN, and the parent's mask is a boolean array of the
// table's rows; else none (pandas compares).
std::optional<py::object> coded_child_mask(py::handle self, py::handle value, bool equal) {
    TreeShared* shared = shared_of(self);
    if (!shared) return std::nullopt;
    py::object col = self.attr("split_column");
    if (!py::isinstance<py::int_>(col) || py::isinstance<py::bool_>(col)) return std::nullopt;
    const auto j = col.cast<Py_ssize_t>();
    if (j < 0 || static_cast<std::size_t>(j) >= py::len(shared->x.attr("columns"))) return std::nullopt;
    py::object parent_mask = self.attr("mask");
    if (!py::isinstance<py::array>(parent_mask)) return std::nullopt;
    py::array parent = py::reinterpret_borrow<py::array>(parent_mask);
    if (parent.ndim() != 1 || parent.dtype().kind() != 'b') return std::nullopt;
    const bool missing = value.is_none() || ((py::isinstance<py::float_>(value) || py::isinstance(value, np().attr("floating"))) &&
                                             std::isnan(value.cast<double>()));
    if (!missing && !py::isinstance<py::str>(value) && !py::isinstance<py::int_>(value) &&
        !py::isinstance<py::float_>(value) && !py::isinstance(value, np().attr("generic")))
        return std::nullopt;
    const ColumnCodes* codes = column_codes(*shared, j);
    if (!codes || static_cast<std::size_t>(parent.size()) != codes->codes.size()) return std::nullopt;
    std::int64_t code = -1;
    if (!missing) {
        if (!codes->code_of.contains(value)) return std::nullopt;
        code = codes->code_of[value].cast<std::int64_t>();
    }
    auto rows = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(parent);
    const std::size_t n = codes->codes.size();
    py::array_t<bool> child(static_cast<py::ssize_t>(n));
    bool* out = child.mutable_data();
    const bool* in = rows.data();
    const std::int64_t* c = codes->codes.data();
    if (missing)
        for (std::size_t i = 0; i < n; ++i) out[i] = !equal && in[i];
    else
        for (std::size_t i = 0; i < n; ++i) out[i] = in[i] && ((c[i] == code) == equal);
    return child;
}

void create_split_node(py::object self, const char* op, py::object value, const char* symbol, py::object cls,
                       py::object column_name) {
    py::object val_real_name = py::str(value);
    py::object config = self.attr("config");
    if (contains(config, py::str("encoders"))) {
        py::object encoders = config["encoders"];
        if (py::bool_(encoders) && contains(encoders, column_name))
            val_real_name = orva::encoded_labels::decoded(encoders[column_name], value);
    }
    std::string shown = text(val_real_name);
    const bool categorical = is_categorical(self, column_name);
    if (categorical) shown = double_quoted(shown);
    py::object x = self.attr("x");
    const std::string_view comparison(op);
    auto coded = categorical && (comparison == "__eq__" || comparison == "__ne__")
                     ? coded_child_mask(self, value, comparison == "__eq__")
                     : std::nullopt;
    py::object child_mask;
    if (coded) {
        child_mask = *coded;
    } else {
        py::object column = x.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                          self.attr("split_column"))];
        py::object side = column.attr(op)(value);
        child_mask = np().attr("logical_and")(self.attr("mask"), np().attr("asarray")(side));
    }
    std::string condition = label_word(column_name) + " " + symbol + " " + shown;
    std::string parent = text(self.attr("segment_name"));
    std::string child_name = parent.empty() ? condition : parent + " and " + condition;
    debug([&] { return py::str("Creating split " + child_name); });
    py::object min_samples = self.attr("min_samples");
    bool expand = py::bool_(np().attr("sum")(child_mask) >= min_samples);
    py::dict kwargs = node_kwargs(x, self.attr("y"), child_mask, py::object(self.attr("depth")) + py::int_(1), min_samples,
                                  self.attr("max_depth"), py::str(child_name), py::bool_(expand), config);
    TreeShared* shared = shared_of(self);
    if (shared) shared->child_of_tree = true;
    py::object child;
    try {
        child = cls(**kwargs);
    } catch (...) {
        if (shared) shared->child_of_tree = false;
        throw;
    }
    if (shared) shared->child_of_tree = false;
    self.attr("children").attr("append")(child);
}

void build_decision_tree(py::object self) {
    self.attr("children") = py::list();
    if (self.attr("number_of_samples") < self.attr("min_samples")) return;
    py::tuple best = unpack(self.attr("find_best_split")(), 3);
    self.attr("split_column") = best[1];
    self.attr("split_item") = best[2];
    if (py::bool_(self.attr("stop_split")())) return;
    if (py::float_(-std::numeric_limits<double>::infinity()).equal(best[0])) return;
    py::object x = self.attr("x");
    py::object column_name = x.attr("columns")[self.attr("split_column")];
    py::object value = self.attr("split_item");
    debug([&] {
        return py::str("Best split is for feature " + std::string(text(column_name)) + " for value " +
                       std::string(text(value)) + " with score " + std::string(text(best[0])));
    });
    py::object cls = py::type::of(self);
    if (is_categorical(self, column_name)) {
        create_split_node(self, "__eq__", value, "==", cls, column_name);
        create_split_node(self, "__ne__", value, "!=", cls, column_name);
    } else if (is_continuous(self, column_name)) {
        create_split_node(self, "__le__", value, "<=", cls, column_name);
        create_split_node(self, "__gt__", value, ">", cls, column_name);
    }
}

// ---------------------------------------------------------------------------------------------
// Walks over a built tree

py::dict get_segments(py::object self, py::object simplify) {
    py::dict listing;
    if (py::bool_(self.attr("is_valid_segment")())) {
        py::object name = self.attr("segment_name");
        py::object key;
        if (name.is_none() || py::str(name).equal(py::str("")))
            key = py::str("all");
        else
            key = py::bool_(simplify) ? self.attr("simplify_segment_name")(name) : name;
        listing[key] = py::make_tuple(self.attr("mask"), self.attr("score"), self.attr("significance"));
    }
    for (py::handle child : self.attr("children")) {
        py::dict merged;
        for (auto item : listing) merged[item.first] = item.second;
        for (auto item : py::dict(child.attr("get_segments")(simplify))) merged[item.first] = item.second;
        listing = merged;
    }
    return listing;
}

void tree_traversal(py::object self, py::object indent) {
    py::object tabs = py::reinterpret_steal<py::object>(PyNumber_Multiply(py::str("\t").ptr(), indent.ptr()));
    if (!tabs) throw py::error_already_set();
    std::string line = tabs.cast<std::string>();
    py::object print = builtins().attr("print");
    if (py::bool_(self.attr("isleaf")())) {
        line += " Leaf " + std::string(text(self.attr("segment_name"))) + " with score = " +
                std::string(text(self.attr("score"))) + ", significance = " +
                std::string(text(self.attr("significance"))) + " and " +
                std::string(text(self.attr("number_of_samples"))) + " samples";
        print(line);
        return;
    }
    py::object label = self.attr("x").attr("columns")[self.attr("split_column")];
    line += " Node with split at feature " + std::string(text(label)) + " (" + std::string(text(self.attr("split_item"))) +
            ") and " + std::string(text(self.attr("number_of_samples"))) + " samples, with score = " +
            std::string(text(self.attr("score"))) + " , significance = " + std::string(text(self.attr("significance")));
    print(line);
    py::object deeper = indent + py::int_(1);
    for (py::handle child : self.attr("children")) child.attr("tree_traversal")(deeper);
}


// ---------------------------------------------------------------------------------------------
// Configuration, column kinds, validity

bool any_true(py::handle labels) {
    for (py::handle l : labels)
        if (py::bool_(py::reinterpret_borrow<py::object>(l))) return true;
    return false;
}

bool equals_any(py::handle labels, py::handle label) {
    for (py::handle l : labels)
        if (py::reinterpret_borrow<py::object>(label).equal(l)) return true;
    return false;
}

py::list labels_not_in(py::object columns, py::object excluded) {
    py::list out;
    for (py::handle c : columns)
        if (!equals_any(excluded, c)) out.append(c);
    return out;
}

py::object get_or(py::dict config, const char* key, py::object fallback) {
    return config.contains(key) ? py::object(config[key]) : fallback;
}

void orva_init(py::object self, py::object x, py::object y, py::object mask, py::object depth, py::object min_samples,
               py::object max_depth, py::object build, py::object segment_name, py::kwargs kwargs) {
    py::dict config = kwargs;
    self.attr("config") = config;
    py::object continuous = get_or(config, "continuous", py::list());
    py::object categorical = get_or(config, "categorical", py::list());
    py::object metric = get_or(config, "distance_metric", py::module_::import("scipy.stats").attr("ks_2samp"));
    self.attr("distance_metric") = metric;
    config["distance_metric"] = metric;
    const bool have_cat = any_true(categorical), have_cont = any_true(continuous);
    if (!(have_cat && have_cont)) {
        py::object columns = x.attr("columns");
        if (!have_cat && have_cont) {
            categorical = labels_not_in(columns, continuous);
        } else if (have_cat && !have_cont) {
            continuous = labels_not_in(columns, categorical);
        } else {
            py::tuple guessed = py::module_::import("orva.utils").attr("guess_cont_cat_col")(x, columns);
            categorical = guessed[0];
            continuous = guessed[1];
        }
        config["continuous"] = continuous;
        config["categorical"] = categorical;
    }
    self.attr("continuous") = continuous;
    self.attr("categorical") = categorical;
    if (!config.contains("cat_sets")) {
        py::dict cat_sets;
        config["cat_sets"] = cat_sets;
        for (py::handle label : categorical) {
            py::object column = x[label];
            py::object values = column;
            if (config.contains("encoders")) {
                py::object encoders = config["encoders"];
                if (contains(encoders, label)) values = encoders[label].attr("inverse_transform")(column);
            }
            cat_sets[label] = py::set(values);
        }
    }
    py::object threshold = get_or(config, "threshold", py::float_(0.05));
    self.attr("threshold") = threshold;
    config["threshold"] = threshold;
    py::module_::import(kModule).attr("BaseEDADecisionTree").attr("__init__")(
        self, **node_kwargs(x, y, mask, depth, min_samples, max_depth, segment_name, build, config));
}

py::object is_valid_segment(py::object self) {
    py::object first = py::reinterpret_steal<py::object>(
        PyObject_RichCompare(py::object(self.attr("significance")).ptr(), py::object(self.attr("threshold")).ptr(), Py_LT));
    if (!first) throw py::error_already_set();
    if (!py::bool_(first)) return first;
    py::object second = py::reinterpret_steal<py::object>(PyObject_RichCompare(
        py::object(self.attr("number_of_samples")).ptr(), py::object(self.attr("min_samples")).ptr(), Py_GE));
    if (!second) throw py::error_already_set();
    return second;
}

// ---------------------------------------------------------------------------------------------
// Scoring

py::tuple score_pair(py::object result) { return py::make_tuple(result[py::int_(0)], result[py::int_(1)]); }

// The node score natively: the test's statistic and p-value of the whole target against its rows in
// `segment`, from the target's order (the tree's, or one made here) and the p-values of ks_test.
// Eligibility: the distance is SciPy's `ks_2samp`, the target a NumPy array or pandas Series of
// numbers without a missing value (`exact_doubles`) and the segment a boolean array over its rows
// that selects some; else none (the distance is called).
std::optional<py::tuple> native_node_score(py::handle self, py::handle y, py::handle segment) {
    if (!py::object(self.attr("distance_metric")).is(scipy_ks_2samp())) return std::nullopt;
    if (!py::isinstance(y, pd().attr("Series")) && !(py::isinstance<py::array>(y) && py::array(py::reinterpret_borrow<py::array>(y)).ndim() == 1))
        return std::nullopt;
    if (!py::isinstance<py::array>(segment)) return std::nullopt;
    py::array rows = py::reinterpret_borrow<py::array>(segment);
    if (rows.ndim() != 1 || rows.dtype().kind() != 'b') return std::nullopt;
    TreeShared* shared = shared_of(self);
    std::optional<TargetOrder> own;
    const TargetOrder* order = nullptr;
    if (shared) {
        order = target_order(*shared);
    } else if (auto v = exact_doubles(py::reinterpret_borrow<py::object>(y))) {
        own = order_target(span_of(*v));
        order = &*own;
    }
    if (!order || static_cast<std::size_t>(rows.size()) != order->order.size()) return std::nullopt;
    auto selected = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(rows);
    const orva::kernels::KsQuery q = masked_statistic(*order, nullptr, selected.data());
    if (q.n2 == 0) return std::nullopt;
    py::object float64 = np().attr("float64");
    // The node's own score in its construction: the p-value waits for the root unless the samples
    // are of one size (where the exact computation may fail and warn).
    if (shared && shared->deferring && segment.is(self.attr("mask")) && q.n2 != q.n1) {
        shared->deferring = false;
        shared->pending.emplace_back(py::reinterpret_borrow<py::object>(self), q);
        return py::make_tuple(float64(orva::ks_test::reported_statistic(q)), float64(std::nan("")));
    }
    const auto r = orva::ks_test::reported({q}, shared ? &shared->pvalues : nullptr)[0];
    return py::make_tuple(float64(r.statistic), float64(r.pvalue));
}

py::object score_segment(py::object self, py::object segment) {
    py::object y = self.attr("y");
    if (auto native = native_node_score(self, y, segment)) return *native;
    return score_pair(self.attr("distance_metric")(y, y[segment]));
}

py::object score_masked_segment(py::object self, py::object masked_segment) {
    py::object selected = self.attr("y_mask")[np().attr("asarray")(masked_segment, py::arg("dtype") = "bool")];
    return score_pair(self.attr("distance_metric")(self.attr("y"), selected));
}

// ---------------------------------------------------------------------------------------------
// Demographic summary

// Whether every row of `subset` is a row of `superset` (masks of one length).
bool is_packed_subset(const std::vector<std::uint64_t>& superset, const std::vector<std::uint64_t>& subset) {
    for (std::size_t w = 0; w < subset.size(); ++w)
        if (subset[w] & ~superset[w]) return false;
    return true;
}

// The test's statistic and p-value of each pair (superset, subset) of segments natively, where the
// metric is SciPy's `ks_2samp` and the target a float64 or int64 vector without NaN masked by boolean
// arrays of its length, every segment holding rows; none elsewhere (the metric is then called).
std::optional<std::vector<orva::ks_test::Reported>> native_pair_tests(
    py::handle self, py::handle y, const std::vector<py::object>& masks,
    const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
    if (pairs.empty() || !py::object(self.attr("distance_metric")).is(scipy_ks_2samp())) return std::nullopt;
    auto values = exact_doubles(py::reinterpret_borrow<py::object>(y));
    if (!values) return std::nullopt;
    const TargetOrder order = order_target(span_of(*values));
    const std::size_t n = order.order.size();
    std::vector<const bool*> rows;
    std::vector<py::array_t<bool>> kept;
    for (const py::object& m : masks) {
        if (!py::isinstance<py::array>(m)) return std::nullopt;
        py::array a = py::reinterpret_borrow<py::array>(m);
        if (a.ndim() != 1 || a.dtype().kind() != 'b' || static_cast<std::size_t>(a.size()) != n) return std::nullopt;
        kept.push_back(py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(a));
        rows.push_back(kept.back().data());
    }
    std::vector<orva::kernels::KsQuery> queries(pairs.size());
    {
        py::gil_scoped_release release;
        orva::kernels::spread(pairs.size(), pairs.size() * n, [&](std::size_t k) {
            queries[k] = masked_statistic(order, rows[pairs[k].first], rows[pairs[k].second]);
        });
    }
    for (const auto& q : queries)
        if (q.n1 == 0 || q.n2 == 0) return std::nullopt;
    return orva::ks_test::reported(queries);
}

// The Hellinger distance and significance of pairs (superset, subset) of segments, in the order of
// the pairs, as the pipeline's own distance gives them for the segments' targets; the subsets of a
// significance are drawn as its null distribution draws them, from a copy of NumPy's process-wide
// generator read and written back once for a batch of pairs (kernels/hellinger_batches: the shuffles
// drawn here, then swapped and counted on the pool's threads with the interpreter released).
// Fewer results than pairs where the generator was taken away in between: the rest go the general way.
std::vector<std::pair<double, double>> native_hellinger_pairs(py::handle y, const std::vector<py::object>& masks,
                                                              const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
    namespace hl = orva::hellinger;
    std::vector<std::pair<double, double>> out;
    const std::size_t n = masks.empty() ? 0 : static_cast<std::size_t>(py::len(y));
    std::vector<py::array_t<bool, py::array::c_style | py::array::forcecast>> rows;
    for (const py::object& m : masks) rows.push_back(py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(m));
    auto row = [&](std::size_t seg, std::size_t p) { return rows[seg].data()[p]; };
    // the target coded once: values equal as the distance compares them share a code
    // (a value the distance cannot code, or a segment pandas cannot factorize, raises where the
    // general way raises it, after the records before it: the pairs from there go the general way)
    hl::ValueCoder coder;
    std::vector<std::int64_t> whole;
    try {
        whole = coder.code(y);
    } catch (py::error_already_set&) {
        return out;
    }
    using Parent = orva::kernels::hellinger::Parent;
    std::vector<std::optional<Parent>> parents(masks.size());
    py::object factorize = pd().attr("factorize"), asarray = np().attr("asarray");
    auto parent_of = [&](std::size_t seg) -> const Parent& {
        if (parents[seg]) return *parents[seg];
        Parent pt;
        py::tuple f = factorize(asarray(y[masks[seg]], py::arg("dtype") = "object"), py::arg("use_na_sentinel") = false);
        auto codes = Int64Array::ensure(f[0]);
        pt.factorized.assign(codes.data(), codes.data() + codes.size());
        pt.counts.assign(static_cast<std::size_t>(py::len(f[1])), 0.0);
        for (std::int64_t c : pt.factorized) pt.counts[static_cast<std::size_t>(c)] += 1.0;
        pt.member.assign(coder.members(), -1);
        for (std::size_t p = 0; p < n; ++p)
            if (row(seg, p)) {
                ++pt.size;
                auto& m = pt.member[static_cast<std::size_t>(whole[p])];
                if (m < 0) m = static_cast<std::int64_t>(pt.members++);
            }
        parents[seg].emplace(std::move(pt));
        return *parents[seg];
    };
    // every parent coded before the generator is read (nothing is called back while it is held)
    std::size_t testable = 0;
    for (; testable < pairs.size(); ++testable) {
        try {
            parent_of(pairs[testable].first);
        } catch (py::error_already_set&) {
            break;
        }
    }
    auto generator = hl::GlobalGenerator::of(np().attr("random").attr("shuffle"));
    if (!generator || testable == 0) return out;
    // The shuffles are drawn holding the interpreter (nothing else draws), the pool waited for without it.
    std::vector<const bool*> row_data;
    for (const auto& r : rows) row_data.push_back(r.data());
    std::vector<const orva::kernels::hellinger::Parent*> parent_data;
    for (const auto& p : parents) parent_data.push_back(p ? &*p : nullptr);
    out = orva::kernels::hellinger::batched_pair_tests(
        whole, row_data, parent_data, {pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(testable)},
        orva::kernels::hellinger::kNullSamples, generator->rng(), [](const std::function<void()>& wait) {
            py::gil_scoped_release release;
            wait();
        });
    generator->write_back();
    return out;
}

// Eligibility of the native Hellinger pair tests: the tree's distance is the pipeline's own, NumPy's
// process-wide generator can be drawn from natively, the target is a Series or a one-dimensional array
// of fewer than 2^31 values, and every segment is a boolean array of its length holding rows.
bool native_hellinger_pairs_apply(py::handle self, py::handle y, const std::vector<py::object>& masks,
                                  const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
    if (pairs.empty() || !orva::hellinger::is_builtin_distance(self.attr("distance_metric"))) return false;
    const bool series = py::isinstance(y, pd().attr("Series"));
    if (!series && !(py::isinstance<py::array>(y) && py::reinterpret_borrow<py::array>(y).ndim() == 1)) return false;
    const std::size_t n = static_cast<std::size_t>(py::len(y));
    if (n >= (std::size_t{1} << 31)) return false;
    for (const py::object& m : masks) {
        if (!py::isinstance<py::array>(m)) return false;
        py::array a = py::reinterpret_borrow<py::array>(m);
        if (a.ndim() != 1 || a.dtype().kind() != 'b' || static_cast<std::size_t>(a.size()) != n) return false;
        if (!py::bool_(np().attr("any")(a))) return false;
    }
    return orva::hellinger::GlobalGenerator::of(np().attr("random").attr("shuffle")).has_value();
}

py::object consolidate_segments(py::object self, py::object y, py::dict segments, py::object summary) {
    py::object ordered = summary.attr("sort_values")(py::arg("by") = "sample_size", py::arg("ascending") = false);
    py::object cindex = ordered.attr("index");
    py::list names(ordered["segment"]);
    std::vector<py::array_t<bool, py::array::c_style | py::array::forcecast>> masks;
    for (py::handle n : names) masks.push_back(py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(segments[n]));
    auto span = [](const auto& a) { return std::span<const bool>(a.data(), static_cast<std::size_t>(a.size())); };
    py::object metric = self.attr("distance_metric"), threshold = self.attr("threshold");
    py::set merge;
    const std::size_t n = names.size();
    // Every pair of a segment and one of its subsets, in the order of the comparisons.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::vector<std::vector<std::uint64_t>> bits;
    for (const auto& m : masks) bits.push_back(orva::kernels::pack_mask(span(m)));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (j != i && masks[i].size() == masks[j].size() && is_packed_subset(bits[i], bits[j]))
                pairs.emplace_back(i, j);
    std::vector<py::object> segment_masks;
    for (py::handle name : names) segment_masks.push_back(segments[name]);
    const auto native = native_pair_tests(self, y, segment_masks, pairs);
    std::vector<std::pair<double, double>> hellinger;
    if (!native && native_hellinger_pairs_apply(self, y, segment_masks, pairs))
        hellinger = native_hellinger_pairs(y, segment_masks, pairs);
    py::object float64 = py::module_::import("numpy").attr("float64");
    std::size_t next_pair = 0;
    for (std::size_t i = 0; i < n; ++i) {
        py::object s_name = names[i];
        py::object s_mask = segments[s_name];
        debug([&] { return py::str("Checking for subsets of |" + std::string(text(s_name)) + "|"); });
        for (; next_pair < pairs.size() && pairs[next_pair].first == i; ++next_pair) {
            const std::size_t j = pairs[next_pair].second;
            py::object c_name = names[j];
            py::tuple r = native ? py::make_tuple(float64((*native)[next_pair].statistic),
                                                  float64((*native)[next_pair].pvalue))
                          : next_pair < hellinger.size()
                              ? py::make_tuple(py::float_(hellinger[next_pair].first), py::float_(hellinger[next_pair].second))
                              : unpack(metric(y[s_mask], y[segments[c_name]]), 2);
            debug([&] {
                return py::str("|" + std::string(text(c_name)) + "| is " + std::string(text(r[0])) + " away from |" +
                               std::string(text(s_name)) + "| with significance " + std::string(text(r[1])) + ".");
            });
            if (py::bool_(py::object(r[1]) > threshold)) merge.add(cindex[py::int_(j)]);
        }
    }
    py::object keep = summary.attr("index").attr("isin")(py::list(merge)).attr("__invert__")();
    return summary.attr("loc")[keep].attr("reset_index")(py::arg("drop") = true);
}

// The number of rows of a segment mask, as the built-in sum counts them (a NumPy integer for a
// non-empty boolean array), counted natively for a one-dimensional boolean array.
py::object sample_size(py::handle mask, py::handle sum) {
    if (py::isinstance<py::array>(mask)) {
        auto a = py::reinterpret_borrow<py::array>(mask);
        if (a.ndim() == 1 && a.dtype().kind() == 'b' && a.size() > 0)
            return py::module_::import("numpy").attr("int64")(np().attr("count_nonzero")(a));
    }
    return sum(mask);
}

py::object get_demographic_summary(py::object self, py::object merge_subsegments) {
    py::dict listing = self.attr("get_segments")();
    py::object key = py::cpp_function([](py::handle item) { return item[py::int_(1)][py::int_(1)]; });
    py::list entries = builtins().attr("sorted")(listing.attr("items")(), py::arg("key") = key, py::arg("reverse") = true);
    py::list names, sizes, scores, pvalues, masks;
    py::object sum = builtins().attr("sum");
    py::dict segment_mask_dict;
    for (py::handle e : entries) {
        py::object name = e[py::int_(0)], triple = e[py::int_(1)];
        names.append(name);
        sizes.append(sample_size(triple[py::int_(0)], sum));
        scores.append(triple[py::int_(1)]);
        pvalues.append(triple[py::int_(2)]);
        masks.append(triple[py::int_(0)]);
        segment_mask_dict[name] = triple[py::int_(0)];
    }
    py::object summary = pd().attr("DataFrame")();
    summary["segment"] = names;
    summary["sample_size"] = sizes;
    summary["distance"] = scores;
    summary["pvalue"] = pvalues;
    summary["segment_mask"] = masks;
    if (py::bool_(merge_subsegments)) return consolidate_segments(self, self.attr("y"), segment_mask_dict, summary);
    return summary;
}

// Adds the method `name` with the signature `sig` (annotations evaluated in `ann`) running `body` to
// the class, marked abstract when asked, with its documentation; returns the function.
py::object add(pykit::ClassBuilder& b, py::dict ann, const char* name, const pykit::Signature& sig,
               pykit::Body body, bool is_abstract = false, const char* doc = nullptr) {
    py::object fn = pykit::function_from(name, b.qualified(name), kModule, sig, ann, std::move(body));
    if (doc) pykit::with_doc(fn, doc);
    b.add(name, is_abstract ? py::module_::import("abc").attr("abstractmethod")(fn) : fn);
    return fn;
}

// The `__init__` of both base trees: `init` on the bound arguments.
void add_init(pykit::ClassBuilder& b, py::dict ann, decltype(&base_init) init) {
    add(b, ann, "__init__",
        pykit::as_written("(self, x, y, mask=empty_mask, depth=0, min_samples=2, max_depth=-1, build=True, "
                          "segment_name='', **kwargs)", py::dict(py::arg("empty_mask") = empty_mask())),
        [init](const pykit::Args& a) {
            init(a["self"], a["x"], a["y"], a["mask"], a["depth"], a["min_samples"], a["max_depth"], a["build"],
                 a["segment_name"], py::reinterpret_borrow<py::kwargs>(a.varkw()));
            return py::none();
        });
}

void define_classes(pykit::ClassBuilder& orva_base, pykit::ClassBuilder& orva_tree, py::dict ann, py::object base_cls) {
    add_init(orva_base, ann, &orva_init);
    add(orva_base, ann, "is_categorical", "(self, acolumn: str)", [](const pykit::Args& a) -> py::object {
        return py::bool_(equals_any(a["self"].attr("categorical"), a["acolumn"]));
    });
    add(orva_base, ann, "is_continuous", "(self, acolumn: str)", [](const pykit::Args& a) -> py::object {
        return py::bool_(equals_any(a["self"].attr("continuous"), a["acolumn"]));
    });
    add(orva_base, ann, "is_valid_segment", "(self) -> bool",
        [](const pykit::Args& a) { return is_valid_segment(a["self"]); });
    add(orva_base, ann, "find_best_split", "(self) -> Tuple[float, int, Any]",
        [](const pykit::Args& a) -> py::object { return find_best_split(a["self"]); });
    auto zero = [](const pykit::Args&) -> py::object { return py::float_(0.0); };
    add(orva_base, ann, "score_split_categorical", "(self, split_value: Any, split_col_idx: int) -> float", zero, true);
    add(orva_base, ann, "score_split_continuous", "(self, split_value: float, split_col_idx: int) -> float", zero, true);
    add(orva_base, ann, "score_segment", "(self, segment: List[bool]) -> Tuple[float, float]",
        [](const pykit::Args&) -> py::object { return py::make_tuple(0.0, 1.0); }, true);
    py::object orva_base_cls = orva_base.base(base_cls).build();

    Scorers& s = builtin_scorers();
    orva_tree.base(orva_base_cls);
    add(orva_tree, ann, "get_demographic_summary", "(self, merge_subsegments: bool = True) -> pd.DataFrame",
        [](const pykit::Args& a) { return get_demographic_summary(a["self"], a["merge_subsegments"]); });
    s.masked = add(orva_tree, ann, "_score_masked_segment", "(self, masked_segment: List[bool]) -> Tuple[float, float]",
                   [](const pykit::Args& a) { return score_masked_segment(a["self"], a["masked_segment"]); });
    s.categorical = add(orva_tree, ann, "score_split_categorical", "(self, split_value: Any, split_col_idx: int) -> float",
        [](const pykit::Args& a) { return split_score(a["self"], a["split_value"], a["split_col_idx"], false); }, false,
        "\n        Returns a score for the split. This is the maximum skew over the split on the selected\n"
        "        categorical feature.\n        ");
    s.continuous = add(orva_tree, ann, "score_split_continuous", "(self, split_value: float, split_col_idx: int) -> float",
        [](const pykit::Args& a) { return split_score(a["self"], a["split_value"], a["split_col_idx"], true); }, false,
        "\n        Returns a score for the split. This is the maximum skew over the split over the split on the\n"
        "        selected continuous feature for the specified value\n        ");
    add(orva_tree, ann, "score_segment", "(self, segment: List[bool]) -> float",
        [](const pykit::Args& a) { return score_segment(a["self"], a["segment"]); });
    add(orva_tree, ann, "calculate_score", "(self) -> float", [](const pykit::Args& a) -> py::object {
        py::object self = a["self"];
        return self.attr("score_segment")(self.attr("mask"));
    });
    BuiltinTree& t = builtin_tree();
    t.cls = orva_tree.build();
    for (const char* name : {"__init__", "calculate_score", "score_segment", "build_decision_tree", "find_best_split",
                             "stop_split", "is_categorical", "is_continuous", "score_split_categorical",
                             "score_split_continuous", "_score_masked_segment"})
        t.methods.emplace_back(name, py::getattr(t.cls, name));
}

ORVA_MODULE("orva.eda_decisiontree", m) {
    py::object abc = py::module_::import("abc");
    // Annotation names are evaluated here, not in the module, which holds only its three classes.
    py::dict ann;
    py::exec("from typing import Tuple, List, Any, Dict\nimport pandas as pd\n", ann);

    pykit::ClassBuilder base(m, "BaseEDADecisionTree");
    base.metaclass(abc.attr("ABCMeta")).doc("Abstract decision tree");
    auto none = [](const pykit::Args&) { return py::none(); };
    add_init(base, ann, &base_init);
    add(base, ann, "is_categorical", "(self, acolumn: str) -> bool", none, true);
    add(base, ann, "is_continuous", "(self, acolumn: str) -> bool", none, true);
    add(base, ann, "calculate_score", "(self) -> Tuple[float, float]",
        [](const pykit::Args&) -> py::object { return py::make_tuple(0.0, 1.0); }, true, "Returns a score for this node.");
    add(base, ann, "find_best_split", "(self) -> Tuple[float, int, Any]", none, true,
        "This returns tuple representing the split score, split column index and split value for\n"
        "the best split (i.e. the split with the highest score).\n:rtype: (float, int, Any])");
    add(base, ann, "is_valid_segment", "(self) -> bool", none);
    add(base, ann, "isleaf", "(self) -> bool",
        [](const pykit::Args& a) -> py::object { return py::bool_(py::len(a["self"].attr("children")) == 0); });
    add(base, ann, "stop_split", "(self) -> bool",
        [](const pykit::Args& a) -> py::object { return py::bool_(stop_split(a["self"])); });
    add(base, ann, "build_decision_tree", "(self) -> None", [](const pykit::Args& a) {
        build_decision_tree(a["self"]);
        return py::none();
    });
    add(base, ann, "get_segments", "(self, simplify: bool = True) -> Dict[str, List[int]]",
        [](const pykit::Args& a) -> py::object { return get_segments(a["self"], a["simplify"]); });
    add(base, ann, "simplify_segment_name", "(self, asegment_name: str) -> str",
        [](const pykit::Args& a) { return simplify_segment_name(a["self"], a["asegment_name"]); });
    add(base, ann, "tree_traversal", "(self, indent=0)", [](const pykit::Args& a) {
        tree_traversal(a["self"], a["indent"]);
        return py::none();
    });
    py::object base_cls = base.build();

    pykit::ClassBuilder orva_base(m, "OrvaBaseEDADecisionTree");
    orva_base.doc("Abstract decision tree for orva segmentation");
    pykit::ClassBuilder orva_tree(m, "OrvaEDADecisionTree");
    define_classes(orva_base, orva_tree, ann, base_cls);
}

}  // namespace orva::eda_decisiontree

// orva.algorithms.abstract_decision_tree: the rule texts of the segment trees.
//
// A segment's rule simplified to one clause per feature, the clause of a split, and a split value
// as a segment name shows it (decoded through the tree's encoders, quoted when not a number).
#include "orva/algorithms/abstract_decision_tree.hpp"
#include "orva/encoded_labels.hpp"
#include "pykit/idioms.hpp"

#include "kernels/pytext.hpp"
#include "kernels/rule_text.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using namespace pykit::literals;

namespace orva::trees {

namespace {

using orva::kernels::rule_text::quoted_name;
using orva::kernels::rule_text::quoted_text;
using orva::kernels::rule_text::unquoted_name;
using pykit::truthy;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits `rule` at the separators outside double-quoted values (whose escapes are honoured) and
// backquoted names: the word "and" with the blanks around it (`and_word`), or a run of blanks. The
// pieces are the views of `rule` between the separators, put in `out` (emptied first). True when the
// text ends outside quotes.
bool split_outside_quotes(std::string_view rule, bool and_word, std::vector<std::string_view>& out) {
    out.clear();
    std::size_t start = 0;  // of the current piece
    char quote = 0;
    std::size_t i = 0;
    while (i < rule.size()) {
        char c = rule[i];
        if (quote) {
            if (quote == '"' && c == '\\' && i + 1 < rule.size()) ++i;
            else if (c == quote) quote = 0;
            ++i;
            continue;
        }
        if (c == '"' || c == '`') {
            quote = c;
            ++i;
            continue;
        }
        // Neither a blank nor the start of "and": no separator starts here.
        if (!is_space(c) && (!and_word || c != 'a')) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < rule.size() && is_space(rule[j])) ++j;
        bool separator = and_word ? rule.substr(j, 3) == "and" : j > i;
        if (separator) {
            std::size_t end = and_word ? j + 3 : j;
            while (and_word && end < rule.size() && is_space(rule[end])) ++end;
            out.push_back(rule.substr(start, i - start));
            start = i = end;
            continue;
        }
        i = j > i ? j : i + 1;
    }
    out.push_back(rule.substr(start));
    return quote == 0;
}

std::string_view strip(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// "[a, b]" of the tokens sorted by code point (texts as written, escapes kept).
template <typename Text>
std::string list_text(std::vector<Text> tokens) {
    std::sort(tokens.begin(), tokens.end());
    std::string out = "[";
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i) out += ", ";
        out += tokens[i];
    }
    return out + "]";
}

// `float(token)` for a token of plain decimal form (an optional minus, digits, a point, an exponent),
// read here; none for any other form (a plus sign, underscores, words), which Python reads.
std::optional<double> plain_number(std::string_view token) {
    if (token.empty() || token.front() == '+') return std::nullopt;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) return std::nullopt;
    double v = 0.0;
    const char* end = token.data() + token.size();
    const auto read = std::from_chars(token.data(), end, v);
    if (read.ec != std::errc() || read.ptr != end) return std::nullopt;
    return v;
}

double number_of(std::string_view token) {
    if (auto v = plain_number(token)) return *v;
    return py::float_(to_str(std::string(token))).cast<double>();
}

std::string number_text(std::string_view token) {
    double v = number_of(token);
    char buf[orva::kernels::kValueTextMax];
    return std::string(buf, orva::kernels::write_float(v, buf));
}

// A bound of a continuous feature in rule text: a number, or the label of a code, quoted, when the
// feature has an encoder. An encoder's labels are sorted like their codes, so they compare as text.
bool quoted_token(std::string_view token) { return !token.empty() && (token.front() == '"' || token.front() == '\''); }

py::object bound_value(std::string_view token) {
    py::str value = to_str(std::string(token));
    if (quoted_token(token)) return py::module_::import("ast").attr("literal_eval"_id)(value);
    return py::float_(value);
}

using Bound = RuleSimplifier::Bound;

// A bound token as `bound_value` reads it: the number of a plain number token (compared here, as two
// Python floats compare), else the value object; and its text.
Bound read_bound(std::string_view token) {
    Bound b;
    if (!quoted_token(token)) b.number = plain_number(token);
    if (!b.number) b.value = bound_value(token);
    b.text = quoted_token(token) ? std::string(token) : number_text(token);
    return b;
}

py::object bound_object(const Bound& b) { return b.number ? py::float_(*b.number) : b.value; }

bool bound_compares(const Bound& a, const Bound& b, int op) {
    if (a.number && b.number) return op == Py_LT ? *a.number < *b.number : *a.number > *b.number;
    return compare(bound_object(a), bound_object(b), op);
}

// Whether a name of `names_list` is the one a backquoted token of rule text quotes. A token that
// quotes no name (its quotes undone and done again give another token) names none; a name of exact
// str type is compared with the quoted name as text, any other through its `str`.
bool listed_feature(py::handle names_list, std::string_view token) {
    const std::string name = unquoted_name(token);
    if (quoted_name(name) != token) return false;
    PyObject* wanted = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogatepass");
    if (!wanted) PyErr_Clear();
    const py::object keep = py::reinterpret_steal<py::object>(wanted);
    for (py::handle listed : names_list) {
        if (wanted && PyUnicode_CheckExact(listed.ptr())) {
            if (PyUnicode_Compare(listed.ptr(), wanted) == 0) return true;
        } else if (text(listed) == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

// A clause of rule text: views of the rule's tokens (the operator of "not `k` <= v" is kNotAtOrBelow).
struct RuleSimplifier::Clause {
    std::string_view feature, op, value;
};

namespace {

using Clause = RuleSimplifier::Clause;

// Adds the clauses of `rule` to `clauses`; true when its text ends outside quotes.
bool add_rule_clauses(std::string_view rule, std::vector<Clause>& clauses) {
    std::vector<std::string_view> pieces, tokens;
    const bool closed = split_outside_quotes(rule, true, pieces);
    clauses.reserve(clauses.size() + pieces.size());
    for (std::string_view piece : pieces) {
        split_outside_quotes(strip(piece), false, tokens);
        Clause c;
        if (tokens.size() == 4 && tokens[0] == "not" && tokens[2] == "<=") {
            c.feature = tokens[1], c.op = kNotAtOrBelow, c.value = tokens[3];
        } else {
            c.feature = tokens[0];
            if (tokens.size() > 1) c.op = tokens[1];
            if (tokens.size() > 2) c.value = tokens[2];
        }
        clauses.push_back(c);
    }
    return closed;
}

// The features of `clauses` in code-point (byte) order, each once.
std::vector<std::string_view> features_of(std::span<const Clause> clauses) {
    std::vector<std::string_view> features;
    features.reserve(clauses.size());
    for (const Clause& c : clauses) features.push_back(c.feature);
    std::sort(features.begin(), features.end());
    features.erase(std::unique(features.begin(), features.end()), features.end());
    return features;
}

// The one clause of categorical feature `f`, if any; `categories_of()` gives the texts of its
// categories when the tree knows them (read only for a clause without an equality).
template <typename CategoriesOf>
std::optional<std::string> categorical_clause(std::string_view f, const std::vector<Clause>& clauses,
                                              CategoriesOf&& categories_of) {
    const std::string name(f);
    std::set<std::string_view> exclusions;
    for (const Clause& c : clauses) {
        if (c.feature != f) continue;
        if (c.op == "==") return name + "  == " + std::string(c.value);
        if (c.op == "!=") exclusions.insert(c.value);
    }
    std::optional<std::string> clause;
    if (exclusions.size() > 1) clause = "not " + name + " in " + list_text(std::vector(exclusions.begin(), exclusions.end()));
    else if (exclusions.size() == 1) clause = name + " != " + std::string(*exclusions.begin());
    if (const std::optional<std::set<std::string>>& categories = categories_of()) {
        std::vector<std::string_view> remaining;  // the categories not excluded, in order
        for (const std::string& category : *categories)
            if (!exclusions.contains(category)) remaining.push_back(category);
        if (remaining.size() == 1)
            clause = name + " == " + std::string(remaining.front());
        else if (remaining.size() < exclusions.size())
            clause = name + " in " + list_text(std::move(remaining));
    }
    return clause;
}

// The one clause of continuous feature `f`, if any; `bound_of` reads a bound token.
template <typename BoundOf>
std::optional<std::string> continuous_clause(std::string_view f, const std::vector<Clause>& clauses,
                                             BoundOf&& bound_of) {
    const Bound *upper = nullptr, *lower = nullptr;
    // Rows without a value stay in the segment while every bound of the feature keeps them.
    bool keeps_missing = true;
    for (const Clause& c : clauses) {
        if (c.feature != f) continue;
        if (c.op == "<=") {
            const Bound& v = bound_of(c.value);
            if (!upper || bound_compares(v, *upper, Py_LT)) upper = &v;
        } else if (c.op == ">" || c.op == kNotAtOrBelow) {
            const Bound& v = bound_of(c.value);
            if (!lower || bound_compares(v, *lower, Py_GT)) lower = &v;
        }
        keeps_missing = keeps_missing && c.op == kNotAtOrBelow;
    }
    const std::string name(f);
    if (upper && lower) return lower->text + " < " + name + " <= " + upper->text;
    if (upper) return name + " <= " + upper->text;
    if (lower && keeps_missing) return "not " + name + " <= " + lower->text;
    if (lower) return name + " > " + lower->text;
    return std::nullopt;
}

}  // namespace

RuleSimplifier::RuleSimplifier(py::handle categorical, py::handle continuous, py::dict cat_sets)
    : categorical_(py::reinterpret_borrow<py::object>(categorical)),
      continuous_(py::reinterpret_borrow<py::object>(continuous)),
      cat_sets_(std::move(cat_sets)) {}

RuleSimplifier::Kind RuleSimplifier::kind_of(std::string_view feature) {
    if (auto known = kinds_.find(feature); known != kinds_.end()) return known->second;
    Kind kind = listed_feature(categorical_, feature)  ? Kind::Categorical
                : listed_feature(continuous_, feature) ? Kind::Continuous
                                                        : Kind::Neither;
    kinds_.emplace(feature, kind);
    return kind;
}

const std::optional<std::set<std::string>>& RuleSimplifier::categories_of(std::string_view feature) {
    if (auto known = categories_.find(feature); known != categories_.end()) return known->second;
    std::optional<std::set<std::string>> texts;
    py::str key = to_str(unquoted_name(feature));
    if (cat_sets_.contains(key)) {
        texts.emplace();
        for (py::handle v : cat_sets_[key]) texts->insert(text(v));
    }
    return categories_.emplace(feature, std::move(texts)).first->second;
}

const RuleSimplifier::Bound& RuleSimplifier::bound_of(std::string_view token) {
    if (auto known = bounds_.find(token); known != bounds_.end()) return known->second;
    return bounds_.emplace(token, read_bound(token)).first->second;
}

struct RuleSimplifier::Parsed {
    std::string text;  // the rule
    std::vector<Clause> clauses;  // views of its text and of the texts of the rules it extends
    // Each feature of the clauses, in code-point order, with its clause in the simplified rule (none
    // for a feature that has none): the simplifier's texts, which the rules that extend it share.
    std::vector<std::pair<std::string_view, const std::string*>> clause_of;
    std::string simplified;
    // The text ends outside quotes and not with a blank: "<text> and <clause>" splits into its
    // clauses and the clause's.
    bool extendable = false;
};

RuleSimplifier::~RuleSimplifier() = default;

std::optional<std::string> RuleSimplifier::clause_of(std::string_view f, const std::vector<Clause>& clauses) {
    switch (kind_of(f)) {
        case Kind::Categorical:
            return categorical_clause(f, clauses, [&]() -> const auto& { return categories_of(f); });
        case Kind::Continuous:
            return continuous_clause(f, clauses, [this](std::string_view t) -> const Bound& { return bound_of(t); });
        case Kind::Neither: break;
    }
    return std::nullopt;
}

// The parent simplified here before, where `rule` is "<parent> and <clause>" and the parent's
// clauses can be taken on (none otherwise); `own` is then where the rule's own clause starts.
const RuleSimplifier::Parsed* RuleSimplifier::extended_parent(std::string_view rule, py::handle parent,
                                                              std::size_t& own) const {
    if (!parent || parent.is_none()) return nullptr;
    const std::string parent_rule = text(parent);
    constexpr std::string_view kAnd = " and ";
    own = parent_rule.size() + kAnd.size();
    if (parent_rule.empty() || rule.size() <= own || is_space(rule[own]) || !rule.starts_with(parent_rule) ||
        rule.substr(parent_rule.size(), kAnd.size()) != kAnd)
        return nullptr;
    auto kept = parsed_.find(parent_rule);
    return kept != parsed_.end() && kept->second->extendable ? kept->second.get() : nullptr;
}

// The clause of each feature of `made`, in the order of the features: worked out here for those
// `changed`, the parent's (`base`) for the others.
void RuleSimplifier::merge_clauses(Parsed& made, const Parsed* base, const std::vector<std::string_view>& changed) {
    std::span<const std::pair<std::string_view, const std::string*>> kept;
    if (base) kept = base->clause_of;
    auto next = kept.begin();
    for (std::string_view f : changed) {
        for (; next != kept.end() && next->first < f; ++next) made.clause_of.push_back(*next);
        if (next != kept.end() && next->first == f) ++next;
        std::optional<std::string> clause = clause_of(f, made.clauses);
        made.clause_of.emplace_back(f, clause ? &clauses_.emplace_back(std::move(*clause)) : nullptr);
    }
    made.clause_of.insert(made.clause_of.end(), next, kept.end());
}

py::str RuleSimplifier::simplify(py::handle asegment_name, py::handle parent) {
    auto made = std::make_unique<Parsed>();
    made->text = text(asegment_name);
    const std::string_view rule = made->text;
    if (rule.empty()) return py::str("");
    if (auto known = parsed_.find(rule); known != parsed_.end()) return to_str(known->second->simplified);
    std::size_t own = 0;  // where the rule's own clause starts
    const Parsed* base = extended_parent(rule, parent, own);
    std::vector<std::string_view> changed;  // the features whose clause is worked out here
    if (base) {
        made->clauses = base->clauses;
        made->extendable = add_rule_clauses(rule.substr(own), made->clauses);
        changed = features_of(std::span(made->clauses).subspan(base->clauses.size()));
    } else {
        made->extendable = add_rule_clauses(rule, made->clauses);
        changed = features_of(made->clauses);
    }
    made->extendable = made->extendable && !is_space(rule.back());
    merge_clauses(*made, base, changed);
    for (const auto& [f, clause] : made->clause_of) {
        if (!clause) continue;
        if (!made->simplified.empty()) made->simplified += " and ";
        made->simplified += *clause;
    }
    py::str out = to_str(made->simplified);
    parsed_.emplace(rule, std::move(made));
    return out;
}

std::string last_clause(std::string_view rule) {
    std::vector<std::string_view> pieces;
    split_outside_quotes(rule, true, pieces);
    return std::string(strip(pieces.back()));
}

std::string split_clause(const std::string& name, const std::string& symbol, const std::string& value) {
    if (symbol == kNotAtOrBelow) return "not " + name + " <= " + value;
    return name + " " + symbol + " " + value;
}

py::str simplified_rule(py::handle rule, py::handle categorical, py::handle continuous, py::dict cat_sets) {
    return RuleSimplifier(categorical, continuous, std::move(cat_sets)).simplify(rule);
}

py::str readable_value(py::object self, py::object afeature, py::object avalue) {
    std::string value = text(avalue);
    py::dict config = self.attr("config"_id);
    if (config.contains("encoders")) {
        py::object encoders = config["encoders"];
        if (truthy(encoders) && encoders.contains(afeature)) {
            py::object code = py::module_::import("builtins").attr("int"_id)(avalue);
            return to_str(quoted_text(text(orva::encoded_labels::decoded(encoders[afeature], code))));
        }
    }
    if (!self.attr("num_dtypes"_id).contains(afeature)) return to_str(quoted_text(value));
    return to_str(value);
}

}  // namespace orva::trees

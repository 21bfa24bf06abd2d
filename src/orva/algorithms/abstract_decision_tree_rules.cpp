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
// backquoted names: the word "and" with the blanks around it (`and_word`), or a run of blanks.
std::vector<std::string> split_outside_quotes(std::string_view rule, bool and_word) {
    std::vector<std::string> out;
    std::string current;
    char quote = 0;
    std::size_t i = 0;
    while (i < rule.size()) {
        char c = rule[i];
        if (quote) {
            current.push_back(c);
            if (quote == '"' && c == '\\' && i + 1 < rule.size()) current.push_back(rule[++i]);
            else if (c == quote) quote = 0;
            ++i;
            continue;
        }
        if (c == '"' || c == '`') {
            quote = c;
            current.push_back(c);
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < rule.size() && is_space(rule[j])) ++j;
        bool separator = and_word ? rule.substr(j, 3) == "and" : j > i;
        if (separator) {
            std::size_t end = and_word ? j + 3 : j;
            while (and_word && end < rule.size() && is_space(rule[end])) ++end;
            out.push_back(std::move(current));
            current.clear();
            i = end;
            continue;
        }
        if (j > i) {
            current.append(rule.substr(i, j - i));
            i = j;
        } else {
            current.push_back(c);
            ++i;
        }
    }
    out.push_back(std::move(current));
    return out;
}

std::string strip(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// "[a, b]" of the tokens sorted by code point (texts as written, escapes kept).
std::string list_text(std::vector<std::string> tokens) {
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
std::optional<double> plain_number(const std::string& token) {
    if (token.empty() || token.front() == '+') return std::nullopt;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) return std::nullopt;
    double v = 0.0;
    const char* end = token.data() + token.size();
    const auto read = std::from_chars(token.data(), end, v);
    if (read.ec != std::errc() || read.ptr != end) return std::nullopt;
    return v;
}

double number_of(const std::string& token) {
    if (auto v = plain_number(token)) return *v;
    return py::float_(to_str(token)).cast<double>();
}

std::string number_text(const std::string& token) {
    double v = number_of(token);
    char buf[orva::kernels::kValueTextMax];
    return std::string(buf, orva::kernels::write_float(v, buf));
}

// A bound of a continuous feature in rule text: a number, or the label of a code, quoted, when the
// feature has an encoder. An encoder's labels are sorted like their codes, so they compare as text.
bool quoted_token(const std::string& token) { return !token.empty() && (token.front() == '"' || token.front() == '\''); }

py::object bound_value(const std::string& token) {
    if (quoted_token(token)) return py::module_::import("ast").attr("literal_eval"_id)(to_str(token));
    return py::float_(to_str(token));
}

// A bound as `bound_value` gives it: the number of a plain number token (compared here, as two
// Python floats compare), else the value object.
struct Bound {
    std::optional<double> number;
    py::object value;

    static Bound of(const std::string& token) {
        if (!quoted_token(token))
            if (auto v = plain_number(token)) return {v, {}};
        return {std::nullopt, bound_value(token)};
    }
    py::object object() const { return number ? py::float_(*number) : value; }
    bool compares(const Bound& other, int op) const {
        if (number && other.number) return op == Py_LT ? *number < *other.number : *number > *other.number;
        return compare(object(), other.object(), op);
    }
};

std::string bound_text(const std::string& token) { return quoted_token(token) ? token : number_text(token); }

// Whether a name of `names_list` is the one a backquoted token of rule text quotes. A token that
// quotes no name (its quotes undone and done again give another token) names none; a name of exact
// str type is compared with the quoted name as text, any other through its `str`.
bool listed_feature(py::handle names_list, const std::string& token) {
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

struct Clause {
    std::string feature, op, value;
};

std::vector<Clause> rule_clauses(const std::string& rule) {
    std::vector<Clause> clauses;
    for (const std::string& piece : split_outside_quotes(rule, true)) {
        std::vector<std::string> tokens = split_outside_quotes(strip(piece), false);
        Clause c;
        if (tokens.size() == 4 && tokens[0] == "not" && tokens[2] == "<=") {
            c.feature = tokens[1], c.op = kNotAtOrBelow, c.value = tokens[3];
        } else {
            c.feature = tokens[0];
            if (tokens.size() > 1) c.op = tokens[1];
            if (tokens.size() > 2) c.value = tokens[2];
        }
        clauses.push_back(std::move(c));
    }
    return clauses;
}

// The one clause of categorical feature `f`, if any.
std::optional<std::string> categorical_clause(const std::string& f, const std::vector<Clause>& clauses,
                                              py::dict cat_sets) {
    std::vector<std::string> equalities;
    std::set<std::string> exclusions;
    for (const Clause& c : clauses) {
        if (c.feature != f) continue;
        if (c.op == "==") equalities.push_back(c.value);
        else if (c.op == "!=") exclusions.insert(c.value);
    }
    if (!equalities.empty()) return f + "  == " + equalities.front();
    std::optional<std::string> clause;
    std::vector<std::string> excluded(exclusions.begin(), exclusions.end());
    if (excluded.size() > 1) clause = "not " + f + " in " + list_text(excluded);
    else if (excluded.size() == 1) clause = f + " != " + excluded.front();
    py::str key = to_str(unquoted_name(f));
    if (cat_sets.contains(key)) {
        std::set<std::string> remaining;
        for (py::handle v : cat_sets[key]) remaining.insert(text(v));
        for (const std::string& e : exclusions) remaining.erase(e);
        if (remaining.size() == 1)
            clause = f + " == " + *remaining.begin();
        else if (remaining.size() < exclusions.size())
            clause = f + " in " + list_text({remaining.begin(), remaining.end()});
    }
    return clause;
}

// The one clause of continuous feature `f`, if any.
std::optional<std::string> continuous_clause(const std::string& f, const std::vector<Clause>& clauses) {
    std::optional<Bound> upper, lower;
    std::string upper_token, lower_token;
    // Rows without a value stay in the segment while every bound of the feature keeps them.
    bool keeps_missing = true;
    for (const Clause& c : clauses) {
        if (c.feature != f) continue;
        if (c.op == "<=") {
            Bound v = Bound::of(c.value);
            if (!upper || v.compares(*upper, Py_LT)) upper = std::move(v), upper_token = c.value;
        } else if (c.op == ">" || c.op == kNotAtOrBelow) {
            Bound v = Bound::of(c.value);
            if (!lower || v.compares(*lower, Py_GT)) lower = std::move(v), lower_token = c.value;
        }
        keeps_missing = keeps_missing && c.op == kNotAtOrBelow;
    }
    if (upper && lower) return bound_text(lower_token) + " < " + f + " <= " + bound_text(upper_token);
    if (upper) return f + " <= " + bound_text(upper_token);
    if (lower && keeps_missing) return "not " + f + " <= " + bound_text(lower_token);
    if (lower) return f + " > " + bound_text(lower_token);
    return std::nullopt;
}

// The rule with one clause per feature; `categorical` and `continuous` list the feature names of
// each kind, `cat_sets` maps a categorical feature to the set of its categories.
py::str simplify_rule(py::handle asegment_name, py::handle categorical, py::handle continuous, py::dict cat_sets) {
    std::string rule = text(asegment_name);
    std::vector<Clause> clauses = rule_clauses(rule);
    if (rule.empty()) return py::str("");
    std::set<std::string> features;
    for (const Clause& c : clauses) features.insert(c.feature);
    std::string out;
    for (const std::string& f : features) {  // std::set: code-point (byte) order
        std::optional<std::string> clause;
        if (listed_feature(categorical, f)) clause = categorical_clause(f, clauses, cat_sets);
        else if (listed_feature(continuous, f)) clause = continuous_clause(f, clauses);
        if (clause) out += (out.empty() ? "" : " and ") + *clause;
    }
    return to_str(out);
}

}  // namespace

std::string last_clause(std::string_view rule) { return strip(split_outside_quotes(rule, true).back()); }

std::string split_clause(const std::string& name, const std::string& symbol, const std::string& value) {
    if (symbol == kNotAtOrBelow) return "not " + name + " <= " + value;
    return name + " " + symbol + " " + value;
}

py::str simplified_rule(py::handle rule, py::handle categorical, py::handle continuous, py::dict cat_sets) {
    return simplify_rule(rule, categorical, continuous, std::move(cat_sets));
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

// The condition engine: parses the rule text that the system writes from data (segment rules, group
// conditions) and evaluates it on typed columns to a row mask.
//
// The language is a small part of the Python expression syntax that pandas' table evaluator reads,
// and evaluation gives what that evaluator gives on the same columns:
//
//   condition  := clause ("and" clause)*
//   clause     := "not"* comparison
//   comparison := operand (cmp operand)+        each neighbouring pair: one name and one literal
//               | name ["not"] "in" list
//   cmp        := "==" | "!=" | "<" | "<=" | ">" | ">="
//   operand    := name | literal
//   name       := `any text, a backquote in it doubled` | ASCII identifier (not a keyword)
//   literal    := ("-" | "+")* number | "True" | "False" | string
//   list       := "[" [literal ("," literal)* [","]] "]"
//   string     := '...' or "..." with the escapes \\ \' \" \a \b \f \n \r \t \v \ooo \xhh \uhhhh
//                 \Uhhhhhhhh
//
// Blanks (space, tab, form feed) may stand between tokens. `a < b < c` is the conjunction of
// `a < b` and `b < c`; `not` applies to the whole comparison after it (chain included).
//
// Text is UTF-8; lone surrogates (from Python text) travel as their three-byte forms, which keeps
// byte order equal to code point order, so texts compare as Python compares them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orva::kernels::conditions {

enum class Op : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

// The operator's text ("==", "<", "in", "not in" ...).
std::string_view op_text(Op op) noexcept;

struct Literal {
    enum class Kind : std::uint8_t { Int, Float, Bool, Text };
    Kind kind = Kind::Int;
    std::int64_t i = 0;  // Int; Bool as 0/1
    double f = 0.0;      // Float
    std::string text;    // Text (UTF-8)
    // Written with a leading "-" or "+": pandas reads such a number as an expression, not as a
    // constant, which matters where it converts constants (date and float32 columns).
    bool has_sign = false;

    static Literal of_int(std::int64_t v) { return {Kind::Int, v, 0.0, {}, false}; }
    static Literal of_float(double v) { return {Kind::Float, 0, v, {}, false}; }
    static Literal of_bool(bool v) { return {Kind::Bool, v ? 1 : 0, 0.0, {}, false}; }
    static Literal of_text(std::string v) { return {Kind::Text, 0, 0.0, std::move(v), false}; }
    bool operator==(const Literal&) const = default;
};

// One column compared with literals. The column stands on the left: `5 < x` is held as `x > 5`.
struct Comparison {
    std::size_t column = 0;       // index into Condition::names
    Op op = Op::Eq;
    std::vector<Literal> values;  // one value; the list items for In / NotIn
    bool operator==(const Comparison&) const = default;
};

// The conjunction of `comparisons` (several for a chained comparison), negated when `negated`.
struct Clause {
    bool negated = false;
    std::vector<Comparison> comparisons;
    bool operator==(const Clause&) const = default;
};

// A parsed condition: the conjunction of its clauses.
struct Condition {
    std::vector<std::string> names;  // the column names it refers to, distinct, in order of appearance
    std::vector<Clause> clauses;
};

// Parses `text`. Returns nothing when the text is not in the language (it may still be a valid
// expression of the full syntax, for another evaluator to read).
std::optional<Condition> parse(std::string_view text);

// One column of the table, as the engine reads it.
struct Column {
    enum class Kind : std::uint8_t { Float64, Int64, Bool, Text };
    Kind kind = Kind::Float64;
    std::span<const double> f64;        // Float64: NaN is missing
    std::span<const std::int64_t> i64;  // Int64
    std::span<const std::uint8_t> b;    // Bool: 0 or 1
    std::span<const std::int64_t> codes;      // Text: index into `categories`, -1 for a missing value
    std::vector<std::string_view> categories; // Text: distinct texts

    std::size_t size() const noexcept;
};

// A comparison that the column's type does not allow: an ordering between text and a number, or
// between a number column and text. `column` (the comparison's), `column_kind`, `op` and
// `literal_kind` tell which.
struct InvalidComparison : std::invalid_argument {
    InvalidComparison(std::size_t column, Column::Kind column_kind, Op op, Literal::Kind literal_kind);
    std::size_t column;
    Column::Kind column_kind;
    Op op;
    Literal::Kind literal_kind;
};

// Evaluates one comparison on `column` into `out` (one byte per row, 0 or 1).
// Missing values: false under every operator except "!=" and "not in", under which they are true.
// Throws InvalidComparison (before writing anything) for a comparison the types do not allow: an
// ordering of a number column with text (always), or of a text column with a number or a boolean
// (when the column holds any text; a column of missing values only gives false).
void evaluate(const Comparison& comparison, const Column& column, std::span<std::uint8_t> out);

// Evaluates the whole condition into `out`; `columns[k]` is the column named `condition.names[k]`
// and every column has out.size() rows. Throws InvalidComparison as above.
void evaluate(const Condition& condition, std::span<const Column* const> columns, std::span<std::uint8_t> out);

}  // namespace orva::kernels::conditions

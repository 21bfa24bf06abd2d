/*
 * Parses a condition such as "1 < x <= 5 and not city in ['a', 'b']" and evaluates it over typed
 * columns into a mask of 0 and 1 bytes, one per row. parse runs the Lexer over the whole text,
 * then the Parser over the tokens; either one failing gives no condition at all, never a partial
 * one. The Parser numbers the column names in order of first appearance, and evaluate looks its
 * columns up by those numbers, so the caller must pass them in that order. Kinds that cannot be
 * ordered against each other come to light during evaluation, as an InvalidComparison.
 */
#include "kernels/conditions.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace orva::kernels::conditions {

std::string_view op_text(Op op) noexcept {
    switch (op) {
        case Op::Eq: return "==";
        case Op::Ne: return "!=";
        case Op::Lt: return "<";
        case Op::Le: return "<=";
        case Op::Gt: return ">";
        case Op::Ge: return ">=";
        case Op::In: return "in";
        case Op::NotIn: return "not in";
    }
    return "";
}

// For text the rows are the codes; the categories are the distinct values and may be fewer or more
// than the rows.
std::size_t Column::size() const noexcept {
    switch (kind) {
        case Kind::Float64: return f64.size();
        case Kind::Int64: return i64.size();
        case Kind::Bool: return b.size();
        case Kind::Text: return codes.size();
    }
    return 0;
}

namespace {

// The names are picked by enumerator value, so both arrays must follow the order in which
// Column::Kind and Literal::Kind declare their members. A new kind needs its entry here, or the
// index runs past the array.
std::string invalid_message(Column::Kind column_kind, Op op, Literal::Kind literal_kind) {
    static constexpr std::array<const char*, 4> columns{"float64", "int64", "bool", "text"};
    static constexpr std::array<const char*, 4> literals{"int", "float", "bool", "str"};
    return std::string("invalid comparison: ") + columns[static_cast<int>(column_kind)] + " column " +
           std::string(op_text(op)) + " " + literals[static_cast<int>(literal_kind)];
}

}  // namespace

// Keeps the parts of the failed comparison beside the message, so a handler can build its own
// text. The column is the index into the condition's names, not the name itself.
InvalidComparison::InvalidComparison(std::size_t column_, Column::Kind column_kind_, Op op_,
                                     Literal::Kind literal_kind_)
    : std::invalid_argument(invalid_message(column_kind_, op_, literal_kind_)),
      column(column_),
      column_kind(column_kind_),
      op(op_),
      literal_kind(literal_kind_) {}

// -----------------------------------------------------------------------------------------------
// Parsing

namespace {

// Signs are tokens of their own: the lexer never makes a negative number, and the parser applies
// the sign.
enum class TokKind : std::uint8_t { Name, QuotedName, Int, Float, Text, Op, LBracket, RBracket, Comma, Minus, Plus, End };

struct Token {
    TokKind kind = TokKind::End;
    std::string text;        // Name, QuotedName, Text (decoded), Op
    // Unsigned, because 9223372036854775808 is valid after a minus sign and the sign is not known
    // here.
    std::uint64_t mag = 0;   // Int: magnitude
    double f = 0.0;          // Float
};

// Python's reserved words, which cannot be column names unless backquoted. True and False are
// among them, so parse_operand hands them on to parse_literal; None and the others are refused
// there.
constexpr std::array<std::string_view, 35> kKeywords{
    "False", "None",   "True",    "and",      "as",       "assert", "async",  "await",  "break",
    "class", "continue", "def",   "del",      "elif",     "else",   "except", "finally", "for",
    "from",  "global", "if",      "import",   "in",       "is",     "lambda", "nonlocal", "not",
    "or",    "pass",   "raise",   "return",   "try",      "while",  "with",   "yield"};

bool is_keyword(std::string_view s) {
    return std::find(kKeywords.begin(), kKeywords.end(), s) != kKeywords.end();
}

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }
// A byte that may continue a Python identifier or number (non-ASCII letters included).
bool glues_to_word(char c) { return is_ident_char(c) || static_cast<unsigned char>(c) >= 0x80; }
// Line breaks are not blanks, so one outside a backquoted name makes the lexer refuse the text.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes a code point as one to four UTF-8 bytes. For 0xE9 the second branch gives 0xC0 | 3 =
// 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {  // surrogates included: their three-byte forms
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Splits the text into tokens; nothing when it holds anything outside the language's tokens.
class Lexer {
public:
    explicit Lexer(std::string_view s) : s_(s) {}

    std::optional<std::vector<Token>> run() {
        std::vector<Token> out;
        while (true) {
            while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
            if (pos_ >= s_.size()) break;
            Token t;
            if (!next(t)) return std::nullopt;
            out.push_back(std::move(t));
        }
        // The closing End token keeps the vector from ever being empty, which Parser::peek relies
        // on when it clamps to the last token.
        out.push_back(Token{});
        return out;
    }

private:
    // Chooses the token by its first character and moves pos_ past it. A period starts a number
    // only when a digit follows, so ".5" is read and a lone "." is refused.
    bool next(Token& t) {
        const char c = s_[pos_];
        if (c == '`') return quoted_name(t);
        if (is_ident_start(c)) return name(t);
        if (is_digit(c) || (c == '.' && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1]))) return number(t);
        if (c == '\'' || c == '"') return text(t);
        auto two = s_.substr(pos_, 2);
        // Tried before the single characters: otherwise "<=" would be read as "<" and the "=" left
        // behind would be refused. A lone "=" or "!" falls through to the default case below.
        if (two == "==" || two == "!=" || two == "<=" || two == ">=") {
            t.kind = TokKind::Op;
            t.text = std::string(two);
            pos_ += 2;
            return true;
        }
        ++pos_;
        switch (c) {
            case '<': case '>': t.kind = TokKind::Op; t.text = std::string(1, c); return true;
            case '[': t.kind = TokKind::LBracket; return true;
            case ']': t.kind = TokKind::RBracket; return true;
            case ',': t.kind = TokKind::Comma; return true;
            case '-': t.kind = TokKind::Minus; return true;
            case '+': t.kind = TokKind::Plus; return true;
            default: return false;
        }
    }

    // A doubled backquote stands for one backquote of the name; line breaks are part of the name.
    // (pandas reads neither; every name it reads is read as it reads it.)
    bool quoted_name(Token& t) {
        std::string body;
        std::size_t p = pos_ + 1;
        while (true) {
            auto end = s_.find('`', p);
            if (end == std::string_view::npos) return false;
            body.append(s_.substr(p, end - p));
            p = end + 1;
            if (p < s_.size() && s_[p] == '`') {
                body.push_back('`');
                ++p;
                continue;
            }
            break;
        }
        pos_ = p;
        t.kind = TokKind::QuotedName;
        t.text = std::move(body);
        return true;
    }

    bool name(Token& t) {
        std::size_t start = pos_;
        while (pos_ < s_.size() && is_ident_char(s_[pos_])) ++pos_;
        // A non-ASCII letter would continue the identifier; a quote would make a string prefix.
        if (pos_ < s_.size() && (static_cast<unsigned char>(s_[pos_]) >= 0x80 || s_[pos_] == '\'' ||
                                 s_[pos_] == '"'))
            return false;
        t.kind = TokKind::Name;
        t.text = std::string(s_.substr(start, pos_ - start));
        return true;
    }

    // Finds the extent of the literal first and converts it afterwards. A point or an exponent
    // makes it a Float, so "1." and "1e3" are floats even though their values are whole.
    bool number(Token& t) {
        std::size_t start = pos_;
        bool is_float = false;
        while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            is_float = true;
            ++pos_;
            while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            std::size_t p = pos_ + 1;
            if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
            // An exponent needs at least one digit: "1e" and "1e+" are refused rather than read as
            // 1 followed by a word.
            if (p >= s_.size() || !is_digit(s_[p])) return false;
            while (p < s_.size() && is_digit(s_[p])) ++p;
            pos_ = p;
            is_float = true;
        }
        // Underscores, hexadecimal and imaginary forms, or a word glued to the number.
        if (pos_ < s_.size() && (glues_to_word(s_[pos_]) || s_[pos_] == '.' || s_[pos_] == '\'' || s_[pos_] == '"'))
            return false;
        auto digits = s_.substr(start, pos_ - start);
        if (is_float) {
            double v = 0.0;
            auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            // A value outside the range of double, such as 1e999, is reported by from_chars as an
            // error, so the text is refused instead of yielding infinity.
            if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return false;
            t.kind = TokKind::Float;
            t.f = v;
            return true;
        }
        // Python refuses leading zeros in a non-zero integer.
        if (digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of('0') != std::string_view::npos)
            return false;
        std::uint64_t mag = 0;
        for (char c : digits) {
            const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            // Tests mag * 10 + d against the 64-bit maximum without computing it. At mag
            // 1844674407370955161 the digit 5 still fits and gives 18446744073709551615; with 6
            // the bound drops to 1844674407370955160 and the number is refused.
            if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
            mag = mag * 10 + d;
        }
        t.kind = TokKind::Int;
        t.mag = mag;
        return true;
    }

    // Decodes the literal while scanning, so the token holds the final text without its quotes.
    // Bytes outside escapes are copied unchanged, which carries non-ASCII text through as it was
    // written. A missing closing quote or a raw line break refuses the whole text.
    bool text(Token& t) {
        const char quote = s_[pos_++];
        std::string out;
        while (true) {
            if (pos_ >= s_.size()) return false;
            char c = s_[pos_++];
            if (c == quote) break;
            if (c == '\n' || c == '\r') return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) return false;
            char e = s_[pos_++];
            switch (e) {
                case '\\': out += '\\'; break;
                case '\'': out += '\''; break;
                case '"': out += '"'; break;
                case 'a': out += '\a'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'v': out += '\v'; break;
                case 'x': case 'u': case 'U': {
                    // The escapes take exactly 2, 4 or 8 hexadecimal digits; fewer are refused.
                    // Eight digits just fill the 32 bits of cp, so the range test after the loop
                    // sees the true value.
                    const int width = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    std::uint32_t cp = 0;
                    for (int k = 0; k < width; ++k) {
                        if (pos_ >= s_.size()) return false;
                        int h = hex_value(s_[pos_++]);
                        if (h < 0) return false;
                        cp = cp * 16 + static_cast<std::uint32_t>(h);
                    }
                    if (cp > 0x10FFFF) return false;
                    append_utf8(out, cp);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        // Takes at most three octal digits in all. The largest, \777, is 7 * 64 +
                        // 7 * 8 + 7 = 511, and it is written as a code point in two bytes, not cut
                        // to one byte.
                        std::uint32_t cp = static_cast<std::uint32_t>(e - '0');
                        for (int k = 0; k < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++k)
                            cp = cp * 8 + static_cast<std::uint32_t>(s_[pos_++] - '0');
                        append_utf8(out, cp);
                        break;
                    }
                    return false;  // \N{...}, line continuations and unknown escapes
            }
        }
        t.kind = TokKind::Text;
        t.text = std::move(out);
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// An operand of a comparison: a column name or a literal.
struct Operand {
    // Tells which of the two other fields counts: name when true, literal when false.
    bool is_name = false;
    std::string name;
    Literal literal;
};

// Reads clauses joined by "and" by recursive descent. A clause is any number of "not", an operand,
// and then either a membership test or a chain of comparisons. Nothing is tried twice: the first
// token that does not fit ends the parse with no result. There is no "or" and no grouping.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    std::optional<Condition> run() {
        // One Condition is passed through every clause so that they all share its list of names.
        Condition c;
        while (true) {
            Clause clause;
            if (!parse_clause(c, clause)) return std::nullopt;
            c.clauses.push_back(std::move(clause));
            if (is_word("and")) {
                ++pos_;
                continue;
            }
            // Anything left after a complete clause refuses the text, for example the "== 2" in "a
            // in [1] == 2".
            if (peek().kind != TokKind::End) return std::nullopt;
            return c;
        }
    }

private:
    // Looking past the end returns the End token, so the parser can look ahead without testing the
    // length.
    const Token& peek(std::size_t ahead = 0) const { return t_[std::min(pos_ + ahead, t_.size() - 1)]; }
    // Matches unquoted words alone: a column called "and" or "in" is a QuotedName in backquotes
    // and does not act as an operator.
    bool is_word(const char* w, std::size_t ahead = 0) const {
        const Token& t = peek(ahead);
        return t.kind == TokKind::Name && t.text == w;
    }

    static std::optional<Op> comparison_op(const Token& t) {
        if (t.kind != TokKind::Op) return std::nullopt;
        if (t.text == "==") return Op::Eq;
        if (t.text == "!=") return Op::Ne;
        if (t.text == "<") return Op::Lt;
        if (t.text == "<=") return Op::Le;
        if (t.text == ">") return Op::Gt;
        // The lexer makes just six operator texts, so what remains here is ">=". A new operator in
        // the lexer needs its own line above, or it would be read as Ge.
        return Op::Ge;
    }

    // The operator for swapped sides: "5 < x" is stored as x > 5. Equality and inequality read the
    // same both ways and stay as they are.
    static Op mirrored(Op op) {
        switch (op) {
            case Op::Lt: return Op::Gt;
            case Op::Le: return Op::Ge;
            case Op::Gt: return Op::Lt;
            case Op::Ge: return Op::Le;
            default: return op;
        }
    }

    // Gives a repeated name the index of its first use, so "a > 1 and b < 2 and a < 9" needs two
    // columns, with a at 0 and b at 1.
    static std::size_t column_index(Condition& c, const std::string& name) {
        auto it = std::find(c.names.begin(), c.names.end(), name);
        if (it != c.names.end()) return static_cast<std::size_t>(it - c.names.begin());
        c.names.push_back(name);
        return c.names.size() - 1;
    }

    bool parse_clause(Condition& c, Clause& clause) {
        // Each "not" toggles the flag, so two cancel out. The flag covers the whole clause,
        // including every link of a chain.
        while (is_word("not")) {
            clause.negated = !clause.negated;
            ++pos_;
        }
        Operand first;
        if (!parse_operand(first)) return false;
        // Membership: name [not] in [list]
        const bool not_in = is_word("not") && is_word("in", 1);
        if (not_in || is_word("in")) {
            pos_ += not_in ? 2 : 1;
            if (!first.is_name) return false;
            Comparison cmp;
            cmp.column = column_index(c, first.name);
            cmp.op = not_in ? Op::NotIn : Op::In;
            if (!parse_list(cmp.values)) return false;
            clause.comparisons.push_back(std::move(cmp));
            return true;
        }
        // Comparison, possibly chained.
        Operand left = std::move(first);
        // Each link of a chain becomes a comparison of its own. "1 < x < 5" first pairs 1 with x
        // and stores x > 1, then x becomes the left operand and x < 5 is stored; evaluate joins
        // them with a logical and.
        while (auto op = comparison_op(peek())) {
            ++pos_;
            Operand right;
            if (!parse_operand(right)) return false;
            if (left.is_name == right.is_name) return false;  // one name and one literal per pair
            Comparison cmp;
            if (left.is_name) {
                cmp.column = column_index(c, left.name);
                cmp.op = *op;
                cmp.values.push_back(right.literal);
            } else {
                cmp.column = column_index(c, right.name);
                cmp.op = mirrored(*op);
                cmp.values.push_back(left.literal);
            }
            clause.comparisons.push_back(std::move(cmp));
            left = std::move(right);
        }
        // An operand by itself, such as a bare boolean column name, is not a condition.
        return !clause.comparisons.empty();
    }

    bool parse_operand(Operand& o) {
        const Token& t = peek();
        if (t.kind == TokKind::QuotedName) {
            o.is_name = true;
            o.name = t.text;
            ++pos_;
            return true;
        }
        if (t.kind == TokKind::Name && !is_keyword(t.text)) {
            o.is_name = true;
            o.name = t.text;
            ++pos_;
            return true;
        }
        return parse_literal(o.literal);
    }

    // Signs may repeat, and each minus flips the result, so "- -5" is 5. Once a sign has been read
    // a number must follow, which refuses "-True" and "-'a'".
    bool parse_literal(Literal& lit) {
        const Token& t = peek();
        if (t.kind == TokKind::Name && (t.text == "True" || t.text == "False")) {
            lit = Literal::of_bool(t.text == "True");
            ++pos_;
            return true;
        }
        if (t.kind == TokKind::Text) {
            lit = Literal::of_text(t.text);
            ++pos_;
            return true;
        }
        bool negative = false, has_sign = false;
        while (peek().kind == TokKind::Minus || peek().kind == TokKind::Plus) {
            if (peek().kind == TokKind::Minus) negative = !negative;
            has_sign = true;
            ++pos_;
        }
        const Token& n = peek();
        if (n.kind == TokKind::Float) {
            lit = Literal::of_float(negative ? -n.f : n.f);
        } else if (n.kind == TokKind::Int) {
            // The magnitude 2^63 fits int64 only as a negative number, so -9223372036854775808 is
            // accepted and 9223372036854775808 is not. The negation is done in unsigned
            // arithmetic, where it wraps, because negating that value as int64 would overflow.
            constexpr std::uint64_t limit = std::uint64_t{1} << 63;
            if (n.mag > limit || (n.mag == limit && !negative)) return false;
            lit = Literal::of_int(negative ? static_cast<std::int64_t>(0 - n.mag) : static_cast<std::int64_t>(n.mag));
        } else {
            return false;
        }
        lit.has_sign = has_sign;
        ++pos_;
        return true;
    }

    // Accepts an empty list and a comma after the last item. "[1 2]" and "[,]" are refused, and so
    // are column names, since items go straight to parse_literal.
    bool parse_list(std::vector<Literal>& items) {
        if (peek().kind != TokKind::LBracket) return false;
        ++pos_;
        while (peek().kind != TokKind::RBracket) {
            Literal lit;
            if (!parse_literal(lit)) return false;
            items.push_back(std::move(lit));
            if (peek().kind == TokKind::Comma) {
                ++pos_;
            } else if (peek().kind != TokKind::RBracket) {
                return false;
            }
        }
        ++pos_;
        return true;
    }

    std::vector<Token> t_;
    std::size_t pos_ = 0;
};

}  // namespace

// Empty or blank text gives no condition either: its sole token is End, which is not an operand.
std::optional<Condition> parse(std::string_view text) {
    auto tokens = Lexer(text).run();
    if (!tokens) return std::nullopt;
    return Parser(std::move(*tokens)).run();
}

// -----------------------------------------------------------------------------------------------
// Evaluation

namespace {

bool is_ordering(Op op) { return op == Op::Lt || op == Op::Le || op == Op::Gt || op == Op::Ge; }

// Writes one byte per row of x, so out must be at least as long. A NaN row gives 0 for every
// operator but Ne, which gives 1. The membership operators leave out untouched and must be handled
// before this call.
template <typename T, typename V>
void compare_all(std::span<const T> x, Op op, V v, std::span<std::uint8_t> out) {
    const std::size_t n = x.size();
    switch (op) {
        case Op::Eq: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] == v; break;
        case Op::Ne: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] != v; break;
        case Op::Lt: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] < v; break;
        case Op::Le: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] <= v; break;
        case Op::Gt: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] > v; break;
        case Op::Ge: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] >= v; break;
        default: break;
    }
}

// Rows of an integer-valued column (int64, or bool as 0/1) compared with one number, as NumPy
// compares an array with a Python scalar: exactly against an integer, in float64 against a float.
template <typename T>
void compare_integers(std::span<const T> x, Op op, const Literal& v, std::span<std::uint8_t> out) {
    const std::size_t n = x.size();
    if (v.kind == Literal::Kind::Float) {
        // Rounding is part of the rule: the row 9007199254740993 becomes 9007199254740992.0 and
        // equals that float, while it differs from the integer literal 9007199254740992, which is
        // compared exactly below.
        const double f = v.f;
        switch (op) {
            case Op::Eq: for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(x[i]) == f; break;
            case Op::Ne: for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(x[i]) != f; break;
            case Op::Lt: for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(x[i]) < f; break;
            case Op::Le: for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(x[i]) <= f; break;
            case Op::Gt: for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(x[i]) > f; break;
            case Op::Ge: for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(x[i]) >= f; break;
            default: break;
        }
        return;
    }
    // A boolean literal comes this way too, with its 0 or 1 read from i.
    compare_all(x, op, static_cast<std::int64_t>(v.i), out);
}

// Not for text literals, which hold no number; the callers sort those out first.
double as_double(const Literal& v) { return v.kind == Literal::Kind::Float ? v.f : static_cast<double>(v.i); }

// The int64 value equal (as Python compares numbers: exactly) to `f`, when there is one.
std::optional<std::int64_t> exact_integer(double f) {
    // 2^63 is exact in float64 while the largest int64 is not, so the upper bound is a strict test
    // against 2^63. The comparison is also false for NaN, which keeps the cast below within the
    // range of int64.
    constexpr double two63 = 9223372036854775808.0;
    if (!(f >= -two63 && f < two63) || std::trunc(f) != f) return std::nullopt;
    return static_cast<std::int64_t>(f);
}

// The float64 value equal (exactly) to the integer `i`, when there is one.
std::optional<double> exact_double(std::int64_t i) {
    const double d = static_cast<double>(i);
    // Converting back shows whether rounding took place: 9007199254740993 returns as
    // 9007199254740992 and has no equal double. The largest int64 values round up to 2^63, which
    // exact_integer turns away before any cast.
    auto back = exact_integer(d);
    if (!back || *back != i) return std::nullopt;
    return d;
}

// Takes items by value because it sorts them and drops duplicates. Up to eight distinct items are
// compared one by one for every row; a longer list is searched by halves, which depends on that
// sorting. An empty list gives 0 for every row, or 1 when negated.
template <typename T>
void member_of(std::span<const T> x, std::vector<T> items, bool negate, std::span<std::uint8_t> out) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    const std::size_t n = x.size();
    const std::uint8_t hit = negate ? 0 : 1;
    if (items.size() <= 8) {
        for (std::size_t i = 0; i < n; ++i) {
            bool found = false;
            for (const T& v : items) found |= x[i] == v;
            out[i] = found ? hit : !hit;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = std::binary_search(items.begin(), items.end(), x[i]) ? hit : !hit;
    }
}

void fill(std::span<std::uint8_t> out, bool v) { std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(v)); }

// Membership of a number column follows pandas' `isin`: items are compared as Python compares
// numbers (exactly), except that an int64 column with float items among numbers only (no text, no
// boolean) compares everything in float64.
void member_float64(const Column& col, const std::vector<Literal>& items, bool negate, std::span<std::uint8_t> out) {
    std::vector<double> values;
    for (const auto& v : items) {
        if (v.kind == Literal::Kind::Float) {
            values.push_back(v.f);
        } else if (v.kind != Literal::Kind::Text) {
            // An integer without an exact double can equal no row of the column, so it is left out
            // instead of being rounded to a neighbour that might match.
            if (auto d = exact_double(v.i)) values.push_back(*d);
        }
    }
    member_of(col.f64, std::move(values), negate, out);
}

void member_int64(const Column& col, const std::vector<Literal>& items, bool negate, std::span<std::uint8_t> out) {
    bool any_float = false, only_numbers = true;
    for (const auto& v : items) {
        any_float |= v.kind == Literal::Kind::Float;
        only_numbers &= v.kind == Literal::Kind::Int || v.kind == Literal::Kind::Float;
    }
    // The list [1, 2.5] is compared in float64. With [1, 2.5, True] the exact path below is taken:
    // 2.5 equals no integer and is dropped, and True counts as 1.
    if (any_float && only_numbers) {
        std::vector<double> values;
        for (const auto& v : items) values.push_back(as_double(v));
        std::vector<double> x(col.i64.size());
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(col.i64[i]);
        member_of(std::span<const double>(x), std::move(values), negate, out);
        return;
    }
    std::vector<std::int64_t> values;
    for (const auto& v : items) {
        if (v.kind == Literal::Kind::Float) {
            if (auto i = exact_integer(v.f)) values.push_back(*i);
        } else if (v.kind != Literal::Kind::Text) {
            values.push_back(v.i);
        }
    }
    member_of(col.i64, std::move(values), negate, out);
}

void member_bool(const Column& col, const std::vector<Literal>& items, bool negate, std::span<std::uint8_t> out) {
    // Indexed by the row's value, with hit[0] for false and hit[1] for true. The items 1, 1.0 and
    // True all set hit[1]; a number such as 2 sets neither.
    bool hit[2] = {false, false};
    for (const auto& v : items) {
        if (v.kind == Literal::Kind::Text) continue;
        const double d = as_double(v);
        if (d == 0.0) hit[0] = true;
        if (d == 1.0) hit[1] = true;
    }
    const std::uint8_t table[2] = {static_cast<std::uint8_t>(hit[0] != negate), static_cast<std::uint8_t>(hit[1] != negate)};
    for (std::size_t i = 0; i < col.b.size(); ++i) out[i] = table[col.b[i] ? 1 : 0];
}

// A text column: the answer per category, then one table look-up per row.
void evaluate_text(const Comparison& c, const Column& col, std::span<std::uint8_t> out) {
    const std::size_t k = col.categories.size();
    // The entries are shifted by one so that a missing row has an answer of its own: category j is
    // found at table[j + 1].
    std::vector<std::uint8_t> table(k + 1);  // table[0]: missing value
    std::uint8_t* per_category = table.data() + 1;
    if (c.op == Op::In || c.op == Op::NotIn) {
        const bool negate = c.op == Op::NotIn;
        // A missing value is in no list, so it fails "in" and passes "not in".
        table[0] = negate;
        for (std::size_t j = 0; j < k; ++j) {
            bool found = false;
            for (const auto& v : c.values) found |= v.kind == Literal::Kind::Text && col.categories[j] == v.text;
            per_category[j] = found != negate;
        }
    } else {
        // Needs at least one value; the parser stores exactly one for each comparison that is not
        // a membership test.
        const Literal& v = c.values.front();
        table[0] = c.op == Op::Ne;
        if (v.kind != Literal::Kind::Text) {
            if (is_ordering(c.op)) {
                // Ordering text against a number or boolean fails as soon as one row holds a
                // value. A column whose rows are all missing, or that has no rows, passes and
                // gives 0 throughout.
                for (auto code : col.codes)
                    if (code >= 0) throw InvalidComparison(c.column, Column::Kind::Text, c.op, v.kind);
            }
            for (std::size_t j = 0; j < k; ++j) per_category[j] = c.op == Op::Ne;
        } else {
            const std::string_view s = v.text;
            for (std::size_t j = 0; j < k; ++j) {
                // Compares byte by byte, which for UTF-8 text is the order of the code points.
                // Upper-case ASCII letters therefore sort before lower-case ones.
                const int cmp = col.categories[j].compare(s);
                bool r = false;
                switch (c.op) {
                    case Op::Eq: r = cmp == 0; break;
                    case Op::Ne: r = cmp != 0; break;
                    case Op::Lt: r = cmp < 0; break;
                    case Op::Le: r = cmp <= 0; break;
                    case Op::Gt: r = cmp > 0; break;
                    case Op::Ge: r = cmp >= 0; break;
                    default: break;
                }
                per_category[j] = r;
            }
        }
    }
    const std::int64_t kk = static_cast<std::int64_t>(k);
    for (std::size_t i = 0; i < col.codes.size(); ++i) {
        const std::int64_t code = col.codes[i];
        // A code outside the categories, negative or too large, takes the entry for a missing
        // value.
        out[i] = table[(code >= 0 && code < kk) ? code + 1 : 0];
    }
}

}  // namespace

// Fills one byte for each row of the column. Text columns branch off first since they handle all
// eight operators themselves; for the others, membership has to be settled before the first value
// is read, because its list may be empty.
void evaluate(const Comparison& c, const Column& col, std::span<std::uint8_t> out) {
    if (col.kind == Column::Kind::Text) return evaluate_text(c, col, out);
    if (c.op == Op::In || c.op == Op::NotIn) {
        const bool negate = c.op == Op::NotIn;
        switch (col.kind) {
            case Column::Kind::Float64: return member_float64(col, c.values, negate, out);
            case Column::Kind::Int64: return member_int64(col, c.values, negate, out);
            default: return member_bool(col, c.values, negate, out);
        }
    }
    const Literal& v = c.values.front();
    if (v.kind == Literal::Kind::Text) {
        // Equality with text is pandas' membership test: never true for a number.
        if (is_ordering(c.op)) throw InvalidComparison(c.column, col.kind, c.op, v.kind);
        return fill(out, c.op == Op::Ne);
    }
    switch (col.kind) {
        // An integer literal is rounded to float64 here, unlike in a membership test. "x ==
        // 9007199254740993" is true for a row of 9007199254740992.0, while "x in
        // [9007199254740993]" is not.
        case Column::Kind::Float64: return compare_all(col.f64, c.op, as_double(v), out);
        case Column::Kind::Int64: return compare_integers(col.i64, c.op, v, out);
        default: return compare_integers(col.b, c.op, v, out);
    }
}

// The columns stand in the order of the condition's names, each with as many rows as out. Every
// comparison is evaluated even when no row can pass any more, so an invalid one throws whatever
// the other clauses give; out has been overwritten by then. A condition without clauses selects
// all rows.
void evaluate(const Condition& condition, std::span<const Column* const> columns, std::span<std::uint8_t> out) {
    fill(out, true);
    std::vector<std::uint8_t> clause_mask(out.size()), part(out.size());
    for (const Clause& clause : condition.clauses) {
        for (std::size_t k = 0; k < clause.comparisons.size(); ++k) {
            const Comparison& c = clause.comparisons[k];
            // The first comparison overwrites the mask of the previous clause, so no reset is
            // needed, provided that each clause has at least one comparison, as the parser
            // ensures.
            std::span<std::uint8_t> target = k == 0 ? std::span<std::uint8_t>(clause_mask) : std::span<std::uint8_t>(part);
            evaluate(c, *columns[c.column], target);
            if (k > 0)
                for (std::size_t i = 0; i < out.size(); ++i) clause_mask[i] &= part[i];
        }
        // The flip comes after the whole chain is joined: for "not 1 < x < 5" and x = 7 the links
        // give 1 and 0, joined 0, flipped 1. It works because the masks hold nothing but 0 and 1.
        // A NaN row passes "not x < 5" although it fails "x >= 5", so the two cannot replace each
        // other.
        const std::uint8_t flip = clause.negated ? 1 : 0;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] &= clause_mask[i] ^ flip;
    }
}

}  // namespace orva::kernels::conditions

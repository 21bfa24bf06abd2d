/*
 * Tests a small condition language in two stages: text is parsed into clauses of comparisons that
 * refer to columns by index, and the comparisons are then evaluated over typed columns into one 0
 * or 1 per row. The parse tests compare whole clauses with hand-built ones and list text that must
 * be refused. The evaluation tests build comparisons directly, one column kind at a time, to pin
 * down missing values, mixed types and integers too large for float64. The last test joins both
 * stages, with the columns passed in the order in which the condition first names them.
 */
#include "kernels/conditions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace orva::kernels::conditions;

namespace {

// Marks an expected literal as written with a leading sign, which the parser records beside the
// value. The argument is a copy, so the caller's literal stays as it was.
Literal with_sign(Literal v) {
    v.has_sign = true;
    return v;
}

Comparison cmp(std::size_t column, Op op, std::vector<Literal> values) { return Comparison{column, op, std::move(values)}; }

// A failed parse is reported with its text and yields an empty condition, so the calling test goes
// on; reading a clause through at() then throws instead of running past the end.
Condition parsed(std::string_view text) {
    auto c = parse(text);
    EXPECT_TRUE(c.has_value()) << text;
    return c ? *c : Condition{};
}

// The output starts as 7, which is neither 0 nor 1, so a row that evaluate leaves unwritten shows
// up in the comparison with the expected list. The columns stand at the indices that the
// comparisons hold.
std::vector<int> run(const Condition& c, const std::vector<const Column*>& columns, std::size_t n) {
    std::vector<std::uint8_t> out(n, 7);
    evaluate(c, columns, out);
    return {out.begin(), out.end()};
}

// The single-comparison form takes its column directly and its row count from that column, with
// the same 7 as a marker for unwritten rows.
std::vector<int> run(const Comparison& c, const Column& col) {
    std::vector<std::uint8_t> out(col.size(), 7);
    evaluate(c, col, out);
    return {out.begin(), out.end()};
}

Column floats(const std::vector<double>& v) {
    Column c;
    c.kind = Column::Kind::Float64;
    c.f64 = v;
    return c;
}
Column ints(const std::vector<std::int64_t>& v) {
    Column c;
    c.kind = Column::Kind::Int64;
    c.i64 = v;
    return c;
}
Column bools(const std::vector<std::uint8_t>& v) {
    Column c;
    c.kind = Column::Kind::Bool;
    c.b = v;
    return c;
}
// Each code is an index into the categories, and -1 stands for a missing value. The categories are
// string views, so their characters must outlive the column; the tests pass string literals.
Column texts(const std::vector<std::int64_t>& codes, std::vector<std::string_view> categories) {
    Column c;
    c.kind = Column::Kind::Text;
    c.codes = codes;
    c.categories = std::move(categories);
    return c;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(ConditionParse, ClausesNamesAndLiterals) {
    auto c = parsed("`age` > 35.0 and `work class` in ['Private', \"Self-emp\"] and not sex == 'Male'");
    // Names are listed once, in order of first appearance and without their backquotes; a
    // comparison's column is an index into this list.
    EXPECT_EQ(c.names, (std::vector<std::string>{"age", "work class", "sex"}));
    ASSERT_EQ(c.clauses.size(), 3u);
    EXPECT_EQ(c.clauses[0], (Clause{false, {cmp(0, Op::Gt, {Literal::of_float(35.0)})}}));
    EXPECT_EQ(c.clauses[1], (Clause{false, {cmp(1, Op::In, {Literal::of_text("Private"), Literal::of_text("Self-emp")})}}));
    EXPECT_EQ(c.clauses[2], (Clause{true, {cmp(2, Op::Eq, {Literal::of_text("Male")})}}));
}

TEST(ConditionParse, ChainsMirrorsAndNegations) {
    auto c = parsed("35.0 < `age` <= 50.0");
    // A literal on the left is mirrored so that the column comes first: 35.0 < age becomes age >
    // 35.0. The chain stays one clause of two comparisons, so that a "not" before it would negate
    // both together.
    EXPECT_EQ(c.clauses.at(0), (Clause{false, {cmp(0, Op::Gt, {Literal::of_float(35.0)}), cmp(0, Op::Le, {Literal::of_float(50.0)})}}));
    // a literal between two names, and the same name twice
    c = parsed("a < 3 <= b and a != 1");
    EXPECT_EQ(c.names, (std::vector<std::string>{"a", "b"}));
    // The 3 serves both neighbours: a < 3, and 3 <= b mirrored to b >= 3.
    EXPECT_EQ(c.clauses.at(0), (Clause{false, {cmp(0, Op::Lt, {Literal::of_int(3)}), cmp(1, Op::Ge, {Literal::of_int(3)})}}));
    EXPECT_EQ(c.clauses.at(1).comparisons.at(0).column, 0u);
    // Two "not" cancel out, while a "not" before "not in" stays a negated clause around NotIn. An
    // empty list and a trailing comma are both accepted.
    c = parsed("not not x == 1 and not `w` not in [] and x not in [1,]");
    EXPECT_FALSE(c.clauses.at(0).negated);
    EXPECT_EQ(c.clauses.at(1), (Clause{true, {cmp(1, Op::NotIn, {})}}));
    EXPECT_EQ(c.clauses.at(2), (Clause{false, {cmp(0, Op::NotIn, {Literal::of_int(1)})}}));
}

TEST(ConditionParse, NumbersBooleansAndTexts) {
    struct Case {
        const char* text;
        Literal value;
    };
    // Signs are folded into the value, so - -+12 is 12 but still counts as signed. The smallest
    // int64 has to be read together with its minus, since 9223372036854775808 alone is out of
    // range and refused. Leading zeros pass in a float such as 007.25E+2 but not in an integer
    // such as 01.
    const Case cases[] = {
        {"x == 0", Literal::of_int(0)},
        {"x == -12", with_sign(Literal::of_int(-12))},
        {"x == - -+12", with_sign(Literal::of_int(12))},
        {"x == -9223372036854775808", with_sign(Literal::of_int(std::numeric_limits<std::int64_t>::min()))},
        {"x == 9223372036854775807", Literal::of_int(std::numeric_limits<std::int64_t>::max())},
        {"x == 1e-05", Literal::of_float(1e-05)},
        {"x == .5", Literal::of_float(0.5)},
        {"x == 5.", Literal::of_float(5.0)},
        {"x == 007.25E+2", Literal::of_float(725.0)},
        {"x == 0.1", Literal::of_float(0.1)},
        {"x == True", Literal::of_bool(true)},
        {"x == False", Literal::of_bool(false)},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(parsed(k.text).clauses.at(0).comparisons.at(0).values.at(0), k.value) << k.text;
    }
    // Raw strings hand the escapes to the parser undecoded; the last text holds the UTF-8 bytes
    // themselves. \x41 and \101 are the same letter in hexadecimal and octal, and a lone surrogate
    // is kept as its three-byte encoding. The expected values are std::string because a plain C
    // string would end at the zero byte of '\0'.
    const std::pair<const char*, std::string> texts[] = {
        {R"(x == 'a and b')", "a and b"},
        {R"(x == "it's")", "it's"},
        {R"(x == 'it\'s \"q\"')", "it's \"q\""},
        {R"(x == 'back\\slash')", "back\\slash"},
        {R"(x == '\n\t\r\a\b\f\v')", "\n\t\r\a\b\f\v"},
        {R"(x == '\x41\101\u00e9\U0001F600')", "AA\xC3\xA9\xF0\x9F\x98\x80"},
        {R"(x == '\ud800')", "\xED\xA0\x80"},
        {R"(x == '\0')", std::string(1, '\0')},
        {"x == '\xC3\xA9t\xC3\xA9'", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& [text, value] : texts) {
        auto v = parsed(text).clauses.at(0).comparisons.at(0).values.at(0);
        EXPECT_EQ(v, Literal::of_text(value)) << text;
    }
}

TEST(ConditionParse, QuotedNamesHoldAnything) {
    // Between backquotes a backslash is an ordinary character, a keyword is a plain name and the
    // empty name is allowed.
    auto c = parsed(R"(`a and b` == 1 and `it's "x"\` < 2 and `#1 = [x]` > 0 and `` == 3 and `not` == 4)");
    EXPECT_EQ(c.names, (std::vector<std::string>{"a and b", R"(it's "x"\)", "#1 = [x]", "", "not"}));
    // A doubled backquote is one backquote of the name; line breaks belong to the name.
    c = parsed("`a``b` == 1 and ```` > 2 and `x\ny` < 3 and `````` == 4");
    // Four backquotes are the outer pair around one doubled backquote, and six hold two of them.
    EXPECT_EQ(c.names, (std::vector<std::string>{"a`b", "`", "x\ny", "``"}));
}

TEST(ConditionParse, TextOutsideTheLanguage) {
    // The text is refused as a whole, even where it begins with a valid clause, as in "a > 1 or b
    // < 2". A comparison needs exactly one name beside a literal, which rules out "a < b", "1 < 2"
    // and "a == b == 1".
    const char* outside[] = {
        "", "   ", "a", "a >", "> 1", "a > 1 and", "and a > 1", "a > 1 or b < 2", "(a > 1)", "a > 1 & b < 2",
        "a < b", "1 < 2", "a + 1 > 2", "a > @x", "a > 1\n", "a in b", "a in 'x'", "1 in [1]",
        "a in [b]", "a in [1] == 2", "a < 1 in [1]", "a == [1]", "a == None", "not a", "a > 0x10", "a > 1_000",
        "a > 1j", "a > 01", "a > 1e", "a > 1e999", "a > 9223372036854775808", "a == r'x'", "a == b'x'",
        "a == 'x", "a == 'x\\q'", "a == '\\N{DASH}'", "a == '\\x4'", "a == '\\U00110000'", "a == 'x' 'y'",
        "`a > 1", "`a``b > 1", "`a` `b` > 1", "if > 1", "None > 1", "a.b > 1", "a[0] > 1", "f(a) > 1", "a > -True",
        "caf\xC3\xA9 > 1", "a > 1and b < 2", "a is 1", "a not 1", "not", "a in [1, 2", "a in [1 2]",
        "a in [,]", "a > 1.2.3", "a >= = 1", "a => 1", "a <> 1", "a == b == 1",
    };
    for (const char* text : outside) EXPECT_FALSE(parse(text).has_value()) << text;
}

TEST(ConditionEvaluate, FloatColumnMissingValues) {
    // NaN fails every comparison except Ne and NotIn, and -0.0 equals 0.0.
    std::vector<double> x{1.0, kNaN, 3.0, -0.0};
    auto col = floats(x);
    EXPECT_EQ(run(cmp(0, Op::Eq, {Literal::of_int(3)}), col), (std::vector<int>{0, 0, 1, 0}));
    EXPECT_EQ(run(cmp(0, Op::Ne, {Literal::of_float(3.0)}), col), (std::vector<int>{1, 1, 0, 1}));
    EXPECT_EQ(run(cmp(0, Op::Ge, {Literal::of_float(0.0)}), col), (std::vector<int>{1, 0, 1, 1}));
    EXPECT_EQ(run(cmp(0, Op::Lt, {Literal::of_bool(true)}), col), (std::vector<int>{0, 0, 0, 1}));
    EXPECT_EQ(run(cmp(0, Op::In, {Literal::of_int(1), Literal::of_text("3"), Literal::of_float(0.0)}), col),
              (std::vector<int>{1, 0, 0, 1}));
    EXPECT_EQ(run(cmp(0, Op::NotIn, {Literal::of_int(1)}), col), (std::vector<int>{0, 1, 1, 1}));
    // equality with text is never true; an ordering with text is refused
    EXPECT_EQ(run(cmp(0, Op::Eq, {Literal::of_text("1")}), col), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(run(cmp(0, Op::Ne, {Literal::of_text("1")}), col), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_THROW(run(cmp(0, Op::Lt, {Literal::of_text("1")}), col), InvalidComparison);
    // The refusal depends on the column's kind, not on its rows: an empty float column throws as
    // well.
    EXPECT_THROW(run(cmp(0, Op::Lt, {Literal::of_text("1")}), floats({})), InvalidComparison);
}

TEST(ConditionEvaluate, IntegerColumnsCompareExactlyOrInFloat64) {
    // 2**53 + 1 is the smallest positive integer that float64 cannot hold, so it tells an exact
    // comparison from a rounded one.
    const std::int64_t big = (std::int64_t{1} << 53) + 1;
    std::vector<std::int64_t> x{big, 2, -3};
    auto col = ints(x);
    // integers exactly; floats in float64, where 2**53 + 1 rounds to 2**53
    EXPECT_EQ(run(cmp(0, Op::Eq, {Literal::of_int(big - 1)}), col), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(run(cmp(0, Op::Eq, {Literal::of_float(9007199254740992.0)}), col), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(run(cmp(0, Op::Le, {Literal::of_float(2.5)}), col), (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(run(cmp(0, Op::Gt, {Literal::of_bool(false)}), col), (std::vector<int>{1, 1, 0}));
    // membership: a float item makes the comparison float64, unless a text or boolean item makes it exact
    const auto f = Literal::of_float(9007199254740992.0);
    EXPECT_EQ(run(cmp(0, Op::In, {Literal::of_int(2), f}), col), (std::vector<int>{1, 1, 0}));
    // Only the text item is new here, yet the first row changes from 1 to 0 because the large
    // integer is no longer rounded to 2**53.
    EXPECT_EQ(run(cmp(0, Op::In, {Literal::of_int(2), f, Literal::of_text("x")}), col), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(run(cmp(0, Op::In, {Literal::of_bool(false), f}), col), (std::vector<int>{0, 0, 0}));
    // In the exact comparison -3.0 still matches -3, while 2.5 matches nothing and is not cut down
    // to 2.
    EXPECT_EQ(run(cmp(0, Op::In, {Literal::of_float(-3.0), Literal::of_float(2.5), Literal::of_text("x")}), col),
              (std::vector<int>{0, 0, 1}));
    std::vector<Literal> many;
    // Nine items, -3, 2, 7 and so on up to 37, for a longer list than the other cases use; 2 and
    // -3 are in it.
    for (int i = -3; i < 40; i += 5) many.push_back(Literal::of_int(i));
    EXPECT_EQ(run(cmp(0, Op::NotIn, many), col), (std::vector<int>{1, 0, 0}));
    EXPECT_THROW(run(cmp(0, Op::Ge, {Literal::of_text("a")}), col), InvalidComparison);
}

TEST(ConditionEvaluate, FloatMembershipIsExact) {
    std::vector<double> x{9007199254740992.0, 1.0, 0.5};
    auto col = floats(x);
    EXPECT_EQ(run(cmp(0, Op::In, {Literal::of_int((std::int64_t{1} << 53) + 1)}), col), (std::vector<int>{0, 0, 0}));
    // Equality works in float64, where the literal rounds to the first row's value; membership
    // just above keeps the two apart.
    EXPECT_EQ(run(cmp(0, Op::Eq, {Literal::of_int((std::int64_t{1} << 53) + 1)}), col), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(run(cmp(0, Op::In, {Literal::of_bool(true), Literal::of_float(0.5)}), col), (std::vector<int>{0, 1, 1}));
}

TEST(ConditionEvaluate, BoolColumn) {
    std::vector<std::uint8_t> x{1, 0, 1};
    auto col = bools(x);
    EXPECT_EQ(run(cmp(0, Op::Eq, {Literal::of_bool(true)}), col), (std::vector<int>{1, 0, 1}));
    // True counts as the number 1, not as "anything but zero", so 2 matches no row.
    EXPECT_EQ(run(cmp(0, Op::Eq, {Literal::of_int(2)}), col), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(run(cmp(0, Op::Lt, {Literal::of_float(0.5)}), col), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(run(cmp(0, Op::In, {Literal::of_float(0.0), Literal::of_text("True")}), col), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(run(cmp(0, Op::NotIn, {Literal::of_int(1)}), col), (std::vector<int>{0, 1, 0}));
    EXPECT_THROW(run(cmp(0, Op::Gt, {Literal::of_text("a")}), col), InvalidComparison);
}

TEST(ConditionEvaluate, TextColumn) {
    std::vector<std::int64_t> codes{0, 1, -1, 2, 0};
    // The rows read "b", "a b", missing, "é", "b". As with NaN, the missing row satisfies only Ne
    // and NotIn.
    auto col = texts(codes, {"b", "a b", "\xC3\xA9"});
    EXPECT_EQ(run(cmp(0, Op::Eq, {Literal::of_text("b")}), col), (std::vector<int>{1, 0, 0, 0, 1}));
    EXPECT_EQ(run(cmp(0, Op::Ne, {Literal::of_text("b")}), col), (std::vector<int>{0, 1, 1, 1, 0}));
    // byte order of UTF-8 is code point order: "é" sorts after "b"
    EXPECT_EQ(run(cmp(0, Op::Gt, {Literal::of_text("b")}), col), (std::vector<int>{0, 0, 0, 1, 0}));
    EXPECT_EQ(run(cmp(0, Op::Le, {Literal::of_text("b")}), col), (std::vector<int>{1, 1, 0, 0, 1}));
    EXPECT_EQ(run(cmp(0, Op::In, {Literal::of_text("a b"), Literal::of_int(1)}), col), (std::vector<int>{0, 1, 0, 0, 0}));
    EXPECT_EQ(run(cmp(0, Op::NotIn, {Literal::of_text("a b")}), col), (std::vector<int>{1, 0, 1, 1, 1}));
    EXPECT_EQ(run(cmp(0, Op::Eq, {Literal::of_int(1)}), col), (std::vector<int>{0, 0, 0, 0, 0}));
    EXPECT_EQ(run(cmp(0, Op::Ne, {Literal::of_bool(true)}), col), (std::vector<int>{1, 1, 1, 1, 1}));
    EXPECT_THROW(run(cmp(0, Op::Lt, {Literal::of_int(1)}), col), InvalidComparison);
    // a column of missing values only has nothing to refuse
    std::vector<std::int64_t> missing{-1, -1};
    // This differs from a float column, which refuses the ordering even without rows.
    EXPECT_EQ(run(cmp(0, Op::Lt, {Literal::of_int(1)}), texts(missing, {"b"})), (std::vector<int>{0, 0}));
}

TEST(ConditionEvaluate, WholeCondition) {
    std::vector<double> age{20.0, 40.0, 45.0, kNaN, 60.0};
    std::vector<std::int64_t> codes{0, 1, 0, 0, 1};
    auto a = floats(age);
    auto s = texts(codes, {"Male", "Female"});
    // The order is that of the names, age and then sex. A condition that names only age leaves the
    // second column unread.
    std::vector<const Column*> cols{&a, &s};
    EXPECT_EQ(run(parsed("35.0 < `age` <= 50.0"), cols, 5), (std::vector<int>{0, 1, 1, 0, 0}));
    // The negation applies to the finished clause, so the NaN row, false before, becomes true.
    EXPECT_EQ(run(parsed("not 35.0 < `age` <= 50.0"), cols, 5), (std::vector<int>{1, 0, 0, 1, 1}));
    // "not" reaches only to the next "and". Over the whole condition it would also give 1 for the
    // second and fifth rows, both Female and above 30.
    EXPECT_EQ(run(parsed("not `age` > 30 and `sex` == 'Male'"), cols, 5), (std::vector<int>{1, 0, 0, 1, 0}));
    EXPECT_EQ(run(parsed("age >= 20 and not sex in ['Female'] and age != 45"), cols, 5), (std::vector<int>{1, 0, 0, 0, 0}));
}

/*
 * Checks the path from typed cells to a table hash: values are written as text, a row's cells are
 * joined with "|", the text is digested with MD5, and the digests are added as 128-bit integers.
 * The tests follow that order, so a failure in an early one usually explains failures further
 * down. Digests and value texts are compared with fixed strings, while the table sums are rebuilt
 * from md5 and digest_value, which the earlier tests pin down. Because the rows are combined by
 * addition, the result must not depend on threads or batches.
 */
#include "kernels/md5.hpp"
#include "kernels/pytext.hpp"
#include "kernels/row_hash.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string_view>
#include <limits>
#include <string>
#include <vector>

namespace k = orva::kernels;

namespace {

// Writes the high four bits of a byte first, so 0x90 becomes "90", the usual order of a printed
// digest.
std::string hex(const k::Md5Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : d) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

std::string float_text(double v) {
    char buf[k::kValueTextMax];
    // The writer returns the length of its text, which bounds the copy; no terminating zero is
    // relied on.
    return std::string(buf, k::write_float(v, buf));
}

std::string timestamp_text(std::int64_t ns) {
    char buf[k::kValueTextMax];
    return std::string(buf, k::write_timestamp_ns(ns, buf));
}

// A text column of the given texts, in the kernel's layout.
struct Texts {
    // Texts lie end to end in chars, and text r spans offsets[r] to offsets[r + 1]. "a|b" followed
    // by a two-byte character gives the offsets 0, 3, 5, always one more than there are texts.
    std::string chars;
    std::vector<std::size_t> offsets{0};
    explicit Texts(std::initializer_list<std::string_view> texts, std::size_t repeat = 1) {
        for (std::size_t r = 0; r < repeat; ++r)
            for (auto t : texts) {
                chars.append(t);
                offsets.push_back(chars.size());
            }
    }
    // Passes pointers into this object's own buffers, so the Texts must outlive the column and
    // stay unchanged while it is in use.
    k::HashColumn column() const { return {k::HashColumn::Kind::Text, chars.data(), offsets.data()}; }
    std::size_t rows() const { return offsets.size() - 1; }
};

}  // namespace

TEST(Md5, Rfc1321Vectors) {
    EXPECT_EQ(hex(k::md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(k::md5("a")), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(hex(k::md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(k::md5("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(hex(k::md5("abcdefghijklmnopqrstuvwxyz")), "c3fcd3d76192e4007dfb496cca67e13b");
    // 62 bytes fit in one 64-byte block, but the padding byte and the 8-byte length no longer do,
    // so a second block is needed.
    EXPECT_EQ(hex(k::md5("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")),
              "d174ab98d277d9f5a5611c2c9f419d9f");
    EXPECT_EQ(hex(k::md5("1234567890123456789012345678901234567890123456789012345678901234567890"
                         "1234567890")),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Md5, IncrementalEqualsOneShotAcrossBlockEdges) {
    std::string text;
    for (int i = 0; i < 300; ++i) text.push_back(char('a' + i % 26));
    // 55 bytes is the longest text whose padding still fits in one block and 56 the first that
    // spills over; 119 and 120 are the same edge one block later.
    for (std::size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
        std::string_view part(text.data(), len);
        k::Md5 h;
        // Pieces of 7 do not divide 64, so one of them (bytes 63 to 69) straddles the first block
        // edge in the longer texts. substr shortens the last piece.
        for (std::size_t i = 0; i < len; i += 7) h.update(part.substr(i, 7));
        EXPECT_EQ(hex(h.finish()), hex(k::md5(part))) << len;
    }
}

TEST(Md5, DigestValueIsBigEndian) {
    // 900150983cd24fb0d6963f7d28e17f72 as an integer.
    k::uint128 expected = (k::uint128(0x900150983cd24fb0ULL) << 64) | 0xd6963f7d28e17f72ULL;
    // The first digest byte, 0x90, must land in the top eight bits.
    EXPECT_TRUE(k::digest_value(k::md5("abc")) == expected);
}

// Expected texts are the interpreter's repr() of the same doubles.
TEST(PyText, FloatsAsTheInterpreterWritesThem) {
    // The cases sit on both sides of the switches in notation: 0.0001 and 9999999999999998.0 are
    // written plainly, 1e-05 and 1e+16 with an exponent of at least two digits. Whole numbers keep
    // their ".0", zero keeps its sign and NaN loses it.
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1.0 / 3, "0.3333333333333333"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e15, "1000000000000000.0"},
        {-1000.0, "-1000.0"},
        {9007199254740991.0, "9007199254740991.0"},  // whole numbers up to and past 2^53
        {-9007199254740991.0, "-9007199254740991.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {9007199254740994.0, "9007199254740994.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {0.000123, "0.000123"},
        {1.5e-7, "1.5e-07"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_text(c.v), c.text);
}

TEST(PyText, IntegersAndBooleans) {
    char buf[k::kValueTextMax];
    // The least int64 has no positive counterpart in its own type, so a writer that simply negated
    // it would overflow.
    EXPECT_EQ(std::string(buf, k::write_int(std::numeric_limits<std::int64_t>::min(), buf)), "-9223372036854775808");
    EXPECT_EQ(std::string(buf, k::write_int(0, buf)), "0");
    EXPECT_EQ(std::string(buf, k::write_uint(std::numeric_limits<std::uint64_t>::max(), buf)), "18446744073709551615");
    EXPECT_EQ(std::string(buf, k::write_bool(true, buf)), "True");
    EXPECT_EQ(std::string(buf, k::write_bool(false, buf)), "False");
}

// Expected texts are str() of the pandas Timestamp with the same nanosecond value.
TEST(PyText, TimestampsAsPandasWritesThem) {
    EXPECT_EQ(timestamp_text(0), "1970-01-01 00:00:00");
    EXPECT_EQ(timestamp_text(1614834367000000000), "2021-03-04 05:06:07");
    // The fraction has three forms: none when it is zero, six digits for whole microseconds, nine
    // as soon as nanoseconds remain.
    EXPECT_EQ(timestamp_text(1614834367000001000), "2021-03-04 05:06:07.000001");
    EXPECT_EQ(timestamp_text(1614834367000001234), "2021-03-04 05:06:07.000001234");
    EXPECT_EQ(timestamp_text(1614834367000000234), "2021-03-04 05:06:07.000000234");
    EXPECT_EQ(timestamp_text(1614834367500000000), "2021-03-04 05:06:07.500000");
    // Times before 1970 round down to the second: -1 ns is second -1 plus 999999999 ns, not a
    // negative fraction of second 0.
    EXPECT_EQ(timestamp_text(-1), "1969-12-31 23:59:59.999999999");
    EXPECT_EQ(timestamp_text(951782400000000000), "2000-02-29 00:00:00");
    EXPECT_EQ(timestamp_text(std::numeric_limits<std::int64_t>::max()), "2262-04-11 23:47:16.854775807");
    // One above the least int64, the value pandas reserves for NaT.
    EXPECT_EQ(timestamp_text(-9223372036854775807), "1677-09-21 00:12:43.145224193");
    EXPECT_EQ(timestamp_text(k::kNaT), "NaT");
}

TEST(RowHash, RowTextJoinsCellsInColumnOrder) {
    std::vector<std::int64_t> ints{1, -2};
    std::vector<double> floats{1.5, std::nan("")};
    std::vector<std::uint8_t> flags{1, 0};
    Texts texts{"a|b", "\xc3\xa9"};  // texts are not escaped; UTF-8 passes unchanged
    std::vector<k::HashColumn> cols{
        {k::HashColumn::Kind::Int64, ints.data()},
        {k::HashColumn::Kind::Float64, floats.data()},
        {k::HashColumn::Kind::Bool, flags.data()},
        texts.column(),
    };
    std::string out;
    k::append_row_text(cols, 0, out);
    EXPECT_EQ(out, "1|1.5|True|a|b");
    // append_row_text adds to what the string already holds, so it is cleared between rows.
    out.clear();
    k::append_row_text(cols, 1, out);
    EXPECT_EQ(out, "-2|nan|False|\xc3\xa9");
}

TEST(RowHash, ColumnsOfARowMajorMatrixReadAtTheirStep) {
    // Two rows of (int, float) pairs laid out row by row, as a table's block holds them.
    struct Pair {
        std::int64_t i;
        double f;
    };
    std::vector<Pair> rows{{7, 0.25}, {-3, 1e300}};
    // Each column starts at its field in the first row and steps by the size of a whole Pair, in
    // bytes; a step of one cell would read the neighbouring field as the next row.
    std::vector<k::HashColumn> cols{
        {k::HashColumn::Kind::Int64, &rows[0].i, nullptr, sizeof(Pair)},
        {k::HashColumn::Kind::Float64, &rows[0].f, nullptr, sizeof(Pair)},
    };
    std::string out;
    k::append_row_text(cols, 1, out);
    EXPECT_EQ(out, "-3|1e+300");
    // out still holds the text of row 1, so the expected sum is the digests of both row texts.
    EXPECT_TRUE(k::hash_rows(cols, 2, 1) == k::digest_value(k::md5("7|0.25")) + k::digest_value(k::md5(out)));
}

TEST(RowHash, SumWrapsModulo2To128AndIgnoresThreads) {
    Texts texts({"abc"}, 100001);
    std::vector<k::HashColumn> cols{texts.column()};
    k::uint128 one = k::digest_value(k::md5("abc"));
    k::uint128 expected = one * k::uint128(texts.rows());  // unsigned arithmetic wraps modulo 2^128
    // A thread count of 0 is accepted too and must give the same sum.
    for (unsigned threads : {1u, 2u, 3u, 8u, 0u}) EXPECT_TRUE(k::hash_rows(cols, texts.rows(), threads) == expected);
    // Batches on one hasher add up; the workers are reused from batch to batch.
    k::RowHasher hasher(4);
    // The four batches hold 50000 + 10 + 40000 + 11 = 90021 rows, very uneven in size; finish
    // comes before the sum is read.
    for (std::size_t rows : {50000u, 10u, 40000u, 11u}) hasher.start(cols, rows);
    hasher.finish();
    EXPECT_TRUE(hasher.sum() == one * k::uint128(90021));
    // Two rows of abc: the documented reduction of the exact sum.
    k::uint128 two = k::hash_rows(cols, 2);
    // The digest of "abc" starts with 0x90, more than half of 2^128, so even two rows wrap around.
    EXPECT_TRUE(two == one + one);
}

TEST(RowHash, NoColumnsHashEmptyTexts) {
    k::uint128 empty = k::digest_value(k::md5(""));
    // A row without columns still counts, with the digest of the empty text; zero rows sum to 0.
    EXPECT_TRUE(k::hash_rows({}, 3) == empty * 3);
    EXPECT_TRUE(k::hash_rows({}, 0) == 0);
}

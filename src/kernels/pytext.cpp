#include "kernels/pytext.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace orva::kernels {
namespace {

std::size_t put(char* out, const char* text) noexcept {
    std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return n;
}

// Writes `v` with exactly `width` digits (leading zeros).
char* put_digits(char* p, std::uint64_t v, int width) noexcept {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = char('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

}  // namespace

std::size_t write_int(std::int64_t v, char* out) noexcept {
    return std::size_t(std::to_chars(out, out + kValueTextMax, v).ptr - out);
}

std::size_t write_uint(std::uint64_t v, char* out) noexcept {
    return std::size_t(std::to_chars(out, out + kValueTextMax, v).ptr - out);
}

std::size_t write_bool(bool v, char* out) noexcept { return put(out, v ? "True" : "False"); }

std::size_t write_float(double v, char* out) noexcept {
    if (std::isnan(v)) return put(out, "nan");
    if (std::isinf(v)) return put(out, v > 0 ? "inf" : "-inf");
    // A whole number below 2^53 in size is written as its integer with ".0" (its shortest digits
    // are the integer's own, trailing zeros included, and it has at most 16 of them): the common
    // case of codes and counts held as floats, without the digit search.
    if (std::fabs(v) < 0x1p53 && v == std::trunc(v)) {
        if (v == 0) return put(out, std::signbit(v) ? "-0.0" : "0.0");
        std::size_t n = write_int(static_cast<std::int64_t>(v), out);
        out[n++] = '.';
        out[n++] = '0';
        return n;
    }

    // Shortest digits that read back to `v` (the interpreter's repr takes the same digits), in
    // scientific form: [-]d[.ddd]e(+|-)xx.
    char sci[kValueTextMax];
    char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* p = sci;
    char* o = out;
    if (*p == '-') {
        *o++ = '-';
        ++p;
    }
    char digits[20];
    int ndigits = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[ndigits++] = *p;
    int exponent = 0;
    std::from_chars(p[1] == '+' ? p + 2 : p + 1, end, exponent);
    // The decimal point sits after `decpt` digits: v = 0.d1d2d3... * 10^decpt.
    int decpt = exponent + 1;

    if (decpt <= -4 || decpt > 16) {
        *o++ = digits[0];
        if (ndigits > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, std::size_t(ndigits - 1));
            o += ndigits - 1;
        }
        *o++ = 'e';
        int e = decpt - 1;
        *o++ = e < 0 ? '-' : '+';
        if (e < 0) e = -e;
        o = put_digits(o, std::uint64_t(e), e >= 100 ? 3 : 2);
    } else if (decpt <= 0) {
        *o++ = '0';
        *o++ = '.';
        for (int i = 0; i < -decpt; ++i) *o++ = '0';
        std::memcpy(o, digits, std::size_t(ndigits));
        o += ndigits;
    } else if (decpt >= ndigits) {
        std::memcpy(o, digits, std::size_t(ndigits));
        o += ndigits;
        for (int i = ndigits; i < decpt; ++i) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
    } else {
        std::memcpy(o, digits, std::size_t(decpt));
        o += decpt;
        *o++ = '.';
        std::memcpy(o, digits + decpt, std::size_t(ndigits - decpt));
        o += ndigits - decpt;
    }
    return std::size_t(o - out);
}

std::size_t write_timestamp_ns(std::int64_t ns, char* out) noexcept {
    if (ns == kNaT) return put(out, "NaT");
    constexpr std::int64_t kDay = 86'400'000'000'000;
    std::int64_t days = ns / kDay;
    std::int64_t in_day = ns % kDay;
    if (in_day < 0) {
        in_day += kDay;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    std::int64_t secs = in_day / 1'000'000'000;
    std::int64_t frac = in_day % 1'000'000'000;  // nanoseconds within the second
    char* o = put_digits(out, std::uint64_t(year), 4);  // datetime64[ns] spans the years 1677-2262
    *o++ = '-';
    o = put_digits(o, std::uint64_t(month), 2);
    *o++ = '-';
    o = put_digits(o, std::uint64_t(day), 2);
    *o++ = ' ';
    o = put_digits(o, std::uint64_t(secs / 3600), 2);
    *o++ = ':';
    o = put_digits(o, std::uint64_t(secs / 60 % 60), 2);
    *o++ = ':';
    o = put_digits(o, std::uint64_t(secs % 60), 2);
    if (frac % 1000 != 0) {
        *o++ = '.';
        o = put_digits(o, std::uint64_t(frac), 9);
    } else if (frac != 0) {
        *o++ = '.';
        o = put_digits(o, std::uint64_t(frac / 1000), 6);
    }
    return std::size_t(o - out);
}

}  // namespace orva::kernels

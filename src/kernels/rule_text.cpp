/*
 * Quotes names and values for rule text by doubling backquotes or by backslash escapes, and undoes
 * the name quoting.
 */
#include "kernels/rule_text.hpp"

namespace orva::kernels::rule_text {

std::string quoted_name(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out.push_back('`');
        out.push_back(c);
    }
    return out + "`";
}

std::string unquoted_name(std::string_view token) {
    if (token.size() < 2 || token.front() != '`' || token.back() != '`') return std::string(token);
    std::string out;
    for (std::size_t i = 1; i + 1 < token.size(); ++i) {
        out.push_back(token[i]);
        // Skips the second backquote of a doubled pair, so the pair yields one.
        if (token[i] == '`') ++i;
    }
    return out;
}

std::string quoted_text(std::string_view value, char quote) {
    static const char* hex = "0123456789abcdef";
    std::string out(1, quote);
    // Unsigned, so UTF-8 bytes from 0x80 up fail the c < 0x20 test and are copied unchanged.
    for (unsigned char c : value) {
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // Two hex digits in every case: byte 0x1b gives 1 and b, byte 0x01 gives 0 and 1.
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + quote;
}

}  // namespace orva::kernels::rule_text

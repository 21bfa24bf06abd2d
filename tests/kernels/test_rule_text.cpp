/*
 * Checks that names and values written as rule text come back unchanged. Each awkward string is
 * quoted as a name and as a value, joined into an equality and parsed by the condition engine,
 * while other cases pin the exact escapes and the inverse for names.
 */
#include "kernels/rule_text.hpp"

#include "kernels/conditions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orva::kernels;

namespace {

// The explicit length 8 keeps the text after the nul, where a plain literal would stop. The bell
// literal is split because d and e are hex digits and would otherwise join the \x07 escape.
const std::vector<std::string> kAwkward = {
    "plain", "", "with space", "back`quote", "``", "a \"quoted\" word", "it's", "back\\slash", "line\nbreak",
    "tab\tand\rreturn", std::string("nul\0byte", 8), "bell\x07" "del\x7f", "caf\xc3\xa9", " and ", "`x` == 1"};

}  // namespace

TEST(RuleText, NamesAndValuesReadBackThroughTheConditionEngine) {
    for (const std::string& name : kAwkward) {
        for (const std::string& value : kAwkward) {
            for (char quote : {'"', '\''}) {
                std::string text = rule_text::quoted_name(name) + " == " + rule_text::quoted_text(value, quote);
                auto parsed = conditions::parse(text);
                ASSERT_TRUE(parsed.has_value()) << text;
                ASSERT_EQ(parsed->names, std::vector<std::string>{name}) << text;
                const auto& cmp = parsed->clauses.at(0).comparisons.at(0);
                EXPECT_EQ(cmp.values.at(0), conditions::Literal::of_text(value)) << text;
            }
        }
    }
}

TEST(RuleText, WrittenForms) {
    EXPECT_EQ(rule_text::quoted_name("a`b"), "`a``b`");
    EXPECT_EQ(rule_text::quoted_name("two\nlines"), "`two\nlines`");
    EXPECT_EQ(rule_text::quoted_text("say \"hi\"\\\n"), "\"say \\\"hi\\\"\\\\\\n\"");
    EXPECT_EQ(rule_text::quoted_text("it's", '\''), "'it\\'s'");
    EXPECT_EQ(rule_text::quoted_text("it's"), "\"it's\"");
    EXPECT_EQ(rule_text::quoted_text(std::string("\x01\x1f\x7f", 3)), "\"\\x01\\x1f\\x7f\"");
}

TEST(RuleText, UnquotedNameUndoesQuotedName) {
    for (const std::string& name : kAwkward) EXPECT_EQ(rule_text::unquoted_name(rule_text::quoted_name(name)), name);
    EXPECT_EQ(rule_text::unquoted_name("bare"), "bare");
    // A lone backquote is not an enclosing pair, so it comes back as it stands.
    EXPECT_EQ(rule_text::unquoted_name("`"), "`");
}

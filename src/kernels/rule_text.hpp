// Writing names and values into rule text so that the condition engine reads them back exactly.
#pragma once

#include <string>
#include <string_view>

namespace orva::kernels::rule_text {

// A name between backquotes, each backquote in it doubled (line breaks stay as they are).
std::string quoted_name(std::string_view name);

// The name a backquoted token stands for: the outer backquotes removed, doubled ones made single.
// A token that is not backquoted is its own name.
std::string unquoted_name(std::string_view token);

// A value between `quote` characters, with backslashes, the quote, line breaks, tabs and other
// control characters escaped.
std::string quoted_text(std::string_view value, char quote = '"');

}  // namespace orva::kernels::rule_text

#pragma once

#include <string>
#include <string_view>

namespace framework {

// The text in double quotes with quotes, backslashes and control characters escaped, as error values
// show their messages in debug output ("\n", "\0", "\u{1b}").
[[nodiscard]] std::string debug_quoted(std::string_view text);

} // namespace framework

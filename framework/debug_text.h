#pragma once

#include "framework/quoted.h"

#include <string>
#include <string_view>

namespace framework {

// The text in double quotes with quotes, backslashes and control characters escaped, as error values
// show their messages in debug output ("\n", "\0", "\u{1b}").
[[nodiscard]] inline std::string debug_quoted(std::string_view text) { return quoted(text, QuoteStyle::Debug); }

} // namespace framework

#pragma once

#include <string>
#include <string_view>

// The one escaper for text the framework puts between double quotes: the debug view of a message,
// and a string literal in a script the framework writes into a page.
namespace framework {

enum class QuoteStyle {
    // As error values show their messages in debug output: "\n", "\0", "\u{1b}", DEL escaped too.
    Debug,
    // A JSON string literal that may also stand inside an HTML <script> element: "<", ">" and "&"
    // become "\u003c", "\u003e" and "\u0026", so no label can close the element or open a comment.
    Script,
};

// The text in double quotes with quotes, backslashes and control characters escaped in that style.
[[nodiscard]] std::string quoted(std::string_view text, QuoteStyle style);

} // namespace framework

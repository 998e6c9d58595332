#include "framework/quoted.h"

#include <cstdio>

// One pass over the text; the styles differ only in what else they escape and how a code point is
// written ("\u{1b}" for a reader of debug output, "\u001b" for a JSON or JavaScript parser).
namespace framework {

std::string quoted(std::string_view text, QuoteStyle style) {
    const bool debug = style == QuoteStyle::Debug;
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\0':
            if (debug) {
                out += "\\0";
                continue;
            }
            break;
        default: break;
        }
        const bool escaped = byte < 0x20 || (debug ? byte == 0x7f : c == '<' || c == '>' || c == '&');
        if (!escaped) {
            out += c;
            continue;
        }
        char buffer[12];
        if (debug)
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(byte));
        else
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(byte));
        out += buffer;
    }
    out += '"';
    return out;
}

} // namespace framework

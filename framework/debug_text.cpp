/*
 * Makes a text printable in double quotes, byte by byte; bytes from 0x80 up pass unchanged, so
 * UTF-8 sequences stay whole.
 */
#include "framework/debug_text.h"

#include <cstdio>

namespace framework {

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Unsigned, since a plain char can be negative from 0x80 up and would then pass the test
        // for control characters.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                char buffer[12];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", byte);
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

} // namespace framework

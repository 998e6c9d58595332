#include "framework/page_script.h"

#include <cctype>
#include <cstdio>

namespace framework {
namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// A JSON string literal.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

} // namespace

std::string page_global(std::string_view scheme) { return "__" + upper(scheme) + "__"; }
std::string page_dispatcher(std::string_view scheme) { return "__" + upper(scheme) + "_DISPATCH__"; }

std::string page_init_script(std::string_view scheme, std::string_view label) {
    return "window." + page_global(scheme) + " = Object.freeze({ label: " + quoted(label) + " });";
}

} // namespace framework

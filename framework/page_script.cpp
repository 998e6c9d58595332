#include "framework/page_script.h"

#include <cctype>
#include <cstdio>
#include <memory>

#include <glib.h>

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

std::string page_init_script_hash(std::string_view scheme) {
    std::string script = page_init_script(scheme, "");
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(script.data()), static_cast<gssize>(script.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(sum, digest, &length);
    g_checksum_free(sum);
    std::unique_ptr<gchar, decltype(&g_free)> b64(g_base64_encode(digest, length), g_free);
    return "'sha256-" + std::string(b64.get()) + "'";
}

} // namespace framework

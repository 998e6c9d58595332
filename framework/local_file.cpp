/*
 * Converts a file URI to a path through GLib, which also decodes percent escapes, then filters the
 * result by host.
 */
#include "framework/local_file.h"

#include "framework/handles.h"

namespace framework {

std::optional<std::string> local_file_path(std::string_view uri) {
    std::string text(uri);
    // c_str() would stop at an embedded NUL, so a truncated name would be converted.
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    gchar* host_out = nullptr;
    GCharPtr path(g_filename_from_uri(text.c_str(), &host_out, nullptr));
    GCharPtr host(host_out);
    if (!path)
        return std::nullopt;
    if (host && *host && g_ascii_strcasecmp(host.get(), "localhost") != 0)
        return std::nullopt;
    return std::string(path.get());
}

} // namespace framework

/*
 * Turns launch at login on and off by writing or removing one desktop entry in the user's
 * autostart directory, and tells whether that entry starts the running program. Writing sends the
 * program path through two layers of escaping, Exec quoting first and key file escaping second;
 * reading undoes them in the opposite order, GLib's key file reader first and exec_program second.
 * The two directions must stay exact inverses, or is_enabled answers false for an entry that
 * set_enabled has just written. No state is kept here: the file itself is the setting.
 */
#include "autostart.h"

#include "framework/handles.h"
#include "framework/unique_fd.h"
#include "framework/write_all.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

namespace autostart {
namespace {

std::string system_text(int error) { return std::system_category().message(error); }

// Started through env when the path holds a "%": GLib looks the first word of Exec up as it stands,
// "%%" included, and refuses an entry whose program it does not find.
constexpr std::string_view launcher = "env";

// A string value of a key file: backslash, line breaks and tabs escaped.
std::string key_file_escaped(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

// The program an Exec value starts: quotes and escapes undone, the launcher passed over, "%%" back
// to "%".
std::optional<std::string> exec_program(const char* exec) {
    // An empty value or an unclosed quote makes GLib's parser fail, which gives no program rather
    // than an empty one.
    gint argc = 0;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(exec, &argc, &argv, nullptr))
        return std::nullopt;
    framework::GStrvPtr args(argv);
    // The launcher is skipped only when a word follows it: env "/opt/a%%b" yields /opt/a%%b, while
    // a lone env is taken as the program itself.
    int first = argc > 1 && args.get()[0] == launcher ? 1 : 0;
    std::string program = argc > 0 ? args.get()[first] : "";
    std::string out;
    // A doubled "%" is copied once and its twin skipped, so /opt/a%%b becomes /opt/a%b; a single
    // "%" stays as it is.
    for (std::size_t i = 0; i < program.size(); ++i) {
        out += program[i];
        if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%')
            ++i;
    }
    return out;
}

// The text goes to a sibling file that then replaces the entry. Being in the same directory, both
// names lie on one file system, which rename needs, and a reader meets either the old entry or the
// whole new one.
framework::Result<void> write_atomically(const std::filesystem::path& path, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected(ec.message());
    std::string temp = path.string() + ".tmp";
    // O_TRUNC clears what an interrupted run left under this name; O_NOFOLLOW makes the open fail
    // if the name is a symbolic link.
    framework::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return std::unexpected(system_text(errno));
    if (!framework::write_all(fd.get(), text)) {
        // Saved first, since closing and unlinking may overwrite errno.
        int e = errno;
        fd.reset();
        ::unlink(temp.c_str());
        return std::unexpected(system_text(e));
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // empty file. The result of close counts as well, because some file systems report a failed
    // write only there.
    if (::fsync(fd.get()) != 0 || fd.close() != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return std::unexpected(system_text(e));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return std::unexpected(system_text(e));
    }
    return {};
}

} // namespace

std::filesystem::path entry_path(const framework::App& app) {
    return std::filesystem::path(g_get_user_config_dir()) / "autostart" / (app.context().identifier + ".desktop");
}

std::string exec_value(std::string_view program) {
    std::string quoted = program.contains('%') ? std::string(launcher) + " \"" : "\"";
    for (char c : program) {
        // These four keep a special meaning inside double quotes and need a backslash. A "$" thus
        // becomes \$ here and \\$ once key_file_escaped has doubled the backslash.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
        if (c == '%')
            quoted += '%';
    }
    quoted += '"';
    return quoted;
}

std::string entry_text(std::string_view program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Pixmora\n"
           "Comment=Bildschirmfotos aufnehmen und beschriften\n"
           "Exec=" +
           key_file_escaped(exec_value(program)) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

framework::Result<void> set_enabled(const framework::App& app, bool on) {
    std::filesystem::path path = entry_path(app);
    if (on) {
        const std::string& program = framework::program_path();
        if (program.empty())
            return std::unexpected(system_text(ENOENT));
        return write_atomically(path, entry_text(program));
    }
    // An entry that is already gone counts as switched off, so turning it off twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(system_text(errno));
    return {};
}

bool is_enabled(const framework::App& app) {
    framework::Owned<GKeyFile, g_key_file_free> file(g_key_file_new());
    if (!g_key_file_load_from_file(file.get(), entry_path(app).c_str(), G_KEY_FILE_NONE, nullptr))
        return false;
    // A missing Hidden key reads as false, so only an explicit true ends here.
    if (g_key_file_get_boolean(file.get(), "Desktop Entry", "Hidden", nullptr))
        return false;
    framework::GCharPtr exec(g_key_file_get_string(file.get(), "Desktop Entry", "Exec", nullptr));
    if (!exec)
        return false;
    auto program = exec_program(exec.get());
    // An entry that starts a copy of the program at another path counts as off; set_enabled then
    // overwrites it with the current path.
    return program && !program->empty() && *program == framework::program_path();
}

} // namespace autostart

// The model's defaults: the three preset shortcuts and the save folder, found through the desktop
// folder the user's session names.

#include "settings/internal.h"
#include "settings/settings.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace settings {
namespace detail {

// Appends to out without clearing it, so out must start empty to hold just this file. A failure
// partway leaves the bytes read so far in out; they count only when the result is Ok.
ReadResult read_file(const std::filesystem::path& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt read before any data arrives; the call is then simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return ReadResult::Failed;
        }
        // Zero bytes means the end of the file; a short read does not, so the loop goes on until
        // it sees zero.
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ReadResult::Ok;
}

// The desktop folder the user's session names in user-dirs.dirs (~/Schreibtisch on a German system):
// XDG_DESKTOP_DIR="$HOME/…" or an absolute path, read afresh each time as the desktop may rename it.
std::optional<std::filesystem::path> user_desktop_dir(const std::filesystem::path& home) {
    // An unset, empty or relative value falls back to .config under home.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path dirs = config && *config == '/' ? std::filesystem::path(config) : home / ".config";
    dirs /= "user-dirs.dirs";
    std::string text;
    if (read_file(dirs, text) != ReadResult::Ok)
        return std::nullopt;
    std::optional<std::filesystem::path> found;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline empties rest, which ends the loop after that line.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
        // The size test keeps the opening quote from passing as the closing one: a line that stops
        // right after it has 17 characters, the key's own length, and the length computed for
        // quoted would wrap below zero.
        if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"')
            continue;
        std::string value;
        std::string_view quoted = line.substr(key.size(), line.size() - key.size() - 1);
        for (std::size_t i = 0; i < quoted.size(); ++i) {
            // A backslash is dropped and the character after it kept as it is, so an escaped quote
            // becomes a plain one.
            if (quoted[i] == '\\' && i + 1 < quoted.size())
                ++i;
            value += quoted[i];
        }
        // For $HOME/Schreibtisch, substr(6) gives Schreibtisch. Leaving the slash on would make
        // the right side absolute, and the path operator would then discard home. A later matching
        // line replaces an earlier one.
        if (value == "$HOME")
            found = home;
        else if (value.starts_with("$HOME/"))
            found = home / value.substr(6);
        else if (value.starts_with('/'))
            found = value;
    }
    return found;
}

} // namespace detail

Hotkeys Hotkeys::defaults() {
    Hotkeys h;
    h.fullscreen = "CmdOrCtrl+Shift+1";
    h.area = "CmdOrCtrl+Shift+2";
    h.ocr = "Control+Alt+CmdOrCtrl+O";
    return h;
}

std::filesystem::path Settings::save_folder() const {
    if (custom_save_folder)
        return *custom_save_folder;
    const char* home = std::getenv("HOME");
    if (!home)
        return "/tmp";
    if (*home)
        if (auto desktop = detail::user_desktop_dir(home))
            return *desktop;
    return std::filesystem::path(home) / "Desktop";
}

} // namespace settings

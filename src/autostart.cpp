#include "autostart.h"

#include "context.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace autostart {
namespace {

std::filesystem::path entry_path() {
    return std::filesystem::path(g_get_user_config_dir()) / "autostart" /
           (std::string(pixmora_lib::app_identifier) + ".desktop");
}

std::string program_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("pixmora") : exe.string();
}

} // namespace

bool is_enabled() {
    std::ifstream in(entry_path());
    if (!in)
        return false;
    for (std::string line; std::getline(in, line);)
        if (line == "Hidden=true")
            return false;
    return true;
}

framework::Result<void> set_enabled(framework::App&, bool on) {
    auto path = entry_path();
    std::error_code ec;
    if (!on) {
        if (!std::filesystem::remove(path, ec) && ec)
            return std::unexpected(ec.message());
        return {};
    }
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected(ec.message());
    std::string text = "[Desktop Entry]\nType=Application\nName=Pixmora\nExec=\"" + program_path() +
                       "\"\nX-GNOME-Autostart-enabled=true\n";
    auto temp = path;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return std::unexpected(std::string(std::strerror(errno)));
        out << text;
        out.flush();
        if (!out)
            return std::unexpected(std::string(std::strerror(errno)));
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp);
        return std::unexpected(ec.message());
    }
    return {};
}

} // namespace autostart

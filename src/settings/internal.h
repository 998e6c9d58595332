#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What the store and the desktop-folder lookup share: reading a small file whole.
namespace settings::detail {

inline constexpr std::string_view log_target = "pixmora_lib::settings";

enum class ReadResult { Ok, Missing, Failed };

// Reads the whole file into out.
ReadResult read_file(const std::filesystem::path& path, std::string& out);

// The desktop folder the session names in user-dirs.dirs, if any.
std::optional<std::filesystem::path> user_desktop_dir(const std::filesystem::path& home);

} // namespace settings::detail

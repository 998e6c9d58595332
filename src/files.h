#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

// The file helpers beneath saving: naming a free file and writing a marked screenshot.
namespace files {

// A failed file-system step: its error code and the text shown to the user.
struct IoError {
    std::error_code code;
    std::string text;
};

// ": " and the path, for a text shown to the user or logged; empty, with a warning record, for a
// path that is not UTF-8 (a JSON string or a D-Bus message cannot carry it).
[[nodiscard]] std::string shown_path(const std::filesystem::path& path);

// The error of the last system call, with the system's text.
[[nodiscard]] IoError io_error_from_errno(int error_number);
[[nodiscard]] IoError io_error(std::error_code code);

// Marks a file as a screen capture, as the desktop's own screenshots are marked.
inline constexpr const char* screen_capture_attribute = "user.com.apple.metadata:kMDItemIsScreenCapture";
// A binary property list whose single object is the boolean true.
inline constexpr std::array<std::uint8_t, 42> screen_capture_value = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0x09, 0x08, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09,
};

// Sets an extended attribute on an open file; fsetxattr's contract (0, or -1 with errno).
using AttributeSetter = int (*)(int fd, const char* name, const void* value, std::size_t size, int flags);

// Writes the bytes through a temporary file beside the path and renames it over the path, so an
// existing file is replaced whole or not at all; a failed write leaves no partial file. The file
// carries the screen-capture mark; a file system without user attributes only gives a warning.
// `set_attribute` replaces fsetxattr (for tests); null means fsetxattr.
[[nodiscard]] std::expected<void, IoError> write_screenshot(const std::filesystem::path& path,
                                                            std::span<const std::uint8_t> bytes,
                                                            AttributeSetter set_attribute = nullptr);

// Reserves a free name in the folder by creating it, empty and exclusively: the name itself, else
// "stem 2.ext", "stem 3.ext" and so on. Two callers racing for one name get two different files.
[[nodiscard]] std::expected<std::filesystem::path, IoError> unique_path(const std::filesystem::path& folder,
                                                                        const std::string& file_name);

} // namespace files

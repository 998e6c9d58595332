#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace framework {

// Writes every byte to fd, going on after short writes and EINTR. On failure returns false with
// errno set by the failing write.
[[nodiscard]] bool write_all(int fd, std::span<const std::byte> bytes);
[[nodiscard]] inline bool write_all(int fd, std::string_view text) {
    return write_all(fd, std::as_bytes(std::span(text.data(), text.size())));
}

} // namespace framework

/*
 * Calls write repeatedly until the span is empty or a call fails.
 */
#include "framework/write_all.h"

#include <cerrno>

#include <unistd.h>

namespace framework {

bool write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // If 3 of 10 bytes were taken, the next pass offers the remaining 7.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace framework

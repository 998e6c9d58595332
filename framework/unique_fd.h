#pragma once

// The owner of a file descriptor: closed on every path out, and closable early where a failing
// close must be seen (a full disk can show up only there).

#include <unistd.h>

#include <utility>

namespace framework {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }
    // Gives the descriptor away; the caller closes it.
    [[nodiscard]] int release() noexcept { return std::exchange(m_fd, -1); }
    // Closes now and returns close()'s result (0 when there was nothing to close).
    [[nodiscard]] int close() noexcept {
        if (m_fd < 0)
            return 0;
        return ::close(std::exchange(m_fd, -1));
    }
    void reset() noexcept {
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }

private:
    int m_fd = -1;
};

} // namespace framework

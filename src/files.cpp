#include "files.h"

#include "framework/log.h"
#include "framework/write_all.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace files {
namespace {

constexpr std::string_view log_target = "pixmora_lib::files";

// Closes on every path out; the destructor never throws.
class Fd {
  public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }
    // Closes now, so that a failing close is seen (a full disk can show up only here).
    [[nodiscard]] int close() {
        int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

  private:
    int m_fd;
};

std::string temporary_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    return "." + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
           std::to_string(random() % 1000000) + ".tmp";
}

// A new file beside the target that nobody else can have opened.
std::expected<std::pair<std::filesystem::path, int>, IoError>
create_temporary(const std::filesystem::path& target) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate =
            target.parent_path() / ("." + target.filename().native() + temporary_suffix());
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            return std::pair{candidate, fd};
        if (errno != EEXIST)
            return std::unexpected(io_error_from_errno(errno));
    }
    return std::unexpected(io_error_from_errno(EEXIST));
}

} // namespace

IoError io_error_from_errno(int error_number) {
    return io_error(std::error_code(error_number, std::generic_category()));
}

IoError io_error(std::error_code code) {
    return IoError{code, code.message()};
}

std::expected<void, IoError> write_screenshot(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes,
                                              AttributeSetter set_attribute) {
    if (!set_attribute)
        set_attribute = ::fsetxattr;
    if (!path.has_filename())
        return std::unexpected(io_error_from_errno(EISDIR));

    auto created = create_temporary(path);
    if (!created)
        return std::unexpected(created.error());
    auto [temporary, raw_fd] = *created;
    Fd fd(raw_fd);
    auto discard = [&temporary](int error_number) {
        ::unlink(temporary.c_str());
        return std::unexpected(io_error_from_errno(error_number));
    };

    if (!framework::write_all(fd.get(), std::as_bytes(bytes)))
        return discard(errno);

    std::optional<IoError> mark_error;
    if (set_attribute(fd.get(), screen_capture_attribute, screen_capture_value.data(),
                      screen_capture_value.size(), 0) != 0) {
        int err = errno;
        if (err == ENOTSUP) {
            framework::log::warn(log_target, "Bildschirmfoto-Markierung nicht möglich: " + path.string() +
                                                 ": " + io_error_from_errno(err).text);
        } else {
            mark_error = io_error_from_errno(err);
        }
    }

    if (fd.close() != 0)
        return discard(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return discard(errno);
    // The file stays written; the caller still learns that it carries no mark.
    if (mark_error)
        return std::unexpected(*mark_error);
    return {};
}

std::expected<std::filesystem::path, IoError> unique_path(const std::filesystem::path& folder,
                                                          const std::string& file_name) {
    auto reserve = [](const std::filesystem::path& candidate) -> std::expected<bool, IoError> {
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno == EEXIST)
            return false;
        return std::unexpected(io_error_from_errno(errno));
    };

    std::filesystem::path candidate = folder / file_name;
    auto first = reserve(candidate);
    if (!first)
        return std::unexpected(first.error());
    if (*first)
        return candidate;

    std::string stem = file_name;
    std::string extension;
    if (auto dot = file_name.rfind('.'); dot != std::string::npos) {
        stem = file_name.substr(0, dot);
        extension = file_name.substr(dot + 1);
    }
    for (std::uint64_t n = 2; n <= std::numeric_limits<std::uint32_t>::max(); ++n) {
        candidate = folder / (stem + " " + std::to_string(n) + "." + extension);
        auto taken = reserve(candidate);
        if (!taken)
            return std::unexpected(taken.error());
        if (*taken)
            return candidate;
    }
    return std::unexpected(io_error_from_errno(EEXIST));
}

} // namespace files

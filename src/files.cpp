#include "files.h"

#include "framework/log.h"
#include "framework/unique_fd.h"
#include "framework/utf8.h"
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

// Makes a finished rename last: without it a crash can leave the folder naming the empty file the
// name was reserved with. A folder that cannot be synced changes nothing of the save itself.
void sync_folder(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    framework::UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.get());
}

} // namespace

std::string shown_path(const std::filesystem::path& path) {
    if (framework::utf8::valid(path.native()))
        return ": " + path.native();
    framework::log::warn(log_target, "Ein Pfad ist kein gültiges UTF-8 und wird nicht gezeigt");
    return {};
}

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
    framework::UniqueFd fd(raw_fd);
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
            framework::log::warn(log_target, "Bildschirmfoto-Markierung nicht möglich" + shown_path(path) + ": " +
                                                 io_error_from_errno(err).text);
        } else {
            mark_error = io_error_from_errno(err);
        }
    }

    // The bytes reach the disk before the name does: a crash after the rename must not leave an
    // empty or partial file under it.
    if (::fsync(fd.get()) != 0)
        return discard(errno);
    if (fd.close() != 0)
        return discard(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return discard(errno);
    sync_folder(path);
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

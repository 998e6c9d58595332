// The store: the one holder of the current settings, loaded from and written atomically to its file.

#include "settings/internal.h"
#include "settings/settings.h"

#include "framework/log.h"
#include "framework/utf8.h"
#include "framework/write_all.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace settings {
namespace {

using detail::log_target;
using detail::read_file;
using detail::ReadResult;

std::expected<void, files::IoError> write_synced(const std::filesystem::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(files::io_error_from_errno(errno));
    if (!framework::write_all(fd, text)) {
        int err = errno;
        ::close(fd);
        return std::unexpected(files::io_error_from_errno(err));
    }
    // Without this a crash soon after the rename can leave an empty settings.json behind.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(files::io_error_from_errno(err));
    }
    if (::close(fd) != 0)
        return std::unexpected(files::io_error_from_errno(errno));
    return {};
}

std::filesystem::path bad_path(const std::filesystem::path& path) {
    std::filesystem::path bad = path;
    bad += ".bad";
    return bad;
}

// Keeps the file at path as "<path>.bad". A second name for the same file leaves path in place
// until the new settings replace it, and works for a file nobody may read. Where that is refused
// (a folder in its place, a file system without links) the file is moved; the answer then says
// so, and the caller moves it back if the new file cannot take its place.
std::expected<bool, files::IoError> keep_as_bad(const std::filesystem::path& path) {
    std::filesystem::path bad = bad_path(path);
    std::filesystem::path staging = path;
    staging += ".bad.tmp";
    ::unlink(staging.c_str());
    if (::link(path.c_str(), staging.c_str()) == 0) {
        if (::rename(staging.c_str(), bad.c_str()) != 0) {
            int err = errno;
            ::unlink(staging.c_str());
            return std::unexpected(files::io_error_from_errno(err));
        }
        return false;
    }
    if (errno == ENOENT)
        return false;
    if (::rename(path.c_str(), bad.c_str()) != 0) {
        if (errno == ENOENT)
            return false;
        return std::unexpected(files::io_error_from_errno(errno));
    }
    return true;
}

} // namespace

Store::Store(std::filesystem::path path, Settings settings, bool keep_bad)
    : m_path(std::move(path)), m_settings(std::move(settings)), m_keep_bad(keep_bad) {}

Store::Store(Store&& other) noexcept : m_path(std::move(other.m_path)), m_keep_bad(other.m_keep_bad) {
    std::lock_guard lock(other.m_mutex);
    m_settings = std::move(other.m_settings);
}

Store Store::load(const std::filesystem::path& path) {
    std::string text;
    switch (read_file(path, text)) {
    case ReadResult::Missing:
        return Store(path, Settings{}, false);
    case ReadResult::Failed:
        // It is there but cannot be read (no permission, an I/O error): keep it for the user too.
        return Store(path, Settings{}, true);
    case ReadResult::Ok:
        break;
    }
    if (!framework::utf8::valid(text))
        return Store(path, Settings{}, true);
    auto parsed = from_text(text);
    if (!parsed) {
        framework::log::warn(log_target, "Einstellungen unlesbar, nutze Vorgaben: " + parsed.error());
        return Store(path, Settings{}, true);
    }
    return Store(path, std::move(*parsed), false);
}

Settings Store::get() const {
    std::lock_guard lock(m_mutex);
    return m_settings;
}

std::expected<void, files::IoError> Store::set(Settings settings) {
    std::lock_guard writing(m_write_mutex);
    if (m_path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(m_path.parent_path(), ec);
        if (ec)
            return std::unexpected(files::io_error(ec));
    }
    auto text = to_pretty_text(settings);
    if (!text)
        return std::unexpected(files::IoError{std::make_error_code(std::errc::io_error), text.error()});

    std::filesystem::path temporary = m_path;
    temporary.replace_extension("json.tmp");
    if (auto written = write_synced(temporary, *text); !written)
        return std::unexpected(written.error());

    // The user's unusable file would be lost under the defaults: keep it for them.
    bool moved_away = false;
    if (m_keep_bad) {
        auto kept = keep_as_bad(m_path);
        if (!kept) {
            ::unlink(temporary.c_str());
            return std::unexpected(kept.error());
        }
        moved_away = *kept;
    }
    if (::rename(temporary.c_str(), m_path.c_str()) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        if (moved_away)
            ::rename(bad_path(m_path).c_str(), m_path.c_str());
        return std::unexpected(files::io_error_from_errno(err));
    }
    m_keep_bad = false;

    std::lock_guard lock(m_mutex);
    m_settings = std::move(settings);
    return {};
}

} // namespace settings

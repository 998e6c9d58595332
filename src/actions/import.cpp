// Importing images: from the clipboard, from a file named by the caller or picked in a dialog; each
// is delivered to the editor at the pointer.

#include "actions/internal.h"

#include "clipboard/gtk.h"
#include "files.h"
#include "framework/local_file.h"
#include "framework/log.h"
#include "framework/open_dialog.h"
#include "framework/unique_fd.h"
#include "imaging/codec.h"
#include "windows.h"

#include <array>
#include <cerrno>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace actions {
namespace {

using namespace detail;

constexpr std::size_t max_file_bytes = std::size_t{256} << 20;

// Reads a regular file whole, at most max_file_bytes, without blocking on a FIFO or a device.
std::expected<std::vector<std::uint8_t>, std::string> read_image_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::unexpected(files::io_error_from_errno(errno).text);
    framework::UniqueFd owner(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(files::io_error_from_errno(errno).text);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_file_bytes)
        return failure(imaging::ImageError::Decoding);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::array<std::uint8_t, 1 << 16> chunk;
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(files::io_error_from_errno(errno).text);
        }
        if (n == 0)
            break;
        if (bytes.size() + static_cast<std::size_t>(n) > max_file_bytes)
            return failure(imaging::ImageError::Decoding);
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    return bytes;
}

Result<void> deliver_imported(framework::App& app, const imaging::ImagePtr& image) {
    auto point = pointer();
    if (!point)
        return std::unexpected(point.error());
    return deliver(app, image, CaptureKind::Imported, capture::Rect{point->x, point->y, 0, 0}, 1);
}

} // namespace

Result<void> load_clipboard(framework::App& app) {
    auto read = clipboard::gtk::read_image();
    if (!read)
        return failure(read.error());
    if (!*read) {
        output::notify("Kein Bild", "Die Zwischenablage enthält kein Bild.");
        return {};
    }
    auto image = imaging::codec::decode(**read);
    if (!image)
        return failure(imaging::ImageError::Decoding);
    return deliver_imported(app, *image);
}

Result<void> open_file(framework::App& app, const std::string& path) {
    auto bytes = read_image_file(path);
    if (!bytes)
        return std::unexpected(bytes.error());
    // A large image takes seconds to decode: the editor is shown first, in the state it is in, so
    // that the request is seen to be under way; the image follows once it is decoded.
    if (auto shown = windows::show_editor(app, settings_copy(app).always_on_top); !shown)
        framework::log::warn(log_target, shown.error());
    auto image = imaging::codec::decode(*bytes);
    // The file's bytes are not needed beside the decoded image and the PNG made from it.
    std::vector<std::uint8_t>().swap(*bytes);
    if (!image)
        return failure(imaging::ImageError::Decoding);
    framework::log::info(log_target, "Bild geöffnet: " + std::to_string((*image)->width) + " × " +
                                         std::to_string((*image)->height));
    return deliver_imported(app, *image);
}

void open_file_in_background(const framework::App& app, std::string path, std::string target) {
    app.workers().submit([app = framework::App(app), path = std::move(path), target = std::move(target)]() mutable {
        if (auto opened = open_file(app, path); !opened)
            framework::log::error(target, opened.error());
        app.release_memory_soon();
    });
}

Result<void> pick_and_open_file(framework::App& app) {
    framework::OpenDialogOptions options;
    options.title = "Bild öffnen";
    options.filters.push_back({"Bilder", {"png", "jpg", "jpeg", "gif", "heic", "tiff", "webp"}});
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto chosen_future = answer->get_future();
    framework::open_file_dialog(app, std::move(options),
                                [answer](std::optional<std::string> uri) { answer->set_value(std::move(uri)); });
    std::optional<std::string> chosen = chosen_future.get();
    if (!chosen)
        return {};
    std::optional<std::string> path = chosen->starts_with("/") ? chosen : framework::local_file_path(*chosen);
    if (!path)
        return std::unexpected(std::string("URL is not a valid path"));
    return open_file(app, *path);
}

} // namespace actions

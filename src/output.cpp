/*
 * Turns an image into PNG or JPEG bytes and puts them in a file, and passes notifications on to
 * the desktop. Both save functions and save_as first let at_point_size make a reduced copy, where
 * a null pointer means that the image is used as it is. save then picks the format from the
 * settings and the picture, while save_as takes it from the path. Errors from the imaging and
 * files functions are wrapped as OutputError and returned; notify stands apart and just logs its
 * failures.
 */
#include "output.h"

#include "framework/log.h"
#include "framework/notify.h"
#include "framework/utf8.h"
#include "imaging/codec.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <unistd.h>

namespace output {
namespace {

constexpr std::string_view log_target = "pixmora_lib::output";

OutputError image_error(imaging::ImageError e) {
    return OutputError{OutputError::Image{e}};
}
OutputError io_error(files::IoError e) {
    return OutputError{OutputError::Io{std::move(e)}};
}

// Rounds half away from zero and keeps the result between 1 and the largest 32-bit value, so that
// a side is never zero: 667.33 gives 667, 2.5 gives 3 and 0.4 gives 1.
std::size_t to_pixels(double value) {
    double rounded = std::round(value);
    // The negated comparison also catches NaN, which then ends up as 1.
    if (!(rounded > 0))
        return 1;
    if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::size_t>(rounded);
}

// The image at one pixel per point when asked for and the scale is above 1, else as it is.
std::expected<imaging::ImagePtr, OutputError> at_point_size(const imaging::Image& image, bool downscale,
                                                            double scale) {
    // Null is a success here and means that no reduction was needed; a NaN scale takes this way
    // too.
    if (!downscale || !(scale > 1.0))
        return nullptr;
    // At scale 2 an image 2880 pixels wide becomes 1440 wide.
    std::size_t width = to_pixels(image.width / scale);
    std::size_t height = to_pixels(image.height / scale);
    auto resized = imaging::codec::resize(image, width, height);
    if (!resized)
        return std::unexpected(image_error(resized.error()));
    return *resized;
}

std::string file_name(std::chrono::system_clock::time_point when, std::string_view extension) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[64];
    // Dots stand between hours, minutes and seconds, so five past nine and seven seconds gives
    // "09.05.07".
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d um %H.%M.%S", &local);
    return "Pixmora " + std::string(stamp) + "." + std::string(extension);
}

// Ignores ASCII case, so "a.JPG" counts as JPEG. A file named just ".jpg" has no extension for
// std::filesystem and does not count.
bool is_jpeg_path(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (extension.empty())
        return false;
    extension.erase(0, 1);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return extension == "jpg" || extension == "jpeg";
}

} // namespace

std::string display_text(const OutputError& error) {
    if (const auto* image = std::get_if<OutputError::Image>(&error.value))
        return std::string(imaging::display_text(image->error));
    return "Speichern fehlgeschlagen: " + std::get<OutputError::Io>(error.value).error.text;
}

std::string debug_text(const OutputError& error) {
    if (const auto* image = std::get_if<OutputError::Image>(&error.value))
        return "Image(" + std::string(imaging::debug_name(image->error)) + ")";
    return "Io(" + std::get<OutputError::Io>(error.value).error.text + ")";
}

// Passes an empty png, which makes the other overload encode the image itself.
std::expected<std::filesystem::path, OutputError>
save(const imaging::Image& image, const settings::Settings& settings, double scale, const Clock& clock) {
    return save(image, {}, settings, scale, clock);
}

std::expected<std::filesystem::path, OutputError> save(const imaging::Image& image, std::span<const std::uint8_t> png,
                                                       const settings::Settings& settings, double scale,
                                                       const Clock& clock) {
    auto scaled = at_point_size(image, settings.downscale_on_save, scale);
    if (!scaled)
        return std::unexpected(scaled.error());
    // May refer to the reduced copy held by scaled, so it must not be used after the reset below.
    const imaging::Image& working = *scaled ? **scaled : image;

    auto format = imaging::codec::Format::Png;
    if (settings.save_format == settings::SaveFormat::Auto) {
        // The reduced pixels are judged, since they are what the file will hold.
        auto buffer = imaging::codec::pixels(working);
        if (!buffer)
            return std::unexpected(image_error(buffer.error()));
        if (imaging::looks_photographic(*buffer))
            format = imaging::codec::Format::Jpeg;
    }
    std::vector<std::uint8_t> encoded;
    std::span<const std::uint8_t> bytes = png;
    // The caller's bytes fit only a PNG of the unreduced image; otherwise, or when there are none,
    // the working image is encoded here.
    if (format != imaging::codec::Format::Png || *scaled || png.empty()) {
        auto made = imaging::codec::encode(working, format);
        if (!made)
            return std::unexpected(image_error(made.error()));
        encoded = std::move(*made);
        // bytes is a view into encoded, which therefore has to live until the write is done.
        bytes = encoded;
    }
    // The encoded bytes are enough from here on, so the reduced copy is let go before the disk
    // work.
    scaled->reset();

    std::filesystem::path folder = settings.save_folder();
    std::error_code ec;
    // An empty folder names the working directory, which exists; std refuses it as an argument.
    if (!folder.empty())
        std::filesystem::create_directories(folder, ec);
    if (ec)
        return std::unexpected(io_error(files::io_error(ec)));

    auto now = clock ? clock() : std::chrono::system_clock::now();
    auto path =
        files::unique_path(folder, file_name(now, format == imaging::codec::Format::Jpeg ? "jpg" : "png"));
    if (!path)
        return std::unexpected(io_error(path.error()));
    if (auto written = files::write_screenshot(*path, bytes); !written) {
        // The name was reserved empty; a failed write must not leave it behind.
        std::error_code size_ec;
        // A file that already holds some bytes, or whose size cannot be read, is left in place.
        if (std::filesystem::file_size(*path, size_ec) == 0 && !size_ec)
            ::unlink(path->c_str());
        return std::unexpected(io_error(written.error()));
    }
    return *path;
}

std::expected<void, OutputError> save_as(const imaging::Image& image, bool downscale_on_save,
                                         const std::filesystem::path& path, double scale) {
    if (!path.is_absolute())
        return std::unexpected(io_error(files::IoError{std::make_error_code(std::errc::invalid_argument),
                                                       "Der Pfad ist nicht absolut" + files::shown_path(path)}));
    // The path alone decides, so an unknown or absent extension gives PNG.
    auto format = is_jpeg_path(path) ? imaging::codec::Format::Jpeg : imaging::codec::Format::Png;
    auto scaled = at_point_size(image, downscale_on_save, scale);
    if (!scaled)
        return std::unexpected(scaled.error());
    auto bytes = imaging::codec::encode(*scaled ? **scaled : image, format);
    if (!bytes)
        return std::unexpected(image_error(bytes.error()));
    if (auto written = files::write_screenshot(path, *bytes); !written)
        return std::unexpected(io_error(written.error()));
    return {};
}

void notify(std::string_view title, std::string_view body) {
    // A text that is not UTF-8 is a path in another encoding (a save folder from user-dirs.dirs):
    // it cannot be shown, so it is left out.
    auto shown_part = [](std::string_view text) {
        // Title and body are checked separately, so a bad body still leaves the title visible.
        if (framework::utf8::valid(text))
            return std::string(text);
        framework::log::warn(log_target, "Pfad ist kein gültiges UTF-8 und fehlt in der Benachrichtigung");
        return std::string();
    };
    if (auto shown = framework::notify::send(shown_part(title), shown_part(body)); !shown)
        framework::log::warn(log_target, "Benachrichtigung fehlgeschlagen: " + shown.error());
}

} // namespace output

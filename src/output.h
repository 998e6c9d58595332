#pragma once

#include "files.h"
#include "imaging/imaging.h"
#include "settings/settings.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// Turning an image into a marked file on disk, and showing notifications.
namespace output {

// A failed save.
struct OutputError {
    struct Image {
        imaging::ImageError error;
    };
    struct Io {
        files::IoError error;
    };
    std::variant<Image, Io> value;
};

// The image error's own text, or "Speichern fehlgeschlagen: " with the file-system error.
[[nodiscard]] std::string display_text(const OutputError& error);
// "Image(Encoding)", "Io(...)".
[[nodiscard]] std::string debug_text(const OutputError& error);

// The local time that names a saved file.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Saves into the settings' save folder under "Pixmora <date> um <time>.png" (or ".jpg" for a
// photographic image with "saveFormat" "auto"), numbered when taken. `scale` is pixels per point.
// An empty clock reads the system clock.
[[nodiscard]] std::expected<std::filesystem::path, OutputError>
save(const imaging::Image& image, const settings::Settings& settings, double scale, const Clock& clock = {});

// The same for an image already encoded as `png`: those bytes are written as they are whenever the
// file is to be a PNG of the image unscaled, so a capture is not encoded twice.
[[nodiscard]] std::expected<std::filesystem::path, OutputError>
save(const imaging::Image& image, std::span<const std::uint8_t> png, const settings::Settings& settings,
     double scale, const Clock& clock = {});

// Saves at exactly that absolute path, replacing a file there; JPEG for ".jpg" and ".jpeg" in any
// case, else PNG.
[[nodiscard]] std::expected<void, OutputError> save_as(const imaging::Image& image, bool downscale_on_save,
                                                       const std::filesystem::path& path, double scale);

// Shows a notification; a failure is only logged.
void notify(std::string_view title, std::string_view body);

} // namespace output

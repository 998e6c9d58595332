#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// Images in memory and the platform-free parts of imaging.
namespace imaging {

// 8-bit RGBA with premultiplied alpha, top row first, rows of width * 4 bytes back to back.
// Shared and immutable once made: pass std::shared_ptr<const Image> around.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};
using ImagePtr = std::shared_ptr<const Image>;

// A zeroed buffer of `bytes` for pixels, in huge pages where the system has them: a 4K image is
// over 8,000 small pages, and on a virtual machine a fault on each costs more than decoding it.
[[nodiscard]] std::vector<std::uint8_t> pixel_buffer(std::size_t bytes);

enum class ImageError { Graphics, Encoding, Decoding };

// "Bild konnte nicht verarbeitet werden", "Bild konnte nicht kodiert werden", "Datei ist kein lesbares Bild".
[[nodiscard]] std::string_view display_text(ImageError error);
// "Graphics", "Encoding", "Decoding".
[[nodiscard]] std::string_view debug_name(ImageError error);

// Pixels as the photographic heuristic reads them: the same layout as Image.
struct PixelBuffer {
    std::vector<std::uint8_t> data;
    std::size_t width = 0;
    std::size_t height = 0;
};

// True when the sampled pixels are rich in distinct values, as photographs are.
[[nodiscard]] bool looks_photographic(const PixelBuffer& buffer);

} // namespace imaging

#pragma once

#include "imaging/imaging.h"
#include "imaging/pixel_ops.h"

#include <cstdint>
#include <span>
#include <vector>

// The format backends. Each decoder takes untrusted bytes and either fills `out` with a premultiplied
// RGBA image within `limits` and returns true, or returns false and leaves `out` empty.
namespace imaging::detail {

enum class Container { Unknown, Png, Jpeg, Gif, Tiff, WebP, Heif };

// The format as the leading bytes say, never from a file name.
[[nodiscard]] Container sniff(std::span<const std::uint8_t> bytes);

// What a decoder made good: MissingData when the data ended early, in the file or in a segment,
// and the image was completed in a plain colour (JPEG shows the missing part grey).
enum class Damage { None, MissingData };

// `damage`, when given, says whether a decoded image is complete.
[[nodiscard]] bool decode_image(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out,
                                Damage* damage = nullptr);

[[nodiscard]] bool decode_png(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out);
[[nodiscard]] bool decode_jpeg(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out,
                               Damage* damage = nullptr);
[[nodiscard]] bool decode_gif(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out);
[[nodiscard]] bool decode_tiff(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out);
[[nodiscard]] bool decode_webp(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out);
[[nodiscard]] bool decode_heif(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out);

// Encoders over a valid image (image_byte_size(image) != 0); false when the library fails.
// PNG is compressed in horizontal strips in parallel, `strips` of them, or when 0 as many as pay off
// on the processors at hand; the file is the same standard PNG either way.
[[nodiscard]] bool encode_png(const Image& image, std::vector<std::uint8_t>& out, std::size_t strips = 0);
[[nodiscard]] bool encode_jpeg(const Image& image, int quality, std::vector<std::uint8_t>& out);
[[nodiscard]] bool encode_tiff(const Image& image, std::vector<std::uint8_t>& out);

} // namespace imaging::detail

#pragma once

#include "imaging/imaging.h"

#include <cstddef>
#include <cstdint>

// Pixel arithmetic shared by the decoders, the encoders and resizing. Plain C++20.
namespace imaging::detail {

// What a decoder accepts of untrusted input.
struct Limits {
    std::uint64_t max_pixels = std::uint64_t{1} << 28;
    std::uint64_t max_side = 65535;
    // Encoded input larger than this is refused before any library sees it.
    std::uint64_t max_input_bytes = std::uint64_t{256} << 20;
    // A file's own size bounds the image it may declare: a few bytes claiming a large image would
    // otherwise cost the whole canvas before the first missing row is noticed. Any file may declare
    // an image whose decoding holds up to fill_floor_bytes of full-size buffers (see fillable);
    // beyond that, at most fill_pixels_per_byte for each byte of the file. That is more than the
    // codings give real images (LZW yields at most 4096 pixels for 12 bits, about 2731 a byte;
    // baseline JPEG about 512), and it keeps a file under 1 KiB well below 64 MB. Formats whose
    // coding has no useful bound (lossless WebP, fax TIFF) are held to it too.
    std::uint64_t fill_floor_bytes = std::uint64_t{40} << 20;
    std::uint64_t fill_pixels_per_byte = 4096;
};

// Deflate turns one byte into at most 1032 (a 258-byte match in two bits): the bound PNG and
// deflate-compressed data can be held to without refusing any real file.
inline constexpr std::uint64_t deflate_max_ratio = 1032;

// Bytes of a width x height RGBA buffer, or 0 when a side is 0 or the image exceeds the limits.
[[nodiscard]] std::size_t checked_rgba_size(std::uint64_t width, std::uint64_t height, const Limits& limits);

// Whether `input_bytes` of a file may declare an image of width x height (see Limits), for a decoder
// that holds `canvases` buffers of the image's RGBA size at its peak, its output included.
[[nodiscard]] bool fillable(std::uint64_t width, std::uint64_t height, std::uint64_t input_bytes,
                            const Limits& limits, unsigned canvases);

// Bytes of an image's own pixels, or 0 when its buffer does not match its size.
[[nodiscard]] std::size_t image_byte_size(const Image& image);

// round(c * a / 255), exact for every pair.
[[nodiscard]] inline std::uint8_t premultiply(std::uint8_t colour, std::uint8_t alpha) {
    const unsigned t = unsigned{colour} * alpha + 128;
    return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// round(p * 255 / a): re-premultiplying the result gives p back for every 0 <= p <= a, which keeps
// PNG round trips of premultiplied images lossless. Colour above alpha is clamped to full.
[[nodiscard]] inline std::uint8_t unpremultiply(std::uint8_t colour, std::uint8_t alpha) {
    if (alpha == 0) {
        return 0;
    }
    if (colour >= alpha) {
        return 255;
    }
    return static_cast<std::uint8_t>((2u * 255u * colour + alpha) / (2u * alpha));
}

// Straight RGBA to premultiplied, in place.
void premultiply_pixels(std::uint8_t* rgba, std::size_t pixel_count);
// Lowers colour above alpha to alpha, in place: premultiplied pixels from a file may break the rule.
void clamp_to_alpha(std::uint8_t* rgba, std::size_t pixel_count);
// Premultiplied RGBA to straight, in place.
void unpremultiply_pixels(std::uint8_t* rgba, std::size_t pixel_count);

// looks_photographic over a borrowed buffer, so the encoder can ask without copying the pixels.
[[nodiscard]] bool looks_photographic(const std::uint8_t* data, std::size_t size, std::size_t width,
                                      std::size_t height);

[[nodiscard]] bool is_opaque(const std::uint8_t* rgba, std::size_t pixel_count);

// zlib's Adler-32 of the bytes, continuing from `adler` (1 to start), sixteen bytes at a step.
[[nodiscard]] std::uint32_t adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size);

// Opaque premultiplied RGBA to RGB, as an opaque PNG stores it.
void rgba_to_rgb(const std::uint8_t* rgba, std::size_t pixel_count, std::uint8_t* rgb);

} // namespace imaging::detail

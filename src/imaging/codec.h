#pragma once

#include "imaging/imaging.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

// Decoding, encoding, pixel access and resizing over the image libraries.
namespace imaging::codec {

enum class Format { Png, Jpeg };

// Decodes the first image of PNG, JPEG, GIF, TIFF, WebP or HEIC bytes, recognised from the bytes.
// Bounded: at most 256 MiB of input, 2^28 pixels and 65535 per side; everything else is
// ImageError::Decoding.
[[nodiscard]] std::expected<ImagePtr, ImageError> decode(std::span<const std::uint8_t> bytes);

// A complete PNG file, or a JPEG file at quality 90.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ImageError> encode(const Image& image, Format format);

// A TIFF file with associated (premultiplied) alpha, as the clipboard offers beside PNG.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ImageError> encode_tiff(const Image& image);

[[nodiscard]] std::expected<PixelBuffer, ImageError> pixels(const Image& image);

// A new image of exactly that size, drawn with high-quality filtering.
[[nodiscard]] std::expected<ImagePtr, ImageError> resize(const Image& image, std::size_t width,
                                                         std::size_t height);

} // namespace imaging::codec

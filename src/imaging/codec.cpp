#include "imaging/codec.h"

#include "imaging/decoders.h"
#include "imaging/resize.h"

#include "framework/log.h"

#include <string>

namespace imaging::codec {

namespace {

constexpr int jpeg_quality = 90;
constexpr std::string_view log_target = "pixmora_lib::imaging";

} // namespace

std::expected<ImagePtr, ImageError> decode(std::span<const std::uint8_t> bytes) {
    Image image;
    detail::Damage damage = detail::Damage::None;
    if (!detail::decode_image(bytes, detail::Limits{}, image, &damage)) {
        return std::unexpected(ImageError::Decoding);
    }
    // The image opens as far as it goes; without a word its made-up part would pass for content.
    if (damage == detail::Damage::MissingData) {
        framework::log::warn(log_target, "Bilddatei unvollständig (" + std::to_string(image.width) + " × " +
                                             std::to_string(image.height) +
                                             "): der fehlende Teil des Bildes ist grau");
    }
    return std::make_shared<const Image>(std::move(image));
}

std::expected<std::vector<std::uint8_t>, ImageError> encode(const Image& image, Format format) {
    std::vector<std::uint8_t> bytes;
    const bool encoded = format == Format::Jpeg ? detail::encode_jpeg(image, jpeg_quality, bytes)
                                                : detail::encode_png(image, bytes);
    if (!encoded) {
        return std::unexpected(ImageError::Encoding);
    }
    return bytes;
}

std::expected<std::vector<std::uint8_t>, ImageError> encode_tiff(const Image& image) {
    std::vector<std::uint8_t> bytes;
    if (!detail::encode_tiff(image, bytes)) {
        return std::unexpected(ImageError::Encoding);
    }
    return bytes;
}

std::expected<PixelBuffer, ImageError> pixels(const Image& image) {
    if (detail::image_byte_size(image) == 0) {
        return std::unexpected(ImageError::Graphics);
    }
    return PixelBuffer{image.pixels, image.width, image.height};
}

std::expected<ImagePtr, ImageError> resize(const Image& image, std::size_t width, std::size_t height) {
    Image resized;
    if (!detail::resize_lanczos(image, width, height, resized)) {
        return std::unexpected(ImageError::Graphics);
    }
    return std::make_shared<const Image>(std::move(resized));
}

} // namespace imaging::codec

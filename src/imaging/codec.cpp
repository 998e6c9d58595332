#include "imaging/codec.h"

#include "imaging/decoders.h"
#include "imaging/resize.h"

namespace imaging::codec {

namespace {

constexpr int jpeg_quality = 90;

} // namespace

std::expected<ImagePtr, ImageError> decode(std::span<const std::uint8_t> bytes) {
    Image image;
    if (!detail::decode_image(bytes, detail::Limits{}, image)) {
        return std::unexpected(ImageError::Decoding);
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

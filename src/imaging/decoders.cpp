#include "imaging/decoders.h"

#include <cstring>

namespace imaging::detail {

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t offset, const char* magic) {
    const std::size_t length = std::strlen(magic);
    return bytes.size() >= offset + length && std::memcmp(bytes.data() + offset, magic, length) == 0;
}

} // namespace

Container sniff(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, 0, "\x89PNG\r\n\x1a\n")) {
        return Container::Png;
    }
    if (starts_with(bytes, 0, "\xff\xd8\xff")) {
        return Container::Jpeg;
    }
    if (starts_with(bytes, 0, "GIF87a") || starts_with(bytes, 0, "GIF89a")) {
        return Container::Gif;
    }
    // Classic TIFF in either byte order, and BigTIFF.
    if (bytes.size() >= 4 && ((bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) &&
                               bytes[3] == 0) ||
                              (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 &&
                               (bytes[3] == 42 || bytes[3] == 43)))) {
        return Container::Tiff;
    }
    if (starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP")) {
        return Container::WebP;
    }
    if (starts_with(bytes, 4, "ftyp")) {
        return Container::Heif;
    }
    return Container::Unknown;
}

bool decode_image(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out, Damage* damage) {
    out = Image{};
    if (damage != nullptr) {
        *damage = Damage::None;
    }
    if (bytes.size() > limits.max_input_bytes) {
        return false;
    }
    bool decoded = false;
    switch (sniff(bytes)) {
    case Container::Png:
        decoded = decode_png(bytes, limits, out);
        break;
    case Container::Jpeg:
        decoded = decode_jpeg(bytes, limits, out, damage);
        break;
    case Container::Gif:
        decoded = decode_gif(bytes, limits, out);
        break;
    case Container::Tiff:
        decoded = decode_tiff(bytes, limits, out);
        break;
    case Container::WebP:
        decoded = decode_webp(bytes, limits, out);
        break;
    case Container::Heif:
        decoded = decode_heif(bytes, limits, out);
        break;
    case Container::Unknown:
        break;
    }
    // A backend that claims success must hand over a buffer that matches its size.
    if (!decoded || image_byte_size(out) == 0) {
        out = Image{};
        if (damage != nullptr) {
            *damage = Damage::None;
        }
        return false;
    }
    return true;
}

} // namespace imaging::detail

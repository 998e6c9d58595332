#include "imaging/decoders.h"

#include <turbojpeg.h>

#include <memory>

namespace imaging::detail {

namespace {

struct HandleCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct BufferFree {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// CMYK JPEGs follow Adobe's convention of storing inverted inks (255 means no ink), so the stored
// values multiply straight into RGB. Works in place: CMYK and RGBA are both four bytes a pixel.
void cmyk_to_rgba(std::uint8_t* pixels, std::size_t pixel_count) {
    for (std::size_t i = 0; i < pixel_count; ++i, pixels += 4) {
        const unsigned k = pixels[3];
        pixels[0] = premultiply(pixels[0], static_cast<std::uint8_t>(k));
        pixels[1] = premultiply(pixels[1], static_cast<std::uint8_t>(k));
        pixels[2] = premultiply(pixels[2], static_cast<std::uint8_t>(k));
        pixels[3] = 255;
    }
}

} // namespace

bool decode_jpeg(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out) {
    Handle handle{tjInitDecompress()};
    if (!handle || bytes.size() > static_cast<unsigned long>(-1)) {
        return false;
    }
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colour_space = 0;
    if (tjDecompressHeader3(handle.get(), bytes.data(), bytes.size(), &width, &height, &subsampling,
                            &colour_space) != 0 ||
        width <= 0 || height <= 0) {
        return false;
    }
    const std::size_t size = checked_rgba_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), limits);
    if (size == 0) {
        return false;
    }
    const bool cmyk = colour_space == TJCS_CMYK || colour_space == TJCS_YCCK;
    std::vector<std::uint8_t> pixels(size);
    // A progressive file with thousands of tiny scans costs minutes of CPU for a few bytes; the scan
    // limit refuses it. Other warnings (a truncated tail, stray bytes between markers) still leave
    // an image, decoded as far as the data goes.
    const int flags = TJFLAG_LIMITSCANS;
    if (tjDecompress2(handle.get(), bytes.data(), bytes.size(), pixels.data(), width, width * 4, height,
                      cmyk ? TJPF_CMYK : TJPF_RGBA, flags) != 0 &&
        tjGetErrorCode(handle.get()) != TJERR_WARNING) {
        return false;
    }
    if (cmyk) {
        cmyk_to_rgba(pixels.data(), size / 4);
    }
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.pixels = std::move(pixels);
    return true;
}

bool encode_jpeg(const Image& image, int quality, std::vector<std::uint8_t>& out) {
    const std::size_t bytes = image_byte_size(image);
    if (bytes == 0 || image.width > 65535 || image.height > 65535) {
        return false;
    }
    Handle handle{tjInitCompress()};
    if (!handle) {
        return false;
    }
    unsigned char* encoded = nullptr;
    unsigned long encoded_size = 0;
    // JPEG has no alpha: the premultiplied colours are the image composed over black. Full chroma
    // keeps coloured text sharp.
    const int result = tjCompress2(handle.get(), image.pixels.data(), static_cast<int>(image.width),
                                   static_cast<int>(image.width) * 4, static_cast<int>(image.height), TJPF_RGBX,
                                   &encoded, &encoded_size, TJSAMP_444, quality, 0);
    std::unique_ptr<unsigned char, BufferFree> owned{encoded};
    if (result != 0 || encoded == nullptr) {
        return false;
    }
    out.assign(encoded, encoded + encoded_size);
    return true;
}

} // namespace imaging::detail

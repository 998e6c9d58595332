#include "imaging/decoders.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

namespace imaging::detail {

namespace {

struct AnimDecoderDelete {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

} // namespace

bool decode_webp(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out) {
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK || features.width <= 0 ||
        features.height <= 0) {
        return false;
    }
    // For an animation these are the canvas's size, which the demuxer would allocate at once.
    const auto width = static_cast<std::uint64_t>(features.width);
    const auto height = static_cast<std::uint64_t>(features.height);
    // Lossless WebP can code a flat image in almost no bits, so the file's size bounds what it may
    // declare. A still image decodes into the output; an animation keeps two canvases of its own.
    const std::size_t size = checked_rgba_size(width, height, limits);
    if (size == 0 || !fillable(width, height, bytes.size(), limits, features.has_animation != 0 ? 3 : 1)) {
        return false;
    }
    std::vector<std::uint8_t> pixels;
    if (features.has_animation != 0) {
        WebPAnimDecoderOptions options;
        if (WebPAnimDecoderOptionsInit(&options) == 0) {
            return false;
        }
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        const WebPData data{bytes.data(), bytes.size()};
        std::unique_ptr<WebPAnimDecoder, AnimDecoderDelete> decoder{WebPAnimDecoderNew(&data, &options)};
        if (!decoder) {
            return false;
        }
        WebPAnimInfo info{};
        if (WebPAnimDecoderGetInfo(decoder.get(), &info) == 0 || info.canvas_width != width ||
            info.canvas_height != height) {
            return false;
        }
        std::uint8_t* frame = nullptr;
        int timestamp = 0;
        if (WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) == 0 || frame == nullptr) {
            return false;
        }
        // Allocated only now: a truncated animation declaring a large canvas is refused without it.
        pixels.assign(frame, frame + size);
    } else if (pixels = pixel_buffer(size); WebPDecodeRGBAInto(bytes.data(), bytes.size(), pixels.data(), size,
                                  static_cast<int>(width * 4)) == nullptr) {
        return false;
    }
    premultiply_pixels(pixels.data(), size / 4);
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.pixels = std::move(pixels);
    return true;
}

} // namespace imaging::detail

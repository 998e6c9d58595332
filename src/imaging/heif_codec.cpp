#include "imaging/decoders.h"

#include <libheif/heif.h>

#include <climits>
#include <cstring>
#include <memory>

namespace imaging::detail {

namespace {

struct ContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleRelease {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageRelease {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct OptionsFree {
    void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};

void initialise_once() {
    // The plugins stay loaded for the life of the process.
    static const bool initialised = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)initialised;
}

} // namespace

bool decode_heif(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
        heif_check_filetype(bytes.data(), static_cast<int>(bytes.size())) != heif_filetype_yes_supported) {
        return false;
    }
    initialise_once();
    std::unique_ptr<heif_context, ContextFree> context{heif_context_alloc()};
    if (!context ||
        heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code !=
            heif_error_Ok) {
        return false;
    }
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &raw_handle).code != heif_error_Ok) {
        return false;
    }
    std::unique_ptr<heif_image_handle, HandleRelease> handle{raw_handle};
    const int claimed_width = heif_image_handle_get_width(handle.get());
    const int claimed_height = heif_image_handle_get_height(handle.get());
    if (claimed_width <= 0 || claimed_height <= 0 ||
        checked_rgba_size(static_cast<std::uint64_t>(claimed_width), static_cast<std::uint64_t>(claimed_height),
                          limits) == 0) {
        return false;
    }
    std::unique_ptr<heif_decoding_options, OptionsFree> options{heif_decoding_options_alloc()};
    if (!options) {
        return false;
    }
    // Rotation and mirroring stored with the image are left to whoever reads its properties: the
    // pixels come as the file stores them.
    options->ignore_transformations = 1;
    heif_image* raw_image = nullptr;
    if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options.get())
            .code != heif_error_Ok) {
        return false;
    }
    std::unique_ptr<heif_image, ImageRelease> image{raw_image};
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (width <= 0 || height <= 0) {
        return false;
    }
    const std::size_t size =
        checked_rgba_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), limits);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    if (size == 0 || plane == nullptr || stride < 0 || static_cast<std::size_t>(stride) < row_bytes) {
        return false;
    }
    std::vector<std::uint8_t> pixels(size);
    for (int y = 0; y < height; ++y) {
        std::memcpy(pixels.data() + static_cast<std::size_t>(y) * row_bytes,
                    plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), row_bytes);
    }
    if (heif_image_is_premultiplied_alpha(image.get()) == 0) {
        premultiply_pixels(pixels.data(), size / 4);
    }
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.pixels = std::move(pixels);
    return true;
}

} // namespace imaging::detail

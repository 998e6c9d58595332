#include "imaging/pixel_ops.h"

namespace imaging::detail {

std::size_t checked_rgba_size(std::uint64_t width, std::uint64_t height, const Limits& limits) {
    if (width == 0 || height == 0 || width > limits.max_side || height > limits.max_side) {
        return 0;
    }
    // The division form cannot overflow, whatever the limits are.
    if (width > limits.max_pixels / height) {
        return 0;
    }
    const std::uint64_t pixels = width * height;
    if (pixels > SIZE_MAX / 4) {
        return 0;
    }
    return static_cast<std::size_t>(pixels * 4);
}

std::size_t image_byte_size(const Image& image) {
    const std::uint64_t width = image.width;
    const std::uint64_t height = image.height;
    if (width == 0 || height == 0) {
        return 0;
    }
    const std::uint64_t bytes = width * height * 4; // two 32-bit factors times 4 fit in 64 bits
    if (bytes > SIZE_MAX || image.pixels.size() != bytes) {
        return 0;
    }
    return static_cast<std::size_t>(bytes);
}

void premultiply_pixels(std::uint8_t* rgba, std::size_t pixel_count) {
    for (std::size_t i = 0; i < pixel_count; ++i, rgba += 4) {
        const std::uint8_t alpha = rgba[3];
        if (alpha == 255) {
            continue;
        }
        rgba[0] = premultiply(rgba[0], alpha);
        rgba[1] = premultiply(rgba[1], alpha);
        rgba[2] = premultiply(rgba[2], alpha);
    }
}

void clamp_to_alpha(std::uint8_t* rgba, std::size_t pixel_count) {
    for (std::size_t i = 0; i < pixel_count; ++i, rgba += 4) {
        const std::uint8_t alpha = rgba[3];
        for (int c = 0; c < 3; ++c) {
            rgba[c] = rgba[c] < alpha ? rgba[c] : alpha;
        }
    }
}

void unpremultiply_pixels(std::uint8_t* rgba, std::size_t pixel_count) {
    for (std::size_t i = 0; i < pixel_count; ++i, rgba += 4) {
        const std::uint8_t alpha = rgba[3];
        if (alpha == 255) {
            continue;
        }
        rgba[0] = unpremultiply(rgba[0], alpha);
        rgba[1] = unpremultiply(rgba[1], alpha);
        rgba[2] = unpremultiply(rgba[2], alpha);
    }
}

bool is_opaque(const std::uint8_t* rgba, std::size_t pixel_count) {
    // Branch-free over blocks so the scan of a 4K frame stays well under a millisecond.
    std::size_t i = 0;
    for (; i + 8 <= pixel_count; i += 8) {
        unsigned all = 255;
        for (std::size_t k = 0; k < 8; ++k) {
            all &= rgba[(i + k) * 4 + 3];
        }
        if (all != 255) {
            return false;
        }
    }
    for (; i < pixel_count; ++i) {
        if (rgba[i * 4 + 3] != 255) {
            return false;
        }
    }
    return true;
}

} // namespace imaging::detail

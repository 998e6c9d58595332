/*
 * Checks declared image sizes, converts pixels between straight, premultiplied and RGB forms, and
 * computes checksums. The size functions report refusal as 0 or false, which callers test before
 * they allocate or index. The loops work on four-byte pixels with alpha last and check no bounds,
 * so the pixel count passed in must match the buffer. Nothing is kept between calls, so strips of
 * one image can be handled on several threads at once.
 */
#include "imaging/pixel_ops.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    // Matters where size_t is 32 bits: limits raised to 2^30 pixels or more would let the byte
    // count wrap.
    if (pixels > SIZE_MAX / 4) {
        return 0;
    }
    return static_cast<std::size_t>(pixels * 4);
}

bool fillable(std::uint64_t width, std::uint64_t height, std::uint64_t input_bytes, const Limits& limits,
              unsigned canvases) {
    // Sides of at most 32 bits keep the product below within 64 bits.
    if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX || canvases == 0) {
        return false;
    }
    const std::uint64_t pixels = width * height;
    // With the default 40 MiB floor, one canvas allows 10485760 pixels and two allow 5242880.
    if (pixels <= limits.fill_floor_bytes / (std::uint64_t{4} * canvases)) {
        return true;
    }
    // Division rounded up, without a sum that could overflow; pixels is at least 1 here. At 4096
    // pixels a byte, 12000000 pixels need 2929 + 1 = 2930 bytes. The result is never below 1, so
    // an input size of 0 passes on the floor alone, which deflate_can_fill relies on.
    return limits.fill_pixels_per_byte != 0 && input_bytes >= (pixels - 1) / limits.fill_pixels_per_byte + 1;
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
        // Colour 200 at alpha 128 becomes 100; at alpha 0 every colour becomes 0 and is lost.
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
        // Colour 100 at alpha 128 becomes 199, which premultiplies to 100 again.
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
            // The AND stays 255 only if all eight alphas are 255, as any lower value clears a bit.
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
    // Also the answer for zero pixels.
    return true;
}

std::uint32_t adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t base = 65521;
    // The most bytes after which the sums still fit 32 bits before they are reduced, as zlib has it.
    constexpr std::size_t nmax = 5552;
    std::uint32_t s1 = adler & 0xffff;
    std::uint32_t s2 = adler >> 16;
#if defined(__SSE2__)
    // Per block of 16 bytes starting at sum s1: s1 gains the bytes, s2 gains 16 * s1 plus the
    // bytes weighted 16 down to 1.
    const __m128i zero = _mm_setzero_si128();
    const __m128i first_weights = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i second_weights = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    const auto lanes = [](__m128i v) {
        std::uint32_t lane[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lane), v);
        return std::uint64_t{lane[0]} + lane[1] + lane[2] + lane[3];
    };
    while (size >= 16) {
        const std::size_t blocks = std::min(size, nmax) / 16;
        __m128i sums = zero;     // the bytes, in two lanes
        __m128i previous = zero; // sums as each block began, added up
        __m128i weighted = zero;
        for (std::size_t i = 0; i < blocks; ++i, data += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
            // Must come before sums takes in this block, since s2 counts the bytes of earlier
            // blocks 16 times here and the block's own through the weights.
            previous = _mm_add_epi32(previous, sums);
            sums = _mm_add_epi32(sums, _mm_sad_epu8(bytes, zero));
            weighted = _mm_add_epi32(weighted,
                                     _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(bytes, zero), first_weights),
                                                   _mm_madd_epi16(_mm_unpackhi_epi8(bytes, zero), second_weights)));
        }
        size -= blocks * 16;
        // Two blocks of ones from s1 = 1, s2 = 0 give 0 + 32 + 16 * 16 + 272 = 560, the same as
        // adding 2 to 33 one by one.
        const std::uint64_t total_s2 =
            s2 + std::uint64_t{s1} * 16 * blocks + 16 * lanes(previous) + lanes(weighted);
        s1 = static_cast<std::uint32_t>((s1 + lanes(sums)) % base);
        s2 = static_cast<std::uint32_t>(total_s2 % base);
    }
#endif
    // Takes the last bytes, fewer than 16, after the SSE2 loop, or the whole input without it.
    while (size > 0) {
        const std::size_t n = std::min(size, nmax);
        for (std::size_t i = 0; i < n; ++i) {
            s1 += data[i];
            s2 += s1;
        }
        data += n;
        size -= n;
        s1 %= base;
        s2 %= base;
    }
    return (s2 << 16) | s1;
}

void rgba_to_rgb(const std::uint8_t* rgba, std::size_t pixel_count, std::uint8_t* rgb) {
    // Four pixels at a time: four words in, three out. The shifts assume little-endian words; other
    // machines take the byte loop.
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 4 <= pixel_count; i += 4, rgba += 16, rgb += 12) {
            std::uint32_t p[4];
            std::memcpy(p, rgba, 16);
            // In bytes the words are R0 G0 B0 R1, G1 B1 R2 G2 and B2 R3 G3 B3; the masks and
            // shifts drop each alpha.
            const std::uint32_t w[3] = {(p[0] & 0xffffff) | (p[1] << 24), ((p[1] >> 8) & 0xffff) | (p[2] << 16),
                                        ((p[2] >> 16) & 0xff) | (p[3] << 8)};
            std::memcpy(rgb, w, 12);
        }
    }
    // Both pointers have already moved past the packed pixels, so i only counts here.
    for (; i < pixel_count; ++i, rgba += 4, rgb += 3) {
        rgb[0] = rgba[0];
        rgb[1] = rgba[1];
        rgb[2] = rgba[2];
    }
}

} // namespace imaging::detail

#pragma once

#include "imaging/imaging.h"

#include <array>
#include <cstdint>
#include <random>
#include <vector>

// Small image files made in-process with the format libraries, so the tests need no tool.
namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

struct PngSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int colour_type = 0; // PNG_COLOR_TYPE_*
    int bit_depth = 8;
    bool interlaced = false;
    Bytes rows;          // packed rows as libpng expects them for that type and depth
    Bytes palette;       // RGB triples, for palette images
    Bytes transparency;  // tRNS alpha per palette entry
};
Bytes png_file(const PngSpec& spec);

// A PNG whose IHDR claims the given size, followed by nothing.
Bytes png_header_only(std::uint32_t width, std::uint32_t height);

// pixel_format and flags as TurboJPEG takes them; pixels hold 3 or 4 bytes a pixel accordingly.
Bytes jpeg_file(const Bytes& pixels, int width, int height, int pixel_format, int flags, int quality = 95);

// 8-bit contiguous samples; extra_sample is EXTRASAMPLE_* for the fourth sample, or -1 for none.
Bytes tiff_file(const Bytes& samples, std::uint32_t width, std::uint32_t height, int samples_per_pixel,
                int extra_sample);

struct TiffSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int samples_per_pixel = 1;
    int bits = 8;
    int photometric = -1;                  // PHOTOMETRIC_*; -1: grey for 1 or 2 samples, else RGB
    int extra_sample = -1;                 // EXTRASAMPLE_* of the last sample, or -1 for none
    std::uint32_t tile = 0;                // tile width and length, 0 for one strip
    int compression = 1;                   // COMPRESSION_*
    std::vector<std::uint16_t> samples;    // contiguous, one value a sample
    std::vector<std::uint16_t> colour_map; // red, green, blue tables, for palette files
};
Bytes tiff_file(const TiffSpec& spec);

// An animated GIF of up to two frames covering the screen: the right half transparent, the left half
// in the frame's colour except every third row (0, 3, 6, ...), which is (0, 200, 0).
Bytes gif_file(std::uint32_t width, std::uint32_t height, const std::vector<std::array<std::uint8_t, 3>>& frames,
               bool interlaced);

// A WebP of straight RGBA pixels: lossless still, or an animation whose frames are given one after another.
Bytes webp_file(const std::vector<Bytes>& frames, int width, int height);

// A HEIC of straight RGBA pixels, or empty when no HEVC encoder is available.
Bytes heic_file(const Bytes& rgba, int width, int height);

// A premultiplied image of random pixels; opaque or with random alpha.
imaging::Image random_image(std::uint32_t width, std::uint32_t height, bool opaque, std::mt19937& random);

// A premultiplied image of hard-edged blocks, gradients and varying alpha on its right half.
imaging::Image pattern_image(std::uint32_t width, std::uint32_t height);

imaging::Image flat_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                          std::uint8_t a);

} // namespace fixtures

// Files of a few bytes that declare a large image: what decoding them costs, and that images which
// really are that large at that size still open.
#include "decode_cost.h"
#include "fixtures.h"
#include "imaging/codec.h"

#include <gtest/gtest.h>

#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>

using fixtures::Bytes;

namespace {

constexpr long budget_kb = 64 * 1024;

void put_le(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void put_be32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

Bytes deflated(const Bytes& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    out.resize(size);
    return out;
}

void png_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t from = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out,
             static_cast<std::uint32_t>(crc32(0, out.data() + from, static_cast<uInt>(out.size() - from))));
}

// 16384 x 16384 in 30 bytes: a screen with a two-colour table and a frame as large, whose data ends
// after the code size.
Bytes gif_of_a_header() {
    return {'G', 'I', 'F', '8', '9',  'a', 0x00, 0x40, 0x00, 0x40, 0x80, 0,    0,    0, 0,
            0,   255, 255, 255, 0x2c, 0,   0,    0,    0,    0x00, 0x40, 0x00, 0x40, 0, 2};
}

// A real 16 x 16 frame on a screen of 16384 x 11872, as the fuzzer found it: 778 MB of canvas.
Bytes gif_of_a_small_frame_on_a_large_screen() {
    Bytes gif = fixtures::gif_file(16, 16, {{10, 20, 30}}, false);
    gif[6] = 0x00;
    gif[7] = 0x40;
    gif[8] = 11872 & 0xff;
    gif[9] = 11872 >> 8;
    return gif;
}

// 8-bit RGBA 16384 x 16384 with one row of data.
Bytes png_with_one_row() {
    Bytes png = fixtures::png_header_only(16384, 16384);
    png_chunk(png, "IDAT", deflated(Bytes(1 + 16384 * 4, 0)));
    png_chunk(png, "IEND", {});
    return png;
}

// Lossless, 16384 x 16384, eight bytes of data.
Bytes webp_lossless_header() {
    Bytes webp{'R', 'I', 'F', 'F'};
    put_le(webp, 25, 4);
    webp.insert(webp.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
    put_le(webp, 13, 4);
    webp.push_back(0x2f);
    put_le(webp, 16383u | (16383u << 14), 4);
    webp.insert(webp.end(), 8, 0);
    return webp;
}

// Two 1 x 1 frames on a canvas patched to 16384 x 16384: the demuxer allows a canvas larger than
// its frames, and the decoder clears all of it for the first frame.
Bytes webp_animation_on_a_large_canvas() {
    Bytes webp = fixtures::webp_file({{255, 0, 0, 255}, {0, 255, 0, 255}}, 1, 1);
    if (webp.size() < 30 || std::string(webp.begin() + 12, webp.begin() + 16) != "VP8X") {
        ADD_FAILURE() << "the animation has no VP8X chunk";
        return webp;
    }
    for (int at : {24, 27}) {
        webp[at] = 0xff;
        webp[at + 1] = 0x3f;
        webp[at + 2] = 0;
    }
    return webp;
}

// Grey 8-bit 16384 x 16384 in one deflated strip of a few rows.
Bytes tiff_with_a_few_rows() {
    const Bytes strip = deflated(Bytes(16384 * 4, 0));
    Bytes tiff{'I', 'I', 42, 0};
    put_le(tiff, 8, 4);
    const std::uint32_t entries = 9;
    const std::uint32_t data_at = 8 + 2 + entries * 12 + 4;
    put_le(tiff, entries, 2);
    const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        put_le(tiff, tag, 2);
        put_le(tiff, type, 2);
        put_le(tiff, 1, 4);
        put_le(tiff, value, type == 3 ? 2 : 4);
        if (type == 3) {
            put_le(tiff, 0, 2);
        }
    };
    entry(256, 4, 16384);                                    // width
    entry(257, 4, 16384);                                    // length
    entry(258, 3, 8);                                        // bits per sample
    entry(259, 3, 8);                                        // deflate
    entry(262, 3, 1);                                        // black is zero
    entry(273, 4, data_at);                                  // strip offset
    entry(277, 3, 1);                                        // samples per pixel
    entry(278, 4, 16384);                                    // rows per strip
    entry(279, 4, static_cast<std::uint32_t>(strip.size())); // strip byte count
    put_le(tiff, 0, 4);
    tiff.insert(tiff.end(), strip.begin(), strip.end());
    return tiff;
}

// A baseline JPEG whose frame header says 16384 x 16384, cut right after its scan header: libjpeg
// fills every missing row with grey.
Bytes jpeg_cut_after_its_headers() {
    Bytes jpeg = fixtures::jpeg_file(Bytes(16 * 16 * 3, 90), 16, 16, TJPF_RGB, 0);
    for (std::size_t i = 2; i + 4 < jpeg.size();) {
        const std::size_t length = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
        if (jpeg[i + 1] == 0xc0) {
            jpeg[i + 5] = 0x40;
            jpeg[i + 6] = 0x00;
            jpeg[i + 7] = 0x40;
            jpeg[i + 8] = 0x00;
        }
        if (jpeg[i + 1] == 0xda) {
            jpeg.resize(i + 2 + length);
            return jpeg;
        }
        i += 2 + length;
    }
    ADD_FAILURE() << "no scan header";
    return jpeg;
}

Bytes flat(std::uint32_t width, std::uint32_t height, std::uint8_t red = 200) {
    Bytes rgba(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = red;
        rgba[i + 3] = 255;
    }
    return rgba;
}

Bytes read_data_file(const char* name) {
    std::ifstream file(std::string(IMAGING_TEST_DATA) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

} // namespace

TEST(CodecMemory, FilesOfAFewBytesDeclaringALargeImageStayWithinTheBudget) {
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"GIF of a header", gif_of_a_header()},
        {"GIF frame on a large screen", gif_of_a_small_frame_on_a_large_screen()},
        {"PNG of one row", png_with_one_row()},
        {"lossless WebP header", webp_lossless_header()},
        {"WebP animation on a large canvas", webp_animation_on_a_large_canvas()},
        {"TIFF of a few rows", tiff_with_a_few_rows()},
        {"JPEG cut after its headers", jpeg_cut_after_its_headers()},
        // 898 bytes whose grid claims 30312 x 12799: libheif alone would allocate gigabytes.
        {"HEIC grid", read_data_file("grid-canvas-beyond-limits.heic")},
        // Found by the fuzzer run with the real limits: the grid above with a second description of its
        // item id, which libheif ignores; libheif asked for 713 MB at once.
        {"HEIC of the fuzzer", read_data_file("grid-described-twice.heic")},
        // Real flat images of a few hundred bytes: they open, within the budget, a still one as large
        // as a 4K screen, an animation smaller because its decoder holds three canvases.
        {"flat lossless WebP of 3840 x 2160", fixtures::webp_file({flat(3840, 2160)}, 3840, 2160)},
        {"flat WebP animation", fixtures::webp_file({flat(1600, 1600), flat(1600, 1600, 9)}, 1600, 1600)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.file.empty());
        if (c.file.size() >= 1024) {
            ADD_FAILURE() << "not a file of a few bytes: " << c.file.size();
        }
        const fixtures::DecodeCost cost = fixtures::decode_in_child(c.file);
        EXPECT_LT(cost.peak_growth_kb, budget_kb);
        // Refused: an answer in the child would have to be ImageError::Decoding, the only error
        // decode gives; opened: the image is in memory within the budget.
        std::printf("%s, %zu bytes: %s, peak +%ld kB\n", c.what, c.file.size(),
                    cost.decoded ? "opened" : "refused", cost.peak_growth_kb);
    }
}

TEST(CodecMemory, LargeImagesAtTheirFormatsBestCompressionStillOpen) {
    // Deflate's own limit: a flat 1-bit image of 16384 x 4096 inflates about a thousand times.
    fixtures::PngSpec flat_png{
        16384, 4096, PNG_COLOR_TYPE_PALETTE, 1, false, Bytes(2048 * 4096, 0), {10, 20, 30, 40, 50, 60}, {}};
    const Bytes png = fixtures::png_file(flat_png);
    // LZW's: a flat 4096 x 2048 GIF.
    const Bytes gif = fixtures::gif_file(4096, 2048, {{40, 50, 60}}, false);
    const struct {
        const char* what;
        Bytes file;
        std::uint32_t width;
        std::uint32_t height;
    } cases[] = {
        {"flat 1-bit PNG", png, 16384, 4096},
        {"GIF", gif, 4096, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::printf("%s: %zu bytes\n", c.what, c.file.size());
        const auto image = imaging::codec::decode(c.file);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ((*image)->width, c.width);
        EXPECT_EQ((*image)->height, c.height);
    }
}

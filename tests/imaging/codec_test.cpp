/*
 * Tests decoding, encoding and resizing of images, mostly through the codec's public functions and
 * in places through the detail functions beneath them, where a strip count or a byte limit has to
 * be set. Pictures come from fixtures with fixed random seeds or spelled-out samples, pass through
 * the codec and are compared as premultiplied RGBA, exactly for lossless formats and with a
 * tolerance for lossy ones. Damaged or oversized files must give a plain decoding error, or a
 * full-size picture where a format can be read in part. Inputs that could cost much memory go
 * through decode_in_child, which reports whether they decoded, the time taken and the growth in
 * peak memory.
 */
#include "imaging/codec.h"

#include "decode_cost.h"
#include "fixtures.h"
#include "imaging/decoders.h"

#include "framework/log.h"

#include "../support/temp_dir.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

using fixtures::Bytes;
using fixtures::decode_in_child;
using fixtures::DecodeCost;
using imaging::Image;
using imaging::ImageError;
namespace codec = imaging::codec;

namespace {

Image decoded(const Bytes& bytes) {
    auto image = codec::decode(bytes);
    if (!image) {
        // The failure is recorded without stopping the test, and the empty image returned makes
        // the caller's comparison fail too, so no caller has to touch an error result.
        ADD_FAILURE() << "decoding failed: " << imaging::debug_name(image.error());
        return {};
    }
    // The result holds a pointer to the image, hence two dereferences. The caller gets its own
    // copy of the pixels.
    return **image;
}

Bytes encoded(const Image& image, codec::Format format) {
    auto bytes = codec::encode(image, format);
    if (!bytes) {
        ADD_FAILURE() << "encoding failed";
        // Empty bytes keep the caller running, so callers that look into the file check its size
        // first.
        return {};
    }
    return *bytes;
}

std::array<std::uint8_t, 4> pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
    // Rows are packed without padding, four bytes to a pixel: in an image 16 wide, pixel (2, 4)
    // starts at (4 * 16 + 2) * 4 = 264. Nothing checks the range, so tests assert the size before
    // they ask for a pixel.
    const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

// The first quantisation table of a JPEG, in zigzag order as stored.
std::vector<int> first_quant_table(const Bytes& jpeg) {
    // Starts behind the two-byte start marker and hops from segment to segment. The bound leaves
    // room for a marker and its length field.
    for (std::size_t i = 2; i + 4 < jpeg.size();) {
        // Without 0xff here the walk has lost the segment structure. An empty table then fails the
        // caller's comparison.
        if (jpeg[i] != 0xff) {
            return {};
        }
        const int marker = jpeg[i + 1];
        const std::size_t length = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
        // 0xdb defines quantisation tables. The high four bits of its first data byte are 0 for
        // 8-bit entries, and 65 bytes must follow the length: that byte and 64 values, found at i
        // + 5 to i + 68.
        if (marker == 0xdb && i + 4 + 65 <= jpeg.size() && (jpeg[i + 4] >> 4) == 0) {
            return std::vector<int>(jpeg.begin() + static_cast<long>(i) + 5, jpeg.begin() + static_cast<long>(i) + 69);
        }
        // The length field counts its own two bytes but not the marker, so a segment of length 16
        // takes 18 bytes.
        i += 2 + length;
    }
    return {};
}

// A missing file gives empty bytes, not an error, so tests using this must check that something
// was read.
Bytes read_test_file(const char* name) {
    std::ifstream file(std::string(IMAGING_TEST_DATA) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

// Tells whether the pixels can be premultiplied at all: a colour channel can reach its alpha but
// not exceed it, so (100, 90, 30, 100) passes and (200, 90, 30, 100) does not.
bool colour_within_alpha(const Image& image) {
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        if (std::max({image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]}) > image.pixels[i + 3]) {
            return false;
        }
    }
    return true;
}

} // namespace

TEST(Codec, PngRoundTripIsLossless) {
    std::mt19937 random(1234);
    const struct {
        std::uint32_t width, height;
    } sizes[] = {{1, 1}, {3, 5}, {17, 9}, {31, 2}, {64, 64}};
    for (const auto size : sizes) {
        // Both kinds matter because the encoder writes opaque images as RGB and the others as
        // RGBA.
        for (const bool opaque : {true, false}) {
            SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << (opaque ? " opaque" : " alpha"));
            const Image image = fixtures::random_image(size.width, size.height, opaque, random);
            const Bytes before = image.pixels;
            const Bytes png = encoded(image, codec::Format::Png);
            EXPECT_EQ(image.pixels, before) << "the encoder must not touch its input";
            // Stops here when encoding failed, since memcmp would otherwise read from an empty
            // buffer.
            ASSERT_GE(png.size(), 8u);
            EXPECT_EQ(std::memcmp(png.data(), "\x89PNG", 4), 0);
            const Image back = decoded(png);
            EXPECT_EQ(back.width, image.width);
            EXPECT_EQ(back.height, image.height);
            // An exact match shows that translucent pixels survive the way to PNG's straight
            // colour and back to premultiplied without rounding drift.
            EXPECT_EQ(back.pixels, image.pixels);
        }
    }
}

// The image as an independent decoder sees the PNG: ImageMagick's straight RGBA.
Bytes decoded_by_convert(const Bytes& png) {
    // Removed with its files when the function returns, which is after the pixels have been read.
    const TempDir dir("pixmora-imaging");
    const std::string in = (dir.path / "in.png").string();
    const std::string out = (dir.path / "out.rgba").string();
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // The rgba: prefix writes bare samples without a header, and depth 8 makes them one byte each,
    // so the output can be compared directly with a pixel buffer.
    const std::string command = "convert '" + in + "' -depth 8 'rgba:" + out + "' 2>&1";
    // If the command fails, the failure is recorded and the read below gives whatever was written,
    // possibly nothing.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

TEST(Codec, PngInParallelStripsIsOneStandardFile) {
    std::mt19937 random(3);
    Image opaque_pattern = fixtures::pattern_image(300, 97);
    // Raising alpha to 255 keeps the pixels valid, because premultiplied colour that was within
    // the old alpha is within 255 as well.
    for (std::size_t i = 3; i < opaque_pattern.pixels.size(); i += 4) {
        opaque_pattern.pixels[i] = 255;
    }
    // Flat blocks are written unfiltered, noise with the up filter; each as RGB and as RGBA.
    const struct {
        const char* name;
        Image image;
    } images[] = {
        {"pattern with alpha", fixtures::pattern_image(300, 97)},
        {"opaque pattern", opaque_pattern},
        {"noise with alpha", fixtures::random_image(301, 96, false, random)},
        {"opaque noise", fixtures::random_image(299, 95, true, random)},
    };
    for (const auto& c : images) {
        // PNG stores straight colour and the outside decoder returns it so, hence the
        // premultiplied pixels have to be converted before they can serve as its expected output.
        Bytes straight = c.image.pixels;
        imaging::detail::unpremultiply_pixels(straight.data(), straight.size() / 4);
        // The same opacity test predicts the colour type of the file: three channels without
        // alpha, four with it. The expected row length below depends on it.
        const std::size_t channels =
            imaging::detail::is_opaque(c.image.pixels.data(), straight.size() / 4) ? 3 : 4;
        Bytes one_strip;
        // One strip has to come first: its file is the size that the runs with 2 and 7 strips are
        // measured against.
        for (const std::size_t strips : {1u, 2u, 7u, 95u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << strips << " strips");
            Bytes png;
            ASSERT_TRUE(imaging::detail::encode_png(c.image, png, strips));
            // Every chunk's CRC holds, and the IDAT chunks together are one zlib stream, whose
            // Adler-32 zlib checks, of exactly the filtered rows.
            Bytes stream;
            bool crcs_hold = true;
            // Starts behind the eight-byte signature. A chunk takes at least 12 bytes: four each
            // for length, type and CRC.
            for (std::size_t at = 8; at + 12 <= png.size();) {
                const std::size_t length = (std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) |
                                           (std::size_t{png[at + 2]} << 8) | png[at + 3];
                // The length comes from the file under test, so it is checked before the CRC and
                // the data are read through it.
                ASSERT_LE(at + 12 + length, png.size());
                const std::uint8_t* crc = png.data() + at + 8 + length;
                // A PNG chunk's CRC covers the type and the data but not the length field, so it
                // starts at byte 4 and runs over length + 4 bytes.
                const auto expected_crc =
                    static_cast<std::uint32_t>(crc32(0, png.data() + at + 4, length + 4));
                crcs_hold = crcs_hold &&
                            expected_crc == ((std::uint32_t{crc[0]} << 24) | (std::uint32_t{crc[1]} << 16) |
                                             (std::uint32_t{crc[2]} << 8) | crc[3]);
                // The data of the IDAT chunks is joined in file order, because the compressed
                // stream runs on across chunk borders and a single chunk need not decompress
                // alone.
                if (std::memcmp(png.data() + at + 4, "IDAT", 4) == 0) {
                    stream.insert(stream.end(), png.begin() + static_cast<long>(at + 8),
                                  png.begin() + static_cast<long>(at + 8 + length));
                }
                at += 12 + length;
            }
            EXPECT_TRUE(crcs_hold);
            // Each row carries one filter byte before its samples. The 300 x 97 pattern with alpha
            // gives 97 * (300 * 4 + 1) = 116497 bytes.
            const std::size_t raw_size = c.image.height * (c.image.width * channels + 1);
            // The spare byte lets an overlong stream show: it either fills that byte and misses
            // the size check below or makes uncompress return an error.
            Bytes raw(raw_size + 1);
            // Goes in as the room available and comes back as the number of bytes written.
            uLongf raw_length = raw.size();
            EXPECT_EQ(uncompress(raw.data(), &raw_length, stream.data(), stream.size()), Z_OK);
            EXPECT_EQ(raw_length, raw_size);
            // Two decoders read the same file: the codec's own, which returns premultiplied
            // pixels, and an outside one, which would notice a file that only this codec can read.
            EXPECT_EQ(decoded(png).pixels, c.image.pixels);
            EXPECT_EQ(decoded_by_convert(png), straight);
            if (strips == 1) {
                one_strip = png;
            } else if (strips <= 7) {
                // Each strip starts with the rows above it as its dictionary, so splitting costs little
                // (one row a strip, the last case, is only there for the stream's validity).
                EXPECT_LE(png.size(), one_strip.size() * 105 / 100);
            }
        }
    }
}

TEST(Codec, DecodesPngVariants) {
    // 4 x 2 images whose expected premultiplied pixels are spelled out.
    const Bytes grey_rows{0, 85, 170, 255, 10, 20, 30, 40};
    // The second pixel is half transparent, the third fully and the fourth a quarter opaque, so
    // rounding, zeroing and scaling of colour each have a case.
    const Bytes rgba_rows{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 255, 255, 255, 64,
                          1,   2, 3, 255, 4, 5,   6, 255, 7, 8, 9,   255, 10, 11, 12,  255};
    Bytes rgba16_rows;
    // Doubling a byte gives a 16-bit sample of v * 257: 128 becomes 0x8080. Scaling back to 8 bits
    // returns exactly v, so the 8-bit expectation serves for this case too.
    for (std::uint8_t v : rgba_rows) {
        rgba16_rows.push_back(v);
        rgba16_rows.push_back(v);
    }
    const Bytes palette{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    const Bytes transparency{255, 128, 0}; // entry 3 has no tRNS value: opaque
    const Bytes palette_rows{0, 1, 2, 3, 3, 2, 1, 0};
    // 2-bit grey: 0, 1, 2, 3 packed into one byte per row.
    const Bytes grey2_rows{0b00011011, 0b11100100};

    const std::vector<std::uint8_t> grey_expected{0,  0,  0,  255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255,
                                                  10, 10, 10, 255, 20, 20, 20, 255, 30,  30,  30,  255, 40,  40,  40,  255};
    // Colour is multiplied by alpha / 255: green 255 at alpha 128 becomes 128, white at 64 becomes
    // 64 in all channels, and blue at alpha 0 vanishes.
    const std::vector<std::uint8_t> rgba_expected{255, 0, 0, 255, 0, 128, 0, 128, 0, 0, 0, 0, 64, 64, 64, 64,
                                                  1,   2, 3, 255, 4, 5,   6, 255, 7, 8, 9, 255, 10, 11, 12, 255};
    // The first row uses entries 0 to 3 in order, the second in reverse. Entry 1 takes alpha 128
    // from the transparency list and entry 2 takes 0.
    const std::vector<std::uint8_t> palette_expected{255, 0, 0, 255, 0, 128, 0, 128, 0, 0, 0, 0, 255, 255, 255, 255,
                                                     255, 255, 255, 255, 0, 0, 0, 0, 0, 128, 0, 128, 255, 0, 0, 255};
    // Two-bit samples spread over the full range by a factor of 85. The first byte, 00 01 10 11,
    // gives 0, 85, 170, 255, and the second the same backwards.
    const std::vector<std::uint8_t> grey2_expected{0,   0,   0,   255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255,
                                                   255, 255, 255, 255, 170, 170, 170, 255, 85, 85, 85, 255, 0,   0,   0,   255};
    // The expected pixels are held by reference, so the vectors above must outlive the table.
    const struct {
        const char* name;
        fixtures::PngSpec spec;
        const std::vector<std::uint8_t>& expected;
    } cases[] = {
        {"grey", {4, 2, PNG_COLOR_TYPE_GRAY, 8, false, grey_rows, {}, {}}, grey_expected},
        {"grey 2-bit", {4, 2, PNG_COLOR_TYPE_GRAY, 2, false, grey2_rows, {}, {}}, grey2_expected},
        {"palette with tRNS", {4, 2, PNG_COLOR_TYPE_PALETTE, 8, false, palette_rows, palette, transparency},
         palette_expected},
        {"RGBA", {4, 2, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, rgba_rows, {}, {}}, rgba_expected},
        {"RGBA 16-bit", {4, 2, PNG_COLOR_TYPE_RGB_ALPHA, 16, false, rgba16_rows, {}, {}}, rgba_expected},
        {"RGBA interlaced", {4, 2, PNG_COLOR_TYPE_RGB_ALPHA, 8, true, rgba_rows, {}, {}}, rgba_expected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = decoded(fixtures::png_file(c.spec));
        EXPECT_EQ(image.width, 4u);
        EXPECT_EQ(image.height, 2u);
        EXPECT_EQ(image.pixels, c.expected);
    }
}

TEST(Codec, DecodesInterlacedPngOfManyPasses) {
    std::mt19937 random(99);
    // With 13 x 11 pixels all seven interlace passes hold something, while neither side is a
    // multiple of the 8 x 8 interlace pattern, so the passes end in partial blocks.
    Bytes rows(13 * 11 * 4);
    for (auto& b : rows) {
        b = static_cast<std::uint8_t>(random());
    }
    // Opaque pixels are unchanged by premultiplying, so the decoded pixels can be compared with
    // the input rows themselves.
    for (std::size_t i = 3; i < rows.size(); i += 4) {
        rows[i] = 255;
    }
    const Image image = decoded(fixtures::png_file({13, 11, PNG_COLOR_TYPE_RGB_ALPHA, 8, true, rows, {}, {}}));
    EXPECT_EQ(image.pixels, rows);
}

TEST(Codec, DecodesJpegVariants) {
    // Two flat halves: red on the left, blue on the right, 16 x 8.
    Bytes rgb;
    // Each half is exactly one 8 x 8 block wide, so the colour edge falls on a block border and
    // does not ring inside a block.
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 16; ++x) {
            rgb.insert(rgb.end(), x < 8 ? std::initializer_list<std::uint8_t>{220, 30, 30}
                                        : std::initializer_list<std::uint8_t>{20, 40, 200});
        }
    }
    // The same picture as inverted inks, as Adobe CMYK files store them: 255 - ink.
    Bytes cmyk;
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        // The fourth value, 255, means no black ink. With inverted inks, colour is ink * black /
        // 255, so (220, 30, 30, 255) reads back as (220, 30, 30).
        cmyk.insert(cmyk.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    }
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"baseline", fixtures::jpeg_file(rgb, 16, 8, TJPF_RGB, 0)},
        {"progressive", fixtures::jpeg_file(rgb, 16, 8, TJPF_RGB, TJFLAG_PROGRESSIVE)},
        {"CMYK", fixtures::jpeg_file(cmyk, 16, 8, TJPF_CMYK, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = decoded(c.file);
        ASSERT_EQ(image.width, 16u);
        ASSERT_EQ(image.height, 8u);
        // Columns 2 and 13 lie away from the colour edge, where reduced chroma resolution could
        // mix the halves. The margin of 6 allows for lossy coding and colour conversion.
        for (const auto& [x, want] : {std::pair{2u, std::array<int, 3>{220, 30, 30}},
                                     std::pair{13u, std::array<int, 3>{20, 40, 200}}}) {
            const auto got = pixel(image, x, 4);
            for (int channel = 0; channel < 3; ++channel) {
                EXPECT_NEAR(got[channel], want[channel], 6) << "x " << x << " channel " << channel;
            }
            // JPEG has no alpha, so the decoder must fill in opaque.
            EXPECT_EQ(got[3], 255);
        }
    }
}

TEST(Codec, DecodesTiffWithEitherAlpha) {
    // One pixel of colour 200 at alpha 100, one opaque, one fully transparent.
    const Bytes associated{78, 39, 0, 100, 10, 20, 30, 255, 0, 0, 0, 0};
    // The straight form of the same picture: 200 * 100 / 255 rounds to 78 and 100 * 100 / 255 to
    // 39. The 90s at alpha 0 must disappear.
    const Bytes unassociated{200, 100, 0, 100, 10, 20, 30, 255, 90, 90, 90, 0};
    const std::vector<std::uint8_t> expected{78, 39, 0, 100, 10, 20, 30, 255, 0, 0, 0, 0};
    // Without an alpha sample the third pixel keeps its 90s and is opaque.
    const std::vector<std::uint8_t> opaque_expected{200, 100, 0, 255, 10, 20, 30, 255, 90, 90, 90, 255};
    const std::vector<std::uint8_t> grey_expected{200, 200, 200, 255, 10, 10, 10, 255, 90, 90, 90, 255};
    const struct {
        const char* name;
        Bytes file;
        const std::vector<std::uint8_t>& expected;
    } cases[] = {
        {"associated", fixtures::tiff_file(associated, 3, 1, 4, EXTRASAMPLE_ASSOCALPHA), expected},
        {"unassociated", fixtures::tiff_file(unassociated, 3, 1, 4, EXTRASAMPLE_UNASSALPHA), expected},
        {"RGB", fixtures::tiff_file({200, 100, 0, 10, 20, 30, 90, 90, 90}, 3, 1, 3, -1), opaque_expected},
        {"grey", fixtures::tiff_file({200, 10, 90}, 3, 1, 1, -1), grey_expected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = decoded(c.file);
        EXPECT_EQ(image.width, 3u);
        EXPECT_EQ(image.height, 1u);
        EXPECT_EQ(image.pixels, c.expected);
    }
}

TEST(Codec, DecodesTiffLayoutsPremultipliedWithTheirAlpha) {
    using fixtures::TiffSpec;
    using Samples = std::vector<std::uint16_t>;
    // Two pixels: grey 200 at alpha 100, grey 10 opaque.
    const auto grey_alpha = [](int bits, int extra, Samples samples) {
        // Two pixels in one row, with two samples each: grey and then alpha.
        TiffSpec spec{2, 1, 2, bits};
        spec.extra_sample = extra;
        spec.samples = std::move(samples);
        return fixtures::tiff_file(spec);
    };
    // 20 x 20 in tiles of 16, so the tiles overhang the right and bottom edges.
    const auto tiled = [](int samples_per_pixel, int photometric, Samples colour_map = {}) {
        TiffSpec spec{20, 20, samples_per_pixel, 8, photometric};
        spec.tile = 16;
        // The samples take only the values 0 to 3, so the same data can serve as grey, as RGB or
        // as palette indices. Pixel 1 has 7 % 4 = 3 in its first sample and 57 % 4 = 1 in its
        // second.
        for (std::uint32_t i = 0; i < 20 * 20; ++i) {
            for (int s = 0; s < samples_per_pixel; ++s) {
                spec.samples.push_back(static_cast<std::uint16_t>((i * 7 + s * 50) % 4));
            }
        }
        spec.colour_map = std::move(colour_map);
        return fixtures::tiff_file(spec);
    };
    // Works out pixel i from the formula that filled the file, with grey repeated over three
    // channels. A decoder that misplaced a tile or let its overhang into the picture would shift
    // the values against i.
    const auto tiled_pixel = [](int samples_per_pixel, std::uint32_t i) -> std::vector<std::uint8_t> {
        const auto v = [&](int s) { return static_cast<std::uint8_t>((i * 7 + s * 50) % 4); };
        return samples_per_pixel == 1 ? std::vector<std::uint8_t>{v(0), v(0), v(0), 255}
                                      : std::vector<std::uint8_t>{v(0), v(1), v(2), 255};
    };
    std::vector<std::uint8_t> tiled_grey;
    std::vector<std::uint8_t> tiled_rgb;
    std::vector<std::uint8_t> tiled_palette;
    for (std::uint32_t i = 0; i < 20 * 20; ++i) {
        for (const auto b : tiled_pixel(1, i)) {
            tiled_grey.push_back(b);
        }
        for (const auto b : tiled_pixel(3, i)) {
            tiled_rgb.push_back(b);
        }
        // The palette gives red index * 60, no green and full blue, so index 3 becomes (180, 0,
        // 255, 255).
        const std::uint8_t index = static_cast<std::uint8_t>((i * 7) % 4);
        tiled_palette.insert(tiled_palette.end(), {static_cast<std::uint8_t>(index * 60), 0, 255, 255});
    }
    Samples palette_map(3 * 256, 0);
    // A TIFF colour map holds all reds, then all greens, then all blues, 256 each and 16 bits
    // wide. Entry 3 has red 180 * 257 = 46260, which scales to 180. Products too large for 16 bits
    // wrap from entry 5 on, but the pixels use only indices 0 to 3.
    for (int k = 0; k < 256; ++k) {
        palette_map[k] = static_cast<std::uint16_t>(k * 60 * 257 % 65536);
        palette_map[512 + k] = 65535;
    }
    // Red 200 at alpha 100 cannot occur in premultiplied pixels. The decoder has to clamp it to
    // 100 and leave 90 and 30 alone.
    TiffSpec associated_over{2, 1, 4, 8};
    associated_over.extra_sample = EXTRASAMPLE_ASSOCALPHA;
    associated_over.samples = {200, 90, 30, 100, 10, 20, 30, 255};
    // The same samples behind LZW compression, so that the clamp does not depend on how the strip
    // is stored.
    TiffSpec associated_over_lzw = associated_over;
    associated_over_lzw.compression = COMPRESSION_LZW;
    associated_over_lzw.photometric = PHOTOMETRIC_RGB;
    TiffSpec rgba16{2, 1, 4, 16};
    rgba16.extra_sample = EXTRASAMPLE_UNASSALPHA;
    // The 8-bit values times 257: 51400 is 200 and 25700 is 100, so the result is again 78 and 39.
    rgba16.samples = {51400, 25700, 0, 25700, 2570, 5140, 7710, 65535};
    // A colour map forces libtiff's general converter, which associated colour above alpha also
    // passes through: a palette file with 16 x 16 tiles has no alpha, so the clamp is shown by the
    // strip cases above and the palette case shows the tiled general path.
    const struct {
        const char* name;
        Bytes file;
        std::vector<std::uint8_t> expected;
    } cases[] = {
        {"grey, unassociated alpha, 8 bits",
         grey_alpha(8, EXTRASAMPLE_UNASSALPHA, {200, 100, 10, 255}),
         {78, 78, 78, 100, 10, 10, 10, 255}},
        {"grey, associated alpha, 8 bits",
         grey_alpha(8, EXTRASAMPLE_ASSOCALPHA, {78, 100, 10, 255}),
         {78, 78, 78, 100, 10, 10, 10, 255}},
        {"grey, unassociated alpha, 16 bits",
         grey_alpha(16, EXTRASAMPLE_UNASSALPHA, {51400, 25700, 2570, 65535}),
         {78, 78, 78, 100, 10, 10, 10, 255}},
        {"grey, associated alpha, 16 bits",
         grey_alpha(16, EXTRASAMPLE_ASSOCALPHA, {20046, 25700, 2570, 65535}),
         {78, 78, 78, 100, 10, 10, 10, 255}},
        {"RGBA, unassociated alpha, 16 bits", fixtures::tiff_file(rgba16), {78, 39, 0, 100, 10, 20, 30, 255}},
        {"RGB, associated colour above alpha",
         fixtures::tiff_file(associated_over),
         {100, 90, 30, 100, 10, 20, 30, 255}},
        {"RGB, associated colour above alpha, LZW",
         fixtures::tiff_file(associated_over_lzw),
         {100, 90, 30, 100, 10, 20, 30, 255}},
        {"tiled grey", tiled(1, PHOTOMETRIC_MINISBLACK), tiled_grey},
        {"tiled RGB", tiled(3, PHOTOMETRIC_RGB), tiled_rgb},
        {"tiled palette", tiled(1, PHOTOMETRIC_PALETTE, palette_map), tiled_palette},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = decoded(c.file);
        EXPECT_EQ(image.pixels, c.expected);
        // A separate check of the premultiplied rule, which also holds the expected values to it,
        // since they have just been compared.
        EXPECT_TRUE(colour_within_alpha(image));
    }
}

TEST(Codec, TiffFromEncodeTiffDecodesLikeThePng) {
    std::mt19937 random(7);
    for (const bool opaque : {true, false}) {
        SCOPED_TRACE(opaque ? "opaque" : "alpha");
        // Tall enough for several strips.
        const Image image = fixtures::random_image(23, 700, opaque, random);
        // TIFF has an encoding function of its own and is not a value passed to codec::encode.
        const auto tiff = codec::encode_tiff(image);
        ASSERT_TRUE(tiff.has_value());
        // Both files have to give back the source pixels exactly, which makes the two formats
        // interchangeable for the pixels they carry.
        EXPECT_EQ(decoded(*tiff).pixels, image.pixels);
        EXPECT_EQ(decoded(encoded(image, codec::Format::Png)).pixels, image.pixels);
    }
}

TEST(Codec, JpegWhoseDataEndsEarlyOpensGreyBelowWithAWarning) {
    const Image image = fixtures::pattern_image(64, 48);
    const Bytes baseline = encoded(image, codec::Format::Jpeg);
    Bytes rgb(64 * 48 * 3);
    // A pattern that changes from byte to byte gives the scans real detail, so cutting the file in
    // half loses picture data and not just the end marker.
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = static_cast<std::uint8_t>(i * 7);
    }
    const Bytes progressive = fixtures::jpeg_file(rgb, 64, 48, TJPF_RGB, TJFLAG_PROGRESSIVE);
    const struct {
        const char* what;
        Bytes file;
        bool damaged;
    } cases[] = {
        {"whole", baseline, false},
        {"cut at half", Bytes(baseline.begin(), baseline.begin() + static_cast<long>(baseline.size() / 2)),
         true},
        {"progressive cut at half",
         Bytes(progressive.begin(), progressive.begin() + static_cast<long>(progressive.size() / 2)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so the log read below holds only what this one decode
        // wrote.
        TempDir dir("pixmora-imaging-log");
        const auto log_file = dir.path / "Pixmora.log";
        framework::log::Config config;
        config.file = log_file;
        config.to_stdout = false;
        ASSERT_TRUE(framework::log::init(config).has_value());
        const auto result = codec::decode(c.file);
        // Closes the log before it is read, and before the assertions, so a failing one does not
        // leave the logger running for later tests.
        framework::log::shutdown();
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ((*result)->width, 64u);
        ASSERT_EQ((*result)->height, 48u);
        std::ifstream file(log_file);
        const std::string log(std::istreambuf_iterator<char>(file), {});
        if (c.damaged) {
            // The message names the size taken from the header, so the warning must be written
            // when that is already known.
            EXPECT_NE(log.find("[pixmora_lib::imaging][WARN] Bilddatei unvollständig (64 × 48)"),
                      std::string::npos)
                << log;
        } else {
            // An intact file must log nothing at all, or the warning would say nothing about
            // damage.
            EXPECT_EQ(log, "");
        }
        // Only the cut baseline file is checked for grey. A progressive file stores a coarse
        // version of the whole picture first, so its lower rows may already have content at half
        // its length.
        if (c.damaged && std::string(c.what) == "cut at half") {
            // The last row lies in the part that is missing: libjpeg's grey.
            for (std::uint32_t x : {0u, 31u, 63u}) {
                const auto p = pixel(**result, x, 47);
                EXPECT_NEAR(p[0], 128, 2);
                EXPECT_NEAR(p[1], 128, 2);
                EXPECT_NEAR(p[2], 128, 2);
            }
        }
    }
}

TEST(Codec, JpegIsWrittenAtQualityNinety) {
    // Noise is enough here, as the tables depend on the quality and not on the picture. For the
    // same reason only the size of the decoded image is compared at the end.
    std::mt19937 random(5);
    const Image image = fixtures::random_image(32, 16, true, random);
    const Bytes jpeg = encoded(image, codec::Format::Jpeg);
    ASSERT_GE(jpeg.size(), 3u);
    EXPECT_EQ(std::memcmp(jpeg.data(), "\xff\xd8\xff", 3), 0);
    // The libjpeg luminance table, scaled as quality 90 scales it, in zigzag order.
    const int base[64] = {16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,
                          26, 24, 22, 22, 24, 49, 35, 37, 29, 40, 58, 51, 61, 60, 57, 51,
                          56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56, 80, 109, 81, 87,
                          95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
    std::vector<int> expected;
    for (int value : base) {
        // Quality 90 scales the table by 200 - 2 * 90 = 20 percent, rounded: 16 becomes (320 + 50)
        // / 100 = 3 and 121 becomes 24. Another quality would give other numbers.
        expected.push_back(std::clamp((value * 20 + 50) / 100, 1, 255));
    }
    EXPECT_EQ(first_quant_table(jpeg), expected);
    const Image back = decoded(jpeg);
    EXPECT_EQ(back.width, 32u);
    EXPECT_EQ(back.height, 16u);
}

TEST(Codec, JpegOfTranslucentImageIsComposedOverBlack) {
    // The colour is already premultiplied, and over black that is the final colour: (100, 50, 0)
    // stays. Dropping alpha after converting to straight colour would give about 199 for red
    // instead.
    const Image image = fixtures::flat_image(16, 16, 100, 50, 0, 128);
    const Image back = decoded(encoded(image, codec::Format::Jpeg));
    const auto got = pixel(back, 8, 8);
    EXPECT_NEAR(got[0], 100, 3);
    EXPECT_NEAR(got[1], 50, 3);
    EXPECT_NEAR(got[2], 0, 3);
    EXPECT_EQ(got[3], 255);
}

TEST(Codec, RefusesBytesThatAreNoImage) {
    // A GIF whose logical screen claims 65535 x 65535 for a frame of 10 x 11.
    Bytes huge_gif = fixtures::gif_file(10, 11, {{1, 2, 3}}, false);
    // Bytes 6 to 9 of a GIF are the logical screen's width and height, 16 bits each, so filling
    // them with 0xff claims 65535 for both.
    std::fill(huge_gif.begin() + 6, huge_gif.begin() + 10, 0xff);
    // A WebP whose extended header claims a canvas of 2^24 x 2^24.
    Bytes huge_webp = fixtures::webp_file({Bytes(6 * 4 * 4, 255), Bytes(6 * 4 * 4, 0)}, 6, 4);
    // The first chunk follows the 12-byte RIFF header.
    const std::size_t vp8x = 12;
    // Patches only when the extended header is really there and long enough, so other bytes are
    // not overwritten by accident.
    if (huge_webp.size() > vp8x + 18 && std::memcmp(huge_webp.data() + vp8x, "VP8X", 4) == 0) {
        // The chunk has eight bytes of type and size and four of flags, then width and height less
        // one in three bytes each. 0xffffff therefore means 2^24.
        std::fill(huge_webp.begin() + vp8x + 12, huge_webp.begin() + vp8x + 18, 0xff);
    }
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}},
        {"PNG signature alone", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}},
        {"PNG of 100000 x 100000", fixtures::png_header_only(100000, 100000)},
        {"PNG of 20000 x 20000", fixtures::png_header_only(20000, 20000)},
        {"PNG of 0 x 10", fixtures::png_header_only(0, 10)},
        {"JPEG start alone", Bytes{0xff, 0xd8, 0xff}},
        {"TIFF header alone", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0}},
        {"GIF of 65535 x 65535", huge_gif},
        {"WebP of 2^24 x 2^24", huge_webp},
        {"GIF header alone", Bytes{'G', 'I', 'F', '8', '9', 'a'}},
        {"ISO box of no known brand", Bytes{0, 0, 0, 16, 'f', 't', 'y', 'p', 'q', 'q', 'q', 'q', 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = codec::decode(c.bytes);
        ASSERT_FALSE(result.has_value());
        // Empty input, foreign data, broken headers and excessive sizes all end in the same error,
        // so a caller has one case to handle. The text shown to the user follows from it.
        EXPECT_EQ(result.error(), ImageError::Decoding);
        EXPECT_EQ(imaging::display_text(result.error()), "Datei ist kein lesbares Bild");
    }
}

TEST(Codec, RefusesJpegWhoseHeaderClaimsTooManyPixels) {
    Bytes jpeg = fixtures::jpeg_file(Bytes(8 * 8 * 3, 128), 8, 8, TJPF_RGB, 0);
    // Patch the frame header to 65000 x 65000, far beyond the pixel limit but within the format.
    for (std::size_t i = 2; i + 9 < jpeg.size();) {
        const std::size_t length = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
        if (jpeg[i + 1] == 0xc0) {
            jpeg[i + 5] = 0xfd;
            jpeg[i + 6] = 0xe8;
            jpeg[i + 7] = 0xfd;
            jpeg[i + 8] = 0xe8;
            break;
        }
        // Two marker bytes plus the length, which includes its own field.
        i += 2 + length;
    }
    const auto result = codec::decode(jpeg);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ImageError::Decoding);
}

TEST(Codec, RefusesHugeAncillaryPngChunksAtOnce) {
    // 57 bytes: a 1 x 1 header, then a chunk declaring 1 GiB of which 16 bytes follow.
    for (const char* type : {"tEXt", "zTXt", "iTXt", "pCAL", "sCAL", "sPLT"}) {
        SCOPED_TRACE(type);
        // The header takes 33 bytes, and the length, the type and 16 data bytes add 24.
        Bytes file = fixtures::png_header_only(1, 1);
        // 0x40000000 is 1 GiB, high byte first. The decoder must not set memory aside on the
        // strength of this number.
        file.insert(file.end(), {0x40, 0, 0, 0});
        file.insert(file.end(), type, type + 4);
        file.insert(file.end(), 16, 'a');
        ASSERT_EQ(file.size(), 57u);
        const DecodeCost cost = decode_in_child(file);
        EXPECT_FALSE(cost.decoded);
        // Peak growth is in kB, so the limit is 10 MiB, far below the size the chunk declares. The
        // time is printed and not tested, as it depends on the machine.
        EXPECT_LT(cost.peak_growth_kb, 10 * 1024);
        std::printf("%s chunk of 1 GiB: refused in %.1f ms\n", type, cost.ms);
    }
}

TEST(Codec, PngWithAncillaryChunksStillDecodes) {
    // The chunks skipped unread must not change the pixels: a file with text, gamma and a profile.
    std::mt19937 random(11);
    const Image image = fixtures::random_image(5, 3, false, random);
    const Bytes plain = encoded(image, codec::Format::Png);
    // Eight bytes of signature and 25 of IHDR. The new chunks go directly behind them, because
    // gAMA and iCCP have to stand before the image data.
    Bytes with_chunks(plain.begin(), plain.begin() + 33); // signature and IHDR
    const auto chunk = [&](const char* type, const std::string& data) {
        const auto length = static_cast<std::uint32_t>(data.size());
        with_chunks.insert(with_chunks.end(),
                           {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
        // Type and data are put together first, since the CRC is taken over both. The length goes
        // in ahead of them and stays out of the CRC.
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        const auto crc =
            static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<unsigned>(body.size())));
        with_chunks.insert(with_chunks.end(), body.begin(), body.end());
        with_chunks.insert(with_chunks.end(),
                           {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                            static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
    };
    // The lengths are given by hand because the data contains NUL bytes, at which a plain literal
    // would end: 7 + 1 + 5 = 13 here.
    chunk("tEXt", std::string("Comment\0hello", 13));
    chunk("gAMA", std::string("\0\0\xb1\x8f", 4));
    // A profile whose data is no valid ICC profile: libpng calls this a benign error.
    chunk("iCCP", std::string("x\0\0\x78\x9c\x03\0\0\0\0\x01", 11));
    // The rest of the original file follows unchanged, so any difference in the pixels comes from
    // the added chunks.
    with_chunks.insert(with_chunks.end(), plain.begin() + 33, plain.end());
    // The gamma chunk in particular must not lead to a colour correction.
    EXPECT_EQ(decoded(with_chunks).pixels, image.pixels);
}

TEST(Codec, ProgressiveJpegMemoryStaysNearTheImageSize) {
    // A progressive 4:4:4 file claiming 16384 x 16384, just within the pixel limit: libjpeg would
    // keep 1.5 GiB of coefficients for it before reading the first scan.
    Bytes jpeg = fixtures::jpeg_file(Bytes(16 * 16 * 3, 128), 16, 16, TJPF_RGB, TJFLAG_PROGRESSIVE);
    bool patched = false;
    for (std::size_t i = 2; i + 9 < jpeg.size() && !patched;) {
        const std::size_t length = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
        // 0xc2 marks a progressive frame header, laid out like the baseline one. 0x4000 is 16384,
        // for the height and then the width.
        if (jpeg[i + 1] == 0xc2) {
            jpeg[i + 5] = 0x40;
            jpeg[i + 6] = 0x00;
            jpeg[i + 7] = 0x40;
            jpeg[i + 8] = 0x00;
            patched = true;
        }
        i += 2 + length;
    }
    // If no such header were found, the small file would go to the decoder as it is and the memory
    // limit below would prove nothing.
    ASSERT_TRUE(patched);
    const DecodeCost cost = decode_in_child(jpeg);
    EXPECT_FALSE(cost.decoded);
    // 100 MiB, where the pixels alone would take 16384 * 16384 * 4 bytes = 1 GiB. The refusal
    // therefore has to come before either the pixels or the coefficients are allocated.
    EXPECT_LT(cost.peak_growth_kb, 100 * 1024);
    std::printf("progressive JPEG of 16384 x 16384: refused in %.1f ms, %ld kB\n", cost.ms,
                cost.peak_growth_kb);
}

TEST(Codec, RefusesInputOverTheByteLimit) {
    std::mt19937 random(8);
    const Bytes png = encoded(fixtures::random_image(4, 4, true, random), codec::Format::Png);
    imaging::detail::Limits limits;
    imaging::Image image;
    // The limit is inclusive: a file of exactly this size decodes, and one byte less refuses the
    // same file.
    limits.max_input_bytes = png.size();
    EXPECT_TRUE(imaging::detail::decode_image(png, limits, image));
    limits.max_input_bytes = png.size() - 1;
    EXPECT_FALSE(imaging::detail::decode_image(png, limits, image));
    // The image still held the pixels of the first call. A refused decode has to leave it empty,
    // so that old pixels are not taken for the new result.
    EXPECT_TRUE(image.pixels.empty());
}

TEST(Codec, SurvivesEveryTruncation) {
    std::mt19937 random(3);
    const Image image = fixtures::random_image(9, 7, false, random);
    Bytes rgb(9 * 7 * 3);
    // Random colours for the progressive JPEG, whose fixture takes three bytes per pixel without
    // alpha.
    for (auto& b : rgb) {
        b = static_cast<std::uint8_t>(random());
    }
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"PNG", encoded(image, codec::Format::Png)},
        {"interlaced PNG", fixtures::png_file({9, 7, PNG_COLOR_TYPE_RGB_ALPHA, 8, true, image.pixels, {}, {}})},
        {"JPEG", encoded(image, codec::Format::Jpeg)},
        {"progressive JPEG", fixtures::jpeg_file(rgb, 9, 7, TJPF_RGB, TJFLAG_PROGRESSIVE)},
        {"TIFF", *codec::encode_tiff(image)},
        {"interlaced GIF", fixtures::gif_file(9, 7, {{1, 2, 3}, {4, 5, 6}}, true)},
        {"animated WebP", fixtures::webp_file({image.pixels, Bytes(image.pixels.rbegin(), image.pixels.rend())}, 9, 7)},
        {"lossless WebP", fixtures::webp_file({image.pixels}, 9, 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole file has to decode first. Otherwise a broken fixture would be refused at every
        // length and the loop would prove nothing.
        ASSERT_TRUE(codec::decode(c.file).has_value());
        for (std::size_t length = 0; length < c.file.size(); ++length) {
            // Cut into a buffer of exactly that size, so a read past the end is caught by the sanitizer.
            const Bytes prefix(c.file.begin(), c.file.begin() + static_cast<long>(length));
            const auto result = codec::decode(prefix);
            // A prefix may still decode, as a JPEG with missing rows does, but then the picture
            // must have its full size and a complete pixel buffer.
            if (result) {
                EXPECT_EQ((*result)->width, 9u) << "prefix " << length;
                EXPECT_EQ((*result)->height, 7u) << "prefix " << length;
                EXPECT_EQ((*result)->pixels.size(), 9u * 7u * 4u) << "prefix " << length;
            } else {
                EXPECT_EQ(result.error(), ImageError::Decoding);
            }
        }
    }
}

TEST(Codec, RefusesToEncodeMalformedImages) {
    // A 2 x 2 image needs 16 bytes and gets 15. The other two have no area, one of them with only
    // its width at zero.
    const Image cases[] = {
        Image{0, 0, {}},
        Image{2, 2, Bytes(15)},
        Image{0, 5, {}},
    };
    for (const auto& image : cases) {
        EXPECT_EQ(codec::encode(image, codec::Format::Png).error(), ImageError::Encoding);
        EXPECT_EQ(codec::encode(image, codec::Format::Jpeg).error(), ImageError::Encoding);
        EXPECT_EQ(codec::encode_tiff(image).error(), ImageError::Encoding);
        // Copying pixels and resizing report a graphics error for the same images that the
        // encoders answer with an encoding error.
        EXPECT_EQ(codec::pixels(image).error(), ImageError::Graphics);
        EXPECT_EQ(codec::resize(image, 2, 2).error(), ImageError::Graphics);
    }
}

TEST(Codec, PixelsCopiesTheImage) {
    // Fully transparent pixels still make a complete buffer of 5 * 3 * 4 = 60 bytes.
    const Image clear = fixtures::flat_image(5, 3, 0, 0, 0, 0);
    const auto buffer = codec::pixels(clear);
    ASSERT_TRUE(buffer.has_value());
    EXPECT_EQ(buffer->width, 5u);
    EXPECT_EQ(buffer->height, 3u);
    EXPECT_EQ(buffer->data, Bytes(5 * 3 * 4, 0));
}

TEST(Codec, ResizeGivesExactSizeWithFiltering) {
    // A one-pixel checkerboard halved: a filter averages to grey where point sampling would keep
    // black or white.
    Image board{200, 100, {}};
    for (std::uint32_t y = 0; y < 100; ++y) {
        for (std::uint32_t x = 0; x < 200; ++x) {
            // Neighbours differ in both directions, so any even mix of them lands near 127.5,
            // while a single picked pixel would be 0 or 255.
            const std::uint8_t v = (x + y) % 2 == 0 ? 255 : 0;
            board.pixels.insert(board.pixels.end(), {v, v, v, 255});
        }
    }
    const auto half = codec::resize(board, 100, 50);
    ASSERT_TRUE(half.has_value());
    EXPECT_EQ((*half)->width, 100u);
    EXPECT_EQ((*half)->height, 50u);
    // Samples keep five pixels away from the border, where the filter has neighbours on one side
    // only.
    for (std::uint32_t y = 5; y < 45; y += 7) {
        for (std::uint32_t x = 5; x < 95; x += 11) {
            EXPECT_NEAR(pixel(**half, x, y)[0], 128, 3) << x << "," << y;
        }
    }
    // The target has another aspect ratio than the 200 x 100 source. The requested size wins and
    // the picture is stretched.
    const auto stretched = codec::resize(board, 50, 50);
    ASSERT_TRUE(stretched.has_value());
    EXPECT_EQ((*stretched)->width, 50u);
    EXPECT_EQ((*stretched)->height, 50u);
    EXPECT_EQ((*stretched)->pixels.size(), 50u * 50u * 4u);
}

TEST(Codec, ResizeKeepsFlatColourAndValidAlpha) {
    std::mt19937 random(11);
    const Image flat = fixtures::flat_image(37, 23, 40, 80, 120, 160);
    // Covers the unchanged size, shrinking, enlarging and a single pixel, which draws on the whole
    // source.
    for (const auto& [w, h] : {std::pair{37u, 23u}, std::pair{11u, 5u}, std::pair{100u, 61u}, std::pair{1u, 1u}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const auto resized = codec::resize(flat, w, h);
        ASSERT_TRUE(resized.has_value());
        // Compared exactly: the filter weights have to add up to one at every position, borders
        // included, or a flat colour would drift by a step.
        EXPECT_EQ((*resized)->pixels, fixtures::flat_image(w, h, 40, 80, 120, 160).pixels);
    }
    // Ringing at hard edges must not leave colour above alpha.
    const Image noisy = fixtures::random_image(40, 30, false, random);
    for (const auto& [w, h] : {std::pair{13u, 9u}, std::pair{97u, 71u}}) {
        const auto resized = codec::resize(noisy, w, h);
        ASSERT_TRUE(resized.has_value());
        const auto& p = (*resized)->pixels;
        for (std::size_t i = 0; i < p.size(); i += 4) {
            // An assertion that ends the test at the first bad pixel, so that one fault does not
            // print thousands of lines.
            ASSERT_LE(std::max({p[i], p[i + 1], p[i + 2]}), p[i + 3]);
        }
    }
}

TEST(Codec, ResizeStaysWithinOneOfTheFloatingPointFilter) {
    // The expected pixels were drawn by the earlier floating-point filter from the same pattern.
    const Image source = fixtures::pattern_image(64, 48);
    for (const auto& [width, height] :
         {std::pair{32u, 24u}, {23u, 17u}, {100u, 70u}, {1u, 1u}, {64u, 48u}, {64u, 5u}}) {
        // The file name is built from the target size, so a new size in the list needs a matching
        // file in the test data.
        const std::string name =
            "resized-64x48-to-" + std::to_string(width) + "x" + std::to_string(height) + ".rgba";
        SCOPED_TRACE(name);
        const Bytes expected = read_test_file(name.c_str());
        const auto resized = codec::resize(source, width, height);
        ASSERT_TRUE(resized.has_value());
        // Also catches a missing file, which reads as empty and would otherwise leave nothing to
        // compare.
        ASSERT_EQ((*resized)->pixels.size(), expected.size());
        int worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            worst = std::max(worst, std::abs(int{(*resized)->pixels[i]} - int{expected[i]}));
        }
        // One step per channel leaves room for different rounding, but not for a different filter
        // or a shifted sampling position.
        EXPECT_LE(worst, 1);
        EXPECT_TRUE(colour_within_alpha(**resized));
    }
}

TEST(Codec, ResizeToOwnSizeGivesANewEqualImage) {
    std::mt19937 random(12);
    const auto original = std::make_shared<const Image>(fixtures::random_image(19, 13, false, random));
    const auto same = codec::resize(*original, 19, 13);
    ASSERT_TRUE(same.has_value());
    // Even with nothing to scale, the result must be an object of its own and not an alias of the
    // source, so their lifetimes stay separate.
    EXPECT_NE(same->get(), original.get());
    EXPECT_EQ((*same)->pixels, original->pixels);
}

namespace {

// The pixels the GIF fixture's first frame shows, premultiplied.
Image gif_first_frame(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 3> colour) {
    // Starts fully transparent. Only the left half is painted below, so the right half also shows
    // that the GIF's transparency is decoded.
    Image image{width, height, Bytes(static_cast<std::size_t>(width) * height * 4, 0)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width / 2; ++x) {
            std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            // Rows 0, 3, 6 and 9 are green. In an interlaced file, rows left in their stored order
            // would put the green lines in the wrong places.
            const std::array<std::uint8_t, 3> c = y % 3 == 0 ? std::array<std::uint8_t, 3>{0, 200, 0} : colour;
            p[0] = c[0];
            p[1] = c[1];
            p[2] = c[2];
            p[3] = 255;
        }
    }
    return image;
}

} // namespace

TEST(Codec, DecodesTheFirstFrameOfAnimations) {
    const std::array<std::uint8_t, 3> red{200, 10, 10};
    const std::array<std::uint8_t, 3> blue{10, 10, 200};
    const Image gif_expected = gif_first_frame(10, 11, red);
    // WebP frames of straight pixels: a red opaque frame with a half-transparent corner, then blue.
    Bytes first = fixtures::flat_image(6, 4, 200, 10, 10, 255).pixels;
    // Index 3 is the alpha of the top left pixel. The fixture takes straight colour, so the other
    // three bytes stay.
    first[3] = 128; // straight (200, 10, 10, 128)
    const Bytes second = fixtures::flat_image(6, 4, 10, 10, 200, 255).pixels;
    Image webp_expected = fixtures::flat_image(6, 4, 200, 10, 10, 255);
    // Premultiplied: 200 * 128 / 255 rounds to 100 and 10 * 128 / 255 to 5.
    webp_expected.pixels[0] = 100;
    webp_expected.pixels[1] = 5;
    webp_expected.pixels[2] = 5;
    webp_expected.pixels[3] = 128;
    const struct {
        const char* name;
        Bytes file;
        const Image& expected;
    } cases[] = {
        {"GIF", fixtures::gif_file(10, 11, {red, blue}, false), gif_expected},
        {"interlaced GIF", fixtures::gif_file(10, 11, {red, blue}, true), gif_expected},
        {"single-frame GIF", fixtures::gif_file(10, 11, {red}, true), gif_expected},
        {"animated WebP", fixtures::webp_file({first, second}, 6, 4), webp_expected},
        {"lossless WebP", fixtures::webp_file({first}, 6, 4), webp_expected},
    };
    // The blue second frame must not show in any result, whether the file is animated or holds a
    // single frame.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = decoded(c.file);
        EXPECT_EQ(image.width, c.expected.width);
        EXPECT_EQ(image.height, c.expected.height);
        EXPECT_EQ(image.pixels, c.expected.pixels);
    }
}

TEST(Codec, DecodesHeic) {
    const Image flat = fixtures::flat_image(64, 48, 30, 120, 220, 255);
    const Bytes heic = fixtures::heic_file(flat.pixels, 64, 48);
    // Making the fixture needs an HEVC encoder in libheif. Without one the test fails here with
    // the reason and not later with a puzzling decoding error.
    ASSERT_FALSE(heic.empty()) << "libheif has no HEVC encoder to make the fixture";
    const Image image = decoded(heic);
    ASSERT_EQ(image.width, 64u);
    ASSERT_EQ(image.height, 48u);
    const auto centre = pixel(image, 32, 24);
    // The picture is one flat colour, so its centre stands for all of it. The margin of 8 allows
    // for lossy coding.
    EXPECT_NEAR(centre[0], 30, 8);
    EXPECT_NEAR(centre[1], 120, 8);
    EXPECT_NEAR(centre[2], 220, 8);
    EXPECT_EQ(centre[3], 255);
    // Tries the cut at every seventh length only. As above, a cut file is either refused or gives
    // a buffer of full size.
    for (std::size_t length = 0; length < heic.size(); length += 7) {
        const Bytes prefix(heic.begin(), heic.begin() + static_cast<long>(length));
        const auto result = codec::decode(prefix);
        EXPECT_TRUE(!result || (*result)->pixels.size() == 64u * 48u * 4u) << "prefix " << length;
    }
}

TEST(Codec, RefusesHostileHeicAtOnce) {
    const struct {
        const char* file;
        const char* what;
    } cases[] = {
        // 898 bytes whose primary image is a grid of 30312 x 12799 over one 16 x 16 tile, with an
        // alpha grid beside it: libheif alone allocates gigabytes for it before refusing.
        {"grid-canvas-beyond-limits.heic", "grid of 30312 x 12799"},
        // Item locations with fields of no bytes and thousands of extents each, found by the fuzzer.
        {"iloc-extents-without-fields.heic", "locations without fields"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes heic = read_test_file(c.file);
        // Matters because an empty input is refused as well: with the file missing, the checks
        // below would pass without testing anything.
        ASSERT_FALSE(heic.empty());
        const DecodeCost cost = decode_in_child(heic);
        EXPECT_FALSE(cost.decoded);
        // 50 MiB, well under the gigabytes that the first file can make the library allocate.
        EXPECT_LT(cost.peak_growth_kb, 50 * 1024);
        std::printf("HEIC %s: refused in %.1f ms, %ld kB\n", c.what, cost.ms, cost.peak_growth_kb);
    }
}

TEST(Codec, WorksFromSeveralThreadsAtOnce) {
    std::mt19937 random(21);
    const Image image = fixtures::random_image(40, 30, false, random);
    const Bytes png = encoded(image, codec::Format::Png);
    const Bytes tiff = *codec::encode_tiff(image);
    const Bytes gif = fixtures::gif_file(10, 11, {{200, 10, 10}}, true);
    const Bytes webp = fixtures::webp_file({image.pixels, image.pixels}, 40, 30);
    // Shared by all threads, hence atomic. The threads only count, and the one assertion runs on
    // the main thread after the joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Captures by reference are fine because the inputs are only read and the threads are
        // joined before they go out of scope.
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                const auto png_back = codec::decode(png);
                const auto tiff_back = codec::decode(tiff);
                const auto jpeg = codec::encode(image, codec::Format::Jpeg);
                // A cut TIFF that must fail, mixed in so that error handling in one thread runs
                // beside successful decoding in the others.
                const auto bad = codec::decode(Bytes(tiff.begin(), tiff.begin() + 40));
                // A round counts at most once however many of its steps fail, so the total lies
                // between 0 and 4 * 20 = 80.
                if (!png_back || (*png_back)->pixels != image.pixels || !tiff_back ||
                    (*tiff_back)->pixels != image.pixels || !jpeg || !codec::decode(*jpeg) || bad ||
                    !codec::decode(gif) || !codec::decode(webp)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

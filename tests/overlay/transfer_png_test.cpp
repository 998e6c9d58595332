#include "transfer_png.h"

#include "imaging/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

imaging::Image pattern(std::uint32_t width, std::uint32_t height, std::uint8_t alpha = 255) {
    imaging::Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
            // Premultiplied: no channel above alpha.
            p[0] = static_cast<std::uint8_t>((x * 7 + y) % (alpha + 1u));
            p[1] = static_cast<std::uint8_t>((y * 13 + x / 3) % (alpha + 1u));
            p[2] = static_cast<std::uint8_t>((x ^ y) % (alpha + 1u));
            p[3] = alpha;
        }
    return image;
}

} // namespace

// The bytes are only worth anything if every decoder reads them back as the image: long rows,
// strips on several threads joined into one stream, only the last marked final, both checksums.
TEST(TransferPng, DecodesToTheSamePixels) {
    struct Case {
        std::uint32_t width, height;
    } cases[] = {
        {1, 1},
        {3, 2},
        {16384, 2},   // rows longer than deflate's window
        {16383, 1},
        {1920, 1080}, // several strips
        {3840, 2160},
        {1000, 3},    // fewer rows than threads
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const imaging::Image image = pattern(c.width, c.height);
        auto png = transfer_png::encode(image);
        ASSERT_TRUE(png.has_value());
        auto decoded = imaging::codec::decode(*png);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ((*decoded)->width, c.width);
        EXPECT_EQ((*decoded)->height, c.height);
        EXPECT_TRUE((*decoded)->pixels == image.pixels);
    }
}

TEST(TransferPng, TranslucentPixelsComeBackAsTheRegularEncoderGivesThem) {
    const imaging::Image image = pattern(300, 200, 128);
    auto ours = transfer_png::encode(image);
    auto regular = imaging::codec::encode(image, imaging::codec::Format::Png);
    ASSERT_TRUE(ours && regular);
    auto a = imaging::codec::decode(*ours);
    auto b = imaging::codec::decode(*regular);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE((*a)->pixels == (*b)->pixels);
}

TEST(TransferPng, RefusesAnImageWithoutPixels) {
    for (const auto& image : {imaging::Image{0, 0, {}}, imaging::Image{4, 4, std::vector<std::uint8_t>(10)}})
        EXPECT_EQ(transfer_png::encode(image).error(), imaging::ImageError::Encoding);
}

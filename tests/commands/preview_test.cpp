// The shot's small copy for a page that is still loading the whole image: its size, its pixels,
// and its errors, read back through the program's own decoder.

#include "commands.h"
#include "imaging/codec.h"
#include "shots.h"
#include "transfer_png.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Left half opaque red, right half opaque blue: an average over a block that spans both halves
// would show purple, one within a half keeps its colour.
imaging::ImagePtr halves(std::uint32_t width, std::uint32_t height) {
    auto image = std::make_shared<imaging::Image>();
    image->width = width;
    image->height = height;
    image->pixels.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = image->pixels.data() + (std::size_t{y} * width + x) * 4;
            const bool left = x < width / 2;
            p[0] = left ? 255 : 0;
            p[2] = left ? 0 : 255;
            p[3] = 255;
        }
    return image;
}

struct Stored {
    shots::Shots shots;
    std::uint32_t id = 0;
    std::vector<std::uint8_t> bytes;
};

std::unique_ptr<Stored> store(imaging::ImagePtr image) {
    auto stored = std::make_unique<Stored>();
    auto png = transfer_png::encode(*image);
    EXPECT_TRUE(png.has_value());
    stored->bytes = *png;
    stored->id = stored->shots.insert(*png, image, "image/png", 1).id;
    return stored;
}

struct SizeCase {
    std::uint32_t width, height;         // the shot
    std::uint32_t box_width, box_height; // the box asked for
    std::uint32_t out_width, out_height;
};

TEST(ShotPreview, FitsTheShotIntoTheBoxKeepingItsAspect) {
    const SizeCase cases[] = {
        {3840, 2160, 1920, 1080, 1920, 1080}, // exactly half
        {3000, 2000, 1000, 1000, 1000, 667},  // width limits, height rounds
        {3840, 2160, 2000, 500, 889, 500},    // height limits
        {1000, 3000, 400, 400, 133, 400},     // tall shot
        {5000, 3, 100, 100, 100, 1},          // a side never shrinks to nothing
        {801, 601, 800, 600, 800, 600},       // just larger than the box
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " into " << c.box_width << "x" << c.box_height);
        auto stored = store(halves(c.width, c.height));
        auto png = commands::shot_preview(stored->id, c.box_width, c.box_height, stored->shots);
        ASSERT_TRUE(png.has_value()) << png.error();
        auto image = imaging::codec::decode(**png);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ((*image)->width, c.out_width);
        EXPECT_EQ((*image)->height, c.out_height);
        EXPECT_LE((*image)->width, c.box_width);
        EXPECT_LE((*image)->height, c.box_height);
    }
}

TEST(ShotPreview, NeverEnlargesAShotThatFitsAndThenAnswersItsOwnBytes) {
    const std::pair<std::uint32_t, std::uint32_t> boxes[] = {{200, 100}, {4000, 100}, {201, 5000}, {65535, 65535}};
    auto stored = store(halves(200, 100));
    for (auto [w, h] : boxes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        auto png = commands::shot_preview(stored->id, w, h, stored->shots);
        ASSERT_TRUE(png.has_value()) << png.error();
        EXPECT_EQ(**png, stored->bytes);
    }
}

TEST(ShotPreview, AveragesThePixelsUnderEachOutputPixel) {
    // 8 x 2 shrunk to 4 x 1: each output pixel averages a 2 x 2 block within one half.
    auto stored = store(halves(8, 2));
    auto png = commands::shot_preview(stored->id, 4, 4, stored->shots);
    ASSERT_TRUE(png.has_value()) << png.error();
    auto image = imaging::codec::decode(**png);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ((*image)->width, 4u);
    ASSERT_EQ((*image)->height, 1u);
    const std::vector<std::uint8_t> expected{255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255};
    EXPECT_EQ((*image)->pixels, expected);

    // 9 wide into 3: blocks of 3, the middle one spans both halves and mixes them 2 : 1.
    auto odd = store(halves(9, 3));
    auto mixed = commands::shot_preview(odd->id, 3, 1, odd->shots);
    ASSERT_TRUE(mixed.has_value()) << mixed.error();
    auto small = imaging::codec::decode(**mixed);
    ASSERT_TRUE(small.has_value());
    ASSERT_EQ((*small)->width, 3u);
    const std::uint8_t* middle = (*small)->pixels.data() + 4;
    EXPECT_EQ(middle[0], 85); // columns 3 red, 4 and 5 blue
    EXPECT_EQ(middle[2], 170);
    EXPECT_EQ(middle[3], 255);
}

TEST(ShotPreview, RefusesAnUnknownIdAndAnEmptyBox) {
    auto stored = store(halves(40, 30));
    auto unknown = commands::shot_preview(stored->id + 1, 10, 10, stored->shots);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "Bild " + std::to_string(stored->id + 1) + " ist nicht mehr vorhanden");
    for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 10}, {10, 0}, {0, 0}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        auto empty = commands::shot_preview(stored->id, w, h, stored->shots);
        ASSERT_FALSE(empty.has_value());
        EXPECT_EQ(empty.error(), "Ungültige Vorschaugröße");
    }
}

} // namespace

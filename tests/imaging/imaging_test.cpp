#include "imaging/imaging.h"

#include "imaging/pixel_ops.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

using imaging::ImageError;
using imaging::PixelBuffer;

TEST(ImageError, DisplayTextsAndDebugNames) {
    const struct {
        ImageError error;
        const char* text;
        const char* name;
    } cases[] = {
        {ImageError::Graphics, "Bild konnte nicht verarbeitet werden", "Graphics"},
        {ImageError::Encoding, "Bild konnte nicht kodiert werden", "Encoding"},
        {ImageError::Decoding, "Datei ist kein lesbares Bild", "Decoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imaging::display_text(c.error), c.text);
        EXPECT_EQ(imaging::debug_name(c.error), c.name);
    }
}

TEST(Premultiply, UnpremultiplyIsUndoneExactlyForEveryValidPair) {
    for (unsigned alpha = 0; alpha <= 255; ++alpha) {
        for (unsigned colour = 0; colour <= alpha; ++colour) {
            const auto a = static_cast<std::uint8_t>(alpha);
            const auto straight = imaging::detail::unpremultiply(static_cast<std::uint8_t>(colour), a);
            ASSERT_EQ(imaging::detail::premultiply(straight, a), colour) << "alpha " << alpha;
        }
    }
}

namespace {

PixelBuffer buffer_of(std::size_t width, std::size_t height, const std::vector<std::uint32_t>& words) {
    PixelBuffer buffer{std::vector<std::uint8_t>(words.size() * 4), width, height};
    std::memcpy(buffer.data.data(), words.data(), buffer.data.size());
    return buffer;
}

// Words 0, 1, 2, ... n-1: every sampled value distinct.
std::vector<std::uint32_t> counting(std::size_t n) {
    std::vector<std::uint32_t> words(n);
    for (std::size_t i = 0; i < n; ++i) {
        words[i] = static_cast<std::uint32_t>(i);
    }
    return words;
}

} // namespace

// Against zlib's own: lengths around the block of 16 and the reduction step, from several
// starting sums, over bytes of 255 (the largest sums) and noise, read from an odd address.
TEST(Adler32, AgreesWithZlib) {
    std::mt19937 random(11);
    std::vector<std::uint8_t> noise(40001), full(40001, 255);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(random());
    for (const auto* bytes : {&noise, &full})
        for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 5551u, 5552u, 5553u, 11104u, 11121u, 40000u})
            for (std::uint32_t start : {1u, 0xfff0fff0u, 0x1234abcdu}) {
                SCOPED_TRACE(testing::Message() << size << " bytes from " << start);
                EXPECT_EQ(imaging::detail::adler32(start, bytes->data() + 1, size),
                          ::adler32(start, bytes->data() + 1, static_cast<uInt>(size)));
            }
}

TEST(RgbaToRgb, DropsAlphaOfEveryPixel) {
    for (std::size_t count : {0u, 1u, 3u, 4u, 5u, 9u}) {
        SCOPED_TRACE(count);
        std::vector<std::uint8_t> rgba(count * 4), rgb(count * 3 + 1, 0xee), expected(count * 3 + 1, 0xee);
        for (std::size_t i = 0; i < rgba.size(); ++i)
            rgba[i] = static_cast<std::uint8_t>(i * 7 + 1);
        for (std::size_t p = 0; p < count; ++p)
            for (int c = 0; c < 3; ++c)
                expected[p * 3 + c] = rgba[p * 4 + c];
        imaging::detail::rgba_to_rgb(rgba.data(), count, rgb.data());
        EXPECT_EQ(rgb, expected); // and nothing written past the end
    }
}

TEST(LooksPhotographic, FollowsTheSampleRatioRule) {
    // 160001 pixels sample every second word: words 0, 2, ... 160000. Making every odd word distinct
    // and the even words one colour shows which words were read.
    std::vector<std::uint32_t> odd_distinct(160001);
    for (std::size_t i = 1; i < odd_distinct.size(); i += 2) {
        odd_distinct[i] = static_cast<std::uint32_t>(i);
    }
    std::vector<std::uint32_t> fifth_distinct(1000); // 200 distinct values in 1000 samples: exactly 0.2
    for (std::size_t i = 0; i < fifth_distinct.size(); ++i) {
        fifth_distinct[i] = static_cast<std::uint32_t>(i % 200);
    }
    std::vector<std::uint32_t> just_over(1000);
    for (std::size_t i = 0; i < just_over.size(); ++i) {
        just_over[i] = static_cast<std::uint32_t>(i % 201);
    }
    const struct {
        const char* name;
        PixelBuffer buffer;
        bool expected;
    } cases[] = {
        {"width 0", PixelBuffer{std::vector<std::uint8_t>(400, 7), 0, 10}, false},
        {"height 0", PixelBuffer{std::vector<std::uint8_t>(400, 7), 10, 0}, false},
        {"fewer than four bytes", PixelBuffer{{1, 2, 3}, 1, 1}, false},
        {"one pixel", buffer_of(1, 1, {0xff0000ff}), true},
        {"four equal pixels", buffer_of(2, 2, std::vector<std::uint32_t>(4, 0x11223344)), true},
        {"five equal pixels", buffer_of(5, 1, std::vector<std::uint32_t>(5, 0x11223344)), false},
        {"large flat image", buffer_of(1000, 1000, std::vector<std::uint32_t>(1000000, 0xffffffff)), false},
        {"exactly one fifth distinct", buffer_of(1000, 1, fifth_distinct), false},
        {"just over one fifth distinct", buffer_of(1000, 1, just_over), true},
        {"all distinct", buffer_of(400, 400, counting(160000)), true},
        {"alpha alone tells pixels apart", buffer_of(2, 1, {0x00000000, 0x01000000}), true},
        {"one pixel past the budget samples even words only", buffer_of(160001, 1, odd_distinct), false},
        // Three trailing bytes are ignored: two equal whole words give one value in two samples.
        {"trailing partial word", PixelBuffer{{9, 9, 9, 9, 9, 9, 9, 9, 1, 2, 3}, 5, 1}, true},
        // Fewer words than pixels: only the words present are read (10 equal words, step 1).
        {"short data", buffer_of(100, 1, std::vector<std::uint32_t>(10, 5)), false},
        // More words than pixels: sampling runs on to the last word with the same step.
        {"long data", buffer_of(5, 1, {7, 7, 7, 7, 7, 1, 2, 3, 4, 5}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imaging::looks_photographic(c.buffer), c.expected);
    }
}

TEST(LooksPhotographic, SamplesWordsAtTheStep) {
    // 401 x 400 pixels give step 2; a buffer where only odd words are distinct is flat to the test,
    // and one where the even words are distinct is rich.
    const std::size_t n = 401 * 400;
    std::vector<std::uint32_t> even(n);
    std::vector<std::uint32_t> odd(n);
    for (std::size_t i = 0; i < n; ++i) {
        (i % 2 == 0 ? even : odd)[i] = static_cast<std::uint32_t>(i);
    }
    EXPECT_TRUE(imaging::looks_photographic(buffer_of(401, 400, even)));
    EXPECT_FALSE(imaging::looks_photographic(buffer_of(401, 400, odd)));
}

/*
 * Pins down the exact text and numbers that the capture value types produce: rectangles to and
 * from JSON, window information to JSON, errors in display and debug form, and pixel counts from
 * points. Reads go through the JSON parser and then rect_from_json, whose result holds a rectangle
 * or an error text, so the tests check which one it is before using it. The table tests trace the
 * current row, so a failure shows the input it came from. The tests share no state and can run in
 * any order.
 */
#include "capture/capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace {

using capture::CaptureError;
using capture::Rect;

TEST(CaptureRect, WritesMembersInOrderWithDecimalPoints) {
    nlohmann::ordered_json json = Rect{0, 25, 1440, 900};
    EXPECT_EQ(json.dump(), R"({"x":0.0,"y":25.0,"width":1440.0,"height":900.0})");

    // JSON has no notation for NaN or infinity, so the library writes null for them. Such a
    // rectangle can't be read back, because null is refused as a number. Negative zero keeps its
    // sign.
    nlohmann::ordered_json odd = Rect{-0.0, 0.1, std::nan(""), -std::numeric_limits<double>::infinity()};
    EXPECT_EQ(odd.dump(), R"({"x":-0.0,"y":0.1,"width":null,"height":null})");
}

TEST(CaptureRect, ReadsWhatItWrites) {
    // The extremes need an exact round trip: 5e-324 is the smallest positive double, and a writer
    // that dropped digits or flushed tiny values to zero would fail the comparison.
    const Rect rect{12.5, -3, 1e300, 5e-324};
    nlohmann::ordered_json json = rect;
    auto read = capture::rect_from_json(nlohmann::json::parse(json.dump()));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, rect);
}

TEST(CaptureRect, ReadsObjectsAndArrays) {
    struct Case {
        const char* json;
        Rect expected;
    };
    // The parser keeps the last of two equal keys, so x becomes 7. Integers beyond 53 bits round
    // to the nearest double: -9007199254740993 becomes -9007199254740992, and 18446744073709551615
    // becomes 2 to the power of 64. Unknown members are ignored whatever their type, and negative
    // sizes are kept as they are.
    const Case cases[] = {
        {R"({"x":0,"y":0,"width":10,"height":5})", {0, 0, 10, 5}},
        {R"([1,2,3,4])", {1, 2, 3, 4}},
        {R"({"x":1,"y":2,"width":3,"height":4,"extra":{"deep":[1]}})", {1, 2, 3, 4}},
        {R"({"x":1,"y":2,"width":3,"height":4,"extra":"text"})", {1, 2, 3, 4}},
        {R"({"x":1,"x":7,"y":2,"width":3,"height":4})", {7, 2, 3, 4}},
        {R"({"x":0,"y":0,"width":-10,"height":0})", {0, 0, -10, 0}},
        {R"({"x":-9007199254740993,"y":1.5e3,"width":18446744073709551615,"height":0.25})",
         {-9007199254740992.0, 1500, 18446744073709551616.0, 0.25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = capture::rect_from_json(nlohmann::json::parse(c.json));
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, c.expected);
    }
}

TEST(CaptureRect, RefusesWhatIsNotARect) {
    struct Case {
        const char* json;
        const char* error;
    };
    // An empty object lacks all four members but the error names x, the first one. Key case
    // counts, so X doesn't stand in for x. Arrays that are too short and too long have different
    // messages, and numbers in strings are not converted.
    const Case cases[] = {
        {R"({})", "missing field `x`"},
        {R"({"X":1,"y":2,"width":3,"height":4})", "missing field `x`"},
        {R"({"x":1,"y":2,"width":3})", "missing field `height`"},
        {R"({"x":"10","y":2,"width":3,"height":4})", R"(invalid type: string "10", expected f64)"},
        {R"({"x":true,"y":2,"width":3,"height":4})", "invalid type: boolean `true`, expected f64"},
        {R"({"x":null,"y":2,"width":3,"height":4})", "invalid type: null, expected f64"},
        {R"([1,2,3])", "invalid length 3, expected struct Rect with 4 elements"},
        {R"([1,2,3,4,5])", "invalid length 5, expected fewer elements in array"},
        {R"([1,"2",3,4])", R"(invalid type: string "2", expected f64)"},
        {R"("rect")", R"(invalid type: string "rect", expected struct Rect)"},
        {R"(7)", "invalid type: integer `7`, expected struct Rect"},
        {R"(null)", "invalid type: null, expected struct Rect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = capture::rect_from_json(nlohmann::json::parse(c.json));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST(CaptureWindowInfo, WritesWithoutPid) {
    // The pid 4242 must not show up in the JSON, while an empty title is still written.
    capture::WindowInfo window{7, {1, 2, 300, 200}, "Gedit", "", 4242};
    nlohmann::ordered_json json = window;
    EXPECT_EQ(json.dump(), R"({"id":7,"frame":{"x":1.0,"y":2.0,"width":300.0,"height":200.0},"app":"Gedit","title":""})");

    window.title = "Bericht \"Q3\" \\ neu\n\x01 – fertig";
    json = window;
    EXPECT_EQ(json["title"].dump(), R"("Bericht \"Q3\" \\ neu\n\u0001 – fertig")");
}

TEST(CaptureError, DisplaysGermanTextsAndDebugForms) {
    struct Case {
        CaptureError error;
        const char* text;
        const char* debug;
    };
    const Case cases[] = {
        {CaptureError::system(""), "Bildschirmaufnahme: ", R"(System(""))"},
        {CaptureError::system("unbekannter Fehler"), "Bildschirmaufnahme: unbekannter Fehler",
         R"(System("unbekannter Fehler"))"},
        {CaptureError::system("a \"b\" \\ c\nd\te\x1b"), "Bildschirmaufnahme: a \"b\" \\ c\nd\te\x1b",
         R"(System("a \"b\" \\ c\nd\te\u{1b}"))"},
        {CaptureError{CaptureError::Timeout}, "Die Bildschirmaufnahme hat nicht rechtzeitig geantwortet", "Timeout"},
        {CaptureError{CaptureError::NoDisplay}, "Kein Bildschirm gefunden", "NoDisplay"},
        {CaptureError{CaptureError::NoWindow}, "Kein passendes Fenster gefunden", "NoWindow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(capture::display_text(c.error), c.text);
        EXPECT_EQ(capture::debug_text(c.error), c.debug);
    }
}

TEST(CapturePixels, RoundsHalfAwayAndSaturates) {
    struct Case {
        double points;
        double scale;
        std::size_t pixels;
    };
    // The product is rounded, not the points: 960.5 at scale 2 gives 1921, where rounding first
    // would give 961 times 2, or 1922. Negative products and NaN give 0, and 1e30 is capped at the
    // largest size_t.
    const Case cases[] = {
        {300, 2, 600}, {100.5, 1, 101}, {0.4, 1, 0}, {-3, 2, 0}, {std::nan(""), 1, 0},
        {960.5, 2, 1921}, {1e30, 1, std::numeric_limits<std::size_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.points);
        EXPECT_EQ(capture::pixel_count(c.points, c.scale), c.pixels);
    }
}

TEST(CaptureRect, ContainsLeftAndTopEdgesOnly) {
    // The right edge is 1920 + 1920 = 3840 and the bottom edge 1080, both outside. Two displays
    // side by side therefore never both claim a point on their shared edge.
    const Rect rect{1920, 0, 1920, 1080};
    EXPECT_TRUE(capture::contains(rect, 1920, 0));
    EXPECT_TRUE(capture::contains(rect, 3839.5, 1079.5));
    EXPECT_FALSE(capture::contains(rect, 3840, 10));
    EXPECT_FALSE(capture::contains(rect, 2000, 1080));
    EXPECT_FALSE(capture::contains(rect, 1919.9, 10));
}

} // namespace

// The workflow's pure rules: action ids, the selection reader, the crop rule, the overlay's
// per-display view, the thumbnail geometry and the Dock policy.

#include "actions/actions.h"
#include "windows.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

using actions::Action;
using actions::Selection;

// Checks the id table in both directions and with exact matching: from_id must give the variant,
// and id() on that variant must give the same text back.
TEST(Action, EachIdGivesItsVariantAndNearMissesGiveNone) {
    const std::pair<const char*, Action::Value> ids[] = {
        {"capture-fullscreen", Action::CaptureFullscreen}, {"capture-area", Action::CaptureArea},
        {"capture-repeat-area", Action::CaptureRepeatArea}, {"capture-any-window", Action::CaptureAnyWindow},
        {"capture-active-window", Action::CaptureActiveWindow}, {"recognize-text", Action::RecognizeText},
        {"show-app", Action::ShowApp}, {"load-clipboard", Action::LoadClipboard},
        {"open-file", Action::OpenFile}, {"settings", Action::ShowSettings},
    };
    for (auto [id, value] : ids) {
        SCOPED_TRACE(id);
        auto action = Action::from_id(id);
        ASSERT_TRUE(action);
        EXPECT_EQ(action->value, value);
        EXPECT_EQ(Action(value).id(), id);
    }
    // The match is byte for byte, so a capital letter, a leading or trailing blank, a line feed,
    // an underscore for the hyphen and the empty text are refused.
    for (const char* miss : {"Capture-area", "capture-area ", " capture-area", "", "capture_area", "settings\n",
                             "menu:save"}) {
        SCOPED_TRACE(miss);
        EXPECT_FALSE(Action::from_id(miss));
    }
    // The view is 9 bytes long: the 8 letters of "show-app" and the zero byte after them. A
    // comparison that stopped at the zero byte as C strings do would accept it, so the length has
    // to count.
    EXPECT_FALSE(Action::from_id(std::string_view("show-app\0", 9)));
}

// A selection arrives either as an object, with its keys in whichever order, or as an array with
// the kind first. Keys the kind does not use are passed over whatever they hold, as with "rect":5
// on a cancel, and 4294967295 is the largest id that fits in 32 bits.
TEST(Selection, ReaderAcceptsTheObjectAndArrayForms) {
    struct Case {
        const char* json;
        // Compared with the index of the variant's alternative, so these numbers depend on the
        // order in which Selection declares them.
        int kind; // 0 area, 1 window, 2 cancel
        std::uint32_t id = 0;
        capture::Rect rect{};
    } cases[] = {
        {R"({"kind":"cancel","rect":5})", 2},
        {R"({"id":3,"kind":"window"})", 1, 3},
        {R"(["window", 3])", 1, 3},
        {R"({"kind":"window","id":4294967295,"extra":[1,2]})", 1, 4294967295u},
        {R"({"rect":{"x":1,"y":2.5,"width":30,"height":40},"kind":"area"})", 0, 0, {1, 2.5, 30, 40}},
        {R"(["area", [1, 2, 3, 4]])", 0, 0, {1, 2, 3, 4}},
        {R"(["cancel"])", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto s = actions::selection_from_json(c.json);
        ASSERT_TRUE(s) << s.error();
        // Must stop the test on a mismatch, because std::get below throws when the variant holds
        // another alternative.
        ASSERT_EQ(static_cast<int>(s->value.index()), c.kind);
        if (c.kind == 0) {
            EXPECT_EQ(std::get<Selection::Area>(s->value).rect, c.rect);
        } else if (c.kind == 1) {
            EXPECT_EQ(std::get<Selection::Window>(s->value).id, c.id);
        }
    }
}

// Covers wrong kinds, missing and repeated fields, ids outside the unsigned 32-bit range or of
// another type, wrong array lengths and broken JSON. Repeated fields are an error even when both
// values agree, as in the doubled "cancel".
TEST(Selection, ReaderRefusesWithTheReadersMessage) {
    struct Case {
        const char* json;
        // Only a part of the message is compared. An empty part is found in every text, so for
        // those cases it is enough that the input is refused with some message, which the check
        // for a non-empty error ensures.
        const char* message_part;
    } cases[] = {
        {R"({"kind":"Area","rect":[0,0,1,1]})", "unknown variant `Area`"},
        {R"({"rect":[0,0,1,1]})", "missing field `kind`"},
        {R"({"kind":5})", "expected variant identifier"},
        {R"({"kind":"area"})", "missing field `rect`"},
        {R"({"kind":"window"})", "missing field `id`"},
        {R"({"kind":"window","id":1,"id":2})", "duplicate field `id`"},
        {R"({"kind":"cancel","kind":"cancel"})", "duplicate field `kind`"},
        {R"({"kind":"window","id":-1})", "expected u32"},
        {R"({"kind":"window","id":4294967296})", "expected u32"},
        {R"({"kind":"window","id":1.5})", "expected u32"},
        {R"({"kind":"window","id":"3"})", "expected u32"},
        {R"({"kind":"area","rect":{"x":1}})", ""},
        {R"(["window", 3, 4])", "struct variant Selection::Window"},
        {R"(["area"])", "struct variant Selection::Area"},
        {R"(["cancel", 1])", "invalid length"},
        {R"([])", "internally tagged enum Selection"},
        {R"("cancel")", "internally tagged enum Selection"},
        {R"(null)", "internally tagged enum Selection"},
        {R"({"kind":"cancel")", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto s = actions::selection_from_json(c.json);
        ASSERT_FALSE(s);
        EXPECT_FALSE(s.error().empty());
        EXPECT_NE(s.error().find(c.message_part), std::string::npos) << s.error();
    }
}

// Points are multiplied by the scale, rounded and then clipped to the image. In the first case x
// is 10.25 * 2 = 20.5, which becomes 21, and the width is 100.4 * 2 = 200.8, which becomes 201;
// the width is rounded by itself, not taken from a rounded right edge.
TEST(Crop, PointsBecomeClippedPixels) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        capture::Rect rect;
        double scale;
        std::uint32_t w, h;
        // At scale 2 the top -3 becomes -6 and the height 20, so 6 rows fall away and 14 remain
        // from row 0. A rectangle wholly outside on one axis keeps its extent on the other: left
        // of the image it is 0 wide but still 10 high.
        actions::PixelRect expected;
    } cases[] = {
        {"rounded each on its own", {10.25, 20.5, 100.4, 50.5}, 2, 3024, 1964, {21, 41, 201, 101}},
        {"past the right and bottom edges", {1900, 1000, 100, 200}, 1, 1920, 1080, {1900, 1000, 20, 80}},
        // A rectangle reaching past the left or top edge loses the part outside; it is not moved.
        {"past the left edge", {-10, 5, 50, 10}, 1, 100, 100, {0, 5, 40, 10}},
        {"past the top edge at scale 2", {0, -3, 10, 10}, 2, 100, 100, {0, 0, 20, 14}},
        {"wholly left of the image", {-60, 0, 50, 10}, 1, 100, 100, {0, 0, 0, 10}},
        {"beyond the image", {200, 200, 10, 10}, 1, 100, 100, {100, 100, 0, 0}},
        {"not a number", {nan, nan, nan, nan}, 1, 100, 100, {0, 0, 0, 0}},
        {"huge", {0, 0, 1e300, 1e300}, 1, 100, 100, {0, 0, 100, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(actions::crop_rect(c.rect, c.scale, c.w, c.h), c.expected);
    }
}

TEST(Crop, CutsExactlyThosePixels) {
    imaging::Image image;
    image.width = 4;
    image.height = 3;
    // Pixel i carries i in red and i + 100 in green, so the position a cut pixel came from can be
    // read from its value.
    for (std::uint8_t i = 0; i < 12; ++i)
        image.pixels.insert(image.pixels.end(), {i, std::uint8_t(i + 100), 0, 255});
    // The height of 5 is clipped to the 2 rows below row 1. With 4 pixels to a row the cut starts
    // at 1 * 4 + 1 = 5, which gives pixels 5 and 6, then 9 and 10 from the next row.
    auto cut = actions::crop(image, {1, 1, 2, 5}, 1);
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)->width, 2u);
    EXPECT_EQ((*cut)->height, 2u);
    std::vector<std::uint8_t> expected;
    for (std::uint8_t i : {5, 6, 9, 10})
        expected.insert(expected.end(), {i, std::uint8_t(i + 100), 0, 255});
    EXPECT_EQ((*cut)->pixels, expected);
    // Clipping leaves nothing of this rectangle, and an empty cut is an error, not an image
    // without pixels.
    EXPECT_EQ(actions::crop(image, {10, 10, 5, 5}, 1).error(), imaging::ImageError::Graphics);
}

// Window frames come in desktop coordinates and are handed to a display relative to its own
// origin. A window that only shares an edge with a display does not overlap it, and the listed
// order is kept.
TEST(OverlayInfo, EachDisplaySeesTheWindowsOverlappingItInItsOwnCoordinates) {
    actions::Session session;
    actions::Overlay overlay;
    overlay.mode = actions::OverlayMode::Window;
    overlay.displays = {{"overlay-1", 1, 7, {0, 0, 1512, 982}, 2}, {"overlay-2", 2, 8, {1512, 0, 1920, 1080}, 1}};
    auto window = [](std::uint32_t id, capture::Rect frame) { return capture::WindowInfo{id, frame, "App", "T", 42}; };
    overlay.windows = {
        window(10, {1400, 100, 300, 200}), // straddles both
        window(11, {1612, 50, 100, 100}),  // right display only
        window(12, {1312, 0, 200, 100}),   // touches the right display's left edge only
        window(13, {100, 982, 50, 50}),    // touches the left display's bottom edge only
    };
    session.overlay.set(overlay);

    auto left = actions::overlay_info(session, "overlay-1");
    ASSERT_TRUE(left);
    // Window 12 ends at 1312 + 200 = 1512, exactly where the left display ends, so it belongs here
    // alone. Window 13 starts at y 982, the first row below this display, and is left out.
    ASSERT_EQ(left->windows.size(), 2u);
    EXPECT_EQ(left->windows[0].id, 10u);
    EXPECT_EQ(left->windows[1].id, 12u);
    EXPECT_EQ(left->windows[1].pid, 42);

    auto right = actions::overlay_info(session, "overlay-2");
    ASSERT_TRUE(right);
    ASSERT_EQ(right->windows.size(), 2u);
    // Window 10 begins on the left display: 1400 - 1512 = -112. The frame is shifted but not
    // clipped, so it keeps its full width of 300.
    EXPECT_EQ(right->windows[0].frame, (capture::Rect{-112, 100, 300, 200}));
    EXPECT_EQ(right->windows[1].frame, (capture::Rect{100, 50, 100, 100}));
    // The display's own frame stays in desktop coordinates, x 1512.0, while the windows beside it
    // are relative to it.
    EXPECT_TRUE(actions::to_json(*right).starts_with(
        R"({"mode":"window","display":{"displayId":2,"shotId":8,"frame":{"x":1512.0,"y":0.0,"width":1920.0,)"))
        << actions::to_json(*right);
    // The window object closes right after the title: the process id is kept in the struct but not
    // written to the page.
    EXPECT_NE(actions::to_json(*right).find(R"({"id":11,"frame":{"x":100.0,"y":50.0,"width":100.0,"height":100.0},"app":"App","title":"T"})"),
              std::string::npos);

    // No view exists for a label outside the overlay's displays, nor for a label that was valid
    // once the session's overlay has been taken.
    EXPECT_FALSE(actions::overlay_info(session, "editor"));
    EXPECT_FALSE(actions::overlay_info(session, "overlay-3"));
    (void)session.overlay.take();
    EXPECT_FALSE(actions::overlay_info(session, "overlay-1"));
}

// The text is compared whole, so key order counts, whole numbers in frame and scale keep their
// ".0", and an empty window list is written as []. Without a backdrop the key is absent.
TEST(OverlayInfo, AreaModeJsonIsCompactWithFloats) {
    actions::OverlayInfo info{actions::OverlayMode::Area, {"overlay-1", 1, 7, {0, 0, 1512, 982}, 2}, {}};
    EXPECT_EQ(actions::to_json(info),
              R"({"mode":"area","display":{"displayId":1,"shotId":7,"frame":{"x":0.0,"y":0.0,"width":1512.0,"height":982.0},"scale":2.0},"windows":[]})");
}

TEST(OverlayInfo, ANativeBackdropIsWrittenBesideTheDisplay) {
    actions::OverlayInfo info{actions::OverlayMode::Ocr, {"overlay-1", 1, 7, {0, 0, 10, 10}, 1}, {}};
    // The flag lives in the display struct, yet its key stands outside the display object, between
    // it and the windows.
    info.display.backdrop = true;
    EXPECT_EQ(actions::to_json(info),
              R"({"mode":"ocr","display":{"displayId":1,"shotId":7,"frame":{"x":0.0,"y":0.0,"width":10.0,"height":10.0},"scale":1.0},"backdrop":"native","windows":[]})");
}

TEST(Loupe, TheBlockIsTheImagesPixelsAndOpaqueBlackOutside) {
    // A 20 x 10 image whose pixel (x, y) is (x, y, 200, 255).
    imaging::Image image{20, 10, std::vector<std::uint8_t>(20 * 10 * 4)};
    for (std::uint32_t y = 0; y < 10; ++y)
        for (std::uint32_t x = 0; x < 20; ++x) {
            std::uint8_t* p = image.pixels.data() + (y * 20 + x) * 4;
            p[0] = std::uint8_t(x);
            p[1] = std::uint8_t(y);
            p[2] = 200;
            p[3] = 255;
        }
    struct Case {
        const char* what;
        // The block's top-left corner in image pixels, not its centre: from -7, -7 the image's
        // first pixel lands in column 7, row 7, the middle of the 15 x 15 block. The last y does
        // not fit in 32 bits, hence the wide type.
        std::int64_t x, y;
    } cases[] = {{"inside", 2, 0}, {"over the top-left corner", -7, -7}, {"over the bottom-right corner", 12, 3},
                 {"far outside", -100000, 5000000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto block = actions::loupe_block(image, c.x, c.y);
        ASSERT_EQ(block.size(), 15u * 15 * 4);
        for (std::int64_t row = 0; row < 15; ++row)
            for (std::int64_t col = 0; col < 15; ++col) {
                const std::int64_t px = c.x + col, py = c.y + row;
                // Even the case called "inside" needs this: the image is 10 rows high, so rows 10
                // to 14 of its block are black.
                const bool in = px >= 0 && py >= 0 && px < 20 && py < 10;
                std::vector<int> want = in ? std::vector<int>{int(px), int(py), 200, 255} : std::vector<int>{0, 0, 0, 255};
                const std::uint8_t* got = block.data() + (row * 15 + col) * 4;
                ASSERT_EQ((std::vector<int>{got[0], got[1], got[2], got[3]}), want) << col << "," << row;
            }
    }
}

// The limit is 120 code points, and the ellipsis is added on top of them. 118 letters, "e" and its
// accent make 120, so only the "z" is replaced; 119 letters and an emoji are 123 bytes but still
// 120 code points and stay whole.
TEST(Notification, ExcerptCutsByCodePoints) {
    std::string a120(120, 'a');
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {a120, a120},
        {a120 + "b", a120 + "\u2026"},
        // "e" and a combining accent count two; the emoji counts one and is never split.
        {std::string(118, 'x') + "e\u0301" + "z", std::string(118, 'x') + "e\u0301" + "\u2026"},
        {std::string(119, 'x') + "\U0001F600" + "z", std::string(119, 'x') + "\U0001F600" + "\u2026"},
        {std::string(119, 'x') + "\U0001F600", std::string(119, 'x') + "\U0001F600"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(actions::notification_excerpt(c.text), c.expected);
    }
}

TEST(Windows, ThumbnailGeometry) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double aspect;
        // Image height plus 40: 260 / (16 / 9) = 146.25 gives 186.25, and aspect 0.5 would give
        // 520 but is held at 320, hence 360. Zero, negative and NaN aspects are raised to 0.2 and
        // meet the same cap, while an infinite one leaves just the 40.
        double height;
    } cases[] = {{16.0 / 9.0, 186.25}, {1, 300}, {0.5, 360}, {0.1, 360}, {10, 66},
                 {0, 360},            {-3, 360}, {nan, 360}, {inf, 40}, {400, 40.65}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aspect);
        capture::Rect frame = windows::thumbnail_frame({0, 0, 1000, 800}, c.aspect);
        EXPECT_EQ(frame.width, 260);
        EXPECT_DOUBLE_EQ(frame.height, c.height);
        EXPECT_DOUBLE_EQ(frame.x, 720);
        EXPECT_DOUBLE_EQ(frame.y, 800 - c.height - 20);
    }
    // The area's origin is added: 1920 + 1920 - 260 - 20 = 3560 across and 1080 - 300 - 20 = 760
    // down.
    EXPECT_EQ(windows::thumbnail_frame({1920, 0, 1920, 1080}, 1), (capture::Rect{3560, 760, 260, 300}));
}

// The policy works on plain window states, so no window has to be built here. A window being
// closed may still report itself visible, which is why the closing label is left out of the count.
TEST(Windows, DockPolicyFollowsTheVisibleRegularWindows) {
    using P = framework::ActivationPolicy;
    // The failed result holds an error in place of a bool, as when a window is gone before it can
    // be asked.
    framework::Result<bool> yes = true, no = false, failed = std::unexpected(std::string("gone"));
    struct Case {
        const char* what;
        std::vector<windows::WindowState> windows;
        std::string_view closing;
        P expected;
    } cases[] = {
        {"only the editor, closing it", {{"editor", yes}}, "editor", P::Accessory},
        {"editor and settings, closing the editor", {{"editor", yes}, {"settings", yes}}, "editor", P::Regular},
        {"thumbnail, overlay and pin do not count",
         {{"thumbnail", yes}, {"overlay-1", yes}, {"pin-3", yes}}, "", P::Accessory},
        {"a failed query counts as hidden", {{"welcome", failed}, {"permission", no}}, "", P::Accessory},
        {"welcome visible, nothing closing", {{"welcome", yes}}, "", P::Regular},
        {"no windows", {}, "", P::Accessory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(windows::dock_policy(c.windows, c.closing), c.expected);
    }
}

// Under scripts/xvfb-run.sh --wm: openbox frames, stacks and focuses the windows.
#include "desktop.h"

#include <algorithm>
#include <vector>

namespace {

using namespace capture_test;
using capture::CaptureError;
using capture::WindowInfo;

// The last value asks for the window to carry its pid, which the frame test compares with the
// child's process id.
WindowSpec window_spec(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, const char* fill,
                       std::string title) {
    return {x, y, width, height, Fill::parse(fill), std::move(title), true};
}

// The --sync option makes xdotool wait until the window is active; settling afterwards gives the
// stacking order time to follow.
void activate(xcb_window_t window) {
    run("xdotool windowactivate --sync " + std::to_string(window));
    settle();
}

// The listed windows among those the test made, in list order.
std::vector<std::uint32_t> listed_ids(const std::vector<std::uint32_t>& ours) {
    auto listed = capture::x11::windows();
    EXPECT_TRUE(listed) << capture::display_text(listed.error());
    std::vector<std::uint32_t> ids;
    // A failed listing has already been reported above and counts as empty here, so the caller's
    // comparison fails too instead of reading a missing value.
    for (const WindowInfo& info : listed.value_or(std::vector<WindowInfo>{})) {
        // Other windows on the display may be listed as well, so just the relative order of the
        // test's own windows is compared.
        if (std::find(ours.begin(), ours.end(), info.id) != ours.end()) {
            ids.push_back(info.id);
        }
    }
    return ids;
}

// Gives nullopt both when the window isn't in the list and when the listing itself fails.
std::optional<WindowInfo> listed(std::uint32_t id) {
    auto all = capture::x11::windows();
    if (!all) {
        return std::nullopt;
    }
    for (const WindowInfo& info : *all) {
        if (info.id == id) {
            return info;
        }
    }
    return std::nullopt;
}

class CaptureWindows : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(capture::x11::screen_access()); }
};

TEST_F(CaptureWindows, ListFollowsTheStackingFrontFirst) {
    ChildWindow a(window_spec(100, 100, 300, 200, "solid:ff0000", "A"));
    ChildWindow b(window_spec(150, 150, 300, 200, "solid:00ff00", "B"));
    ChildWindow c(window_spec(200, 200, 300, 200, "solid:0000ff", "C"));
    settle();
    // The order here doesn't matter, as the ids serve as a membership filter. Raising A turns C,
    // B, A into A, C, B, and raising B then gives B, A, C: the other two keep their order.
    const std::vector<std::uint32_t> ours{a.id(), b.id(), c.id()};
    EXPECT_EQ(listed_ids(ours), (std::vector<std::uint32_t>{c.id(), b.id(), a.id()}));
    activate(a.id());
    EXPECT_EQ(listed_ids(ours), (std::vector<std::uint32_t>{a.id(), c.id(), b.id()}));
    activate(b.id());
    EXPECT_EQ(listed_ids(ours), (std::vector<std::uint32_t>{b.id(), a.id(), c.id()}));
}

TEST_F(CaptureWindows, FramesIncludeTheDecorations) {
    ChildWindow window(window_spec(300, 300, 320, 240, "gradient", "Gerahmt"));
    settle();
    auto info = listed(window.id());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, "Gerahmt");
    EXPECT_EQ(info->pid, window.pid());
    const Placement inside = placement(window.id());
    // The title bar lies above the client; the frame holds all of the client.
    EXPECT_LT(info->frame.y, inside.y);
    // Unlike the top, the other sides may have a border of no width, so equality is allowed.
    EXPECT_LE(info->frame.x, inside.x);
    // The cast keeps the sum in floating point; adding the signed position to the unsigned width
    // directly would wrap for negative positions.
    EXPECT_GE(info->frame.x + info->frame.width, inside.x + static_cast<double>(inside.width));
    EXPECT_GE(info->frame.y + info->frame.height, inside.y + static_cast<double>(inside.height));
}

TEST_F(CaptureWindows, FrontmostFollowsTheActiveWindow) {
    ChildWindow first(window_spec(100, 500, 200, 200, "solid:ff0000", "Erstes"));
    ChildWindow second(window_spec(400, 500, 200, 200, "solid:00ff00", "Zweites"));
    settle();
    // Returning to the first window shows that the answer follows activation and not the order of
    // creation.
    for (const ChildWindow* window : {&first, &second, &first}) {
        activate(window->id());
        auto front = capture::x11::frontmost_window();
        ASSERT_TRUE(front) << capture::display_text(front.error());
        EXPECT_EQ(front->id, window->id());
    }
    // The program's own window in front: nothing of another application to capture.
    const xcb_window_t own = open_window(connection(), window_spec(700, 500, 200, 200, "solid:ffff00", "Eigen"));
    activate(own);
    auto front = capture::x11::frontmost_window();
    ASSERT_FALSE(front);
    EXPECT_EQ(front.error(), CaptureError{CaptureError::NoWindow});
    EXPECT_FALSE(listed(own));
    xcb_destroy_window(connection(), own);
    sync(connection());
}

TEST_F(CaptureWindows, CoveredWindowPartlyOffTheScreenIsCapturedWhole) {
    // By the requested positions, the first 150 of the 400 client columns lie left of the screen,
    // the cover hides the next 200, and 50 stay visible. The cover spans rows 500 to 1000 and so
    // all the client's rows.
    ChildWindow window(window_spec(-150, 600, 400, 300, "gradient", "Halb verdeckt"));
    ChildWindow cover(window_spec(0, 500, 200, 500, "solid:0000ff", "Deckel"));
    settle();
    activate(cover.id());
    const Placement inside = placement(window.id());
    ASSERT_LT(inside.x, 0) << "the window manager moved the window onto the screen";
    auto info = listed(window.id());
    ASSERT_TRUE(info);

    for (const capture::Cursor pointer : {capture::Cursor::Hidden, capture::Cursor::Shown}) {
        SCOPED_TRACE(pointer == capture::Cursor::Shown ? "with the pointer" : "without the pointer");
        // The pointer is parked away from the window, so capturing with the pointer shown must
        // give the same client pixels as without it.
        move_pointer(1500, 100);
        auto image = capture::x11::window(window.id(), pointer);
        ASSERT_TRUE(image) << capture::display_text(image.error());
        EXPECT_EQ(image->scale, 1);
        // The sizes must match before going on, because the row addresses below are computed from
        // them.
        ASSERT_EQ(image->image->width, static_cast<std::uint32_t>(info->frame.width));
        ASSERT_EQ(image->image->height, static_cast<std::uint32_t>(info->frame.height));
        // Every pixel of the client, the covered and the off-screen ones included.
        imaging::Image client;
        client.width = inside.width;
        client.height = inside.height;
        // Offset of the client inside the captured frame: with the frame at -151 and the client at
        // -150, the client starts at image column 1.
        const auto left = static_cast<std::uint32_t>(inside.x - static_cast<std::int32_t>(info->frame.x));
        const auto top = static_cast<std::uint32_t>(inside.y - static_cast<std::int32_t>(info->frame.y));
        for (std::uint32_t y = 0; y < client.height; ++y) {
            // Rows are as wide as the whole frame, at four bytes per pixel, so the decorations are
            // skipped by starting at the client's offset and copying the client's width.
            const auto* row = image->image->pixels.data() + ((std::size_t{top} + y) * image->image->width + left) * 4;
            client.pixels.insert(client.pixels.end(), row, row + std::size_t{client.width} * 4);
        }
        // The gradient is checked from 0,0 because the helper paints it in window coordinates,
        // wherever the window lies.
        EXPECT_TRUE(pixels_match(client, 0, 0, 1, [](std::int32_t x, std::int32_t y) { return gradient(x, y); }));
    }
}

TEST_F(CaptureWindows, ClosedWindowGivesNoWindow) {
    auto window = std::make_unique<ChildWindow>(window_spec(500, 100, 200, 200, "solid:ff00ff", "Kurz"));
    settle();
    const std::uint32_t id = window->id();
    // The capture has to work while the window is open, so that the later error can be put down to
    // closing it.
    ASSERT_TRUE(capture::x11::window(id, capture::Cursor::Hidden));
    // The destructor waits for the child to exit and then settles, so the window is gone before
    // the next capture.
    window.reset();
    auto image = capture::x11::window(id, capture::Cursor::Hidden);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), CaptureError{CaptureError::NoWindow});
    EXPECT_FALSE(listed(id));
}

} // namespace

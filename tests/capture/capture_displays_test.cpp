// Under scripts/xvfb-run.sh --monitors two --size 3840x1080, without a window manager.
#include "desktop.h"
#include "../support/scoped_env.h"

#include <xcb/composite.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace capture_test;
using capture::CaptureError;
using capture::Rect;

// The three channels differ within each colour, so a picture with red and blue swapped no longer
// equals it.
constexpr Rgb red{200, 30, 40};
constexpr Rgb green{20, 180, 60};
constexpr Rgb blue{10, 20, 220};

// Right and bottom edges are exclusive: a window at x 1800 with width 300 covers 1800 to 2099. The
// sizes are cast to signed, since an unsigned sum would turn a negative x into a huge number in
// the comparison.
bool inside(const WindowSpec& spec, std::int32_t x, std::int32_t y) {
    return x >= spec.x && x < spec.x + static_cast<std::int32_t>(spec.width) && y >= spec.y &&
           y < spec.y + static_cast<std::int32_t>(spec.height);
}

// Whether a test window carries this process's _NET_WM_PID.
enum class Pid { Ours, Unset };

WindowSpec spec(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, Rgb color,
                std::string title, Pid pid = Pid::Ours) {
    // The fill is left at its defaults here and gets its colour below; the last value is true only
    // for a window that is to carry our process id.
    WindowSpec result{x, y, width, height, {}, std::move(title), pid == Pid::Ours};
    result.fill.color = color;
    return result;
}

// Sets up the screen once for all tests: GDK_SCALE unset, a gradient as background, and the ids of
// both monitors looked up. A pixel that no test window covers is therefore expected to show the
// gradient at its screen position.
class CaptureDisplays : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::unsetenv("GDK_SCALE");
        ASSERT_TRUE(capture::x11::screen_access());
        set_gradient_wallpaper();
        // A display's id is the X atom of its monitor name, so the expected ids come from the
        // names LEFT and RIGHT.
        left_id = atom(connection(), "LEFT");
        right_id = atom(connection(), "RIGHT");
    }
    // Starts each test with the pointer on the right monitor, whose pixels begin at x 1920. Tests
    // that need it elsewhere move it themselves.
    void SetUp() override { move_pointer(3000, 1000); }
    // The callbacks that tests install refer to their local variables, so they must be replaced
    // before a later test's capture could call them.
    void TearDown() override { capture::x11::set_own_window_ids({}); }

    static inline xcb_atom_t left_id = 0;
    static inline xcb_atom_t right_id = 0;
};

TEST_F(CaptureDisplays, EveryDisplayShowsOtherWindowsButNotOurs) {
    // Across the shared edge, so that each display holds half of it.
    ChildWindow other(spec(1800, 100, 300, 200, red, "Fremd"));
    // Ours by process id, and ours by the id the framework reports (without a pid).
    const WindowSpec by_pid = spec(100, 100, 400, 300, green, "Eigen");
    const xcb_window_t own_by_pid = open_window(connection(), by_pid);
    const WindowSpec by_id = spec(2500, 500, 200, 200, blue, "Eigen ohne pid", Pid::Unset);
    const xcb_window_t own_by_id = open_window(connection(), by_id);
    capture::x11::set_own_window_ids([&] { return std::vector<std::uint32_t>{own_by_id}; });
    // Another process's window over one of ours stays in the picture.
    ChildWindow over(spec(450, 350, 100, 100, blue, "Darüber"));

    // Asks the topmost window first, because over lies above everything else. Our two windows are
    // deliberately not mentioned: points inside them fall through to the gradient, as if the
    // windows were not there. At (450, 350) both over and our green window lie, and blue is
    // expected.
    auto expected = [&](std::int32_t x, std::int32_t y) -> Rgb {
        if (inside(over.spec(), x, y)) {
            return blue;
        }
        if (inside(other.spec(), x, y)) {
            return red;
        }
        return gradient(x, y);
    };
    struct Case {
        const char* gdk_scale;
        double scale;
    };
    // An unset variable and the unreadable "x" both give scale 1, while "2" gives 2.
    for (const Case& c : {Case{nullptr, 1}, Case{"2", 2}, Case{"x", 1}}) {
        SCOPED_TRACE(c.gdk_scale ? c.gdk_scale : "unset");
        ScopedEnv scale("GDK_SCALE", c.gdk_scale);
        auto shots = capture::x11::all_displays(capture::Cursor::Hidden);
        ASSERT_TRUE(shots) << capture::display_text(shots.error());
        ASSERT_EQ(shots->size(), 2u);
        // Frames are in scaled units, images in pixels. With scale 2 each frame is 960 by 540 and
        // the right one starts at 960, yet both images stay 1920 by 1080.
        const Rect frames[] = {{0, 0, 1920 / c.scale, 1080 / c.scale}, {1920 / c.scale, 0, 1920 / c.scale, 1080 / c.scale}};
        const xcb_atom_t ids[] = {left_id, right_id};
        for (std::size_t i = 0; i < 2; ++i) {
            const capture::DisplayShot& shot = (*shots)[i];
            EXPECT_EQ(shot.id, ids[i]);
            EXPECT_EQ(shot.frame, frames[i]);
            EXPECT_EQ(shot.scale, c.scale);
            ASSERT_EQ(shot.image->width, 1920u);
            ASSERT_EQ(shot.image->height, 1080u);
            // The offset turns image positions into screen positions, so one function describes
            // both displays: column 0 of the second image is screen column 1920.
            EXPECT_TRUE(pixels_match(*shot.image, static_cast<std::int32_t>(i) * 1920, 0, 1, expected));
        }
    }
    // These are plain ids without an owning object, so the test has to destroy the windows itself.
    xcb_destroy_window(connection(), own_by_pid);
    xcb_destroy_window(connection(), own_by_id);
    sync(connection());
}

// The System V segments this process has mapped: the capture's shared-memory image, nothing else
// here.
int shared_segments() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    // Linux lists an attached System V segment under a path starting with /SYSV; each matching
    // line adds one.
    for (std::string line; std::getline(maps, line);)
        count += line.find("/SYSV") != std::string::npos;
    return count;
}

TEST_F(CaptureDisplays, TheSharedImageGoesAfterAQuietWhileAndTheNextCaptureMakesItAgain) {
    using namespace std::chrono_literals;
    ChildWindow other(spec(1800, 100, 300, 200, red, "Fremd"));
    auto expected = [&](std::int32_t x, std::int32_t y) { return inside(other.spec(), x, y) ? red : gradient(x, y); };
    ASSERT_TRUE(capture::x11::all_displays(capture::Cursor::Hidden));
    // Taken after the first capture has made its image. The later counts are compared with this
    // one, so they hold even if the process has other segments mapped.
    const int held = shared_segments();
    ASSERT_GE(held, 1);
    // An hour has not passed since the capture, so the image must stay; the limit of zero below
    // releases it at once without making the test wait.
    EXPECT_FALSE(capture::x11::let_go_when_unused(1h)) << "let go before its quiet while";
    EXPECT_EQ(shared_segments(), held);
    EXPECT_TRUE(capture::x11::let_go_when_unused(0s));
    EXPECT_EQ(shared_segments(), held - 1);
    EXPECT_FALSE(capture::x11::let_go_when_unused(0s)) << "nothing was left to let go";
    // Asking for the displays needs no image; a capture makes it again and reads the screen right.
    ASSERT_TRUE(capture::x11::shareable_content());
    EXPECT_EQ(shared_segments(), held - 1);
    auto shots = capture::x11::all_displays(capture::Cursor::Hidden);
    ASSERT_TRUE(shots) << capture::display_text(shots.error());
    ASSERT_EQ(shots->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(pixels_match(*(*shots)[i].image, static_cast<std::int32_t>(i) * 1920, 0, 1, expected));
    EXPECT_EQ(shared_segments(), held);
}

TEST_F(CaptureDisplays, OwnWindowsAreCapturedWhenAskedById) {
    // Left out of lists and display pictures, but a window asked for by its id is captured.
    const xcb_window_t by_pid = open_window(connection(), spec(100, 600, 200, 150, green, "Eigen"));
    const xcb_window_t by_id = open_window(connection(), spec(400, 600, 200, 150, blue, "Eigen ohne pid", Pid::Unset));
    capture::x11::set_own_window_ids([&] { return std::vector<std::uint32_t>{by_id}; });
    // Covers both ways of being ours, by process id and by reported id, since either could wrongly
    // refuse the request.
    for (const auto& [id, color] : {std::pair{by_pid, green}, std::pair{by_id, blue}}) {
        SCOPED_TRACE(id);
        auto image = capture::x11::window(id, capture::Cursor::Hidden);
        ASSERT_TRUE(image) << capture::display_text(image.error());
        ASSERT_EQ(image->image->width, 200u);
        ASSERT_EQ(image->image->height, 150u);
        // The position is ignored because the whole picture, from edge to edge, must have the
        // window's one colour.
        EXPECT_TRUE(pixels_match(*image->image, 0, 0, 1, [&](std::int32_t, std::int32_t) { return color; }));
    }
    xcb_destroy_window(connection(), by_pid);
    xcb_destroy_window(connection(), by_id);
    sync(connection());
}

// Only a window with Composite storage of its own can be named as a pixmap.
bool redirected(xcb_window_t window) {
    // Composite expects a client to announce its version before other requests. Only the exchange
    // matters, so the reply is freed unread.
    std::free(xcb_composite_query_version_reply(connection(), xcb_composite_query_version(connection(), 0, 4), nullptr));
    const xcb_pixmap_t pixmap = xcb_generate_id(connection());
    // The checked form lets the error be collected here, after waiting for the server, instead of
    // arriving later among the events.
    xcb_generic_error_t* error =
        xcb_request_check(connection(), xcb_composite_name_window_pixmap_checked(connection(), window, pixmap));
    if (error == nullptr) {
        // Success created a pixmap that would keep the window's storage referenced, so it is
        // freed. On an error no pixmap exists and only the error record needs freeing.
        xcb_free_pixmap(connection(), pixmap);
        return true;
    }
    std::free(error);
    return false;
}

TEST_F(CaptureDisplays, CapturesLeaveNoWindowRedirected) {
    ChildWindow other(spec(600, 300, 300, 200, red, "Fremd"));
    ChildWindow aside(spec(1000, 300, 200, 200, blue, "Daneben"));
    // Ours over part of the other window: the display picture shows what lies beneath it, which
    // the screen does not.
    const xcb_window_t own = open_window(connection(), spec(700, 350, 100, 100, green, "Eigen"));
    // Establishes that nothing is redirected beforehand; otherwise the same check after the
    // captures would say nothing about them.
    for (const xcb_window_t window : {other.id(), aside.id(), own}) {
        ASSERT_FALSE(redirected(window));
    }
    auto shot = capture::x11::display_by_id(left_id, capture::Cursor::Hidden);
    ASSERT_TRUE(shot) << capture::display_text(shot.error());
    EXPECT_TRUE(pixels_match(*shot->image, 0, 0, 1, [&](std::int32_t x, std::int32_t y) {
        // Our window spans x 700 to 799 and y 350 to 449, wholly within the other one, so red is
        // expected there too. The two foreign windows do not overlap, so the order of these tests
        // does not matter.
        return inside(other.spec(), x, y) ? red : inside(aside.spec(), x, y) ? blue : gradient(x, y);
    }));
    auto image = capture::x11::window(aside.id(), capture::Cursor::Hidden);
    ASSERT_TRUE(image) << capture::display_text(image.error());
    for (const xcb_window_t window : {other.id(), aside.id(), own}) {
        SCOPED_TRACE(window);
        EXPECT_FALSE(redirected(window));
    }
    xcb_destroy_window(connection(), own);
    sync(connection());
}

TEST_F(CaptureDisplays, ContentListsTheMonitors) {
    auto content = capture::x11::shareable_content();
    ASSERT_TRUE(content);
    ASSERT_EQ(content->displays.size(), 2u);
    EXPECT_EQ(content->displays[0].id, left_id);
    // With GDK_SCALE unset the scale is 1, so the frame equals the monitor's pixel rectangle.
    EXPECT_EQ(content->displays[1].frame, (Rect{1920, 0, 1920, 1080}));
}

TEST_F(CaptureDisplays, PointerIsDrawnOnlyWhenAsked) {
    // The middle of the left monitor leaves room on all sides for the pointer's picture, so none
    // of it is cut off or falls on the other display.
    move_pointer(960, 540);
    auto without = capture::x11::display_under_cursor(capture::Cursor::Hidden);
    auto with = capture::x11::display_under_cursor(capture::Cursor::Shown);
    ASSERT_TRUE(without && with);
    EXPECT_TRUE(pixels_match(*without->image, 0, 0, 1, gradient));
    // The pointer changes pixels near its hot spot and nowhere else.
    std::size_t changed = 0;
    for (std::uint32_t y = 0; y < 1080; ++y) {
        for (std::uint32_t x = 0; x < 1920; ++x) {
            // Byte offset of the pixel, at four bytes each; the comparison covers all four, so a
            // change in any channel counts.
            const std::size_t at = (std::size_t{y} * 1920 + x) * 4;
            if (std::equal(with->image->pixels.begin() + at, with->image->pixels.begin() + at + 4,
                           without->image->pixels.begin() + at)) {
                continue;
            }
            ++changed;
            // Converted to int first, because an unsigned difference would wrap for columns left
            // of 960. Columns 896 to 1024 are allowed.
            EXPECT_LE(std::abs(static_cast<int>(x) - 960), 64) << x << "," << y;
            EXPECT_LE(std::abs(static_cast<int>(y) - 540), 64) << x << "," << y;
        }
    }
    // Without this, two equal pictures would pass the loop with no pointer drawn at all.
    EXPECT_GT(changed, 10u);
}

TEST_F(CaptureDisplays, DisplayUnderPointerCountsLeftAndTopEdgesOnly) {
    struct Case {
        int x, y;
        const char* gdk_scale;
        bool right;
    };
    // Column 1919 is the last of the left monitor and 1920 the first of the right. The cases with
    // scale 2 show that the pointer is compared in pixels: against scaled frames, which meet at
    // 960, 1919 would count as right.
    const Case cases[] = {
        {0, 0, nullptr, false},       {1919, 1079, nullptr, false}, {1920, 0, nullptr, true},
        {3839, 1079, nullptr, true},  {1919, 500, "2", false},      {1920, 500, "2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        ScopedEnv scale("GDK_SCALE", c.gdk_scale);
        move_pointer(c.x, c.y);
        auto shot = capture::x11::display_under_cursor(capture::Cursor::Hidden);
        ASSERT_TRUE(shot);
        EXPECT_EQ(shot->id, c.right ? right_id : left_id);
        EXPECT_TRUE(pixels_match(*shot->image, c.right ? 1920 : 0, 0, 7, gradient));
    }
}

TEST_F(CaptureDisplays, DisplayByIdFallsBackToThePointer) {
    // On the left monitor, so that a right-hand result can only come from the id and a left-hand
    // one only from the fallback.
    move_pointer(100, 100);
    auto right = capture::x11::display_by_id(right_id, capture::Cursor::Hidden);
    ASSERT_TRUE(right);
    EXPECT_EQ(right->id, right_id);
    for (const std::uint32_t unknown : {0u, 12345u, 0xffffffffu}) {
        SCOPED_TRACE(unknown);
        auto shot = capture::x11::display_by_id(unknown, capture::Cursor::Hidden);
        ASSERT_TRUE(shot);
        EXPECT_EQ(shot->id, left_id);
    }
}

TEST_F(CaptureDisplays, MonitorsOffTheScreenGiveErrorsOrBlackEdges) {
    // Partly beyond the bottom right corner: the part inside is captured, the rest is black.
    run("xrandr --setmonitor EDGE 200/50x100/25+3740+1030 none");
    auto part = capture::x11::display_by_id(atom(connection(), "EDGE"), capture::Cursor::Hidden);
    // Removed before any assertion, because a failing one leaves the test at once and the extra
    // monitor would then disturb the tests that count displays.
    run("xrandr --delmonitor EDGE");
    ASSERT_TRUE(part) << capture::display_text(part.error());
    ASSERT_EQ(part->image->width, 200u);
    EXPECT_TRUE(pixels_match(*part->image, 3740, 1030, 1, [](std::int32_t x, std::int32_t y) {
        return x < 3840 && y < 1080 ? gradient(x, y) : Rgb{0, 0, 0};
    }));

    // Wholly outside: that display fails, and so does the capture of every display.
    run("xrandr --setmonitor AWAY 100/25x100/25+9000+9000 none");
    auto away = capture::x11::display_by_id(atom(connection(), "AWAY"), capture::Cursor::Hidden);
    auto all = capture::x11::all_displays(capture::Cursor::Hidden);
    run("xrandr --delmonitor AWAY");
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().kind, CaptureError::System);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind, CaptureError::System);

    // With the extra monitor gone, the earlier failure must not linger.
    auto again = capture::x11::all_displays(capture::Cursor::Hidden);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 2u);
}

TEST_F(CaptureDisplays, AbsurdWindowIdsGiveNoWindow) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection())).data;
    const xcb_pixmap_t pixmap = xcb_generate_id(connection());
    // A pixmap is a valid server resource but no window, so its id tests more than a number nobody
    // uses.
    xcb_create_pixmap(connection(), 24, pixmap, root(), 10, 10);
    // The capture code talks to the server over another connection, so the pixmap must exist there
    // before its id is asked for.
    sync(connection());
    for (const std::uint32_t id : {0u, 1u, 0xffffffffu, std::uint32_t{screen->root}, std::uint32_t{pixmap}}) {
        SCOPED_TRACE(id);
        auto image = capture::x11::window(id, capture::Cursor::Shown);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().kind, CaptureError::NoWindow);
    }
    xcb_free_pixmap(connection(), pixmap);
    // The refused ids must leave capturing itself in working order.
    EXPECT_TRUE(capture::x11::display_under_cursor(capture::Cursor::Hidden));
}

TEST_F(CaptureDisplays, WithoutWindowManagerTheRootsWindowsAreListed) {
    ChildWindow back(spec(200, 200, 300, 300, red, "Hinten"));
    ChildWindow front(spec(300, 300, 300, 300, blue, "Vorn"));
    // At 39 pixels wide this window is expected to be missing from the list, as is our own, which
    // leaves two of four.
    ChildWindow tiny(spec(700, 700, 39, 300, blue, "Schmal"));
    const xcb_window_t own = open_window(connection(), spec(900, 200, 300, 300, green, "Eigen"));

    auto listed = capture::x11::windows();
    ASSERT_TRUE(listed) << capture::display_text(listed.error());
    ASSERT_EQ(listed->size(), 2u);
    // The topmost window comes first, so the one opened later leads.
    EXPECT_EQ((*listed)[0].id, front.id());
    EXPECT_EQ((*listed)[0].title, "Vorn");
    EXPECT_EQ((*listed)[0].app, "CaptureTest");
    EXPECT_EQ((*listed)[0].pid, front.pid());
    EXPECT_EQ((*listed)[0].frame, (Rect{300, 300, 300, 300}));
    EXPECT_EQ((*listed)[1].id, back.id());

    // The window below keeps its covered corner.
    auto image = capture::x11::window(back.id(), capture::Cursor::Hidden);
    ASSERT_TRUE(image);
    // The front window covers x and y from 300 to 499 of this one, yet red is expected there as
    // well: the picture holds the window's own content, not what the screen shows.
    EXPECT_TRUE(pixels_match(*image->image, 200, 200, 1, [](std::int32_t, std::int32_t) { return red; }));
    xcb_destroy_window(connection(), own);
    sync(connection());
}

TEST_F(CaptureDisplays, ServerHeldByAnotherClientGivesTimeout) {
    // While another client holds the server, no request of ours is answered: the capture in
    // progress gives up, and so does the next one, which has to connect anew.
    xcb_grab_server(connection());
    sync(connection());
    auto held = capture::x11::display_under_cursor(capture::Cursor::Hidden);
    // Runs on another thread so that this one stays free to release the server if the capture
    // never gives up.
    auto reconnecting =
        std::async(std::launch::async, [] { return capture::x11::display_under_cursor(capture::Cursor::Hidden); });
    // A capture that waited without limit would hold the test until the server is free: free it
    // after a minute at the latest, so that such a capture ends (with a picture) and the test fails.
    (void)reconnecting.wait_for(std::chrono::minutes(1));
    xcb_ungrab_server(connection());
    sync(connection());
    // Fetched after the release, and checked only then, so a failing assertion cannot leave the
    // server held.
    auto still_held = reconnecting.get();
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), CaptureError{CaptureError::Timeout});
    ASSERT_FALSE(still_held);
    EXPECT_EQ(still_held.error(), CaptureError{CaptureError::Timeout});

    // Once the server is free, the next capture works on a fresh connection.
    auto again = capture::x11::display_under_cursor(capture::Cursor::Hidden);
    ASSERT_TRUE(again) << capture::display_text(again.error());
    // SetUp left the pointer on the right monitor, hence the origin at 1920.
    EXPECT_TRUE(pixels_match(*again->image, 1920, 0, 5, gradient));
}

TEST_F(CaptureDisplays, CapturesRunConcurrently) {
    std::vector<std::future<bool>> runs;
    for (int i = 0; i < 4; ++i) {
        // Each of the four tasks does three rounds and reports through its return value, since a
        // fatal assertion cannot be used in a function that returns a value.
        runs.push_back(std::async(std::launch::async, [] {
            for (int k = 0; k < 3; ++k) {
                auto shots = capture::x11::all_displays(capture::Cursor::Hidden);
                auto listed = capture::x11::windows();
                if (!shots || shots->size() != 2 || !listed) {
                    return false;
                }
            }
            return true;
        }));
    }
    for (auto& run : runs) {
        // Waits for the task, and would pass on an exception thrown in it.
        EXPECT_TRUE(run.get());
    }
}

} // namespace

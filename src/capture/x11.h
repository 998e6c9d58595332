#pragma once

#include "capture/capture.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

// Screen capture on an X11 display: RandR monitors, window lists from the window manager's
// properties, still images through MIT-SHM (GetImage where shared memory is unavailable), the
// pointer from XFixes and single windows through Composite.
//
// Every operation blocks its calling thread (a worker, never the main thread) and may be called
// from several threads at once; each X request is waited for at most 10 seconds. The backend keeps
// its own connection to the display named by DISPLAY and never touches GTK's.
//
// Coordinates are the root window's, in points: pixels divided by the scale, which is GDK_SCALE
// when that is a whole number of at least 1, else 1.
namespace capture::x11 {

struct Display {
    // The monitor's name atom, stable while the X server runs.
    std::uint32_t id = 0;
    Rect frame;
};

// What the display shows now: the monitors in the server's order (the primary one first).
struct Content {
    std::vector<Display> displays;
    double scale = 1;
};

struct StillImage {
    imaging::ImagePtr image;
    double scale = 1;
};

struct Point {
    double x = 0;
    double y = 0;
};

// The X11 ids of the program's own windows, asked at every capture; they never appear in a
// capture or a window list. Windows whose _NET_WM_PID is this process are left out as well.
void set_own_window_ids(std::function<std::vector<std::uint32_t>()> provider);

[[nodiscard]] std::expected<Content, CaptureError> shareable_content();
// Lets the connection's shared-memory image of a whole screen go (33 MB for 3840x2160) when nothing
// has used the connection for `quiet`; the next capture makes it again, which costs that capture
// the image's fresh pages on both sides. True when it was let go. Never waits for a capture in
// progress.
bool let_go_when_unused(std::chrono::steady_clock::duration quiet);
// Screen access is granted when the display opens and lists at least one monitor.
[[nodiscard]] bool screen_access();
[[nodiscard]] std::expected<Point, CaptureError> pointer_location();

// One shot per display, in the order of shareable_content(); the first failure fails the whole.
[[nodiscard]] std::expected<std::vector<DisplayShot>, CaptureError> all_displays(Cursor cursor);
// The first display containing the pointer, else the first display.
[[nodiscard]] std::expected<DisplayShot, CaptureError> display_under_cursor(Cursor cursor);
// The display with that id, else the display under the pointer.
[[nodiscard]] std::expected<DisplayShot, CaptureError> display_by_id(std::uint32_t id, Cursor cursor);

// Writes an opaque image whole into a pixmap of its size made by another connection of this
// process (in the root window's depth); returns once the server holds it.
[[nodiscard]] std::expected<void, CaptureError> put_image(std::uint32_t pixmap, std::uint8_t depth,
                                                          const imaging::Image& image);

// The capturable windows, front-most first: normal, viewable, at least 40 x 40 points, not ours.
// Frames include the window manager's decorations.
[[nodiscard]] std::expected<std::vector<WindowInfo>, CaptureError> windows();
// That window alone with its decorations, also where it is covered or off the screen.
[[nodiscard]] std::expected<StillImage, CaptureError> window(std::uint32_t id, Cursor cursor);
// The front-most listed window of the application owning the active window.
[[nodiscard]] std::expected<WindowInfo, CaptureError> frontmost_window();

} // namespace capture::x11

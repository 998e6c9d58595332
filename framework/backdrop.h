#pragma once

#include "framework/app.h"

#include <cstdint>

// A picture that a transparent window paints natively beneath its page: an X pixmap of the
// window's size in pixels, filled by the program over a connection of its own and kept from one
// picture to the next.
namespace framework {

struct BackdropTarget {
    std::uint32_t pixmap = 0; // the X id, to be filled whole before the backdrop is shown
    std::uint8_t depth = 0;   // the root window's depth, in which the pixmap is made
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Whether transparent pages are composited: only then does a transparent page over a native
// backdrop show both as they are (painted without compositing, the page comes out black or darkens
// at every repaint over it).
[[nodiscard]] bool pages_composited(const App& app);

// The window's pixmap at this size, kept when it has that size already, else made anew (what it
// shows stays hidden until show_backdrop). Waits for the main thread.
[[nodiscard]] Result<BackdropTarget> backdrop_target(const Window& window, std::uint32_t width, std::uint32_t height);
// From now on the window paints its pixmap beneath the page.
Result<void> show_backdrop(const Window& window);
// The window paints nothing beneath its page again; the pixmap is kept for the next picture.
Result<void> hide_backdrop(const Window& window);

} // namespace framework

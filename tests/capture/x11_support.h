#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Windows of known pixels for the capture tests, drawn with XCB.
namespace capture_test {

using Rgb = std::array<std::uint8_t, 3>;

// What a gradient window shows at (x, y) of its inside: unique over 4096 x 4096 pixels.
[[nodiscard]] inline Rgb gradient(std::int64_t x, std::int64_t y) {
    return {static_cast<std::uint8_t>(x & 0xff), static_cast<std::uint8_t>(y & 0xff),
            static_cast<std::uint8_t>(((x >> 8) & 0xf) << 4 | ((y >> 8) & 0xf))};
}

// "solid:RRGGBB" or "gradient".
struct Fill {
    bool is_gradient = false;
    Rgb color{};

    [[nodiscard]] Rgb at(std::int64_t x, std::int64_t y) const { return is_gradient ? gradient(x, y) : color; }
    [[nodiscard]] static Fill parse(std::string_view text);
};

struct WindowSpec {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 100;
    std::uint32_t height = 100;
    Fill fill;
    std::string title;
    // Sets _NET_WM_PID to the creating process.
    bool with_pid = true;
};

// Fills the area of a drawable of depth 24 with the fill, in requests that stay below the limit.
void paint(xcb_connection_t* connection, xcb_drawable_t drawable, std::uint32_t width, std::uint32_t height,
           const Fill& fill);

// Creates, maps and paints a window, and returns once the server has drawn it.
[[nodiscard]] xcb_window_t open_window(xcb_connection_t* connection, const WindowSpec& spec);
// Repaints windows whose contents were lost; returns false when the connection failed.
bool handle_events(xcb_connection_t* connection, xcb_window_t window, const WindowSpec& spec);

void sync(xcb_connection_t* connection);
[[nodiscard]] xcb_atom_t atom(xcb_connection_t* connection, std::string_view name);

} // namespace capture_test

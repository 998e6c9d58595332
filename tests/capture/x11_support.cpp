/*
 * Opens X11 windows whose pixels follow a known fill and repaints them when the server reports
 * lost contents. A text form is parsed into a fill, open_window creates and maps a window and
 * waits for its first event worth drawing on, and paint uploads the pixels in strips. After that
 * the caller runs handle_events repeatedly with the same spec, since the server does not keep the
 * contents for it. Both waiting functions take events from the connection's one queue and discard
 * those they do not use.
 */
#include "x11_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace capture_test {

Fill Fill::parse(std::string_view text) {
    Fill fill;
    if (text == "gradient") {
        fill.is_gradient = true;
        return fill;
    }
    if (text.starts_with("solid:") && text.size() == 12) {
        // The copy gives strtoul the terminator that a string_view lacks. "solid:FF8000" yields
        // 0xFF8000, which the shifts and narrowing casts split into 0xFF, 0x80 and 0x00.
        const unsigned long value = std::strtoul(std::string(text.substr(6)).c_str(), nullptr, 16);
        fill.color = {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                      static_cast<std::uint8_t>(value)};
        return fill;
    }
    throw std::invalid_argument("fill: " + std::string(text));
}

// The server handles a connection's requests in order, so the reply to this cheap query shows that
// everything sent before it has been processed.
void sync(xcb_connection_t* connection) { std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); }

xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
    // The 0 makes the server create a missing atom instead of answering none. Each call waits for
    // a round trip.
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t result = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return result;
}

void paint(xcb_connection_t* connection, xcb_drawable_t drawable, std::uint32_t width, std::uint32_t height,
           const Fill& fill) {
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, drawable, 0, nullptr);
    // Caps the pixel data of a request at 200000 bytes: a width of 1920 gives 26 rows, so 1080
    // rows take 42 requests. The minimum of 1 keeps the loop advancing when a single row exceeds
    // the cap. The width divides here and must not be zero.
    const std::uint32_t rows_per_request = std::max<std::uint32_t>(1, 200000 / (width * 4));
    std::vector<std::uint8_t> strip;
    for (std::uint32_t top = 0; top < height; top += rows_per_request) {
        const std::uint32_t rows = std::min(rows_per_request, height - top);
        strip.resize(std::size_t{width} * rows * 4);
        for (std::uint32_t row = 0; row < rows; ++row) {
            for (std::uint32_t column = 0; column < width; ++column) {
                // Adding top keeps a gradient continuous across strips.
                const Rgb rgb = fill.at(column, top + row);
                std::uint8_t* pixel = strip.data() + (std::size_t{row} * width + column) * 4;
                // Bytes go blue, green, red, then padding, which suits a little-endian server with
                // the usual 24-bit visual.
                pixel[0] = rgb[2];
                pixel[1] = rgb[1];
                pixel[2] = rgb[0];
                pixel[3] = 0;
            }
        }
        xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, gc, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(top), 0, 24,
                      static_cast<std::uint32_t>(strip.size()), strip.data());
    }
    xcb_free_gc(connection, gc);
    sync(connection);
}

xcb_window_t open_window(xcb_connection_t* connection, const WindowSpec& spec) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    // Values must follow the ascending bit order of the mask flags, background before events.
    // Selecting events at creation means the first Expose cannot be missed.
    const std::uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                                             XCB_EVENT_MASK_VISIBILITY_CHANGE};
    xcb_create_window(connection, 24, window, screen->root, static_cast<std::int16_t>(spec.x),
                      static_cast<std::int16_t>(spec.y), static_cast<std::uint16_t>(spec.width),
                      static_cast<std::uint16_t>(spec.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const xcb_atom_t utf8 = atom(connection, "UTF8_STRING");
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom(connection, "_NET_WM_NAME"), utf8, 8,
                        static_cast<std::uint32_t>(spec.title.size()), spec.title.data());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(spec.title.size()), spec.title.data());
    // WM_CLASS holds two null-terminated strings, instance then class. sizeof counts both
    // terminators, 25 bytes, where strlen would stop after the first name.
    static constexpr char classes[] = "capture-test\0CaptureTest";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof classes, classes);
    if (spec.with_pid) {
        const auto pid = static_cast<std::uint32_t>(::getpid());
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom(connection, "_NET_WM_PID"),
                            XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    // WM_NORMAL_HINTS with a user-given position and size, so that a window manager keeps both.
    std::uint32_t hints[18] = {};
    hints[0] = 1 | 2; // USPosition | USSize
    hints[1] = static_cast<std::uint32_t>(spec.x);
    hints[2] = static_cast<std::uint32_t>(spec.y);
    hints[3] = spec.width;
    hints[4] = spec.height;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    xcb_map_window(connection, window);
    // Without the flush the map request could stay buffered while the loop below waits for its
    // events.
    xcb_flush(connection);
    // Draw once the window is visible: what is drawn before is lost. A window mapped fully covered
    // (under an open overlay) is drawn at once, and again when it is exposed.
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
        // The top bit marks events sent by another client, so it is masked off before comparing.
        const std::uint8_t type = event->response_type & 0x7f;
        // A fully covered window gets no Expose, so waiting for that alone could block forever.
        const bool exposed =
            (type == XCB_EXPOSE && reinterpret_cast<xcb_expose_event_t*>(event)->window == window) ||
            (type == XCB_VISIBILITY_NOTIFY && reinterpret_cast<xcb_visibility_notify_event_t*>(event)->window == window &&
             reinterpret_cast<xcb_visibility_notify_event_t*>(event)->state == XCB_VISIBILITY_FULLY_OBSCURED);
        std::free(event);
        if (exposed) {
            break;
        }
    }
    // Also reached when a failed connection ends the loop with a null event; the window id is
    // returned then too.
    paint(connection, window, spec.width, spec.height, spec.fill);
    return window;
}

// Drains the queue without blocking and folds any number of Expose events into one full repaint.
bool handle_events(xcb_connection_t* connection, xcb_window_t window, const WindowSpec& spec) {
    bool repaint = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        if ((event->response_type & 0x7f) == XCB_EXPOSE &&
            reinterpret_cast<xcb_expose_event_t*>(event)->window == window) {
            repaint = true;
        }
        std::free(event);
    }
    if (repaint) {
        paint(connection, window, spec.width, spec.height, spec.fill);
    }
    return xcb_connection_has_error(connection) == 0;
}

} // namespace capture_test

// The overlay pages' commands: what a page learns about its display, the page showing it, and the
// page's selection.

#include "commands.h"

#include <gdk/gdk.h>

#include <optional>

namespace commands {
namespace {

struct PointerAt {
    double x = 0;
    double y = 0;
};

// From GDK's own connection, owned by the main thread: the capture connection may be held by a
// worker for seconds. In GDK's points, which are the display frames' points.
std::optional<PointerAt> pointer_on_main() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!device)
        return std::nullopt;
    PointerAt at;
    gdk_device_get_position_double(device, nullptr, &at.x, &at.y);
    return at;
}

} // namespace

std::optional<actions::OverlayInfo> overlay_info(const framework::Window& window, framework::App& app) {
    auto session = app.state<actions::Session>();
    if (!session)
        return std::nullopt;
    auto info = actions::overlay_info(*session, window.label());
    if (info)
        actions::watch_overlay(app, window.label());
    return info;
}

Reply<void> overlay_ready(const framework::Window& caller, framework::App& app) {
    auto window = app.get_window(caller.label());
    if (!window)
        return {};
    auto session = app.state<actions::Session>();
    if (session)
        actions::mark_overlay_ready(*session, caller.label());
    if (auto shown = window->show(); !shown)
        return std::unexpected(shown.error());
    auto pointer = pointer_on_main();
    bool on_display = false;
    if (pointer && session) {
        on_display = session->overlay.with([&](const std::optional<actions::Overlay>& overlay) {
            if (!overlay)
                return false;
            for (const auto& display : overlay->displays) {
                if (display.label != caller.label())
                    continue;
                const capture::Rect& f = display.frame;
                // Left and top edges belong to the display, right and bottom edges to its neighbours.
                return f.x <= pointer->x && pointer->x < f.x + f.width && f.y <= pointer->y &&
                       pointer->y < f.y + f.height;
            }
            return false;
        });
    }
    if (on_display) {
        if (auto focused = window->set_focus(); !focused)
            return std::unexpected(focused.error());
    }
    return {};
}

void overlay_finish(actions::Selection selection, const framework::Window& window, framework::App& app) {
    actions::finish_overlay(app, window.label(), std::move(selection));
}

} // namespace commands

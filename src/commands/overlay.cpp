// The overlay pages' commands: what a page learns about its display, the page showing it, and the
// page's selection.

#include "commands.h"

#include <gdk/gdk.h>

#include <cmath>
#include <optional>
#include <utility>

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
    std::optional<actions::OverlayDisplay> display;
    bool placed = false;
    if (session) {
        actions::mark_overlay_ready(*session, caller.label());
        display = session->overlay.with([&](std::optional<actions::Overlay>& overlay) {
            std::optional<actions::OverlayDisplay> found;
            if (overlay)
                for (auto& d : overlay->displays)
                    if (d.label == caller.label()) {
                        placed = std::exchange(d.placed, true);
                        found = d;
                        break;
                    }
            return found;
        });
    }
    if (!display) {
        if (auto shown = window->show(); !shown)
            return std::unexpected(shown.error());
        return {};
    }
    // A window whose frozen image is gone can never show it whole, nor cut from it.
    auto shots = app.state<shots::Shots>();
    if (shots && !shots->info(display->shot_id)) {
        actions::finish_overlay(app, caller.label(), actions::Selection{actions::Selection::Cancel{}});
        return {};
    }
    if (!placed)
        actions::show_overlay_window(app, *window, *display);
    auto pointer = pointer_on_main();
    const capture::Rect& f = display->frame;
    // Left and top edges belong to the display, right and bottom edges to its neighbours.
    bool on_display = pointer && f.x <= pointer->x && pointer->x < f.x + f.width && f.y <= pointer->y &&
                      pointer->y < f.y + f.height;
    if (on_display) {
        if (auto focused = window->set_focus(); !focused)
            return std::unexpected(focused.error());
    }
    return {};
}

Reply<std::vector<std::uint8_t>> overlay_loupe(double x, double y, const framework::Window& caller,
                                               framework::App& app) {
    auto session = app.state<actions::Session>();
    auto shots = app.state<shots::Shots>();
    if (!session || !shots)
        return std::unexpected(std::string("Der Aufnahmezustand fehlt"));
    auto shot_id = session->overlay.with([&](const std::optional<actions::Overlay>& overlay) {
        std::optional<std::uint32_t> id;
        if (overlay)
            for (const auto& d : overlay->displays)
                if (d.label == caller.label())
                    id = d.shot_id;
        return id;
    });
    auto stored = shot_id ? shots->image(*shot_id) : std::nullopt;
    if (!stored || !stored->image)
        return std::unexpected(std::string("Eingefrorenes Bild fehlt"));
    // Far outside every image, so that every pixel of the block lies outside.
    constexpr double far = 1e12;
    if (!std::isfinite(x) || !std::isfinite(y) || std::abs(x) > far || std::abs(y) > far)
        return std::unexpected(std::string("Ungültige Lupenposition"));
    return actions::loupe_block(*stored->image, std::int64_t(std::floor(x)), std::int64_t(std::floor(y)));
}

void overlay_finish(actions::Selection selection, const framework::Window& window, framework::App& app) {
    actions::finish_overlay(app, window.label(), std::move(selection));
}

} // namespace commands

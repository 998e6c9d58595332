#include "commands.h"

#include "capture/x11.h"

namespace commands {

std::optional<actions::OverlayInfo> overlay_info(const framework::Window& window, framework::App& app) {
    auto session = app.state<actions::Session>();
    if (!session)
        return std::nullopt;
    return actions::overlay_info(*session, window.label());
}

Reply<void> overlay_ready(const framework::Window& caller, framework::App& app) {
    auto window = app.get_window(caller.label());
    if (!window)
        return {};
    if (auto shown = window->show(); !shown)
        return std::unexpected(shown.error());
    auto pointer = capture::x11::pointer_location();
    auto session = app.state<actions::Session>();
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

#include "windows.h"

#include "framework/placement.h"
#include "framework/main_thread.h"
#include "framework/menu_bar.h"
#include "framework/log.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace windows {
namespace {

constexpr std::string_view log_target = "pixmora_lib::windows";

// Centred in the primary monitor's work area; left to the window manager when it is unknown.
void centre(framework::WindowOptions& options) {
    auto area = framework::primary_work_area();
    if (!area)
        return;
    options.x = area->x + std::round((area->width - options.width) / 2);
    options.y = area->y + std::round((area->height - options.height) / 2);
}

// Runs a look-up-or-build and what follows it as one step of the main thread: two callers on
// worker threads would otherwise both miss the window and the second build would be refused.
template <class T>
framework::Result<T> on_main(std::function<framework::Result<T>()> step) {
    if (framework::on_main_thread())
        return step();
    auto answer = framework::call_on_main(std::move(step));
    if (!answer)
        return std::unexpected(std::string("the main thread did not answer"));
    return std::move(*answer);
}

framework::WindowOptions regular(std::string label, std::string title, double width, double height) {
    framework::WindowOptions options;
    options.label = std::move(label);
    options.title = std::move(title);
    options.width = width;
    options.height = height;
    options.visible = false;
    options.release_when_hidden = hides_on_close(options.label);
    centre(options);
    return options;
}

// The borderless, transparent windows that float over the desktop on every workspace, outside the
// taskbar: the overlay, the thumbnail and pins.
framework::WindowOptions floating(std::string label, std::string title, const capture::Rect& frame) {
    framework::WindowOptions options;
    options.label = std::move(label);
    options.title = std::move(title);
    options.x = frame.x;
    options.y = frame.y;
    options.width = frame.width;
    options.height = frame.height;
    options.decorations = false;
    options.transparent = true;
    options.all_workspaces = true;
    options.skip_taskbar = true;
    return options;
}

framework::Result<void> show_regular(const framework::App& app, framework::WindowOptions options) {
    return on_main<void>([&]() -> framework::Result<void> {
        if (auto window = app.get_window(options.label))
            return present(app, *window);
        auto window = app.build_window(std::move(options));
        if (!window)
            return std::unexpected(window.error());
        return present(app, *window);
    });
}

framework::Result<framework::Window> show_editor_here(const framework::App& app, bool always_on_top) {
    auto window = app.get_window("editor");
    if (!window) {
        framework::WindowOptions options = regular("editor", "Pixmora", 1100, 720);
        options.min_width = 560;
        options.min_height = 360;
        auto built = app.build_window(std::move(options));
        if (!built)
            return std::unexpected(built.error());
        window = *built;
        // The one regular window with room for the application menu.
        if (auto bar = framework::show_menu_bar(*window); !bar)
            return std::unexpected(bar.error());
    }
    if (auto on_top = window->set_always_on_top(always_on_top); !on_top)
        return std::unexpected(on_top.error());
    if (auto presented = present(app, *window); !presented)
        return std::unexpected(presented.error());
    return *window;
}

} // namespace

bool hides_on_close(std::string_view label) {
    return label == "editor" || label == "settings" || label == "permission";
}

bool is_regular(std::string_view label) { return label == "welcome" || hides_on_close(label); }

framework::Result<framework::Window> show_editor(const framework::App& app, bool always_on_top) {
    return on_main<framework::Window>([&] { return show_editor_here(app, always_on_top); });
}

framework::Result<void> show_welcome(const framework::App& app) {
    framework::WindowOptions options = regular("welcome", "Willkommen bei Pixmora", 520, 500);
    options.resizable = false;
    options.minimizable = false;
    options.maximizable = false;
    return show_regular(app, std::move(options));
}

framework::Result<void> show_settings(const framework::App& app) {
    framework::WindowOptions options = regular("settings", "Einstellungen", 600, 560);
    options.resizable = false;
    options.minimizable = false;
    return show_regular(app, std::move(options));
}

framework::Result<void> show_permission(const framework::App& app) {
    framework::WindowOptions options = regular("permission", "Bildschirmaufnahme erlauben", 460, 360);
    options.resizable = false;
    options.minimizable = false;
    return show_regular(app, std::move(options));
}

framework::Result<framework::Window> open_overlay(const framework::App& app, std::uint32_t display_id,
                                                  const capture::Rect& frame) {
    framework::WindowOptions options = floating("overlay-" + std::to_string(display_id), "Auswahl", frame);
    options.visible = false;
    options.focused = false;
    options.resizable = false;
    // No window manager stands between it and the screen: it covers panels too and is stacked
    // above every managed window.
    options.override_redirect = true;
    auto window = app.build_window(std::move(options));
    if (!window)
        return std::unexpected(window.error());
    if (auto raised = raise_above_menu_bar(*window); !raised)
        return std::unexpected(raised.error());
    return *window;
}

void close_overlays(const framework::App& app) {
    for (const std::string& label : app.window_labels()) {
        if (!label.starts_with("overlay-"))
            continue;
        auto window = app.get_window(label);
        if (!window)
            continue;
        if (auto destroyed = window->destroy(); !destroyed)
            framework::log::warn(log_target, "Overlay " + label + " ließ sich nicht schließen: " + destroyed.error());
    }
}

// Above and left of the root window's origin, which no monitor lies beyond.
framework::Result<void> park_overlay(const framework::Window& window, const capture::Rect& frame) {
    constexpr double gap = 64;
    if (auto sized = window.set_size(frame.width, frame.height); !sized)
        return sized;
    if (auto placed = window.set_position(-frame.width - gap, -frame.height - gap); !placed)
        return placed;
    return window.show();
}

framework::Result<void> place_overlay(const framework::Window& window, const capture::Rect& frame) {
    if (auto sized = window.set_size(frame.width, frame.height); !sized)
        return sized;
    if (auto placed = window.set_position(frame.x, frame.y); !placed)
        return placed;
    return window.show();
}

framework::Result<void> raise_above_menu_bar(const framework::Window& window) {
    return framework::raise_window(window);
}

capture::Rect thumbnail_frame(const capture::Rect& area, double aspect) {
    constexpr double width = 260;
    // std::max would keep a NaN aspect; the comparison turns it into the floor.
    double bounded = aspect > 0.2 ? aspect : 0.2;
    double height = std::min(width / bounded, 320.0) + 40;
    return capture::Rect{area.x + area.width - width - 20, area.y + area.height - height - 20, width, height};
}

framework::Result<void> show_thumbnail(const framework::App& app, const capture::Rect& area, double aspect) {
    const capture::Rect frame = thumbnail_frame(area, aspect);
    return on_main<void>([&]() -> framework::Result<void> {
        auto window = app.get_window("thumbnail");
        if (!window) {
            // Built where it is shown: its first map then needs no later move the window manager
            // could place differently.
            framework::WindowOptions options = floating("thumbnail", "Vorschau", frame);
            options.visible = false;
            options.focused = false;
            options.resizable = false;
            options.always_on_top = true;
            // The page's own rounded corners (12 CSS pixels).
            options.corner_radius = 12;
            auto built = app.build_window(std::move(options));
            if (!built)
                return std::unexpected(built.error());
            window = *built;
        }
        // On the main thread these take effect at once, in this order: sized and placed before
        // it is mapped.
        if (auto sized = window->set_size(frame.width, frame.height); !sized)
            return sized;
        if (auto placed = window->set_position(frame.x, frame.y); !placed)
            return placed;
        if (auto shown = window->show(); !shown)
            return shown;
        // GTK keeps a window that cannot be resized at the size it had when it was last shown
        // and drops a new size given while it is hidden; once shown it takes it.
        return window->set_size(frame.width, frame.height);
    });
}

framework::Result<void> open_pin(const framework::App& app, std::uint32_t shot_id, const capture::Rect& rect) {
    framework::WindowOptions options = floating("pin-" + std::to_string(shot_id), "Pin", rect);
    options.always_on_top = true;
    auto window = app.build_window(std::move(options));
    if (!window)
        return std::unexpected(window.error());
    return {};
}

framework::Result<void> present(const framework::App& app, const framework::Window& window) {
    app.set_activation_policy(framework::ActivationPolicy::Regular);
    if (auto r = window.unminimize(); !r)
        return r;
    if (auto r = window.show(); !r)
        return r;
    return window.set_focus();
}

framework::ActivationPolicy dock_policy(const std::vector<WindowState>& windows, std::string_view closing_label) {
    bool any = std::any_of(windows.begin(), windows.end(), [&](const WindowState& w) {
        if (!is_regular(w.label) || (!closing_label.empty() && w.label == closing_label))
            return false;
        return w.visible.value_or(false);
    });
    return any ? framework::ActivationPolicy::Regular : framework::ActivationPolicy::Accessory;
}

framework::Result<void> update_dock(const framework::App& app, std::string_view closing_label) {
    std::vector<std::string> labels = app.window_labels();
    std::vector<WindowState> states;
    for (const std::string& label : labels) {
        if (!is_regular(label) || label == closing_label)
            continue;
        auto window = app.get_window(label);
        states.push_back({label, window ? window->is_visible() : framework::Result<bool>(false)});
        // The first visible one decides; the rest need not be asked.
        if (states.back().visible.value_or(false))
            break;
    }
    app.set_activation_policy(dock_policy(states, closing_label));
    return {};
}

} // namespace windows

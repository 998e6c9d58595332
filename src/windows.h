#pragma once

#include "capture/capture.h"
#include "framework/app.h"

#include <cstdint>
#include <string_view>
#include <vector>

// The program's windows, each under its fixed label, and the Dock policy.
namespace windows {

// "editor", "settings" and "permission": the windows that hide when closed and are shown again.
[[nodiscard]] bool hides_on_close(std::string_view label);
// Those and "welcome": the windows that keep the Dock icon.
[[nodiscard]] bool is_regular(std::string_view label);

// Gets or builds "editor", sets its always-on-top state and presents it.
framework::Result<framework::Window> show_editor(const framework::App& app, bool always_on_top);
framework::Result<void> show_welcome(const framework::App& app);
framework::Result<void> show_settings(const framework::App& app);
framework::Result<void> show_permission(const framework::App& app);

// Builds "overlay-<display id>", hidden, covering the display frame, above every other window.
framework::Result<framework::Window> open_overlay(const framework::App& app, std::uint32_t display_id,
                                                  const capture::Rect& frame);
// Destroys every window whose label starts with "overlay-"; failures are only logged.
void close_overlays(const framework::App& app);
// Where an overlay window waits between overlays: mapped, its page loaded and painting, sized to
// its display but outside every monitor.
framework::Result<void> park_overlay(const framework::Window& window, const capture::Rect& frame);
// Over its display, shown.
framework::Result<void> place_overlay(const framework::Window& window, const capture::Rect& frame);
// Queues the raise of an overlay above every other window, panels included.
framework::Result<void> raise_above_menu_bar(const framework::Window& window);

// The thumbnail's frame in points for a placement area and the image's aspect ratio: 260 wide,
// min(260 / max(aspect, 0.2), 320) + 40 high, 20 points in from the area's bottom-right corner.
[[nodiscard]] capture::Rect thumbnail_frame(const capture::Rect& area, double aspect);
// Gets or builds "thumbnail", places it by thumbnail_frame and shows it without the focus.
framework::Result<void> show_thumbnail(const framework::App& app, const capture::Rect& area, double aspect);

// Builds "pin-<shot id>" at the rectangle, shown at once.
framework::Result<void> open_pin(const framework::App& app, std::uint32_t shot_id, const capture::Rect& rect);

// Dock icon on, unminimised, shown and focused.
framework::Result<void> present(const framework::App& app, const framework::Window& window);

// One window as the Dock policy sees it.
struct WindowState {
    std::string_view label;
    framework::Result<bool> visible;
};
// Regular when a regular window other than the closing one is visible (a failed query counts as
// hidden), else Accessory. An empty closing label leaves no window out.
[[nodiscard]] framework::ActivationPolicy dock_policy(const std::vector<WindowState>& windows,
                                                      std::string_view closing_label);
// Recomputes the activation policy after the window labelled closing_label went away.
framework::Result<void> update_dock(const framework::App& app, std::string_view closing_label = {});

} // namespace windows

#pragma once

#include "framework/app.h"

#include <string>

// Overlay windows are kept between overlays, mapped but outside every monitor: one that is open to
// the user stands on the screen.
inline bool on_screen(const framework::App& app, const std::string& label) {
    auto window = app.get_window(label);
    if (!window || !window->is_visible().value_or(false))
        return false;
    auto at = window->outer_position();
    auto size = window->outer_size();
    return at && size && at->x + size->width > 0 && at->y + size->height > 0;
}

// No window labelled "overlay-…" stands on the screen.
inline bool no_overlay_on_screen(const framework::App& app) {
    for (const std::string& label : app.window_labels())
        if (label.starts_with("overlay-") && on_screen(app, label))
            return false;
    return true;
}

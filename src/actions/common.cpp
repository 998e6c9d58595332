// The shared look-ups of the actions unit: the program's state, the pointer, the display under a
// point, and how a failed job is reported.

#include "actions/internal.h"

#include "framework/log.h"

namespace actions::detail {

settings::Settings settings_copy(const framework::App& app) {
    if (auto store = app.state<settings::Store>())
        return store->get();
    return settings::Settings{};
}

std::shared_ptr<shots::Shots> shot_store(const framework::App& app) { return app.state<shots::Shots>(); }

std::shared_ptr<Session> session_of(const framework::App& app) { return app.state<Session>(); }

Result<capture::Rect> display_bounds_at(double x, double y) {
    auto content = capture::x11::shareable_content();
    if (!content)
        return failure(content.error());
    // The fallback at the end takes the first element, so an empty list has to become an error
    // before it.
    if (content->displays.empty())
        return failure(capture::CaptureError{capture::CaptureError::NoDisplay});
    // The first match wins. With displays spanning x 0 to 1920 and 1920 to 3840, a point at x =
    // 1920 belongs to the second, because a right edge is outside.
    for (const auto& display : content->displays)
        if (capture::contains(display.frame, x, y))
            return display.frame;
    // Monitors of unequal height leave gaps, so a point can lie on no display at all; callers
    // still get a usable frame.
    return content->displays.front().frame;
}

Result<capture::x11::Point> pointer() {
    auto point = capture::x11::pointer_location();
    if (!point)
        return failure(point.error());
    return *point;
}

void report_failure(const std::string& text) {
    framework::log::error(log_target, text);
    output::notify("Aufnahme fehlgeschlagen", text);
}

// Without a registered store there is nothing to remove, and the call does nothing.
void remove_shots(const framework::App& app, const std::vector<std::uint32_t>& ids) {
    if (auto store = shot_store(app))
        for (std::uint32_t id : ids)
            store->remove(id);
}

} // namespace actions::detail

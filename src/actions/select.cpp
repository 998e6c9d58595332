// What a selection captures: the area cut from the frozen shot (or read as text), the window the
// overlay offered, and the last area taken again.

#include "actions/internal.h"

#include <chrono>
#include <thread>

namespace actions {

using namespace detail;

// Cuts from the shot frozen when the overlay opened, so the result shows what the user saw while
// selecting. The shot must still be in the store: finish_overlay removes it only after this has
// returned.
Result<void> select_area(framework::App& app, OverlayMode mode, const OverlayDisplay& display,
                         const capture::Rect& rect) {
    // An empty selection, such as a click without a drag, counts as success and reports nothing.
    if (rect.width < 1 || rect.height < 1)
        return {};
    auto store = shot_store(app);
    auto frozen = store ? store->image(display.shot_id) : std::nullopt;
    if (!frozen || !frozen->image)
        return std::unexpected(std::string("Eingefrorenes Bild fehlt"));
    auto cut = crop(*frozen->image, rect, frozen->scale);
    if (!cut)
        return failure(cut.error());
    // Returns before last_area is set, so recognizing text leaves the area that repeat_area uses
    // unchanged.
    if (mode == OverlayMode::Ocr)
        return recognize_into_clipboard(app, **cut);
    if (auto session = session_of(app))
        session->last_area.set(LastArea{display.display_id, rect});
    return deliver(app, *cut, CaptureKind::Area, display.frame, frozen->scale);
}

Result<void> select_window(framework::App& app, std::uint32_t window_id) {
    // The overlay windows were destroyed on the main thread just before; let them leave the screen.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Listed afresh, because the window may have moved or closed since the overlay made its list.
    auto listed = capture::x11::windows();
    if (!listed)
        return failure(listed.error());
    std::optional<std::pair<double, double>> centre;
    for (const auto& w : *listed)
        if (w.id == window_id) {
            // A window at x 100 with width 800 has its centre at x 500; one spanning two displays
            // belongs to the display under that point.
            centre = std::pair{w.frame.x + w.frame.width * 0.5, w.frame.y + w.frame.height * 0.5};
            break;
        }
    if (!centre)
        // Closed since the overlay listed it.
        return failure(capture::CaptureError{capture::CaptureError::NoWindow});
    auto still = capture::x11::window(window_id, shows_cursor(app, CaptureKind::Window));
    if (!still)
        return failure(still.error());
    auto bounds = display_bounds_at(centre->first, centre->second);
    if (!bounds)
        return std::unexpected(bounds.error());
    return deliver(app, still->image, CaptureKind::Window, *bounds, still->scale);
}

// Takes a new shot of the display the area was chosen on, unlike select_area, which uses the
// frozen one.
Result<void> repeat_area(framework::App& app) {
    auto session = session_of(app);
    std::optional<LastArea> last = session ? session->last_area.get() : std::nullopt;
    // Having no area yet is answered with a hint and success, so in_background reports no failure.
    if (!last) {
        output::notify("Noch kein Bereich", "Nimm zuerst einen Bereich auf, dann lässt er sich wiederholen.");
        return {};
    }
    auto shot = capture::x11::display_by_id(last->display_id, shows_cursor(app, CaptureKind::Area));
    if (!shot)
        return failure(shot.error());
    // The scale is the new shot's, not the one in force when the area was chosen.
    auto cut = crop(*shot->image, last->rect, shot->scale);
    if (!cut)
        return failure(cut.error());
    return deliver(app, *cut, CaptureKind::Area, shot->frame, shot->scale);
}

} // namespace actions

// The overlay session: freezing the displays and opening one overlay window over each, what each
// overlay page learns about its display, and ending the session with the page's selection.

#include "actions/internal.h"

#include "framework/backdrop.h"
#include "framework/guard.h"
#include "framework/keyboard_grab.h"
#include "framework/log.h"
#include "transfer_png.h"
#include "windows.h"

#include <nlohmann/json.hpp>

#include <glib.h>

#include <algorithm>
#include <atomic>

namespace actions {
namespace {

using namespace detail;

Result<void> finish_selection(framework::App& app, const Selection& selection,
                              const std::optional<OverlayDisplay>& display, const Overlay& overlay) {
    if (const auto* area = std::get_if<Selection::Area>(&selection.value)) {
        if (display)
            return select_area(app, overlay.mode, *display, area->rect);
        return {};
    }
    if (const auto* window = std::get_if<Selection::Window>(&selection.value)) {
        // A page can send any id: only an overlay offering windows takes one, and only one it
        // offered (in the other modes a window selection would deliver a capture nobody asked for).
        if (overlay.mode != OverlayMode::Window)
            return {};
        if (std::none_of(overlay.windows.begin(), overlay.windows.end(),
                         [&](const capture::WindowInfo& w) { return w.id == window->id; }))
            return failure(capture::CaptureError{capture::CaptureError::NoWindow});
        return select_window(app, window->id);
    }
    return {};
}

// Counted from the page's first call, not from the start: a loaded machine can take far longer
// than this to load the page itself, and only a page that runs can be late. Fetching and decoding
// a 4K frozen image after that first call has taken several seconds on a loaded machine under a
// sanitizer, so the limit leaves a healthy page its time.
constexpr guint ready_limit_ms = 15000;

struct ReadyWatch {
    framework::App app;
    std::string label;
    std::uint64_t serial = 0;
};

gboolean on_ready_limit(gpointer data) noexcept {
    framework::guarded(log_target, "Überwachen der Auswahl", [&] {
        const auto& watch = *static_cast<const ReadyWatch*>(data);
        auto session = session_of(watch.app);
        if (!session)
            return;
        bool late = session->overlay.with([&](const std::optional<Overlay>& current) {
            return current && current->serial == watch.serial &&
                   std::any_of(current->displays.begin(), current->displays.end(),
                               [&](const OverlayDisplay& d) { return d.label == watch.label && !d.ready; });
        });
        if (!late)
            return;
        framework::log::warn(log_target, "Die Auswahl wurde nicht rechtzeitig bereit und ist abgebrochen");
        finish_overlay(watch.app, watch.label, Selection{Selection::Cancel{}});
    });
    return G_SOURCE_REMOVE;
}

// The frozen image into the window's backdrop, painted beneath its page once it is there whole.
bool put_backdrop(const framework::Window& window, const imaging::Image& image) {
    auto target = framework::backdrop_target(window, image.width, image.height);
    if (!target) {
        framework::log::warn(log_target, "Kein Hintergrund für die Auswahl: " + target.error());
        return false;
    }
    if (auto put = capture::x11::put_image(target->pixmap, target->depth, image); !put) {
        framework::log::warn(log_target, "Kein Hintergrund für die Auswahl: " + errors::text(put.error()));
        return false;
    }
    return framework::show_backdrop(window).has_value();
}

// A start's claim on the session's overlay, taken before anything is captured: only the start that
// holds it touches the kept overlay windows, and a start that ends without opening the overlay
// (a failure, an exception) gives it back.
class OverlayClaim {
public:
    OverlayClaim(Session& session, std::uint64_t serial) : m_session(session), m_serial(serial) {}
    OverlayClaim(const OverlayClaim&) = delete;
    OverlayClaim& operator=(const OverlayClaim&) = delete;
    ~OverlayClaim() {
        if (m_held)
            m_session.overlay.with([&](std::optional<Overlay>& current) {
                if (ours(current))
                    current.reset();
            });
    }

    // False when an overlay is open or another start holds the claim.
    bool take(OverlayMode mode) {
        m_held = m_session.overlay.with([&](std::optional<Overlay>& current) {
            if (current)
                return false;
            Overlay starting;
            starting.mode = mode;
            starting.serial = m_serial;
            starting.starting = true;
            current = std::move(starting);
            return true;
        });
        return m_held;
    }

    [[nodiscard]] std::uint64_t serial() const { return m_serial; }

    // Puts the overlay in the claim's place; false when the claim is no longer this start's.
    bool open(Overlay overlay) {
        bool opened = m_session.overlay.with([&](std::optional<Overlay>& current) {
            if (!ours(current))
                return false;
            current = std::move(overlay);
            return true;
        });
        m_held = false;
        return opened;
    }

private:
    bool ours(const std::optional<Overlay>& current) const {
        return current && current->starting && current->serial == m_serial;
    }

    Session& m_session;
    std::uint64_t m_serial;
    bool m_held = false;
};

bool overlaps(const capture::Rect& w, const capture::Rect& d) {
    return w.x < d.x + d.width && d.x < w.x + w.width && w.y < d.y + d.height && d.y < w.y + w.height;
}

} // namespace

std::string to_json(const OverlayInfo& info) {
    nlohmann::ordered_json json;
    json["mode"] = mode_name(info.mode);
    nlohmann::ordered_json display;
    display["displayId"] = info.display.display_id;
    display["shotId"] = info.display.shot_id;
    display["frame"] = info.display.frame;
    display["scale"] = info.display.scale;
    json["display"] = std::move(display);
    if (info.display.backdrop)
        json["backdrop"] = "native";
    json["windows"] = nlohmann::ordered_json::array();
    for (const auto& window : info.windows)
        json["windows"].push_back(window);
    return json.dump();
}

Result<void> start_overlay(framework::App& app, OverlayMode mode) {
    auto session = session_of(app);
    auto store = shot_store(app);
    if (!session || !store)
        return std::unexpected(std::string("Der Aufnahmezustand fehlt"));
    // Two quick presses of a shortcut start two of these side by side: the later one leaves at once.
    static std::atomic<std::uint64_t> next_serial{1};
    OverlayClaim claim(*session, next_serial++);
    if (!claim.take(mode))
        return {};

    auto shots_taken = capture::x11::all_displays(capture::Cursor::Hidden);
    if (!shots_taken)
        return failure(shots_taken.error());
    if (shots_taken->empty())
        return failure(capture::CaptureError{capture::CaptureError::NoDisplay});
    std::vector<capture::WindowInfo> windows;
    if (mode == OverlayMode::Window) {
        auto listed = capture::x11::windows();
        if (!listed)
            return failure(listed.error());
        windows = std::move(*listed);
    }

    Overlay overlay;
    overlay.mode = mode;
    overlay.serial = claim.serial();
    overlay.windows = std::move(windows);
    std::vector<std::uint32_t> stored;
    std::vector<framework::Window> views;
    std::vector<framework::Window> built;
    std::vector<framework::Window> backdrops;
    // Roll back what this start added: the overlay as if it never started, the views that were
    // there before kept.
    auto roll_back = [&](std::string error) -> Result<void> {
        for (const auto& view : built)
            forget_view(*session, view);
        for (const auto& view : backdrops)
            (void)framework::hide_backdrop(view);
        remove_shots(app, stored);
        return std::unexpected(std::move(error));
    };
    const bool composited = framework::pages_composited(app);
    for (const auto& shot : *shots_taken) {
        auto view = overlay_view(app, *session, shot.id, shot.frame);
        if (!view)
            return roll_back(view.error());
        views.push_back(view->window);
        if (view->built)
            built.push_back(view->window);
        // The window paints the frozen image itself where the pages are composited; elsewhere the
        // page loads it, so its bytes are made for speed, not size.
        bool backdrop = composited && put_backdrop(view->window, *shot.image);
        if (backdrop)
            backdrops.push_back(view->window);
        std::vector<std::uint8_t> png;
        if (!backdrop) {
            auto encoded = transfer_png::encode(*shot.image);
            if (!encoded)
                return roll_back(errors::text(encoded.error()));
            png = std::move(*encoded);
        }
        auto info = store->insert(std::move(png), shot.image, "image/png", shot.scale);
        stored.push_back(info.id);
        OverlayDisplay display{view->window.label(), shot.id, info.id, shot.frame, shot.scale};
        display.backdrop = backdrop;
        display.placed = backdrop;
        overlay.displays.push_back(std::move(display));
    }
    std::vector<OverlayDisplay> displays = overlay.displays;

    // Recorded before the pages hear of it, so each finds its display as soon as it asks. A claim
    // that was taken from this start in the meantime leaves nothing of it behind.
    if (!claim.open(std::move(overlay))) {
        (void)roll_back({});
        return {};
    }

    for (std::size_t i = 0; i < displays.size(); ++i) {
        // With its image painted beneath the page the window is shown at once; a page that loads
        // the image itself shows its window once it is painted (overlay_ready).
        if (displays[i].placed)
            show_overlay_window(app, views[i], displays[i]);
        views[i].emit("overlay-armed", "null");
    }
    return {};
}

void show_overlay_window(const framework::App& app, const framework::Window& window, const OverlayDisplay& display) {
    (void)windows::place_overlay(window, display.frame);
    // Escape ends the overlay natively, so a page that hangs never keeps the keyboard.
    (void)framework::hold_keyboard(window, [app, label = display.label] {
        finish_overlay(app, label, Selection{Selection::Cancel{}});
    });
}

std::optional<OverlayInfo> overlay_info(Session& session, std::string_view label) {
    return session.overlay.with([&](const std::optional<Overlay>& overlay) -> std::optional<OverlayInfo> {
        if (!overlay)
            return std::nullopt;
        for (const auto& display : overlay->displays) {
            if (display.label != label)
                continue;
            OverlayInfo info{overlay->mode, display, {}};
            for (const auto& window : overlay->windows) {
                if (!overlaps(window.frame, display.frame))
                    continue;
                capture::WindowInfo moved = window;
                moved.frame.x -= display.frame.x;
                moved.frame.y -= display.frame.y;
                info.windows.push_back(std::move(moved));
            }
            return info;
        }
        return std::nullopt;
    });
}

void watch_overlay(const framework::App& app, std::string_view label) {
    auto session = session_of(app);
    if (!session)
        return;
    auto serial = session->overlay.with([&](std::optional<Overlay>& current) -> std::optional<std::uint64_t> {
        if (!current)
            return std::nullopt;
        for (auto& display : current->displays)
            if (display.label == label && !display.watched) {
                display.watched = true;
                return current->serial;
            }
        return std::nullopt;
    });
    if (!serial)
        return;
    g_timeout_add_full(G_PRIORITY_DEFAULT, ready_limit_ms, on_ready_limit,
                       new ReadyWatch{app, std::string(label), *serial},
                       [](gpointer data) noexcept { delete static_cast<ReadyWatch*>(data); });
}

void mark_overlay_ready(Session& session, std::string_view label) {
    session.overlay.with([&](std::optional<Overlay>& current) {
        if (current)
            for (auto& display : current->displays)
                if (display.label == label)
                    display.ready = true;
    });
}

void finish_overlay(const framework::App& app, std::string_view label, Selection selection) {
    auto session = session_of(app);
    if (!session)
        return;
    // Only a window of the recorded overlay may end it.
    std::optional<Overlay> overlay = session->overlay.with([&](std::optional<Overlay>& current) {
        std::optional<Overlay> taken;
        if (!current)
            return taken;
        for (const auto& display : current->displays)
            if (display.label == label) {
                taken = std::move(current);
                current.reset();
                break;
            }
        return taken;
    });
    if (!overlay)
        return;
    park_views(app, *session);

    std::optional<OverlayDisplay> display;
    std::vector<std::uint32_t> shot_ids;
    for (const auto& d : overlay->displays) {
        if (!display && d.label == label)
            display = d;
        shot_ids.push_back(d.shot_id);
    }
    in_background(app, [selection = std::move(selection), display = std::move(display), shot_ids = std::move(shot_ids),
                        overlay = std::move(*overlay)](framework::App& a) -> Result<void> {
        auto result = finish_selection(a, selection, display, overlay);
        remove_shots(a, shot_ids);
        return result;
    });
}

} // namespace actions

// The overlay windows kept between overlays: one per display, built once with its page loaded and
// mapped outside every monitor, moved over its display by an overlay and back when it ends.

#include "actions/internal.h"

#include "framework/guard.h"
#include "framework/keyboard_grab.h"
#include "framework/log.h"
#include "framework/main_thread.h"
#include "framework/thread.h"
#include "windows.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

namespace actions {
namespace {

using namespace detail;

// Held across a look-up and the build that may follow it, so that arming and a start running
// side by side never both build a display's window.
std::mutex g_building;

std::optional<framework::Window> living(const framework::App& app, const OverlayView& view) {
    auto window = app.get_window(view.window.label());
    if (window && window->same_as(view.window))
        return window;
    return std::nullopt;
}

// The quiet while after which the waiting views and the capture's connection let their big buffers
// go: a 4K view holds some 150 MB of composited surface (web process and this one), the connection
// a 33 MB shared-memory image. All of it is made afresh by the next press, whose shade then comes
// about a second later than on armed views without a GPU. Ten minutes keeps a user at work on
// armed views and gives the memory back to one who has gone.
std::atomic<std::int64_t> g_quiet_ms{10 * 60 * 1000};
// Main thread only: the watch's source, when the views were last used (parked or armed), and
// whether they have let their buffers go since.
guint g_watch = 0;
std::chrono::steady_clock::time_point g_views_used = std::chrono::steady_clock::now();
bool g_views_let_go = false;

// The size a view waits at once it has let its buffers go: the page stays loaded and running,
// its surface all but gone; the next overlay gives the window its display's size again.
constexpr double let_go_side = 1;

void note_views_used() {
    g_views_used = std::chrono::steady_clock::now();
    g_views_let_go = false;
}

void let_views_go(const framework::App& app, Session& session) {
    for (const OverlayView& view : session.views.get())
        if (auto window = living(app, view))
            (void)window->set_size(let_go_side, let_go_side);
    g_views_let_go = true;
}

gboolean on_watch(gpointer data) noexcept {
    framework::guarded(log_target, "Freigeben der Auswahlfenster", [&] {
        const auto& app = *static_cast<const framework::App*>(data);
        auto session = session_of(app);
        const std::chrono::milliseconds quiet(g_quiet_ms.load());
        bool let_go = false;
        // An open overlay is no quiet while: its end starts one.
        if (session && !g_views_let_go && std::chrono::steady_clock::now() - g_views_used >= quiet &&
            !session->overlay.with([](const std::optional<Overlay>& o) { return o.has_value(); })) {
            let_views_go(app, *session);
            let_go = true;
        }
        let_go = capture::x11::let_go_when_unused(quiet) || let_go;
        if (let_go)
            app.release_memory_soon();
    });
    return G_SOURCE_CONTINUE;
}

// Looks twice in each quiet while, so that buffers go between one and one and a half whiles after
// their last use. Main thread.
void watch_quiet(const framework::App& app) {
    if (g_watch)
        g_source_remove(g_watch);
    const auto period = std::max<std::int64_t>(250, g_quiet_ms.load() / 2);
    g_watch = g_timeout_add_full(G_PRIORITY_LOW, guint(std::min<std::int64_t>(period, G_MAXUINT)), on_watch,
                                 new framework::App(app),
                                 [](gpointer data) noexcept { delete static_cast<framework::App*>(data); });
}

void arm_in_background(const framework::App& app) {
    if (!framework::start_detached_thread({"overlay-views", log_target, "Bereitstellen der Auswahl"},
                                          [app] { arm_overlay_views(app); }))
        framework::log::warn(log_target, "Die Auswahlfenster ließen sich nicht bereitstellen");
}

void on_monitors_changed(GdkScreen*, gpointer data) noexcept {
    framework::guarded(log_target, "Bildschirmwechsel",
                       [&] { arm_in_background(*static_cast<const framework::App*>(data)); });
}

} // namespace

namespace detail {

Result<ViewFor> overlay_view(const framework::App& app, Session& session, std::uint32_t display_id,
                             const capture::Rect& frame) {
    const std::string label = "overlay-" + std::to_string(display_id);
    std::lock_guard building(g_building);
    auto known = session.views.with([&](std::vector<OverlayView>& views) -> std::optional<OverlayView> {
        auto it = std::ranges::find_if(views, [&](const OverlayView& v) { return v.window.label() == label; });
        if (it == views.end())
            return std::nullopt;
        OverlayView found = *it;
        it->frame = frame;
        return found;
    });
    if (known) {
        if (auto window = living(app, *known)) {
            if (known->frame != frame)
                if (auto parked = windows::park_overlay(*window, frame); !parked)
                    return std::unexpected(parked.error());
            return ViewFor{*window, false};
        }
    }
    auto window = windows::open_overlay(app, display_id, frame);
    if (!window)
        return std::unexpected(window.error());
    if (auto parked = windows::park_overlay(*window, frame); !parked) {
        (void)window->destroy();
        return std::unexpected(parked.error());
    }
    session.views.with([&](std::vector<OverlayView>& views) {
        std::erase_if(views, [&](const OverlayView& v) { return v.window.label() == label; });
        views.push_back({*window, frame});
    });
    return ViewFor{*window, true};
}

void forget_view(Session& session, const framework::Window& window) {
    session.views.with([&](std::vector<OverlayView>& views) {
        std::erase_if(views, [&](const OverlayView& v) { return v.window.same_as(window); });
    });
    (void)window.destroy();
}

void park_views(const framework::App& app, Session& session) {
    const std::vector<OverlayView> views = session.views.get();
    for (const OverlayView& view : views) {
        auto window = living(app, view);
        if (!window)
            continue;
        (void)framework::release_keyboard(*window);
        (void)windows::park_overlay(*window, view.frame);
        // Drawn afresh while it waits, so that the next overlay shows none of this one.
        window->emit("overlay-reset", "null");
    }
    // Any other window under an overlay label is no view of ours: it goes, as overlay windows do.
    for (const std::string& label : app.window_labels()) {
        if (!label.starts_with("overlay-"))
            continue;
        bool ours = std::ranges::any_of(views, [&](const OverlayView& v) { return v.window.label() == label; });
        if (auto window = app.get_window(label); window && !ours)
            (void)window->destroy();
    }
    note_views_used();
    if (session.views_stale.exchange(false))
        arm_in_background(app);
}

} // namespace detail

void arm_overlay_views(const framework::App& app) {
    auto session = session_of(app);
    if (!session)
        return;
    auto content = capture::x11::shareable_content();
    if (!content) {
        framework::log::warn(log_target, "Die Bildschirme ließen sich nicht lesen: " + errors::text(content.error()));
        return;
    }
    // An overlay that is open, or whose start is under way, keeps its windows where they are; the
    // end of an open one arms them again.
    session->views_stale = true;
    if (session->overlay.with([](const std::optional<Overlay>& o) { return o.has_value(); }))
        return;
    session->views_stale = false;
    std::vector<std::string> wanted;
    for (const auto& display : content->displays) {
        wanted.push_back("overlay-" + std::to_string(display.id));
        if (auto view = overlay_view(app, *session, display.id, display.frame); !view)
            framework::log::warn(log_target, "Das Auswahlfenster für Bildschirm " + std::to_string(display.id) +
                                                 " ließ sich nicht bereitstellen: " + view.error());
    }
    std::lock_guard building(g_building);
    auto gone = session->views.with([&](std::vector<OverlayView>& views) {
        std::vector<OverlayView> removed;
        std::erase_if(views, [&](const OverlayView& v) {
            bool stale = std::ranges::find(wanted, v.window.label()) == wanted.end();
            if (stale)
                removed.push_back(v);
            return stale;
        });
        return removed;
    });
    for (const OverlayView& view : gone)
        (void)view.window.destroy();
    framework::post_to_main(note_views_used);
}

void let_overlay_views_go_after(const framework::App& app, std::chrono::milliseconds quiet) {
    g_quiet_ms = std::max<std::int64_t>(1, quiet.count());
    framework::post_to_main([app] { watch_quiet(app); });
}

void keep_overlay_views(const framework::App& app) {
    if (GdkScreen* screen = gdk_screen_get_default())
        g_signal_connect_data(screen, "monitors-changed", G_CALLBACK(on_monitors_changed), new framework::App(app),
                              [](gpointer data, GClosure*) noexcept { delete static_cast<framework::App*>(data); },
                              GConnectFlags(0));
    watch_quiet(app);
    arm_in_background(app);
}

std::vector<std::uint8_t> loupe_block(const imaging::Image& image, std::int64_t x, std::int64_t y) {
    constexpr std::int64_t side = 15;
    std::vector<std::uint8_t> block(side * side * 4, 0);
    for (std::int64_t row = 0; row < side; ++row)
        for (std::int64_t col = 0; col < side; ++col) {
            std::uint8_t* out = block.data() + (row * side + col) * 4;
            const std::int64_t px = x + col;
            const std::int64_t py = y + row;
            if (px >= 0 && py >= 0 && px < std::int64_t{image.width} && py < std::int64_t{image.height})
                std::copy_n(image.pixels.data() + (std::size_t(py) * image.width + std::size_t(px)) * 4, 4, out);
            else
                out[3] = 255;
        }
    return block;
}

} // namespace actions

#pragma once

// Shared between the framework's own units; includes GTK and WebKit, so never from a public header.

#include "framework/app.h"
#include "framework/handles.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace framework {

using UserScriptPtr = Owned<WebKitUserScript, webkit_user_script_unref>;
using SchemeRequestPtr = GObjectPtr<WebKitURISchemeRequest>;

struct PendingRestart;

// A stream over the bytes of a scheme reply that WebKit can drain in a few main-loop turns
// (reply_stream.cpp).
GInputStreamPtr reply_stream(GBytesPtr bytes);

// SIGTERM and SIGINT ask the application to exit (app.cpp).
void watch_quit_signals(const std::shared_ptr<App::Impl>& app);

inline void destroy_source(GSource* source) noexcept {
    g_source_destroy(source);
    g_source_unref(source);
}
// A source attached to a main context, taken out of it when let go.
using AttachedSourcePtr = Owned<GSource, destroy_source>;

// backdrop.cpp: the pixmap a window paints beneath its page.
struct Backdrop;
struct BackdropDelete {
    void operator()(Backdrop* backdrop) const noexcept;
};

struct Window::Impl {
    std::shared_ptr<App::Impl> app;
    std::string label;
    // Main thread only.
    GtkWidget* window = nullptr;
    GObjectPtr<WebKitWebView> view;
    bool destroyed = false;
    bool destroy_queued = false;
    bool ready = false;
    // The page is gone (its web process ended, or it was let go while hidden); it is loaded
    // again when the window is shown.
    bool process_gone = false;
    bool release_when_hidden = false;
    bool transparent = false; // its page lives in the transparent pages' web process
    bool blank_loading = false; // the empty page that replaces a page let go is on its way
    AttachedSourcePtr release_timer; // lets the page go once the window has been hidden long enough
    AttachedSourcePtr arrival_timer; // loads the page again should it not come (page_loading.cpp)
    int arrival_tries = 0;           // the page was loaded again this many times without coming
    std::string uri;           // the page it loads
    bool painting_held = false; // a page is on its way in (page_loading.cpp, load_page)
    std::deque<std::string> pending_events; // dispatch scripts held until the page is ready
    bool events_dropped = false;            // the queue was full once (logged once)
    bool skip_taskbar = false;              // never listed, whatever the activation policy
    bool moving = false;                    // a move by the window manager is under way
    int min_width = 0, min_height = 0;      // its minimum size hint, 0 when none
    // A window the user cannot resize holds its size through equal minimum and maximum hints:
    // GTK's own fixed size keeps the size of the last map when a new one comes while it is hidden.
    bool fixed_size = false;
    int fixed_width = 0, fixed_height = 0;
    bool placed = false;                    // positioned by the program (user-position hint set)
    int corner_radius = 0;                  // application pixels; corners cut without a compositor
    guint last_button = 1;
    guint buttons_held = 0; // one bit per button pressed in the view and not yet released there
    double last_root_x = 0, last_root_y = 0;
    guint32 last_button_time = GDK_CURRENT_TIME;
    std::uint32_t xid = 0;
    // Freed on the main thread when the window is destroyed, never by a last handle elsewhere.
    std::unique_ptr<Backdrop, BackdropDelete> backdrop;
};

struct App::Impl : std::enable_shared_from_this<App::Impl> {
    Context context;
    GObjectPtr<GApplication> gapp;
    GMainLoopPtr loop;
    std::unique_ptr<WorkerPool> workers;
    std::vector<std::unique_ptr<Plugin>> plugins;

    std::optional<Menu> menu;
    std::vector<MenuHandler> menu_handlers;
    SetupHook setup;
    std::vector<WindowHandler> window_handlers;
    CommandHandler command_handler;
    RunHandler run_handler;

    std::mutex state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;

    mutable std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<Window::Impl>, std::less<>> windows;

    std::mutex xids_mutex;
    std::vector<std::uint32_t> xids;

    std::atomic<ActivationPolicy> policy{ActivationPolicy::Regular};

    // Main thread only.
    GObjectPtr<WebKitWebContext> web_context; // every page's, with memory limits (bridge.cpp)
    GObjectPtr<WebKitSettings> web_settings;         // the pages' settings
    GObjectPtr<WebKitSettings> transparent_settings; // a transparent page's: composited where possible
    GObjectPtr<WebKitWebView> spare;         // an opaque view that has already loaded a blank page of ours
    // The transparent pages (the overlay's, the thumbnail, pins) and the opaque ones (editor,
    // settings, permission, welcome) each share a web process of their own.
    struct PageGroup {
        // Every view of the group is related to it, so the group's pages share one process, also
        // when they come back after it ended (page_groups.cpp, group_anchor).
        GObjectPtr<WebKitWebView> anchor;
        // Its process was ended once no page of the group was left (page_groups.cpp); for the
        // opaque group no warm view is made until one of its pages loads again.
        bool ended = false;
    };
    PageGroup transparent_pages, opaque_pages;
    PageGroup& pages(bool transparent) { return transparent ? transparent_pages : opaque_pages; }
    std::map<WebKitWebView*, std::weak_ptr<Window::Impl>> by_view;
    std::unordered_map<std::string, std::shared_ptr<const std::string>> asset_cache;
    std::uint64_t next_event_id = 0;
    std::uint64_t next_listener_id = 0;
    bool launched = false;
    bool quitting = false;
    int exit_status = 0;
    std::vector<std::string> startup_urls;
    // No direct rendering (no GPU): compositing runs on the software rasteriser, and only the
    // transparent pages take it (builder.cpp).
    bool software_rendering = false;
    bool composited = true; // transparent pages are composited (through GL, in software without a GPU)
    std::atomic<bool> spare_enabled{true};
    std::atomic<std::chrono::milliseconds> page_release_quiet{std::chrono::minutes(5)};
    std::atomic<bool> release_pending{false};
    std::vector<std::string> argv;
    std::shared_ptr<PendingRestart> restart; // restart.cpp
    bool replacing = false; // a restart's new instance, taking the id over (builder.cpp)

    [[nodiscard]] std::string origin() const { return context.scheme + "://localhost"; }
    [[nodiscard]] App handle() { return App(shared_from_this()); }
    // Defined in app.cpp.
    void request_exit(std::optional<int> code);
    void quit(int code);
};

// single_instance.cpp: takes the application id, or hands this launch to the running instance and
// ends the process.
Result<void> register_single_instance(App::Impl& app);
// Set in a restart's new instance to the id it is to take over.
extern const char* const replace_instance_variable;

// restart.cpp: the id was taken by another instance.
void restart_took_over(App::Impl& app);

// app.cpp
// The window's state while the application still lists it.
[[nodiscard]] std::shared_ptr<Window::Impl> window_impl(const Window& window);
void add_own_xid(App::Impl& app, std::uint32_t xid);
void remove_own_xid(App::Impl& app, std::uint32_t xid);

// page_loading.cpp: loads the window's page, its view out of sight until the page commits, and
// watches that it comes.
void load_page(const std::shared_ptr<Window::Impl>& window);
// A page whose web process ended (or that was let go) is loaded again when its window is shown.
void reload_if_gone(const std::shared_ptr<Window::Impl>& window);
// Connects what a view of ours answers: navigation, loading, and the end of its web process.
void connect_view(App::Impl& app, WebKitWebView* view);

// page_groups.cpp: a view whose page joins the process of its group.
[[nodiscard]] WebKitWebView* new_view(App::Impl& app, bool transparent);
// A page on its way in brings the process of its group back, if it had ended.
void group_page_loads(App::Impl& app, bool transparent);
// Warms the next opaque window's view once the main loop has nothing more urgent to do.
void prepare_spare_view_soon(App::Impl& app);

// window_shape.cpp: cuts a window's rounded corners while no compositor shows them.
void cut_corners_when_uncomposited(Window::Impl& w);
// Sets the size and position hints a window the program places must carry.
void set_geometry_hints(Window::Impl& w);
// window_move.cpp: follows the buttons pressed and released in the window's view.
void track_buttons(Window::Impl& w);
// Hands the window to the window manager for a move with the pointer, from its last press.
void window_start_move(const std::shared_ptr<Window::Impl>& window);

// window.cpp
void window_destroyed(const std::shared_ptr<Window::Impl>& window);
// The script that hands an event to the page-side dispatcher of every page.
std::string dispatch_script(App::Impl& app, std::string_view target, std::string_view event,
                            const std::string& payload_json);
void dispatch_event(const std::shared_ptr<Window::Impl>& window, std::string script);
void flush_events(const std::shared_ptr<Window::Impl>& window);
// Lists the windows in the taskbar and pager as the activation policy says (main thread).
void apply_activation_policy(App::Impl& app);
// Hands a window event to the program's window handlers; a throwing handler is logged.
void emit_window_event(const std::shared_ptr<Window::Impl>& window, WindowEvent& event);
// How many events a page that is not listening yet keeps, the latest ones.
inline constexpr std::size_t pending_event_limit = 64;
void prepare_spare_view(App::Impl& app);
// Replaces the view's page by an empty one of our own origin: a page that follows is then
// same-site and stays in the same web process.
void load_blank_page(App::Impl& app, WebKitWebView* view);

// page_release.cpp: starts the quiet while of a window that was hidden, or ends it.
void schedule_page_release(const std::shared_ptr<Window::Impl>& window);
void cancel_page_release(Window::Impl& window);
// page_groups.cpp: ends the web process of the group once no page of it is left: for the opaque pages, once every
// opaque window's page has been let go; for the transparent ones, once their last window is gone.
void end_group_process_if_unused(App::Impl& app, bool transparent);
Result<void> window_set_size(const std::shared_ptr<Window::Impl>& w, double width, double height);
[[nodiscard]] std::shared_ptr<Window::Impl> window_for_view(App::Impl& app, WebKitWebView* view);
// The "drop" event's payload for these URIs: the local files among them, or nothing when none is.
[[nodiscard]] std::optional<std::string> drop_payload(const gchar* const* uris);

// window.cpp: whether the URI is a page of our own origin.
[[nodiscard]] bool same_origin(const App::Impl& app, const char* uri);
// window_move.cpp: sends the view a release of each button pressed in it and not released there.
void release_held_buttons(Window::Impl& w);

// backdrop.cpp
void release_backdrop(Window::Impl& w);
// Takes the page's "repaint" messages: what each change of a transparent page touched.
void listen_for_repaint_hints(Window::Impl& w);

// bridge.cpp
void register_scheme(App::Impl& app);

// dialog_plugin.cpp: "plugin:dialog|save"; replies the chosen path or null.
void save_dialog(const std::shared_ptr<Window::Impl>& window, const std::string& args_json, Invocation invocation);

} // namespace framework

/*
 * Builds GTK windows that each hold a WebKit view, and carries events to the app's native handlers
 * and, as scripts, into the pages. A new window is entered in two maps, by label and by view,
 * before its signals are connected; the callbacks get a raw pointer and find the shared owner
 * again through the view. Scripts for a page that is not ready wait in a queue until flush_events
 * sends them. Destruction takes the window out of both maps first, then tells the handlers, and
 * asks the app to exit after the last window. Building and emitting hand themselves to the main
 * thread.
 */
#include "framework/internal.h"

#include "framework/geometry.h"
#include "framework/guard.h"
#include "framework/local_file.h"
#include "framework/main_thread.h"
#include "framework/page_script.h"
#include "framework/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include <gdk/gdkx.h>

namespace framework {

bool same_origin(const App::Impl& app, const char* uri) {
    if (!uri)
        return false;
    std::string prefix = app.origin() + "/";
    return std::string_view(uri).starts_with(prefix);
}

namespace {

using WindowPtr = std::shared_ptr<Window::Impl>;


void emit_framework_event(const WindowPtr& w, std::string_view name, std::string payload) {
    App::Impl& app = *w->app;
    dispatch_event(w, dispatch_script(app, w->label, app.context.scheme + "://" + std::string(name), payload));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    guarded("framework", "Schließen-Anfrage", [&] {
        auto* raw = static_cast<Window::Impl*>(data);
        auto w = window_for_view(*raw->app, raw->view.get());
        if (!w)
            return;
        WindowEvent event;
        event.kind = WindowEvent::Kind::CloseRequested;
        emit_window_event(w, event);
        if (!event.close_prevented)
            (void)Window(w).destroy();
    });
    // TRUE keeps GTK from destroying the window by itself. It goes only through destroy() above,
    // once no handler has set close_prevented; if the guarded block fails before that, the window
    // stays open.
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) noexcept {
    guarded("framework", "Zerstören eines Fensters", [&] {
        auto* raw = static_cast<Window::Impl*>(data);
        // When window_destroyed has already run, the view is null and its map entry gone, so the
        // lookup finds nothing and the work is not done twice.
        auto w = window_for_view(*raw->app, raw->view.get());
        if (w)
            window_destroyed(w);
    });
}

void on_active(GObject*, GParamSpec*, gpointer data) noexcept {
    guarded("framework", "Fokuswechsel", [&] {
        auto* raw = static_cast<Window::Impl*>(data);
        auto w = window_for_view(*raw->app, raw->view.get());
        if (!w || w->destroyed)
            return;
        bool focused = gtk_window_is_active(GTK_WINDOW(w->window));
        // The window manager holds the keyboard while it moves the window, which GDK reports as a
        // lost focus; the window keeps it, and gets it back when the move ends.
        if (w->moving && !focused)
            return;
        // Reached when focus is gained, or lost outside a move. Either way the move state ends
        // here, so the next real loss of focus is reported.
        w->moving = false;
        WindowEvent event;
        event.kind = WindowEvent::Kind::Focused;
        event.focused = focused;
        emit_window_event(w, event);
        emit_framework_event(w, "focus", focused ? "{\"focused\":true}" : "{\"focused\":false}");
    });
}


// In the taskbar and the pager only while the program is a regular one, and never a window that
// skips them by its own options.
void set_listed(Window::Impl& w, ActivationPolicy policy) {
    bool skip = w.skip_taskbar || policy != ActivationPolicy::Regular;
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), skip);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w.window), skip);
}


// Counterpart of on_unmap: a page release still waiting is called off first, then a page that is
// already gone is loaded again.
void on_map(GtkWidget*, gpointer data) noexcept {
    guarded("framework", "Zeigen eines Fensters", [&] {
        auto* raw = static_cast<Window::Impl*>(data);
        if (auto w = window_for_view(*raw->app, raw->view.get())) {
            cancel_page_release(*w);
            reload_if_gone(w);
        }
    });
}

void on_unmap(GtkWidget*, gpointer data) noexcept {
    guarded("framework", "Verbergen eines Fensters", [&] {
        auto* raw = static_cast<Window::Impl*>(data);
        if (auto w = window_for_view(*raw->app, raw->view.get()))
            schedule_page_release(w);
    });
}


// Files dropped on a page are read natively; the page only gets their paths. Nothing else that is
// dropped (links, text) reaches the page, so a drop never navigates.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) noexcept {
    // Returning TRUE claims the drag and stops the emission before the view's own handler runs, so
    // the status has to be given here; without it the source would not learn that a copy is
    // accepted.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) noexcept {
    // Only asks for the data; it arrives later in on_drag_data, which ends the drag. TRUE tells
    // GTK that the drop was accepted and will be finished there.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) noexcept {
    // This signal has no return value that could hold back the view's own handler, so the emission
    // is stopped by name. on_drag_data does the same for the same reason.
    g_signal_stop_emission_by_name(widget, "drag-leave");
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                  gpointer user) noexcept {
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    bool taken = false;
    guarded("framework", "Ablegen", [&] {
        auto* raw = static_cast<Window::Impl*>(user);
        auto w = window_for_view(*raw->app, raw->view.get());
        GStrvPtr uris(gtk_selection_data_get_uris(data));
        auto payload = drop_payload(uris.get());
        taken = payload.has_value();
        if (w && !w->destroyed && payload)
            emit_framework_event(w, "drop", std::move(*payload));
    });
    // Stands outside the guarded block so that the drag source gets its answer even when reading
    // the drop failed; taken is then still false. The FALSE says that the source must not delete
    // its files, as this is a copy.
    gtk_drag_finish(context, taken, FALSE, time);
}


} // namespace

// Returns a call of the page's dispatcher, guarded by && so that a page without one ignores it.
// The names are quoted by the JSON library, which throws on invalid UTF-8; the payload is pasted
// in as it is, and an empty one becomes null. An empty target becomes null too. Each call takes a
// new id, so one script sent to several windows carries the same id in all of them.
std::string dispatch_script(App::Impl& app, std::string_view target, std::string_view event,
                            const std::string& payload_json) {
    nlohmann::json target_json = target.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(target));
    std::string body = "{\"event\":" + nlohmann::json(std::string(event)).dump() + ",\"target\":" + target_json.dump() +
                       ",\"id\":" + std::to_string(++app.next_event_id) + ",\"payload\":" +
                       (payload_json.empty() ? std::string("null") : payload_json) + "}";
    std::string fn = "window." + page_dispatcher(app.context.scheme);
    return fn + " && " + fn + "(" + body + ");";
}


// The event is passed by reference so that a handler's answer, such as close_prevented, is there
// for the caller afterwards. A handler that throws is logged and does not keep the later ones from
// running.
void emit_window_event(const std::shared_ptr<Window::Impl>& w, WindowEvent& event) {
    Window handle(w);
    for (auto& handler : w->app->window_handlers) {
        try {
            handler(handle, event);
        } catch (const std::exception& e) {
            log::error("framework", std::string("Window event handler failed: ") + e.what());
        } catch (...) {
            log::error("framework", "Window event handler failed");
        }
    }
}

// Entries without a local path are skipped, so two files and one such entry give
// {"paths":["/a","/b"]}. A null list, or one where nothing is left, returns no value, and
// on_drag_data then reports the drop as not taken.
std::optional<std::string> drop_payload(const gchar* const* uris) {
    nlohmann::json paths = nlohmann::json::array();
    for (const gchar* const* u = uris; u && *u; ++u) {
        auto path = local_file_path(*u);
        if (!path)
            continue;
        // A JSON string holds only UTF-8: such a name cannot reach the page.
        if (!utf8::valid(*path)) {
            log::warn("framework", "Dropped file left out: its name is not valid UTF-8");
            continue;
        }
        paths.push_back(std::move(*path));
    }
    if (paths.empty())
        return std::nullopt;
    return nlohmann::json{{"paths", paths}}.dump();
}


void apply_activation_policy(App::Impl& app) {
    ActivationPolicy policy = app.policy.load();
    // The windows are copied under the lock and changed after it is released, so no GTK call runs
    // while the mutex is held; the shared pointers keep them alive meanwhile.
    std::vector<WindowPtr> windows;
    {
        std::lock_guard lock(app.windows_mutex);
        for (auto& [label, w] : app.windows)
            windows.push_back(w);
    }
    for (auto& w : windows)
        if (!w->destroyed && w->window)
            set_listed(*w, policy);
}

// The map holds weak pointers, so the result is null both for an unknown view and for a window
// whose state is already gone. Callers must check it, and by holding the result they keep the
// state alive while handlers run.
std::shared_ptr<Window::Impl> window_for_view(App::Impl& app, WebKitWebView* view) {
    auto it = app.by_view.find(view);
    if (it == app.by_view.end())
        return nullptr;
    return it->second.lock();
}


void dispatch_event(const std::shared_ptr<Window::Impl>& w, std::string script) {
    if (w->destroyed)
        return;
    if (!w->ready) {
        // A page that never listens (most of ours) would otherwise hold every event for the life
        // of the process; one that listens late gets the latest ones.
        if (w->pending_events.size() >= pending_event_limit) {
            // One out for one in: at the limit the queue keeps its length and holds the newest
            // scripts. The exchange below logs the warning only on the first drop while
            // events_dropped stays set.
            w->pending_events.pop_front();
            if (!std::exchange(w->events_dropped, true))
                log::warn("framework", "Window \"" + w->label + "\" does not listen: its oldest events are dropped");
        }
        w->pending_events.push_back(std::move(script));
        return;
    }
    webkit_web_view_evaluate_javascript(w->view.get(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Sends what dispatch_event held back, oldest first. Each script leaves the queue before WebKit
// gets it, and destroyed is checked again on each turn, since window_destroyed clears the queue
// and resets the view.
void flush_events(const std::shared_ptr<Window::Impl>& w) {
    w->ready = true;
    while (!w->pending_events.empty() && !w->destroyed) {
        std::string script = std::move(w->pending_events.front());
        w->pending_events.pop_front();
        webkit_web_view_evaluate_javascript(w->view.get(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

void window_destroyed(const std::shared_ptr<Window::Impl>& w) {
    if (w->destroyed)
        return;
    // Set before anything is torn down: a second call returns at once, and dispatch_event and
    // on_active ignore the window from here on.
    w->destroyed = true;
    w->release_timer.reset();
    w->arrival_timer.reset();
    App::Impl& app = *w->app;
    bool last = false;
    {
        std::lock_guard lock(app.windows_mutex);
        // The entry is removed only if it is this very window, not another one under the same
        // label. Whether it was the last is settled here, before the Destroyed handlers run.
        auto it = app.windows.find(w->label);
        if (it != app.windows.end() && it->second == w)
            app.windows.erase(it);
        last = app.windows.empty();
    }
    // Must come before the view is reset: the pointer is the key, and after the reset it would be
    // null and leave a stale entry behind.
    app.by_view.erase(w->view.get());
    if (w->xid)
        remove_own_xid(app, w->xid);
    w->view.reset();
    release_backdrop(*w);
    w->pending_events.clear();
    WindowEvent event;
    event.kind = WindowEvent::Kind::Destroyed;
    emit_window_event(w, event);
    end_group_process_if_unused(app, w->transparent);
    App(w->app).release_memory_soon();
    if (last)
        app.request_exit(std::nullopt);
}


// ---- App: windows and events ----

Result<Window> App::build_window(WindowOptions options) const {
    auto impl = impl_;
    // From another thread the function calls itself on the main thread and waits for the result.
    // The lambda holds its own reference to the app's state, so that state outlives the wait.
    if (!on_main_thread()) {
        auto built = call_on_main([impl, options = std::move(options)]() mutable {
            return App(impl).build_window(std::move(options));
        });
        if (!built)
            return std::unexpected("the main thread did not answer");
        return std::move(*built);
    }
    if (options.label.empty())
        return std::unexpected("a window needs a label");
    {
        // The lock is released again until the window is entered further down. The steps between
        // run on the main thread, so two builds do not compete for one label.
        std::lock_guard lock(impl->windows_mutex);
        if (impl->windows.contains(options.label))
            return std::unexpected("a window labelled \"" + options.label + "\" already exists");
    }
    // Sizes and position are checked before any GTK object exists, so an error return leaves
    // nothing to take down.
    auto width = window_extent(options.width);
    auto height = window_extent(options.height);
    if (!width || !height)
        return std::unexpected(!width ? width.error() : height.error());
    std::optional<int> x, y;
    // A position needs both values: with only x given, it is ignored and the window counts as not
    // placed.
    if (options.x && options.y) {
        auto px = window_coordinate(*options.x);
        auto py = window_coordinate(*options.y);
        if (!px || !py)
            return std::unexpected(!px ? px.error() : py.error());
        x = *px;
        y = *py;
    }

    auto w = std::make_shared<Window::Impl>();
    w->app = impl;
    w->label = options.label;
    GtkWidget* window = gtk_window_new(options.override_redirect ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    w->window = window;
    gtk_window_set_title(GTK_WINDOW(window), options.title.empty() ? impl->context.product_name.c_str()
                                                                   : options.title.c_str());
    // The visual has to be chosen before the window is realized below, as it is fixed from then
    // on. Being app-paintable keeps GTK from drawing its theme background behind the page.
    if (options.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
            gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }
    gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), options.always_on_top);
    if (options.all_workspaces)
        gtk_window_stick(GTK_WINDOW(window));
    w->skip_taskbar = options.skip_taskbar;
    // Infinity is turned away before the rounding, whose result would be unspecified for it. Large
    // values are capped: 7.5 becomes 8, 20000 becomes 16384.
    if (options.corner_radius > 0 && std::isfinite(options.corner_radius)) {
        w->corner_radius = static_cast<int>(std::lround(std::min(options.corner_radius, 16384.0)));
        cut_corners_when_uncomposited(*w);
    }
    w->release_when_hidden = options.release_when_hidden;
    w->transparent = options.transparent;
    group_page_loads(*impl, options.transparent);
    set_listed(*w, impl->policy.load());
    gtk_window_set_focus_on_map(GTK_WINDOW(window), options.focused);
    gtk_window_set_default_size(GTK_WINDOW(window), *width, *height);
    gtk_window_resize(GTK_WINDOW(window), *width, *height);
    // A side that is not given is taken as 1, so one minimum can be set alone. A value
    // window_extent refuses also falls back to 1, while a refused width or height above ends the
    // build.
    if (options.min_width || options.min_height) {
        w->min_width = window_extent(options.min_width.value_or(1)).value_or(1);
        w->min_height = window_extent(options.min_height.value_or(1)).value_or(1);
    }
    // These fields must be filled before set_geometry_hints, which gets nothing but the window's
    // state.
    w->fixed_size = !options.resizable;
    w->fixed_width = *width;
    w->fixed_height = *height;
    w->placed = x.has_value();
    set_geometry_hints(*w);
    if (x)
        gtk_window_move(GTK_WINDOW(window), *x, *y);
    else if (!options.override_redirect)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    // The spare view is an opaque page's; a transparent page has settings of its own.
    w->view = impl->spare && !options.transparent ? std::move(impl->spare)
                                                  : GObjectPtr<WebKitWebView>(new_view(*impl, options.transparent));
    WebKitWebView* view = w->view.get();
    gtk_widget_set_size_request(GTK_WIDGET(view), 1, 1);
    if (options.transparent) {
        // Alpha 0, so that the window's own transparency shows wherever the page paints nothing.
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
        listen_for_repaint_hints(*w);
    }
    // The view stays in this box for the window's life: a menu bar shown later goes above it,
    // and a view taken out of its window and put back while its page loads never shows that page.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show(box);
    // Both entries come before the signals and the page load, because the callbacks look the
    // window up by its view. This map holds it weakly; the label map below holds the owning
    // reference, which keeps the raw pointer given to the signals valid while the window is
    // listed.
    impl->by_view[view] = w;
    {
        std::lock_guard lock(impl->windows_mutex);
        impl->windows[w->label] = w;
    }

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w.get());
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), w.get());
    g_signal_connect(window, "map", G_CALLBACK(on_map), w.get());
    g_signal_connect(window, "unmap", G_CALLBACK(on_unmap), w.get());
    track_buttons(*w);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), w.get());
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), w.get());
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), w.get());
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), w.get());

    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    // The init script carries this window's label, so scripts already in the manager go first and
    // cannot run beside it. The new one is added before the page loads, since it has to run at
    // document start, and in the top frame only.
    webkit_user_content_manager_remove_all_scripts(content);
    std::string init = page_init_script(impl->context.scheme, w->label);
    UserScriptPtr script(webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());

    // Creates the native window without showing it, so its X id and the hints below can be set
    // even when the window starts hidden.
    gtk_widget_realize(window);
    if (GdkWindow* gdk = gtk_widget_get_window(window); gdk && GDK_IS_X11_WINDOW(gdk)) {
        w->xid = static_cast<std::uint32_t>(gdk_x11_window_get_xid(gdk));
        add_own_xid(*impl, w->xid);
    }
    if (GdkWindow* gdk = gtk_widget_get_window(window); gdk && (!options.resizable || !options.minimizable || !options.maximizable)) {
        // The Motif hints the window manager reads for the actions (and title-bar buttons) it offers.
        int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
        if (options.resizable)
            functions |= GDK_FUNC_RESIZE;
        if (options.minimizable)
            functions |= GDK_FUNC_MINIMIZE;
        if (options.maximizable)
            functions |= GDK_FUNC_MAXIMIZE;
        // A window that only forbids resizing gets move, close, minimize and maximize. When
        // nothing is forbidden this block is skipped and the window manager keeps its defaults.
        gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
    }
    std::string path = options.path;
    // Leaves exactly one slash after the origin: "//a/b" is loaded as origin + "/a/b", and an
    // empty path as origin + "/", a form that same_origin accepts.
    while (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    w->uri = impl->origin() + "/" + path;
    load_page(w);
    if (options.visible) {
        gtk_widget_show(window);
        if (options.focused)
            gtk_window_present(GTK_WINDOW(window));
    }
    // Warm the next window's view once this one has had its turn.
    prepare_spare_view_soon(*impl);
    return Window(w);
}

void App::emit(std::string_view target, std::string_view event, std::string payload_json) const {
    auto impl = impl_;
    // The names are copied into strings because the caller's views may be gone by the time the
    // main thread runs this. Nothing is reported back to the caller.
    post_to_main([impl, target = std::string(target), event = std::string(event), payload = std::move(payload_json)] {
        std::vector<std::shared_ptr<Window::Impl>> windows;
        {
            std::lock_guard lock(impl->windows_mutex);
            for (auto& [label, w] : impl->windows)
                windows.push_back(w);
        }
        // Built once, so every window receives the same id. The target is not used to choose
        // windows here: it travels in the script, and each listed window gets it.
        std::string script = dispatch_script(*impl, target, event, payload);
        for (auto& w : windows)
            dispatch_event(w, script);
    });
}

} // namespace framework

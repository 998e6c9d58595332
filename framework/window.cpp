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
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) noexcept {
    guarded("framework", "Zerstören eines Fensters", [&] {
        auto* raw = static_cast<Window::Impl*>(data);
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
        w->moving = false;
        WindowEvent event;
        event.kind = WindowEvent::Kind::Focused;
        event.focused = focused;
        emit_window_event(w, event);
        emit_framework_event(w, "focus", focused ? "{\"focused\":true}" : "{\"focused\":false}");
    });
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) noexcept {
    auto* w = static_cast<Window::Impl*>(data);
    w->last_button = event->button;
    w->last_root_x = event->x_root;
    w->last_root_y = event->y_root;
    w->last_button_time = event->time;
    if (event->button < 32)
        w->buttons_held |= 1u << event->button;
    return FALSE;
}

// A release the window sees itself ends any move: the window manager never took the pointer.
gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) noexcept {
    auto* w = static_cast<Window::Impl*>(data);
    w->moving = false;
    if (event->button < 32)
        w->buttons_held &= ~(1u << event->button);
    return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) noexcept try {
    auto* app = static_cast<App::Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (!same_origin(*app, uri)) {
            log::warn("framework", std::string("Navigation refused: ") + (uri ? uri : ""));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
} catch (...) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept { return nullptr; }


// In the taskbar and the pager only while the program is a regular one, and never a window that
// skips them by its own options.
void set_listed(Window::Impl& w, ActivationPolicy policy) {
    bool skip = w.skip_taskbar || policy != ActivationPolicy::Regular;
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), skip);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w.window), skip);
}

void load_page(const std::shared_ptr<Window::Impl>& w);

// Now and then a page never comes, with no signal: WebKit starts no web process for it, or the page
// commits and its script never runs. The window then stays empty for good. An opaque page that has
// not finished loading a while after it was asked for is loaded again. Each try waits twice as long
// as the one before, so that a machine that is only slow still gets to finish.
guint page_arrival_ms(const App::Impl& app, int tries) {
    auto first = std::chrono::duration_cast<std::chrono::milliseconds>(app.context.page_arrival_wait).count();
    return static_cast<guint>(std::clamp<std::int64_t>(first, 1, G_MAXUINT >> 4)) << std::min(tries, 4);
}

// Whether another page of the window's group is on the screen. Its process then holds what the
// user works in, and must not be ended for the sake of a page that has not come.
bool group_shown_elsewhere(const Window::Impl& late) {
    std::lock_guard lock(late.app->windows_mutex);
    for (const auto& [label, w] : late.app->windows)
        if (w.get() != &late && !w->destroyed && w->transparent == late.transparent && !w->process_gone &&
            w->window && gtk_widget_get_mapped(w->window))
            return true;
    return false;
}

// A last resort: the cause of a late page is mended where it is found, and each firing is logged, so
// that the tests that do not provoke it fail on it.
gboolean on_page_late(gpointer data) noexcept {
    guarded("framework", "Laden einer Seite", [&] {
        auto w = static_cast<std::weak_ptr<Window::Impl>*>(data)->lock();
        if (!w || w->destroyed || w->destroy_queued || w->process_gone)
            return;
        ++w->arrival_tries;
        if (group_shown_elsewhere(*w)) {
            log::warn("framework", "The page of window \"" + w->label +
                                       "\" has not come: it is loaded again in the web process it shares with a page in use");
            load_page(w);
            return;
        }
        log::warn("framework", "The page of window \"" + w->label + "\" has not come: it is loaded in a fresh web process");
        // Ends the process the page waits for, if there is one; its pages, none of them on the
        // screen, come back as after a crash (on_process_gone), this one with them.
        webkit_web_view_terminate_web_process(w->view.get());
        if (!w->process_gone && !w->destroyed)
            load_page(w);
    });
    return G_SOURCE_REMOVE;
}

void watch_page_arrival(const std::shared_ptr<Window::Impl>& w) {
    if (w->transparent)
        return;
    GSource* source = g_timeout_source_new(page_arrival_ms(*w->app, w->arrival_tries));
    g_source_set_callback(source, on_page_late, new std::weak_ptr<Window::Impl>(w),
                          [](gpointer data) noexcept { delete static_cast<std::weak_ptr<Window::Impl>*>(data); });
    g_source_attach(source, nullptr);
    w->arrival_timer.reset(source);
}

// While a page is on its way into a view, the view stays out of sight: a view shown (sized, drawn)
// before the new page has committed makes WebKit wait on the main thread, up to half a second, for
// an update the web process holds back until then. The window itself shows at once.
void load_page(const std::shared_ptr<Window::Impl>& w) {
    w->painting_held = true;
    gtk_widget_hide(GTK_WIDGET(w->view.get()));
    webkit_web_view_load_uri(w->view.get(), w->uri.c_str());
    watch_page_arrival(w);
}

void page_arrived(Window::Impl& w) {
    w.arrival_timer.reset();
    w.arrival_tries = 0;
}

void release_painting(Window::Impl& w) {
    if (!w.painting_held || w.destroyed)
        return;
    w.painting_held = false;
    GtkWidget* view = GTK_WIDGET(w.view.get());
    gtk_widget_show(view);
    // The window was shown without it, so it has no focus widget yet: keys go to the page.
    if (gtk_window_is_active(GTK_WINDOW(w.window)) || !gtk_window_get_focus(GTK_WINDOW(w.window)))
        gtk_widget_grab_focus(view);
}

// The empty page that took the place of a page let go is in: the page has kept what it keeps, and
// its process may end now.
void blank_page_in(Window::Impl& w) {
    if (!std::exchange(w.blank_loading, false) || w.destroyed)
        return;
    end_group_process_if_unused(*w.app, w.transparent);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
    guarded("framework", "Laden einer Seite", [&] {
        auto w = window_for_view(*static_cast<App::Impl*>(data), view);
        if (!w)
            return;
        if (event == WEBKIT_LOAD_STARTED) {
            w->ready = false;
        } else if (event == WEBKIT_LOAD_COMMITTED) {
            release_painting(*w);
        } else if (event == WEBKIT_LOAD_FINISHED) {
            page_arrived(*w);
            release_painting(*w);
            blank_page_in(*w);
        }
    });
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError*, gpointer data) noexcept {
    guarded("framework", "Laden einer Seite", [&] {
        if (auto w = window_for_view(*static_cast<App::Impl*>(data), view)) {
            // Another load took its place, or its process went: that one is watched instead.
            w->arrival_timer.reset();
            release_painting(*w);
            blank_page_in(*w);
        }
    });
    return FALSE;
}

// Warms the next opaque window's view once the main loop has nothing more urgent to do.
void prepare_spare_view_soon(App::Impl& app) {
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            prepare_spare_view(*static_cast<App::Impl*>(data));
            return G_SOURCE_REMOVE;
        },
        &app, nullptr);
}

// A page on its way in brings the process of its group back, if it had ended, and with the opaque
// pages' the warm view for the next window.
void group_page_loads(App::Impl& app, bool transparent) {
    if (!std::exchange(app.pages(transparent).ended, false))
        return;
    log::info("framework", std::string("The web process of the ") + (transparent ? "transparent" : "opaque") +
                               " pages starts again");
    if (!transparent)
        prepare_spare_view_soon(app);
}

// A page whose web process ended is loaded again when its window is next shown.
void reload_if_gone(const WindowPtr& w) {
    if (!w->process_gone || w->destroyed)
        return;
    w->process_gone = false;
    w->blank_loading = false;
    log::info("framework", "Loading the page of window \"" + w->label + "\" again");
    group_page_loads(*w->app, w->transparent);
    load_page(w);
}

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

void on_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) noexcept {
    guarded("framework", "Ende des Webprozesses", [&] {
        auto& app = *static_cast<App::Impl*>(data);
        if (view == app.spare.get()) {
            // The next window starts a fresh view instead; the view is let go once WebKit has
            // finished with this signal.
            post_to_main([&app, view] {
                if (app.spare.get() == view)
                    app.spare.reset();
            });
            return;
        }
        auto w = window_for_view(app, view);
        if (!w || w->destroyed)
            return;
        // A page let go before its process was ended on purpose has nothing more to lose.
        if (w->process_gone && reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
            return;
        log::error("framework", "The web process of window \"" + w->label + "\" ended" +
                                    (reason == WEBKIT_WEB_PROCESS_CRASHED ? " (crashed)" : ""));
        // The page's listeners are gone with it; what was queued for them waits for the new page.
        w->ready = false;
        w->process_gone = true;
        WindowEvent event;
        event.kind = WindowEvent::Kind::WebProcessTerminated;
        emit_window_event(w, event);
        // Shown now, or hidden without letting its page go while hidden, which is how a window
        // waits for its page to be ready before it shows: load it again at once, once WebKit has
        // finished with the old process. A window that waited so would otherwise wait for good.
        bool waiting = gtk_widget_get_mapped(w->window) || !w->release_when_hidden;
        if (!w->destroyed && !w->destroy_queued && waiting)
            post_to_main([w] { reload_if_gone(w); });
    });
}

// Files dropped on a page are read natively; the page only gets their paths. Nothing else that is
// dropped (links, text) reaches the page, so a drop never navigates.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) noexcept {
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) noexcept {
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) noexcept {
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
    gtk_drag_finish(context, taken, FALSE, time);
}

WebKitSettings* view_settings(App::Impl& app, bool transparent) {
    auto& settings = transparent ? app.transparent_settings : app.web_settings;
    if (!settings) {
        settings.reset(webkit_settings_new());
        webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), FALSE);
        if (transparent && app.composited)
            webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                             WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
        else if (transparent || app.software_rendering)
            webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                             WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    return settings.get();
}

void connect_view(App::Impl& app, WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &app);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &app);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &app);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_gone), &app);
}

// The view every view of a group is related to. WebKit puts a related view's page into the
// process of the view it is related to, and brings that process up first when a page comes back
// after its process ended; related to a view that is gone, a page returning after a crash would
// start a process of its own. The anchor lives as long as the program and holds only an empty
// page, so a group's pages always come back into one process, and no window of the other group
// holds a process that its own group's windows no longer use.
WebKitWebView* group_anchor(App::Impl& app, bool transparent) {
    auto& anchor = app.pages(transparent).anchor;
    if (!anchor) {
        GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
        anchor.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context.get(), "settings",
                         view_settings(app, transparent), "user-content-manager", content.get(), nullptr))));
        connect_view(app, anchor.get());
        // A page of ours, so that the group's pages that follow are same-site and join its process.
        load_blank_page(app, anchor.get());
    }
    return anchor.get();
}

WebKitWebView* new_view(App::Impl& app, bool transparent) {
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", group_anchor(app, transparent), "settings",
                     view_settings(app, transparent), "user-content-manager", content.get(), nullptr)));
    connect_view(app, view);
    return view;
}

} // namespace

std::string dispatch_script(App::Impl& app, std::string_view target, std::string_view event,
                            const std::string& payload_json) {
    nlohmann::json target_json = target.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(target));
    std::string body = "{\"event\":" + nlohmann::json(std::string(event)).dump() + ",\"target\":" + target_json.dump() +
                       ",\"id\":" + std::to_string(++app.next_event_id) + ",\"payload\":" +
                       (payload_json.empty() ? std::string("null") : payload_json) + "}";
    std::string fn = "window." + page_dispatcher(app.context.scheme);
    return fn + " && " + fn + "(" + body + ");";
}

// The window's shape without its rounded corners: a pixel stays when its centre lies within the
// corner's circle, so every pixel the page leaves fully transparent there is cut.
Owned<cairo_region_t, cairo_region_destroy> rounded_shape(int width, int height, int radius) {
    Owned<cairo_region_t, cairo_region_destroy> region(cairo_region_create());
    radius = std::min({radius, width / 2, height / 2});
    for (int y = 0; y < height; ++y) {
        const int from_edge = std::min(y, height - 1 - y);
        int inset = 0;
        if (from_edge < radius) {
            const double dy = radius - (from_edge + 0.5);
            inset = static_cast<int>(std::ceil(radius - std::sqrt(radius * radius - dy * dy) - 0.5));
        }
        const cairo_rectangle_int_t row{inset, y, width - 2 * inset, 1};
        cairo_region_union_rectangle(region.get(), &row);
    }
    return region;
}

// Without a compositing manager nothing shows through a window, so the transparent pixels of its
// rounded corners would show black; there the X Shape extension leaves them out of the window.
// A compositor that comes or goes is followed.
void shape_corners(Window::Impl& w, int width, int height) {
    if (w.destroyed || !w.window)
        return;
    if (gdk_screen_is_composited(gtk_widget_get_screen(w.window))) {
        gtk_widget_shape_combine_region(w.window, nullptr);
        return;
    }
    if (width <= 0 || height <= 0)
        return;
    auto shape = rounded_shape(width, height, w.corner_radius);
    gtk_widget_shape_combine_region(w.window, shape.get());
}

void on_shaped_resize(GtkWidget*, GdkRectangle* allocation, gpointer data) noexcept {
    guarded("framework", "Fensterform", [&] {
        shape_corners(*static_cast<Window::Impl*>(data), allocation->width, allocation->height);
    });
}

void on_composited_changed(GtkWidget* window, gpointer data) noexcept {
    guarded("framework", "Fensterform", [&] {
        shape_corners(*static_cast<Window::Impl*>(data), gtk_widget_get_allocated_width(window),
                      gtk_widget_get_allocated_height(window));
    });
}

// A window the program places carries the user-position hint: GTK marks only a window's first map
// as placed by the program, and a window manager places a window shown again after a hide by its
// own policy unless the hints say the position was chosen.
void set_geometry_hints(Window::Impl& w) {
    GdkGeometry hints{};
    int mask = 0;
    if (w.fixed_size) {
        hints.min_width = hints.max_width = w.fixed_width;
        hints.min_height = hints.max_height = w.fixed_height;
        mask |= GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
    } else if (w.min_width || w.min_height) {
        hints.min_width = w.min_width;
        hints.min_height = w.min_height;
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (w.placed)
        mask |= GDK_HINT_USER_POS;
    if (mask)
        gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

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

void window_start_move(const std::shared_ptr<Window::Impl>& w) {
    if (w->destroyed || w->last_button < 1 || w->last_button > 5)
        return;
    // The page asks after its press, and after a quick click the button is up by then: a move
    // begun now would have the window manager carry the window with the pointer until the next
    // click, which it would take. The server's own button state says whether it is still held.
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    GdkSeat* seat = gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
    GdkModifierType state{};
    if (seat)
        gdk_window_get_device_position(gdk, gdk_seat_get_pointer(seat), nullptr, nullptr, &state);
    if (!(state & (GDK_BUTTON1_MASK << (w->last_button - 1))))
        return;
    w->moving = true;
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), static_cast<gint>(w->last_button),
                               static_cast<gint>(w->last_root_x), static_cast<gint>(w->last_root_y),
                               w->last_button_time);
}

void apply_activation_policy(App::Impl& app) {
    ActivationPolicy policy = app.policy.load();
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

std::shared_ptr<Window::Impl> window_for_view(App::Impl& app, WebKitWebView* view) {
    auto it = app.by_view.find(view);
    if (it == app.by_view.end())
        return nullptr;
    return it->second.lock();
}

void prepare_spare_view(App::Impl& app) {
    if (app.spare || !app.spare_enabled.load() || app.opaque_pages.ended)
        return;
    app.spare.reset(new_view(app, false));
    load_blank_page(app, app.spare.get());
}

void load_blank_page(App::Impl& app, WebKitWebView* view) {
    webkit_web_view_load_html(view, "<!doctype html><title></title>", (app.origin() + "/").c_str());
}

void dispatch_event(const std::shared_ptr<Window::Impl>& w, std::string script) {
    if (w->destroyed)
        return;
    if (!w->ready) {
        // A page that never listens (most of ours) would otherwise hold every event for the life
        // of the process; one that listens late gets the latest ones.
        if (w->pending_events.size() >= pending_event_limit) {
            w->pending_events.pop_front();
            if (!std::exchange(w->events_dropped, true))
                log::warn("framework", "Window \"" + w->label + "\" does not listen: its oldest events are dropped");
        }
        w->pending_events.push_back(std::move(script));
        return;
    }
    webkit_web_view_evaluate_javascript(w->view.get(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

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
    w->destroyed = true;
    w->release_timer.reset();
    w->arrival_timer.reset();
    App::Impl& app = *w->app;
    bool last = false;
    {
        std::lock_guard lock(app.windows_mutex);
        auto it = app.windows.find(w->label);
        if (it != app.windows.end() && it->second == w)
            app.windows.erase(it);
        last = app.windows.empty();
    }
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

void release_held_buttons(Window::Impl& w) {
    GtkWidget* view = GTK_WIDGET(w.view.get());
    GdkWindow* gdk = view ? gtk_widget_get_window(view) : nullptr;
    GdkSeat* seat = gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
    int origin_x = 0, origin_y = 0;
    if (gdk)
        gdk_window_get_origin(gdk, &origin_x, &origin_y);
    for (guint button = 1; button < 32 && gdk && seat; ++button) {
        if (!(w.buttons_held & (1u << button)))
            continue;
        GdkEvent* event = gdk_event_new(GDK_BUTTON_RELEASE);
        event->button.window = GDK_WINDOW(g_object_ref(gdk));
        event->button.time = GDK_CURRENT_TIME;
        event->button.button = button;
        event->button.x_root = w.last_root_x;
        event->button.y_root = w.last_root_y;
        event->button.x = w.last_root_x - origin_x;
        event->button.y = w.last_root_y - origin_y;
        gdk_event_set_device(event, gdk_seat_get_pointer(seat));
        gtk_widget_event(view, event);
        gdk_event_free(event);
    }
    w.buttons_held = 0;
}

// ---- App: windows and events ----

Result<Window> App::build_window(WindowOptions options) const {
    auto impl = impl_;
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
        std::lock_guard lock(impl->windows_mutex);
        if (impl->windows.contains(options.label))
            return std::unexpected("a window labelled \"" + options.label + "\" already exists");
    }
    auto width = window_extent(options.width);
    auto height = window_extent(options.height);
    if (!width || !height)
        return std::unexpected(!width ? width.error() : height.error());
    std::optional<int> x, y;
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
    if (options.corner_radius > 0 && std::isfinite(options.corner_radius)) {
        w->corner_radius = static_cast<int>(std::lround(std::min(options.corner_radius, 16384.0)));
        g_signal_connect(window, "size-allocate", G_CALLBACK(on_shaped_resize), w.get());
        g_signal_connect(window, "composited-changed", G_CALLBACK(on_composited_changed), w.get());
    }
    w->release_when_hidden = options.release_when_hidden;
    w->transparent = options.transparent;
    group_page_loads(*impl, options.transparent);
    set_listed(*w, impl->policy.load());
    gtk_window_set_focus_on_map(GTK_WINDOW(window), options.focused);
    gtk_window_set_default_size(GTK_WINDOW(window), *width, *height);
    gtk_window_resize(GTK_WINDOW(window), *width, *height);
    if (options.min_width || options.min_height) {
        w->min_width = window_extent(options.min_width.value_or(1)).value_or(1);
        w->min_height = window_extent(options.min_height.value_or(1)).value_or(1);
    }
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
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), w.get());
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), w.get());
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), w.get());
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), w.get());
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), w.get());
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), w.get());

    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_remove_all_scripts(content);
    std::string init = page_init_script(impl->context.scheme, w->label);
    UserScriptPtr script(webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());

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
        gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
    }
    std::string path = options.path;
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
    post_to_main([impl, target = std::string(target), event = std::string(event), payload = std::move(payload_json)] {
        std::vector<std::shared_ptr<Window::Impl>> windows;
        {
            std::lock_guard lock(impl->windows_mutex);
            for (auto& [label, w] : impl->windows)
                windows.push_back(w);
        }
        std::string script = dispatch_script(*impl, target, event, payload);
        for (auto& w : windows)
            dispatch_event(w, script);
    });
}

} // namespace framework

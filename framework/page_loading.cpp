// Loading a window's page: the view kept out of sight until the page commits, the watch for a page
// that does not come, navigation kept to our own origin, and a page brought back after its web
// process ended.

#include "framework/internal.h"

#include "framework/guard.h"
#include "framework/main_thread.h"

#include <algorithm>
#include <chrono>

namespace framework {
namespace {

using WindowPtr = std::shared_ptr<Window::Impl>;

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

} // namespace

// While a page is on its way into a view, the view stays out of sight: a view shown (sized, drawn)
// before the new page has committed makes WebKit wait on the main thread, up to half a second, for
// an update the web process holds back until then. The window itself shows at once.
void load_page(const std::shared_ptr<Window::Impl>& w) {
    w->painting_held = true;
    gtk_widget_hide(GTK_WIDGET(w->view.get()));
    webkit_web_view_load_uri(w->view.get(), w->uri.c_str());
    watch_page_arrival(w);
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

void connect_view(App::Impl& app, WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &app);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &app);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &app);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_gone), &app);
}

} // namespace framework

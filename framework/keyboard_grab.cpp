/*
 * Grabs the keyboard for a window and calls a handler when Escape is pressed there. Both public
 * functions check the window at once, then post the work to the main thread, where one hold per
 * window keeps the handler, the grab state and the retry timer. A grab that cannot be taken yet is
 * tried again from the timer until it succeeds, the window goes away or the attempts run out.
 * Unmapping or destroying the window gives the grab back, as an explicit release does.
 */
#include "framework/keyboard_grab.h"

#include "framework/guard.h"
#include "framework/internal.h"
#include "framework/main_thread.h"

#include <gdk/gdkkeysyms.h>

namespace framework {
namespace {

constexpr guint grab_retry_ms = 20;
// After the immediate try come up to 50 more, 20 ms apart, so about one second in all.
constexpr int grab_attempts = 50;

struct KeyboardHold {
    // Weak, because the widget owns the hold and the hold must not keep the window's state alive
    // in turn.
    std::weak_ptr<Window::Impl> window;
    std::function<void()> on_escape;
    guint retry_source = 0;
    int attempts_left = 0;
    bool grabbed = false;
};

void stop_retrying(KeyboardHold& hold) {
    if (hold.retry_source) {
        g_source_remove(hold.retry_source);
        hold.retry_source = 0;
    }
}

// The timer is stopped even when nothing is grabbed; a retry still waiting could otherwise take
// the keyboard after the release.
void release(KeyboardHold& hold) {
    stop_retrying(hold);
    if (!hold.grabbed)
        return;
    hold.grabbed = false;
    if (GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default()))
        gdk_seat_ungrab(seat);
}

// True when the grab is held or can no longer be taken (the window went away).
bool try_grab(KeyboardHold& hold) {
    auto w = hold.window.lock();
    if (!w || w->destroyed)
        return true;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    // A window that is not on screen yet cannot be grabbed for, so this counts as a failed try and
    // is repeated.
    if (!gdk || !gdk_window_is_viewable(gdk))
        return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    if (!seat)
        return true;
    GdkGrabStatus status =
        gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr, nullptr, nullptr);
    hold.grabbed = status == GDK_GRAB_SUCCESS;
    return hold.grabbed;
}

gboolean retry_grab(gpointer data) noexcept {
    auto& hold = *static_cast<KeyboardHold*>(data);
    // A retry that fails in itself ends the retrying.
    return guarded_or(gboolean(G_SOURCE_REMOVE), "framework", "Übernehmen der Tastatur", [&]() -> gboolean {
        if (try_grab(hold) || --hold.attempts_left <= 0) {
            if (!hold.grabbed && hold.attempts_left <= 0)
                log::warn("framework", "the keyboard is held by another client; Escape may not reach the window");
            // Returning G_SOURCE_REMOVE destroys the source, so its id is cleared first;
            // stop_retrying would otherwise remove an id that is no longer valid.
            hold.retry_source = 0;
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    });
}

void start_grab(KeyboardHold& hold) {
    stop_retrying(hold);
    hold.attempts_left = grab_attempts;
    if (!hold.grabbed && !try_grab(hold))
        hold.retry_source = g_timeout_add(grab_retry_ms, retry_grab, &hold);
}

gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    guarded("framework", "Freigeben der Tastatur", [&] { release(*static_cast<KeyboardHold*>(data)); });
    return FALSE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
    auto& hold = *static_cast<KeyboardHold*>(data);
    if (event->keyval != GDK_KEY_Escape || !hold.on_escape)
        return FALSE;
    guarded("framework", "Escape-Taste", hold.on_escape);
    // TRUE ends GTK's handling, so Escape does not go on to the focused widget; other keys do.
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) noexcept {
    guarded("framework", "Freigeben der Tastatur", [&] { release(*static_cast<KeyboardHold*>(data)); });
}

void free_hold(gpointer data) noexcept {
    auto* hold = static_cast<KeyboardHold*>(data);
    // The timer carries a bare pointer to the hold and must be gone before the hold is deleted.
    stop_retrying(*hold);
    delete hold;
}

// Made once per window and owned by it (object data), so it lives exactly as long as the window.
KeyboardHold& hold_of(const std::shared_ptr<Window::Impl>& w) {
    constexpr const char* key = "framework-keyboard-hold";
    if (auto* hold = static_cast<KeyboardHold*>(g_object_get_data(G_OBJECT(w->window), key)))
        return *hold;
    auto* hold = new KeyboardHold{w, {}};
    g_object_set_data_full(G_OBJECT(w->window), key, hold, free_hold);
    gtk_widget_add_events(w->window, GDK_KEY_PRESS_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(w->window, "unmap-event", G_CALLBACK(on_unmap), hold);
    g_signal_connect(w->window, "key-press-event", G_CALLBACK(on_key_press), hold);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), hold);
    return *hold;
}

} // namespace

Result<void> hold_keyboard(const Window& window, std::function<void()> on_escape) {
    auto w = window_impl(window);
    if (!w)
        return std::unexpected("window \"" + window.label() + "\" is gone");
    post_to_main([w, on_escape = std::move(on_escape)]() mutable {
        // The window may have been destroyed between the call and this turn of the main thread.
        if (w->destroyed)
            return;
        KeyboardHold& hold = hold_of(w);
        // A repeated call replaces the handler and keeps a grab already held; without one, the
        // attempts start afresh.
        hold.on_escape = std::move(on_escape);
        start_grab(hold);
    });
    return {};
}

Result<void> release_keyboard(const Window& window) {
    auto w = window_impl(window);
    if (!w)
        return std::unexpected("window \"" + window.label() + "\" is gone");
    post_to_main([w] {
        if (w->destroyed)
            return;
        // Looked up rather than made through hold_of, so releasing a window that never held the
        // keyboard creates nothing.
        if (auto* hold = static_cast<KeyboardHold*>(g_object_get_data(G_OBJECT(w->window), "framework-keyboard-hold")))
            release(*hold);
        release_held_buttons(*w);
    });
    return {};
}

} // namespace framework

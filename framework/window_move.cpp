// The window's part in a move the page starts with the pointer: the buttons held in the view, the
// move handed to the window manager, and releases the view never saw.

#include "framework/internal.h"

namespace framework {
namespace {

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

} // namespace

void track_buttons(Window::Impl& w) {
    g_signal_connect(w.view.get(), "button-press-event", G_CALLBACK(on_button_press), &w);
    g_signal_connect(w.view.get(), "button-release-event", G_CALLBACK(on_button_release), &w);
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

} // namespace framework

// The calls of a window handle: each change runs on the main thread, at once there and queued from
// elsewhere, and each question waits for the main thread's answer.

#include "framework/internal.h"

#include "framework/geometry.h"
#include "framework/guard.h"
#include "framework/main_thread.h"

#include <gdk/gdkx.h>

namespace framework {
namespace {

using WindowPtr = std::shared_ptr<Window::Impl>;

// Reads the label from the Impl, which the handle's shared pointer keeps alive after its GTK
// window is destroyed.
Result<void> gone(const Window::Impl& w) { return std::unexpected("window \"" + w.label + "\" is gone"); }

// Runs a change on the main thread: at once there, queued from elsewhere.
Result<void> change(const WindowPtr& w, std::function<void(Window::Impl&)> apply) {
    // On the main thread the change has taken effect by the time the caller gets its result, and a
    // destroyed window is reported as an error.
    if (on_main_thread()) {
        if (w->destroyed)
            return gone(*w);
        apply(*w);
        return {};
    }
    // The task holds its own reference, so the Impl outlives a dropped handle. The window may be
    // destroyed before the task runs, hence the check inside it; success here means only that the
    // change was queued.
    post_to_main([w, apply = std::move(apply)] {
        if (!w->destroyed)
            apply(*w);
    });
    return {};
}

// Two layers of result: the outer one is empty when call_on_main brought no answer, the inner one
// carries the value or the error made on the main thread. Callers name T themselves, since it
// can't be deduced from a lambda through std::function.
template <class T>
Result<T> query(const WindowPtr& w, std::function<Result<T>(Window::Impl&)> ask) {
    auto answer = call_on_main([w, ask = std::move(ask)]() -> Result<T> {
        if (w->destroyed)
            return std::unexpected("window \"" + w->label + "\" is gone");
        return ask(*w);
    });
    if (!answer)
        return std::unexpected("the main thread did not answer");
    return std::move(*answer);
}

} // namespace

Result<void> window_set_size(const std::shared_ptr<Window::Impl>& w, double width, double height) {
    // Both extents are converted before anything is queued, so a bad height leaves the width
    // unchanged too and the caller learns of it on any thread.
    auto wd = window_extent(width);
    if (!wd)
        return std::unexpected(wd.error());
    auto ht = window_extent(height);
    if (!ht)
        return std::unexpected(ht.error());
    return change(w, [wd = *wd, ht = *ht](Window::Impl& self) {
        if (self.fixed_size) {
            // The hints first: GTK keeps a resize within them.
            self.fixed_width = wd;
            self.fixed_height = ht;
            // Sets minimum and maximum alike to the new size. With the old hints still at 400
            // wide, a resize to 500 would be held at 400.
            set_geometry_hints(self);
        }
        // The default size serves a window that has not been shown yet; the resize acts on one
        // that has.
        gtk_window_set_default_size(GTK_WINDOW(self.window), wd, ht);
        gtk_window_resize(GTK_WINDOW(self.window), wd, ht);
    });
}

// ---- Window ----

Window::Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
const std::string& Window::label() const { return impl_->label; }
App Window::app() const { return App(impl_->app); }

Result<void> Window::show() const {
    return change(impl_, [](Impl& w) { gtk_widget_show(w.window); });
}
Result<void> Window::hide() const {
    return change(impl_, [](Impl& w) { gtk_widget_hide(w.window); });
}
Result<void> Window::set_focus() const {
    return change(impl_, [](Impl& w) {
        // A focus request needs a real timestamp, or the window manager may take it for stealing.
        guint32 time = gtk_get_current_event_time();
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        // Outside the handling of an event, as in a queued task, GTK has no event time and returns
        // GDK_CURRENT_TIME, so the X server is asked. A window without a GdkWindow, or not on X11,
        // keeps that value.
        if (time == GDK_CURRENT_TIME && gdk && GDK_IS_X11_WINDOW(gdk))
            time = gdk_x11_get_server_time(gdk);
        gtk_window_present_with_time(GTK_WINDOW(w.window), time);
        // Presenting activates the toplevel; the web view needs the focus within it for keys to
        // reach the page.
        gtk_widget_grab_focus(GTK_WIDGET(w.view.get()));
    });
}
Result<void> Window::unminimize() const {
    return change(impl_, [](Impl& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
Result<void> Window::set_size(double width, double height) const { return window_set_size(impl_, width, height); }
Result<void> Window::set_position(double x, double y) const {
    auto px = window_coordinate(x);
    if (!px)
        return std::unexpected(px.error());
    auto py = window_coordinate(y);
    if (!py)
        return std::unexpected(py.error());
    return change(impl_, [px = *px, py = *py](Impl& w) {
        // The exchange sets placed before the hints are built, because set_geometry_hints reads it
        // to add the user-position hint. Later moves find it already true and skip this.
        if (!std::exchange(w.placed, true))
            set_geometry_hints(w);
        gtk_window_move(GTK_WINDOW(w.window), px, py);
        // No window manager stands between an override-redirect window and the screen: it moves
        // now, not at GTK's next layout, which is a frame later.
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        if (gdk && gtk_window_get_window_type(GTK_WINDOW(w.window)) == GTK_WINDOW_POPUP)
            gdk_window_move(gdk, px, py);
    });
}
Result<void> Window::set_always_on_top(bool on) const {
    return change(impl_, [on](Impl& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
}
Result<void> Window::set_ignore_cursor_events(bool ignore) const {
    return change(impl_, [ignore](Impl& w) {
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        // The input shape belongs to the GdkWindow, which exists only once the widget is realized.
        if (!gdk)
            return;
        if (ignore) {
            // An empty region leaves no pixel that takes the pointer, so clicks fall through to
            // what lies below while the window is still drawn. A null region, as in the other
            // branch, removes the shape and the whole window takes input again.
            Owned<cairo_region_t, cairo_region_destroy> empty(cairo_region_create());
            gdk_window_input_shape_combine_region(gdk, empty.get(), 0, 0);
        } else {
            gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
        }
    });
}
Result<void> Window::destroy() const {
    auto w = impl_;
    // Posted even from the main thread, unlike the other changes. Repeated calls may each queue a
    // task; destroy_queued lets only the first reach gtk_widget_destroy, and the rest still report
    // success.
    post_to_main([w] {
        if (w->destroyed || w->destroy_queued)
            return;
        w->destroy_queued = true;
        gtk_widget_destroy(w->window);
    });
    return {};
}

Result<bool> Window::is_visible() const {
    return query<bool>(impl_, [](Impl& w) -> Result<bool> { return gtk_widget_get_visible(w.window); });
}
Result<bool> Window::is_focused() const {
    return query<bool>(impl_, [](Impl& w) -> Result<bool> { return gtk_window_is_active(GTK_WINDOW(w.window)); });
}
Result<Position> Window::outer_position() const {
    return query<Position>(impl_, [](Impl& w) -> Result<Position> {
        int x = 0, y = 0;
        // The frame extents include the window manager's decorations. Before the window is
        // realized there is no GdkWindow to ask, so GTK's own idea of the position stands in.
        if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            x = frame.x;
            y = frame.y;
        } else {
            gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        }
        return Position{double(x), double(y)};
    });
}
Result<Size> Window::outer_size() const {
    return query<Size>(impl_, [](Impl& w) -> Result<Size> {
        if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            return Size{double(frame.width), double(frame.height)};
        }
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        return Size{double(width), double(height)};
    });
}
Result<Size> Window::inner_size() const {
    return query<Size>(impl_, [](Impl& w) -> Result<Size> {
        int width = 0, height = 0;
        // Leaves out the window manager's frame, so with decorations this is smaller than
        // outer_size.
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        return Size{double(width), double(height)};
    });
}
Result<double> Window::scale_factor() const {
    // GTK's whole-number factor, widened to double. The sizes above are in GTK's logical pixels:
    // 800 wide at factor 2 covers 1600 device pixels.
    return query<double>(impl_, [](Impl& w) -> Result<double> { return gtk_widget_get_scale_factor(w.window); });
}
Result<std::uint32_t> Window::x11_window_id() const {
    return query<std::uint32_t>(impl_, [](Impl& w) -> Result<std::uint32_t> { return w.xid; });
}

void Window::emit(std::string_view event, std::string payload_json) const {
    auto w = impl_;
    // The event name is copied into a string of its own, since the caller's view may be dangling
    // when the task runs.
    post_to_main([w, event = std::string(event), payload = std::move(payload_json)] {
        dispatch_event(w, dispatch_script(*w->app, w->label, event, payload));
    });
}

void Window::evaluate_script(std::string script, std::function<void(Result<std::string>)> done) const {
    auto w = impl_;
    // The lambda is mutable so that done can be moved out of its capture below. done is called on
    // the main thread, either here for a destroyed window or later from WebKit's completion
    // callback.
    post_to_main([w, script = std::move(script), done = std::move(done)]() mutable {
        if (w->destroyed) {
            done(std::unexpected("window \"" + w->label + "\" is gone"));
            return;
        }
        // WebKit's C callback carries only a raw pointer, so done moves to the heap; the
        // unique_ptr in the completion callback takes it back and frees it on every path.
        auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
        // The script is run as the body of an async function: it needs a return statement to yield
        // a value, and a returned promise is awaited first. The length -1 marks the text as
        // null-terminated.
        webkit_web_view_call_async_javascript_function(
            w->view.get(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
                std::unique_ptr<std::function<void(Result<std::string>)>> cb(
                    static_cast<std::function<void(Result<std::string>)>*>(data));
                // An exception from done must not unwind into WebKit's C frames, and leaving this
                // noexcept lambda would end the program.
                guarded("framework", "Skriptergebnis", [&] {
                    ErrorSlot error;
                    GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
                        WEBKIT_WEB_VIEW(source), result, error.out()));
                    if (!value) {
                        (*cb)(std::unexpected(error.message("script failed")));
                        return;
                    }
                    std::string json = "null";
                    // Undefined has no JSON form and is reported as null, as is a value whose
                    // conversion yields no text. A script "return 1 + 1" gives 2, and a returned
                    // string arrives with its JSON quotes.
                    if (!jsc_value_is_undefined(value.get())) {
                        GCharPtr text(jsc_value_to_json(value.get(), 0));
                        if (text)
                            json = text.get();
                    }
                    (*cb)(json);
                });
            },
            callback);
    });
}

} // namespace framework

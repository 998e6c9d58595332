// A window's native backdrop: the pixmap beneath its transparent page, made and freed on the main
// thread on GDK's own connection, and painted in the window's draw handler before its page.
//
// While the backdrop is shown, a frame of the page repaints only what the page says it changed.
// GTK would repaint the whole window for every frame of the page (backdrop, page and copy, each
// all of a 4K window, into a fresh buffer of the X server), which is what a drag on the overlay
// waited for. The page posts the rectangles each change of its touches ("repaint" message) in the
// same task as the change, so they reach this process before the frame that shows it. A frame of
// the page takes the next frame only once the one before was painted, so the rectangles of the
// last three frames cover every change that a frame can show; a frame for which the page named
// nothing is painted whole, by GTK. The named parts are painted here, clipped to just them (a
// guide line across the screen stays a line), into a buffer of the window's size that is kept,
// and copied to the window together.

#include "framework/backdrop.h"

#include "framework/guard.h"
#include "framework/internal.h"
#include "framework/main_thread.h"

#include <cairo-xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace framework {

// The rectangles a page said it changed, by the page frames they arrived before.
class RepaintHints {
  public:
    void add(const cairo_rectangle_int_t& rect) { cairo_region_union_rectangle(m_frames[0].get(), &rect); }
    // At a frame of the page: narrows `region` to what the page named for it, or leaves it whole
    // and answers false when it named nothing.
    bool narrow(cairo_region_t* region) {
        Owned<cairo_region_t, cairo_region_destroy> named(cairo_region_create());
        for (auto& frame : m_frames)
            cairo_region_union(named.get(), frame.get());
        std::rotate(m_frames.rbegin(), m_frames.rbegin() + 1, m_frames.rend());
        m_frames[0].reset(cairo_region_create());
        if (cairo_region_is_empty(named.get()))
            return false;
        cairo_rectangle_int_t any;
        cairo_region_get_rectangle(named.get(), 0, &any);
        cairo_region_intersect(region, named.get());
        // The page takes its next frame only once this one was painted: never leave it nothing.
        if (cairo_region_is_empty(region)) {
            any.width = any.height = 1;
            cairo_region_union_rectangle(region, &any);
        }
        return true;
    }
    void clear() {
        for (auto& frame : m_frames)
            frame.reset(cairo_region_create());
    }

  private:
    std::array<Owned<cairo_region_t, cairo_region_destroy>, 3> m_frames{
        Owned<cairo_region_t, cairo_region_destroy>(cairo_region_create()),
        Owned<cairo_region_t, cairo_region_destroy>(cairo_region_create()),
        Owned<cairo_region_t, cairo_region_destroy>(cairo_region_create())};
};

struct Backdrop {
    ::Display* display = nullptr;
    Pixmap pixmap = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t depth = 0;
    Owned<cairo_surface_t, cairo_surface_destroy> surface;
    bool shown = false;
    RepaintHints hints;
    // What the page's frames changed and this file paints (in the window's points), and the
    // buffer it is put together in before it goes to the window: made at the first such paint.
    Owned<cairo_region_t, cairo_region_destroy> dirty{cairo_region_create()};
    AttachedSourcePtr paint_source;
    Pixmap frame_pixmap = 0;
    Owned<cairo_surface_t, cairo_surface_destroy> frame;
    Owned<cairo_surface_t, cairo_surface_destroy> on_window;

    Backdrop(::Display* x, std::uint32_t w, std::uint32_t h) : display(x), width(w), height(h) {
        const int screen = DefaultScreen(x);
        depth = static_cast<std::uint8_t>(DefaultDepth(x, screen));
        pixmap = XCreatePixmap(x, RootWindow(x, screen), w, h, depth);
        surface.reset(cairo_xlib_surface_create(x, pixmap, DefaultVisual(x, screen), int(w), int(h)));
    }
    ~Backdrop() {
        paint_source.reset();
        surface.reset();
        frame.reset();
        on_window.reset();
        if (frame_pixmap)
            XFreePixmap(display, frame_pixmap);
        if (pixmap)
            XFreePixmap(display, pixmap);
        XFlush(display);
    }
    Backdrop(const Backdrop&) = delete;
    Backdrop& operator=(const Backdrop&) = delete;
};

void BackdropDelete::operator()(Backdrop* backdrop) const noexcept { delete backdrop; }

namespace {

// Runs before the window's own drawing, which paints no background of an app-paintable window and
// then draws the page over what is here.
gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) noexcept {
    auto& w = *static_cast<Window::Impl*>(data);
    if (!w.backdrop || !w.backdrop->shown)
        return FALSE;
    const int scale = gtk_widget_get_scale_factor(widget);
    cairo_surface_set_device_scale(w.backdrop->surface.get(), scale, scale);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, w.backdrop->surface.get(), 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

constexpr const char* impl_key = "framework-window";

// The window's buffer and a surface on the window itself, in the window's visual and pixels.
bool ensure_frame(Window::Impl& w, int scale) {
    Backdrop& b = *w.backdrop;
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk)
        return false;
    const int width = gdk_window_get_width(gdk) * scale;
    const int height = gdk_window_get_height(gdk) * scale;
    if (b.frame && cairo_xlib_surface_get_width(b.frame.get()) == width &&
        cairo_xlib_surface_get_height(b.frame.get()) == height)
        return true;
    b.frame.reset();
    b.on_window.reset();
    if (b.frame_pixmap)
        XFreePixmap(b.display, b.frame_pixmap);
    b.frame_pixmap = 0;
    if (width <= 0 || height <= 0)
        return false;
    GdkVisual* visual = gdk_window_get_visual(gdk);
    ::Visual* xvisual = gdk_x11_visual_get_xvisual(visual);
    const ::Window xid = gdk_x11_window_get_xid(gdk);
    b.frame_pixmap = XCreatePixmap(b.display, xid, unsigned(width), unsigned(height), unsigned(gdk_visual_get_depth(visual)));
    b.frame.reset(cairo_xlib_surface_create(b.display, b.frame_pixmap, xvisual, width, height));
    b.on_window.reset(cairo_xlib_surface_create(b.display, xid, xvisual, width, height));
    return true;
}

// Paints what the page's frames changed: the backdrop and the page over it, a rectangle at a
// time into the window's buffer, then the buffer to the window. Painting the page also hands it
// its newest frame, and lets it start the next.
gboolean paint_dirty(gpointer data) noexcept {
    return guarded_or(G_SOURCE_REMOVE, "framework", "repaint", [&] {
        auto& w = *static_cast<Window::Impl*>(data);
        Backdrop& b = *w.backdrop;
        b.paint_source.reset();
        Owned<cairo_region_t, cairo_region_destroy> dirty(b.dirty.release());
        b.dirty.reset(cairo_region_create());
        if (w.destroyed || !b.shown || cairo_region_is_empty(dirty.get()))
            return G_SOURCE_REMOVE;
        GtkWidget* view = GTK_WIDGET(w.view.get());
        const int scale = gtk_widget_get_scale_factor(w.window);
        if (!gtk_widget_is_drawable(view) || !ensure_frame(w, scale)) {
            gtk_widget_queue_draw(w.window);
            return G_SOURCE_REMOVE;
        }
        cairo_surface_set_device_scale(b.frame.get(), scale, scale);
        cairo_surface_set_device_scale(b.on_window.get(), scale, scale);
        cairo_surface_set_device_scale(b.surface.get(), scale, scale);
        // The view paints its frame, which it holds bottom row first, into the mirror image of the
        // clip's extents: a clip that is its own mirror image gets what it asks for. One paint for
        // all, so that the page's pixels go to the X server once.
        const int height = gtk_widget_get_allocated_height(view);
        Owned<cairo_region_t, cairo_region_destroy> painted(cairo_region_copy(dirty.get()));
        for (int i = 0, n = cairo_region_num_rectangles(dirty.get()); i < n; ++i) {
            cairo_rectangle_int_t rect;
            cairo_region_get_rectangle(dirty.get(), i, &rect);
            rect.y = height - rect.y - rect.height;
            cairo_region_union_rectangle(painted.get(), &rect);
        }
        Owned<cairo_t, cairo_destroy> cr(cairo_create(b.frame.get()));
        gdk_cairo_region(cr.get(), painted.get());
        cairo_clip(cr.get());
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr.get(), b.surface.get(), 0, 0);
        cairo_paint(cr.get());
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
        gtk_widget_draw(view, cr.get());
        cr.reset(cairo_create(b.on_window.get()));
        gdk_cairo_region(cr.get(), dirty.get());
        cairo_clip(cr.get());
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr.get(), b.frame.get(), 0, 0);
        cairo_paint(cr.get());
        cr.reset();
        cairo_surface_flush(b.on_window.get());
        XFlush(b.display);
        return G_SOURCE_REMOVE;
    });
}

// Every change of the view's window passes here on its way to a repaint, the page's frames among
// them; changes the X server asks for (a window shown or moved) go to the top-level window and
// are repainted whole. A frame whose changes the page named is taken from GTK and painted here.
void on_view_invalidated(GdkWindow* gdk, cairo_region_t* region) noexcept {
    auto* w = static_cast<Window::Impl*>(g_object_get_data(G_OBJECT(gdk), impl_key));
    if (!w || w->destroyed || !w->backdrop || !w->backdrop->shown)
        return;
    Backdrop& b = *w->backdrop;
    if (!b.hints.narrow(region))
        return;
    int x = 0, y = 0;
    gdk_window_get_position(gdk, &x, &y);
    cairo_region_translate(region, x, y);
    cairo_region_union(b.dirty.get(), region);
    cairo_region_subtract(region, region);
    if (!b.paint_source) {
        b.paint_source.reset(g_idle_source_new());
        g_source_set_priority(b.paint_source.get(), GDK_PRIORITY_REDRAW);
        g_source_set_callback(b.paint_source.get(), paint_dirty, w, nullptr);
        g_source_attach(b.paint_source.get(), nullptr);
    }
}

// "x,y,width,height" in the page's pixels, one rectangle after another, separated by spaces.
void read_hints(std::string_view text, RepaintHints& hints) {
    std::array<int, 4> numbers{};
    std::size_t count = 0;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end) {
        if (*at == ',' || *at == ' ') {
            ++at;
            continue;
        }
        double value = 0;
        auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc() || !std::isfinite(value))
            return;
        at = next;
        numbers[count++] = static_cast<int>(std::clamp(std::floor(value), -32768.0, 32767.0));
        if (count == numbers.size()) {
            count = 0;
            if (numbers[2] > 0 && numbers[3] > 0)
                hints.add({numbers[0], numbers[1], numbers[2], numbers[3]});
        }
    }
}

void on_repaint_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) noexcept {
    guarded("framework", "repaint", [&] {
        auto& w = *static_cast<Window::Impl*>(data);
        if (w.destroyed || !w.backdrop || !w.backdrop->shown || !same_origin(*w.app, webkit_web_view_get_uri(w.view.get())))
            return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value))
            return;
        GCharPtr text(jsc_value_to_string(value));
        read_hints(text.get(), w.backdrop->hints);
    });
}

Result<void> set_shown(const Window& window, bool shown) {
    auto w = window_impl(window);
    if (!w)
        return std::unexpected("window \"" + window.label() + "\" is gone");
    post_to_main([w, shown] {
        if (w->destroyed || !w->backdrop || w->backdrop->shown == shown)
            return;
        w->backdrop->shown = shown;
        w->backdrop->hints.clear();
        gtk_widget_queue_draw(w->window);
    });
    return {};
}

} // namespace

void release_backdrop(Window::Impl& w) {
    if (w.backdrop && w.view)
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.view.get()))) {
            gdk_window_set_invalidate_handler(gdk, nullptr);
            g_object_set_data(G_OBJECT(gdk), impl_key, nullptr);
        }
    w.backdrop.reset();
}

void listen_for_repaint_hints(Window::Impl& w) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(w.view.get());
    if (webkit_user_content_manager_register_script_message_handler(content, "repaint"))
        g_signal_connect(content, "script-message-received::repaint", G_CALLBACK(on_repaint_message), &w);
}

bool pages_composited(const App& app) { return app.impl()->composited; }

Result<BackdropTarget> backdrop_target(const Window& window, std::uint32_t width, std::uint32_t height) {
    auto w = window_impl(window);
    if (!w)
        return std::unexpected("window \"" + window.label() + "\" is gone");
    if (width == 0 || height == 0 || width > 32767 || height > 32767)
        return std::unexpected(std::string("a backdrop of that size cannot be made"));
    auto answer = call_on_main([w, width, height]() -> Result<BackdropTarget> {
        if (w->destroyed)
            return std::unexpected("window \"" + w->label + "\" is gone");
        GdkDisplay* gdk = gtk_widget_get_display(w->window);
        if (!GDK_IS_X11_DISPLAY(gdk))
            return std::unexpected(std::string("a backdrop needs an X display"));
        if (!w->backdrop || w->backdrop->width != width || w->backdrop->height != height) {
            if (!w->backdrop) {
                g_signal_connect(w->window, "draw", G_CALLBACK(on_draw), w.get());
                if (GdkWindow* view = gtk_widget_get_window(GTK_WIDGET(w->view.get()));
                    view && view != gtk_widget_get_window(w->window)) {
                    g_object_set_data(G_OBJECT(view), impl_key, w.get());
                    gdk_window_set_invalidate_handler(view, on_view_invalidated);
                }
            }
            w->backdrop.reset(new Backdrop(GDK_DISPLAY_XDISPLAY(gdk), width, height));
            // The program fills it over another connection, which must find it made.
            XSync(w->backdrop->display, False);
        }
        w->backdrop->shown = false;
        return BackdropTarget{static_cast<std::uint32_t>(w->backdrop->pixmap), w->backdrop->depth, width, height};
    });
    if (!answer)
        return std::unexpected(std::string("the main thread did not answer"));
    return std::move(*answer);
}

Result<void> show_backdrop(const Window& window) { return set_shown(window, true); }
Result<void> hide_backdrop(const Window& window) { return set_shown(window, false); }

} // namespace framework

// A window's native backdrop: the pixmap beneath its transparent page, made and freed on the main
// thread on GDK's own connection, and painted in the window's draw handler before its page.

#include "framework/backdrop.h"

#include "framework/internal.h"
#include "framework/main_thread.h"

#include <cairo-xlib.h>
#include <gdk/gdkx.h>

namespace framework {

struct Backdrop {
    ::Display* display = nullptr;
    Pixmap pixmap = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t depth = 0;
    Owned<cairo_surface_t, cairo_surface_destroy> surface;
    bool shown = false;

    Backdrop(::Display* x, std::uint32_t w, std::uint32_t h) : display(x), width(w), height(h) {
        const int screen = DefaultScreen(x);
        depth = static_cast<std::uint8_t>(DefaultDepth(x, screen));
        pixmap = XCreatePixmap(x, RootWindow(x, screen), w, h, depth);
        surface.reset(cairo_xlib_surface_create(x, pixmap, DefaultVisual(x, screen), int(w), int(h)));
    }
    ~Backdrop() {
        surface.reset();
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

Result<void> set_shown(const Window& window, bool shown) {
    auto w = window_impl(window);
    if (!w)
        return std::unexpected("window \"" + window.label() + "\" is gone");
    post_to_main([w, shown] {
        if (w->destroyed || !w->backdrop || w->backdrop->shown == shown)
            return;
        w->backdrop->shown = shown;
        gtk_widget_queue_draw(w->window);
    });
    return {};
}

} // namespace

void release_backdrop(Window::Impl& w) { w.backdrop.reset(); }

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
            if (!w->backdrop)
                g_signal_connect(w->window, "draw", G_CALLBACK(on_draw), w.get());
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

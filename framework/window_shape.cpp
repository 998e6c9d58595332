// A window's shape and size hints: rounded corners cut where no compositor shows them, and the
// hints of a window the program sizes or places.

#include "framework/internal.h"

#include "framework/guard.h"

#include <algorithm>
#include <cmath>

namespace framework {
namespace {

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

} // namespace

void cut_corners_when_uncomposited(Window::Impl& w) {
    g_signal_connect(w.window, "size-allocate", G_CALLBACK(on_shaped_resize), &w);
    g_signal_connect(w.window, "composited-changed", G_CALLBACK(on_composited_changed), &w);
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

} // namespace framework

/*
 * Runs GDK calls through the main-thread helpers and turns a missing window, display, monitor or
 * answer into an error string.
 */
#include "framework/placement.h"

#include "framework/internal.h"
#include "framework/main_thread.h"

// Both ask GDK on the main thread: raising is queued, the work area is waited for.
namespace framework {

Result<void> raise_window(const Window& window) {
    auto w = window_impl(window);
    if (!w)
        return std::unexpected("window \"" + window.label() + "\" is gone");
    post_to_main([w] {
        if (w->destroyed)
            return;
        // A widget not yet realized has no GdkWindow: nothing is raised then, though the caller
        // already got success.
        if (GdkWindow* gdk = gtk_widget_get_window(w->window))
            gdk_window_raise(gdk);
    });
    return {};
}

Result<WorkArea> primary_work_area() {
    auto area = call_on_main([]() -> Result<WorkArea> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return std::unexpected("no display");
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor)
            return std::unexpected("no monitor");
        GdkRectangle r;
        gdk_monitor_get_workarea(monitor, &r);
        return WorkArea{double(r.x), double(r.y), double(r.width), double(r.height)};
    });
    // Two results are nested: the outer one is empty when the call itself failed, the inner one
    // carries the lambda's own error, such as "no monitor".
    if (!area)
        return std::unexpected("the main thread did not answer");
    return *area;
}

} // namespace framework

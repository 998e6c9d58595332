// Letting go of the page of a window that stays hidden: a window closed for the day then keeps no
// page in the web process, and its page comes back through the reload a page whose web process
// ended gets when its window is shown.

#include "framework/internal.h"

#include "framework/guard.h"

#include <algorithm>

namespace framework {
namespace {

using WeakWindow = std::weak_ptr<Window::Impl>;

// An empty page of ours takes its place first: the page keeps what it keeps as it goes (the
// editor its document), its document, script heap and images are freed with it, and the view stays
// for the window to show again. Once no opaque page is left, their process ends.
void let_go(Window::Impl& w) {
    log::info("framework", "The page of window \"" + w.label + "\" is let go while it is hidden");
    w.process_gone = true;
    w.ready = false;
    w.blank_loading = true;
    load_blank_page(*w.app, w.view.get());
}

gboolean on_quiet_while(gpointer data) noexcept {
    guarded("framework", "Freigeben einer Seite", [&] {
        auto w = static_cast<WeakWindow*>(data)->lock();
        if (!w || w->destroyed || w->process_gone || gtk_widget_get_mapped(w->window))
            return;
        let_go(*w);
    });
    return G_SOURCE_REMOVE;
}

} // namespace

void schedule_page_release(const std::shared_ptr<Window::Impl>& w) {
    if (!w->release_when_hidden || w->destroyed || w->process_gone)
        return;
    auto quiet = w->app->page_release_quiet.load();
    GSource* source = g_timeout_source_new(static_cast<guint>(std::clamp<std::int64_t>(quiet.count(), 0, G_MAXUINT)));
    g_source_set_callback(source, on_quiet_while, new WeakWindow(w),
                          [](gpointer data) noexcept { delete static_cast<WeakWindow*>(data); });
    g_source_attach(source, nullptr);
    w->release_timer.reset(source);
}

void cancel_page_release(Window::Impl& w) { w.release_timer.reset(); }

void App::release_hidden_pages_after(std::chrono::milliseconds quiet) const {
    impl_->page_release_quiet.store(quiet);
}

} // namespace framework

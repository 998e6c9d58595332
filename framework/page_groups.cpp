// The web processes the pages share: one for the transparent pages (the overlay's, the thumbnail,
// pins) and one for the opaque ones, each anchored to a view that lives as long as the program, and
// the warm view that the next opaque window takes.

#include "framework/internal.h"

#include <utility>

namespace framework {
namespace {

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

} // namespace

WebKitWebView* new_view(App::Impl& app, bool transparent) {
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", group_anchor(app, transparent), "settings",
                     view_settings(app, transparent), "user-content-manager", content.get(), nullptr)));
    connect_view(app, view);
    return view;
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

void prepare_spare_view(App::Impl& app) {
    if (app.spare || !app.spare_enabled.load() || app.opaque_pages.ended)
        return;
    app.spare.reset(new_view(app, false));
    load_blank_page(app, app.spare.get());
}

void load_blank_page(App::Impl& app, WebKitWebView* view) {
    webkit_web_view_load_html(view, "<!doctype html><title></title>", (app.origin() + "/").c_str());
}

void end_group_process_if_unused(App::Impl& app, bool transparent) {
    App::Impl::PageGroup& group = app.pages(transparent);
    if (group.ended || !group.anchor)
        return;
    bool let_go = false;
    {
        std::lock_guard lock(app.windows_mutex);
        for (const auto& [label, w] : app.windows) {
            if (w->destroyed || w->transparent != transparent)
                continue;
            if (transparent || !w->process_gone || w->blank_loading || gtk_widget_get_mapped(w->window))
                return;
            let_go = true;
        }
    }
    // Only what was let go ends the opaque pages' process: the warm view alone, before any opaque
    // window has been used, keeps the first window quick.
    if (!transparent && !let_go)
        return;
    log::info("framework", std::string("No ") + (transparent ? "transparent" : "opaque") +
                               " page is left: their web process ends");
    group.ended = true;
    if (!transparent)
        app.spare.reset();
    // The session storage the pages keep their state in lives in the network process, with the
    // views, so a page loaded again finds it.
    webkit_web_view_terminate_web_process(group.anchor.get());
}

} // namespace framework

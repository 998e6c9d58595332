#include "framework/menu_bar.h"

#include "framework/main_thread.h"
#include "framework/menu_widgets.h"

namespace framework {
namespace {

Result<void> show_here(const std::shared_ptr<App::Impl>& app, const std::string& label) {
    std::shared_ptr<Window::Impl> w;
    {
        std::lock_guard lock(app->windows_mutex);
        if (auto it = app->windows.find(label); it != app->windows.end())
            w = it->second;
    }
    if (!w || w->destroyed || !w->window)
        return std::unexpected("no window \"" + label + "\"");
    if (g_object_get_data(G_OBJECT(w->window), "framework-menu-bar"))
        return {};
    // Above the view, in the box the view has lived in since the window was built. Only the bar is
    // shown: the view stays out of sight while its page is on its way in (page_loading.cpp, load_page).
    GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(w->view.get()));
    if (!GTK_IS_BOX(box))
        return std::unexpected("window \"" + label + "\" has no place for a menu bar");
    GtkWidget* bar = gtk_menu_bar_new();
    gtk_widget_set_name(bar, "menu-bar");
    if (app->menu)
        fill_menu_shell(app, GTK_MENU_SHELL(bar), app->menu->items, nullptr);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    g_object_set_data(G_OBJECT(w->window), "framework-menu-bar", bar);
    return {};
}

} // namespace

Result<void> show_menu_bar(const Window& window) {
    auto app = window.app().impl();
    std::string label = window.label();
    if (on_main_thread())
        return show_here(app, label);
    auto answer = call_on_main([app, label] { return show_here(app, label); });
    if (!answer)
        return std::unexpected(std::string("the main thread gave no answer"));
    return *answer;
}

} // namespace framework

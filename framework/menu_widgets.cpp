/*
 * Builds GTK menu items from MenuItem specs and carries out what they do when activated.
 * fill_menu_shell and make_item call each other to descend through submenus; each leaf item gets
 * its own ItemData, which on_activate reads to either run a role or dispatch the item's id. Roles
 * look up their window at the moment of activation, through target_window, so one menu serves
 * whichever window has the focus. The window map is read only under windows_mutex, and the lock is
 * released before a window is acted on.
 */
#include "framework/menu_widgets.h"

#include "framework/accelerator.h"
#include "framework/guard.h"

#include <gdk/gdkkeysyms.h>

namespace framework {
namespace {

// Carried by one leaf item's signal handler. The app is held weakly so that a menu does not keep
// it alive.
struct ItemData {
    std::weak_ptr<App::Impl> app;
    std::string id;
    MenuRole role = MenuRole::Own;
};

// Returns a shared pointer, so the entry outlives the lock even if it leaves the map. Null when
// none of the app's windows is active.
std::shared_ptr<Window::Impl> focused_window(App::Impl& app) {
    std::lock_guard lock(app.windows_mutex);
    for (auto& [label, w] : app.windows)
        if (w->window && !w->destroyed && gtk_window_is_active(GTK_WINDOW(w->window)))
            return w;
    return nullptr;
}

// The window the role acts on: ours with the focus, else the one the menu sits in.
GtkWindow* target_window(App::Impl& app, GtkWidget* item, WebKitWebView** view) {
    *view = nullptr;
    if (auto w = focused_window(app)) {
        *view = w->view.get();
        return GTK_WINDOW(w->window);
    }
    GtkWidget* top = nullptr;
    // A GtkMenu sits in a popup window of its own, so asking for the toplevel directly would find
    // the popup. The walk hops from each menu to the widget it is attached to: an entry under File
    // leads to its GtkMenu, then to the File item, whose parent is the menu bar, and from there to
    // the real window. A menu attached to nothing ends the loop with top still null.
    for (GtkWidget* w = item; w;) {
        GtkWidget* parent = gtk_widget_get_parent(w);
        if (GTK_IS_MENU(parent)) {
            w = gtk_menu_get_attach_widget(GTK_MENU(parent));
            continue;
        }
        top = gtk_widget_get_toplevel(w);
        break;
    }
    if (!top || !GTK_IS_WINDOW(top))
        return nullptr;
    std::lock_guard lock(app.windows_mutex);
    // The view stays null when the toplevel is not one of the app's windows; editing roles then do
    // nothing.
    for (auto& [label, w] : app.windows)
        if (w->window == top)
            *view = w->view.get();
    return GTK_WINDOW(top);
}

void run_role(App::Impl& app, GtkWidget* item, MenuRole role) {
    WebKitWebView* view = nullptr;
    auto editing = [&](const char* command) {
        target_window(app, item, &view);
        if (view)
            webkit_web_view_execute_editing_command(view, command);
    };
    switch (role) {
    case MenuRole::Own:
        return;
    case MenuRole::About: {
        GtkWindow* parent = target_window(app, item, &view);
        gtk_show_about_dialog(parent, "program-name", app.context.product_name.c_str(), "version",
                              app.context.version.c_str(), nullptr);
        return;
    }
    case MenuRole::Hide: {
        // Copied first so that the events go out without windows_mutex held, and a handler may
        // take it or change the map. The shared pointers keep the entries alive meanwhile.
        std::vector<std::shared_ptr<Window::Impl>> windows;
        {
            std::lock_guard lock(app.windows_mutex);
            for (auto& [label, w] : app.windows)
                windows.push_back(w);
        }
        // This desktop has no Dock icon that brings hidden windows back, only the program's own
        // ways in (tray, shortcuts, a second launch). So hiding is closing each shown window the
        // program keeps when closed, through its own close path, which also settles the Dock
        // policy and the shortcuts; the ones a close would destroy (pins, the thumbnail) stay.
        for (auto& w : windows) {
            if (w->destroyed || w->destroy_queued || !gtk_widget_get_visible(w->window))
                continue;
            WindowEvent event;
            event.kind = WindowEvent::Kind::CloseRequested;
            emit_window_event(w, event);
        }
        return;
    }
    case MenuRole::Quit:
        app.handle().exit(0);
        return;
    case MenuRole::CloseWindow:
        if (GtkWindow* w = target_window(app, item, &view))
            gtk_window_close(w);
        return;
    case MenuRole::Cut:
        editing(WEBKIT_EDITING_COMMAND_CUT);
        return;
    case MenuRole::Copy:
        editing(WEBKIT_EDITING_COMMAND_COPY);
        return;
    case MenuRole::Paste:
        editing(WEBKIT_EDITING_COMMAND_PASTE);
        return;
    case MenuRole::SelectAll:
        editing(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        return;
    case MenuRole::FullScreen:
        if (GtkWindow* w = target_window(app, item, &view)) {
            // Null until the window is realized; the role then asks for full screen, otherwise it
            // toggles by the current state.
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
            if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
                gtk_window_unfullscreen(w);
            else
                gtk_window_fullscreen(w);
        }
        return;
    case MenuRole::Minimize:
        if (GtkWindow* w = target_window(app, item, &view))
            gtk_window_iconify(w);
        return;
    }
}

void on_activate(GtkMenuItem* item, gpointer data) noexcept {
    auto* d = static_cast<ItemData*>(data);
    // The locked pointer keeps the app alive until the handler returns, even if the action drops
    // other references.
    auto app = d->app.lock();
    if (!app)
        return;
    guarded("framework::menu", "Menüeintrag", [&] {
        if (d->role != MenuRole::Own)
            run_role(*app, GTK_WIDGET(item), d->role);
        else
            app->handle().dispatch_menu_event(d->id);
    });
}

GtkWidget* make_item(const std::shared_ptr<App::Impl>& app, const MenuItem& spec, GtkAccelGroup* hints) {
    if (spec.separator)
        return gtk_separator_menu_item_new();
    GtkWidget* item = gtk_menu_item_new();
    GtkWidget* text = gtk_label_new(spec.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    std::optional<KeyCombination> hint;
    // An accelerator that does not parse leaves the hint empty, and the item shows its text alone.
    if (!spec.accelerator.empty())
        if (auto parsed = parse_accelerator(spec.accelerator))
            hint = *parsed;
    if (hint) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
        gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);
        GtkWidget* keys = gtk_label_new(accelerator_label(*hint).c_str());
        gtk_widget_set_name(keys, "accelerator");
        gtk_style_context_add_class(gtk_widget_get_style_context(keys), "accelerator");
        gtk_label_set_xalign(GTK_LABEL(keys), 1);
        gtk_box_pack_end(GTK_BOX(box), keys, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(item), box);
        if (hints) {
            // Translates the combination into GDK's terms: ModControl with ModShift becomes
            // GDK_CONTROL_MASK | GDK_SHIFT_MASK, 4 | 1 = 5. An unknown key name gives
            // GDK_KEY_VoidSymbol; that item keeps its visible hint but adds nothing to the group.
            guint keyval = gdk_keyval_from_name(std::string(key_symbol_name(*hint)).c_str());
            unsigned mods = 0;
            if (hint->modifiers & ModShift)
                mods |= GDK_SHIFT_MASK;
            if (hint->modifiers & ModControl)
                mods |= GDK_CONTROL_MASK;
            if (hint->modifiers & ModAlt)
                mods |= GDK_MOD1_MASK;
            if (hint->modifiers & ModSuper)
                mods |= GDK_SUPER_MASK;
            if (keyval != GDK_KEY_VoidSymbol && keyval != 0)
                gtk_widget_add_accelerator(item, "activate", hints, keyval, static_cast<GdkModifierType>(mods),
                                           GTK_ACCEL_VISIBLE);
        }
    } else {
        gtk_container_add(GTK_CONTAINER(item), text);
    }
    gtk_widget_set_sensitive(item, spec.enabled);
    // An item with children only opens its submenu: no handler is connected, so its id and role
    // have no effect.
    if (!spec.children.empty()) {
        GtkWidget* submenu = gtk_menu_new();
        fill_menu_shell(app, GTK_MENU_SHELL(submenu), spec.children, hints);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    } else {
        // Owned by the signal connection: the destroy callback deletes it when the handler goes
        // away, at the latest with the item.
        auto* data = new ItemData{app, spec.id, spec.role};
        g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), data,
                              [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags{});
    }
    return item;
}

} // namespace

void fill_menu_shell(const std::shared_ptr<App::Impl>& app, GtkMenuShell* shell, const std::vector<MenuItem>& items,
                     GtkAccelGroup* hints) {
    for (const MenuItem& spec : items) {
        GtkWidget* item = make_item(app, spec, hints);
        // Does not reach into a submenu, which is no child of its item; the recursive call has
        // already shown the entries there.
        gtk_widget_show_all(item);
        gtk_menu_shell_append(shell, item);
    }
}

} // namespace framework

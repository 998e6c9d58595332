#pragma once

// The program's own file dialogs. Without a desktop portal a native chooser shows a GTK dialog in
// this very process, so a test can see that it is up, which field holds its focus and what that
// field reads, instead of giving it time. Include it after gtest, whose None Xlib's macro would replace.

#include "framework/main_thread.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

struct FileDialog {
    std::uint32_t xid = 0;
    bool active = false;                   // it holds the keyboard focus
    std::optional<std::string> entry_text; // the focused field's text, while that is a shown entry
};

// The file dialog on the screen (of that title, if one is given), asked on the main thread.
inline std::optional<FileDialog> shown_file_dialog(const std::string& title = "") {
    auto found = framework::call_on_main([title] {
        std::optional<FileDialog> dialog;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* l = toplevels; l; l = l->next) {
            GtkWidget* w = GTK_WIDGET(l->data);
            const char* its_title = gtk_window_get_title(GTK_WINDOW(w));
            if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_mapped(w) ||
                (!title.empty() && title != (its_title ? its_title : "")))
                continue;
            FileDialog d;
            d.xid = std::uint32_t(GDK_WINDOW_XID(gtk_widget_get_window(w)));
            d.active = gtk_window_is_active(GTK_WINDOW(w));
            GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(w));
            if (focus && GTK_IS_ENTRY(focus) && gtk_widget_get_mapped(focus))
                d.entry_text = gtk_entry_get_text(GTK_ENTRY(focus));
            dialog = d;
        }
        g_list_free(toplevels);
        return dialog;
    });
    return found.value_or(std::nullopt);
}

// Brings the dialog to the front and sends it xdotool's commands (`key Escape`, `type …`) as a user
// would. Nothing is sent while no such dialog shows, so a key sent again never lands in another
// window once the dialog has closed.
inline bool send_to_file_dialog(const std::string& xdotool_commands, const std::string& title = "") {
    auto dialog = shown_file_dialog(title);
    if (!dialog)
        return false;
    std::string command = "xdotool windowactivate --sync " + std::to_string(dialog->xid) + " " + xdotool_commands;
    return std::system(command.c_str()) == 0;
}

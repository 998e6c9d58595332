#pragma once

#include "framework/main_thread.h"

#include <gtk/gtk.h>

#include <string>

// Whether one of the program's own GTK menus (the tray's) is on the screen, known by
// its first item's label. Asked on the main thread, where GTK's widgets live.
inline bool menu_shown_with(const std::string& first_label) {
    auto shown = framework::call_on_main([first_label] {
        bool found = false;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* l = toplevels; l; l = l->next) {
            GtkWidget* w = GTK_WIDGET(l->data);
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
            if (!gtk_widget_get_mapped(w) || !child || !GTK_IS_MENU(child))
                continue;
            GList* items = gtk_container_get_children(GTK_CONTAINER(child));
            if (items) {
                GtkWidget* inner = gtk_bin_get_child(GTK_BIN(items->data));
                GtkWidget* label = GTK_IS_BOX(inner) ? GTK_WIDGET(gtk_container_get_children(GTK_CONTAINER(inner))->data)
                                                     : inner;
                found = GTK_IS_LABEL(label) && first_label == gtk_label_get_text(GTK_LABEL(label));
            }
            g_list_free(items);
        }
        g_list_free(toplevels);
        return found;
    });
    return shown.value_or(false);
}

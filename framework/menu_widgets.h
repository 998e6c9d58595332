#pragma once

// GTK widgets for the framework's menus; includes GTK, so only for the framework's own units.

#include "framework/internal.h"

namespace framework {

// Fills the shell (a GtkMenu or GtkMenuBar) with the items, children as submenus. Own items hand
// their id to the menu listeners; role items act on the focused window, or on the shell's own
// window when none of ours has the focus. With a group, each hint is also added to it as an
// accelerator, so that menu exporters can read it; the group is never attached to a window, so
// nothing is bound.
void fill_menu_shell(const std::shared_ptr<App::Impl>& app, GtkMenuShell* shell, const std::vector<MenuItem>& items,
                     GtkAccelGroup* hints);

} // namespace framework

#pragma once

#include "framework/app.h"

// The application menu as a menu bar at the top of a window, for desktops without a global menu
// bar. Its hints are shown, not bound: the page keeps its own keys.
namespace framework {

// Puts the application's menu above the window's page; a second call does nothing. Waits for the
// main thread.
Result<void> show_menu_bar(const Window& window);

} // namespace framework

#pragma once

#include "framework/app.h"

#include <functional>

// Windows that stand above everything and hold the keyboard while they are shown, such as a
// full-screen selection that must see Escape whatever window had the focus before.
namespace framework {

// From now on, whenever the window is mapped it takes the keyboard (retrying for about a second
// while another client holds it) and gives it back when it is unmapped or destroyed. An Escape
// press reaching it calls on_escape on the main thread. Waits for the main thread.
Result<void> hold_keyboard_while_shown(const Window& window, std::function<void()> on_escape);

} // namespace framework

#pragma once

#include "framework/app.h"

#include <functional>

// Windows that stand above everything and hold the keyboard while they cover the screen, such as
// a full-screen selection that must see Escape whatever window had the focus before.
namespace framework {

// The window takes the keyboard now (retrying for about a second while another client holds it,
// or while the window is not yet viewable) and keeps it until release_keyboard, an unmap or its
// destruction. An Escape press reaching it calls on_escape on the main thread. Queued from other
// threads.
Result<void> hold_keyboard(const Window& window, std::function<void()> on_escape);
// Gives the keyboard back and stops any retrying; a window that does not hold it is left alone.
// A button still held in the window is let go there, as its release would end up elsewhere.
Result<void> release_keyboard(const Window& window);

} // namespace framework

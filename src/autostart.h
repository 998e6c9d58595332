#pragma once

#include "framework/app.h"

// Launching the program when the user logs in, through the desktop's autostart folder.
namespace autostart {

// True when the login entry exists and is not hidden.
[[nodiscard]] bool is_enabled();
// Writes (on) or removes (off) the login entry; the system's text on failure.
framework::Result<void> set_enabled(framework::App& app, bool on);

} // namespace autostart

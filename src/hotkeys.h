#pragma once

#include "framework/app.h"
#include "settings.h"

#include <string>
#include <vector>

// The global shortcuts.
namespace hotkeys {

// Registers the set shortcuts again; the failures as "accelerator: reason", in registration order.
std::vector<std::string> apply(framework::App& app, const settings::Hotkeys& hotkeys);
// Unregisters every shortcut, while the settings page records a new one.
void suspend(framework::App& app);

} // namespace hotkeys

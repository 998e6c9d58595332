#pragma once

#include "framework/app.h"
#include "settings.h"

// The tray icon "main" and its menu.
namespace tray {

// Builds the tray menu again with the shortcuts as hints; without a tray icon it does nothing.
framework::Result<void> refresh(framework::App& app, const settings::Hotkeys& hotkeys);

} // namespace tray

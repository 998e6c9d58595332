#pragma once

#include "framework/app.h"
#include "settings/settings.h"

// The program's icon in the panel and its menu, which shows the current shortcuts as hints.
namespace tray {

// The 44 x 44 viewfinder, black with alpha 0 or 255, drawn as a symbolic icon.
[[nodiscard]] framework::Icon icon();

[[nodiscard]] framework::Result<framework::Menu> menu(const framework::App& app, const settings::Hotkeys& hotkeys);
// Makes the icon "main" with its menu.
framework::Result<void> create(const framework::App& app, const settings::Hotkeys& hotkeys);
// Replaces the menu of the icon "main"; without that icon it does nothing.
framework::Result<void> refresh(const framework::App& app, const settings::Hotkeys& hotkeys);

} // namespace tray

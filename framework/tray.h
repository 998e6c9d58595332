#pragma once

#include "framework/app.h"

#include <string>
#include <string_view>

// Icons in the desktop's panel, each with a menu. A StatusNotifier item when a StatusNotifier host
// (or at least a watcher, with no XEmbed tray around) is on the session bus, else an XEmbed tray icon;
// chosen again whenever a watcher or host comes or goes or an XEmbed tray starts.
namespace framework {

struct TrayOptions {
    std::string id;
    Icon icon; // straight-alpha RGBA
    // Drawn from its alpha alone: in the panel's foreground colour by hosts that recolour symbolic
    // icons, else black in a white outline, which shows on dark and light panels.
    bool icon_is_template = false;
    std::string tooltip;
    Menu menu;
};

enum class TrayBackend { StatusNotifier, XEmbed };

// Registers the icon under its id for the rest of the process. Waits for the main thread.
Result<void> create_tray_icon(const App& app, TrayOptions options);
[[nodiscard]] bool has_tray_icon(const App& app, std::string_view id);
// Replaces the icon's whole menu. Waits for the main thread.
Result<void> set_tray_menu(const App& app, std::string_view id, Menu menu);
// Which kind the icon became; nothing when there is no such icon.
[[nodiscard]] std::optional<TrayBackend> tray_backend(const App& app, std::string_view id);

} // namespace framework

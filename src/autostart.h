#pragma once

#include "framework/app.h"

#include <filesystem>
#include <string>
#include <string_view>

// Launch at login: an XDG autostart entry for the program's file as found at start-up.
namespace autostart {

// $XDG_CONFIG_HOME/autostart/<application id>.desktop
[[nodiscard]] std::filesystem::path entry_path(const framework::App& app);

// On writes the entry (through a temporary file and a rename), off removes it. The error is the
// system's text for the refusal.
framework::Result<void> set_enabled(const framework::App& app, bool on);
// True exactly when the entry exists, starts this program's file and is not hidden.
[[nodiscard]] bool is_enabled(const framework::App& app);

// The Exec value for a program path: quoted as the Desktop Entry rules ask, "%" doubled, and started
// through env when the path holds a "%" (GLib looks the program up before undoing "%%").
[[nodiscard]] std::string exec_value(std::string_view program);
// The entry's whole text for a program path.
[[nodiscard]] std::string entry_text(std::string_view program);

} // namespace autostart

#pragma once

#include "framework/app.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Start-up, the setup hook and the run and window event handlers.
namespace pixmora_lib {

// Builds the application and runs its event loop for good; returns only when the build failed.
void run();
// The application builder with every part the program hands it, in their order.
[[nodiscard]] framework::Builder builder();

framework::Result<void> setup(framework::App& app);
void on_run_event(framework::App& app, framework::RunEvent& event);
void on_window_event(framework::Window& window, framework::WindowEvent& event);
void menu_event_handler(framework::App& app, const std::string& id);

// The first URL of an open request that names a local file: a file: URL without a host or with
// the local host name, or a plain absolute path. Other schemes are not taken.
[[nodiscard]] std::optional<std::string> first_local_path(const std::vector<std::string>& urls);
// The shot id of a pinned-image window's label: "pin-" followed by an optional "+" and decimal
// digits whose value fits 32 bits.
[[nodiscard]] std::optional<std::uint32_t> pin_shot_id(std::string_view label);

} // namespace pixmora_lib

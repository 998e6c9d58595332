#pragma once

#include "context.h"
#include "framework/app.h"
#include "framework/log.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Start-up, the setup hook and the run and window event handlers.
namespace pixmora_lib {

// A part of the start-up that a test or a benchmark can leave out.
enum class Part {
    Tray,    // the tray icon and its menu
    Hotkeys, // the global shortcuts of the settings
    Welcome, // the welcome page of a first start, and the settings write that marks it shown
    // the overlay windows kept loaded, one per display, for the next capture
    OverlayViews,
};

// The waits tests and benchmarks may change, each through an environment variable that holds a
// whole number of seconds (tests/README.md lists them). Read once, at start; a value that is not
// such a number, or lies outside a knob's range, leaves the program's own wait.
struct Knobs {
    std::optional<std::chrono::seconds> page_arrival;     // PIXMORA_PAGE_ARRIVAL_SECONDS
    std::optional<std::chrono::seconds> restart;          // PIXMORA_RESTART_SECONDS
    std::optional<std::chrono::seconds> page_release;     // PIXMORA_PAGE_RELEASE_SECONDS
    std::optional<std::chrono::seconds> overlay_release;  // PIXMORA_OVERLAY_RELEASE_SECONDS
    std::optional<std::chrono::seconds> clipboard_store;  // PIXMORA_CLIPBOARD_STORE_SECONDS
};
[[nodiscard]] Knobs read_knobs();
// The seconds in `text` when they are a whole number from `least` to a day, else nothing.
[[nodiscard]] std::optional<std::chrono::seconds> parse_seconds(const char* text, long least);

// How the program is put together. The program takes every default; a test or a benchmark names
// what it leaves out or puts in place of a part.
struct Assembly {
    // The pages the windows load; a test may serve pages of its own.
    const framework::AssetTable* assets = &embedded_assets;
    framework::log::Level log_level = framework::log::Level::Info;
    std::vector<Part> left_out;
    // The settings file; none is "settings.json" in the configuration folder.
    std::optional<std::filesystem::path> settings_file;
    // In place of the command table, e.g. one that records each call and passes it on.
    framework::CommandHandler invoke_handler;
    // In place of the menu's own routing of menu and tray items.
    framework::MenuHandler on_menu_event;
    // Runs on the main thread once the program is set up: where a test or a measurement starts.
    framework::SetupHook after_setup;
};

// Builds the application with every part the program hands the framework, in their order; the
// setup runs when the event loop starts.
[[nodiscard]] framework::Result<framework::App> assemble(Assembly assembly = {});
// Builds the application and runs its event loop for good; returns only when the build failed.
void run();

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

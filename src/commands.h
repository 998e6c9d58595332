#pragma once

#include "actions/actions.h"
#include "capture/capture.h"
#include "commands/params.h"
#include "error_text.h"
#include "files.h"
#include "framework/app.h"
#include "imaging/imaging.h"
#include "output.h"
#include "settings/settings.h"
#include "shots.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The commands the pages invoke by name.
namespace commands {

// A command's result, or the text the page receives as its error.
template <class T>
using Reply = std::expected<T, std::string>;

// True when the name is one of the program's commands, which it then carries out and answers
// (some later, from another thread). False leaves the invocation unanswered for the framework.
bool command_handler(framework::Invocation& invocation);
// The names of the commands the handler carries out, in the table's order.
std::vector<std::string_view> command_names();

// The display text of an error, whatever its kind.
using errors::text;

// Shots and exports. These may block (decoding, encoding, files, the clipboard): the handler runs
// them on the worker pool.
Reply<shots::SharedBytes> shot_png(std::uint32_t id, shots::Shots& shots);
// The shot as a PNG fitted into width x height pixels, keeping its aspect, never larger than the
// shot (then the stored bytes as they are): what a page shows while the whole image still loads.
Reply<shots::SharedBytes> shot_preview(std::uint32_t id, std::uint32_t width, std::uint32_t height,
                                       shots::Shots& shots);
std::optional<shots::ShotInfo> pin_shot(const framework::Window& window, shots::Shots& shots);
Reply<void> pin_image(const RequestView& request, framework::App& app, shots::Shots& shots);
Reply<std::optional<std::string>> export_shot(std::uint32_t id, const ExportTarget& target, framework::App& app,
                                              shots::Shots& shots, settings::Store& store);
Reply<std::optional<std::string>> export_image(const RequestView& request, framework::App& app,
                                               settings::Store& store);

// The overlay pages' commands, on the main thread.
std::optional<actions::OverlayInfo> overlay_info(const framework::Window& window, framework::App& app);
Reply<void> overlay_ready(const framework::Window& window, framework::App& app);
// The loupe's block of the calling window's frozen image from image pixel (x, y), 900 bytes.
Reply<std::vector<std::uint8_t>> overlay_loupe(double x, double y, const framework::Window& window, framework::App& app);
void overlay_finish(actions::Selection selection, const framework::Window& window, framework::App& app);

// Settings, windows and the system.
settings::Settings get_settings(framework::App& app, settings::Store& store);
// Blocks on the settings file; the tray and the shortcuts are changed on the main thread.
Reply<std::vector<std::string>> set_settings(settings::Settings settings, framework::App& app,
                                             settings::Store& store);
std::vector<std::string> resume_hotkeys(framework::App& app, settings::Store& store);
Reply<void> run_action(const std::string& id, framework::App& app);
// Reads and decodes the file: not for the main thread.
Reply<void> open_images(const std::vector<std::string>& paths, framework::App& app);
Reply<void> edit_current(framework::App& app, settings::Store& store);
Reply<void> close_window(const framework::Window& window, framework::App& app);
// Opens the folder dialog without waiting; `done` gets the chosen folder, or none when cancelled.
void choose_save_folder(framework::App& app, std::function<void(std::optional<std::string>)> done);
Reply<void> open_screen_access_settings();
// Hands the application over to a new instance; only a failure comes back, through `failed`.
void restart_app(framework::App& app, std::function<void(std::string)> failed);
Reply<void> recognize_text(const RequestView& request, framework::App& app);

} // namespace commands

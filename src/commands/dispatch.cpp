// The command table: one row per command the pages invoke, with its inputs, where it runs, and
// the function that does the work. The glue that turns a row into a handler is in table.h.

#include "commands.h"

#include "capture/x11.h"
#include "clipboard/gtk.h"
#include "commands/table.h"
#include "hotkeys.h"
#include "permission.h"

#include <string_view>
#include <vector>

namespace commands {
namespace {

using namespace table;

const auto id = arg("id", read_u32);
const State<shots::Shots> shots_state{"Shots"};
const State<settings::Store> store{"Store"};

Reply<void> copy_text(const std::string& text) {
    // A write the clipboard refused is not reported as done.
    if (auto copied = clipboard::gtk::write_text(text); !copied)
        return std::unexpected(copied.error());
    return {};
}

std::string screen_access() {
    return permission::screen_access() == permission::ScreenAccess::Granted ? "granted" : "denied";
}

Later choose_folder(framework::App& app, const framework::Invocation& call) {
    choose_save_folder(app, [call](std::optional<std::string> folder) { reply(call, folder); });
    return {};
}

Later restart(framework::App& app, const framework::Invocation& call) {
    restart_app(app, [call](std::string error) { call.reply_error(std::move(error)); });
    return {};
}

const std::vector<Command>& commands() {
    // The pool takes what may block: a 4K PNG is tens of megabytes to copy, files are read and
    // decoded, the clipboard is written. The pages await each reply, so the order of effects they
    // see stays the same. A page may send its settings and read them again without waiting: the
    // settings lane keeps those two in order (the file is flushed to disk before it replaces the
    // old one, which is too long for the main thread).
    static const std::vector<Command> table{
        row("shot_png", Runs::Pool, with(id, shots_state), shot_png),
        row("shot_preview", Runs::Pool, with(id, arg("width", read_u32), arg("height", read_u32), shots_state),
            shot_preview),
        row("shot_info", Runs::Main, with(id, shots_state),
            [](std::uint32_t shot, shots::Shots& shots) { return shots.info(shot); }),
        row("current_shot", Runs::Main, with(shots_state), [](shots::Shots& shots) { return shots.current(); }),
        row("pin_shot", Runs::Main, with(window, shots_state), pin_shot),
        row("pin_image", Runs::Pool, with(request, app, shots_state), pin_image),
        row("export_shot", Runs::Pool, with(id, arg("target", read_export_target), app, shots_state, store),
            export_shot),
        row("export_image", Runs::Pool, with(request, app, store), export_image),
        row("copy_text", Runs::Pool, with(arg("text", read_string)), copy_text),
        row("overlay_info", Runs::Main, with(window, app), overlay_info),
        row("overlay_ready", Runs::Main, with(window, app), overlay_ready),
        row("overlay_loupe", Runs::Main, with(arg("x", read_f64), arg("y", read_f64), window, app), overlay_loupe),
        row("overlay_finish", Runs::Main, with(arg("selection", actions::read_selection), window, app), overlay_finish),
        row("get_settings", Runs::Settings, with(app, store), get_settings),
        row("set_settings", Runs::Settings, with(text_arg("settings", "struct Settings", settings::from_text), app, store),
            set_settings),
        row("suspend_hotkeys", Runs::Main, with(app), [](framework::App& handle) { hotkeys::suspend(handle); }),
        row("resume_hotkeys", Runs::Main, with(app, store), resume_hotkeys),
        row("run_action", Runs::Main, with(arg("id", read_string), app), run_action),
        row("open_images", Runs::Pool, with(arg("paths", read_strings), app), open_images),
        row("edit_current", Runs::Main, with(app, store), edit_current),
        row("close_window", Runs::Main, with(window, app), close_window),
        // The listing may wait 10 seconds and the page asks every 1.5 seconds: a thread of its own
        // keeps these waits off the pool that exports share.
        row("screen_access", Runs::OwnThread, with(), screen_access),
        row("choose_save_folder", Runs::Main, with(app, call), choose_folder),
        row("open_screen_access_settings", Runs::Main, with(), open_screen_access_settings),
        row("restart_app", Runs::Main, with(app, call), restart),
        row("recognize_text", Runs::Pool, with(request, app), recognize_text),
    };
    return table;
}

} // namespace

bool command_handler(framework::Invocation& invocation) {
    for (const Command& command : commands())
        if (command.name == invocation.name()) {
            command.handle(invocation);
            return true;
        }
    return false;
}

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const Command& command : commands())
        names.push_back(command.name);
    return names;
}

} // namespace commands

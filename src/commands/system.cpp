/*
 * Carries out commands on settings, shortcuts, windows, actions and posted images by calling the
 * modules that own them and handing their failures back as error text. Settings come from the
 * shared store, while the launch-at-login state is asked of autostart each time. Saving settings
 * touches autostart first, then the store, the editor window and, if the shortcuts differ, the
 * tray and shortcuts on the main thread. Choosing a folder and restarting answer through the
 * callback they are given.
 */
#include "commands.h"

#include "autostart.h"
#include "commands/posted_image.h"
#include "hotkeys.h"
#include "tray.h"
#include "windows.h"

#include "framework/log.h"
#include "framework/main_thread.h"
#include "framework/open_dialog.h"

#include <glib.h>


namespace commands {
namespace {

constexpr std::string_view log_target = "pixmora_lib::commands";

} // namespace

settings::Settings get_settings(framework::App& app, settings::Store& store) {
    settings::Settings current = store.get();
    // The stored flag is replaced, in this copy only, by what autostart reports now, so the caller
    // sees the real state even if the two differ.
    current.launch_at_login = autostart::is_enabled(app);
    return current;
}

// Succeeds with the list of shortcut failures, empty when there are none. Steps already done are
// not rolled back on an error: if the store refuses the settings, autostart keeps its new state.
Reply<std::vector<std::string>> set_settings(settings::Settings received, framework::App& app,
                                             settings::Store& store) {
    // Read before the store is overwritten, because the shortcut comparison below needs the old
    // values.
    settings::Settings previous = store.get();
    // Compared with the live state rather than with `previous`, so a stored flag that has drifted
    // is still applied and a matching one causes no switch.
    if (autostart::is_enabled(app) != received.launch_at_login) {
        if (auto switched = autostart::set_enabled(app, received.launch_at_login); !switched)
            return std::unexpected(switched.error());
    }
    if (auto stored = store.set(received); !stored)
        return std::unexpected(text(stored.error()));
    // A missing editor is no error: edit_current passes the stored flag to show_editor later.
    if (auto editor = app.get_window("editor")) {
        if (auto set = editor->set_always_on_top(received.always_on_top); !set)
            return std::unexpected(set.error());
    }
    if (previous.hotkeys == received.hotkeys)
        return std::vector<std::string>{};
    // The tray and the shortcut service belong to the main thread.
    struct Outcome {
        framework::Result<void> tray;
        std::vector<std::string> failures;
    };
    // Both results travel back together, so a tray failure does not hide the shortcut failures.
    auto outcome = framework::call_on_main([app, hotkeys = received.hotkeys]() mutable {
        Outcome o;
        o.tray = tray::refresh(app, hotkeys);
        // Shortcuts that work are applied even when the tray could not follow.
        o.failures = hotkeys::apply(app, hotkeys);
        return o;
    });
    if (!outcome)
        return std::unexpected(std::string("Die Kürzel konnten nicht übernommen werden"));
    // A tray failure turns the reply into an error, which has no room for a list, so the shortcut
    // failures are appended: tray error T with failures A and B becomes three lines, T, A and B.
    if (!outcome->tray) {
        std::string message = outcome->tray.error();
        for (const std::string& failure : outcome->failures)
            message += "\n" + failure;
        return std::unexpected(message);
    }
    return std::move(outcome->failures);
}

std::vector<std::string> resume_hotkeys(framework::App& app, settings::Store& store) {
    return hotkeys::apply(app, store.get().hotkeys);
}

Reply<void> run_action(const std::string& id, framework::App& app) {
    auto action = actions::Action::from_id(id);
    if (!action)
        return std::unexpected("Unbekannte Aktion " + id);
    actions::run(app, *action);
    return {};
}

Reply<void> open_images(const std::vector<std::string>& paths, framework::App& app) {
    if (paths.empty())
        return std::unexpected(std::string("Keine Datei"));
    // Only the first path is opened; further ones are ignored without an error.
    auto opened = actions::open_file(app, paths.front());
    if (!opened)
        return std::unexpected(opened.error());
    return {};
}

Reply<void> edit_current(framework::App& app, settings::Store& store) {
    // The thumbnail goes first; if it cannot be hidden, the editor is not shown.
    if (auto thumbnail = app.get_window("thumbnail")) {
        if (auto hidden = thumbnail->hide(); !hidden)
            return std::unexpected(hidden.error());
    }
    settings::Settings current = store.get();
    if (auto shown = windows::show_editor(app, current.always_on_top); !shown)
        return std::unexpected(shown.error());
    return {};
}

Reply<void> close_window(const framework::Window& window, framework::App& app) {
    const std::string& label = window.label();
    // Windows that hide on close are kept and leave through this branch; the rest are destroyed
    // below.
    if (windows::hides_on_close(label)) {
        if (auto hidden = window.hide(); !hidden)
            return std::unexpected(hidden.error());
        if (auto dock = windows::update_dock(app, label); !dock)
            return std::unexpected(dock.error());
        // A recording under way when the window went never sends its resume.
        if (label == "settings")
            hotkeys::resume(app);
        return {};
    }
    if (auto destroyed = window.destroy(); !destroyed)
        return std::unexpected(destroyed.error());
    return {};
}

void choose_save_folder(framework::App& app, std::function<void(std::optional<std::string>)> done) {
    // The dialog answers through its signal, so the main loop never nests.
    framework::choose_folder_dialog(app, {"Ordner für Bildschirmfotos"},
                                    [done = std::move(done)](std::optional<std::string> folder) {
                                        // A folder name is a byte string that need not be UTF-8,
                                        // which a JSON reply requires. Such a choice is logged and
                                        // then reported as no folder; -1 makes GLib read up to the
                                        // terminating zero.
                                        if (folder && !g_utf8_validate(folder->c_str(), -1, nullptr)) {
                                            framework::log::warn(
                                                log_target, "Der gewählte Ordner hat keinen gültigen UTF-8-Namen");
                                            folder.reset();
                                        }
                                        done(std::move(folder));
                                    });
}

// An X11 desktop has no setting that grants screen recording: there is nothing to open.
Reply<void> open_screen_access_settings() { return {}; }

void restart_app(framework::App& app, std::function<void(std::string)> failed) {
    // The framework waits for the new instance off the main thread and answers here only when it
    // did not start; otherwise this process ends without a reply.
    app.restart([failed = std::move(failed)](framework::Result<void> restarted) {
        if (!restarted)
            failed(restarted.error());
    });
}

Reply<void> recognize_text(const RequestView& request, framework::App& app) {
    // No check is passed, so a bad header is reported before the body is decoded.
    auto posted = posted_image<ScaleParams>(request);
    if (!posted)
        return std::unexpected(posted.error());
    auto recognized = actions::recognize_into_clipboard(app, *posted->image);
    if (!recognized)
        return std::unexpected(recognized.error());
    return {};
}

} // namespace commands

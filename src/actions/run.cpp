// Running the ten actions: their ids, the worker thread a capture job runs on, and the check that
// the screen can be read before a capture starts.

#include "actions/internal.h"

#include "framework/log.h"
#include "framework/thread.h"
#include "permission.h"
#include "windows.h"

#include <array>

namespace actions {
namespace {

using namespace detail;

// Read in both directions: Action::from_id searches by text, Action::id by value, and the first
// match wins, so a value or text entered twice would hide its later row. A new action needs a row
// here and a case in run.
constexpr std::array<std::pair<Action::Value, std::string_view>, 10> action_ids{{
    {Action::CaptureFullscreen, "capture-fullscreen"},
    {Action::CaptureArea, "capture-area"},
    {Action::CaptureRepeatArea, "capture-repeat-area"},
    {Action::CaptureAnyWindow, "capture-any-window"},
    {Action::CaptureActiveWindow, "capture-active-window"},
    {Action::RecognizeText, "recognize-text"},
    {Action::ShowApp, "show-app"},
    {Action::LoadClipboard, "load-clipboard"},
    {Action::OpenFile, "open-file"},
    {Action::ShowSettings, "settings"},
}};

} // namespace

// The match is exact and case-sensitive: "settings" gives ShowSettings, "Settings" gives nullopt.
std::optional<Action> Action::from_id(std::string_view id) {
    for (const auto& [value, text] : action_ids)
        if (text == id)
            return Action(value);
    return std::nullopt;
}

std::string_view Action::id() const {
    for (const auto& [v, text] : action_ids)
        if (v == value)
            return text;
    // An action without a row in the table has an empty id.
    return {};
}

std::string_view mode_name(OverlayMode mode) {
    switch (mode) {
    case OverlayMode::Area: return "area";
    case OverlayMode::Window: return "window";
    case OverlayMode::Ocr: return "ocr";
    }
    return "area";
}

// Returns as soon as the thread is started; the job's outcome reaches the user from the worker.
// The task holds its own copy of the app, since the detached thread can outlive the caller's
// reference.
void in_background(const framework::App& app, Job job) {
    auto task = [app = framework::App(app), job = std::move(job)]() mutable {
        // A returned error and a thrown exception both end in report_failure, so the memory
        // release below follows a failed job too.
        try {
            if (auto result = job(app); !result)
                report_failure(result.error());
        } catch (const std::exception& e) {
            report_failure(e.what());
        } catch (...) {
            report_failure("Unbekannter Fehler");
        }
        app.release_memory_soon();
    };
    // No thread could be made: the job cannot run, and the user hears why.
    auto started = framework::start_detached_thread({"capture-job", log_target, "Aufnahme"}, std::move(task));
    if (!started)
        report_failure(started.error());
}

// The permission is asked when the wrapped job runs, on its worker thread, not when it is wrapped.
// Without access the job is dropped, not queued: the user has to start the action again.
Job with_screen_access(Job job) {
    return [job = std::move(job)](framework::App& app) -> Result<void> {
        if (permission::screen_access() == permission::ScreenAccess::Granted)
            return job(app);
        return windows::show_permission(app);
    };
}

void run(const framework::App& app, Action action) {
    // Jobs that read the screen go through this helper; loading the clipboard or a file skips the
    // permission check. For the three overlay modes the job ends once the overlay is open, and the
    // selection is handled by a second job from finish_overlay.
    auto screen = [&](Job job) { in_background(app, with_screen_access(std::move(job))); };
    switch (action.value) {
    case Action::CaptureFullscreen: screen(capture_fullscreen); break;
    case Action::CaptureArea: screen([](framework::App& a) { return start_overlay(a, OverlayMode::Area); }); break;
    case Action::CaptureRepeatArea: screen(repeat_area); break;
    case Action::CaptureAnyWindow:
        screen([](framework::App& a) { return start_overlay(a, OverlayMode::Window); });
        break;
    case Action::CaptureActiveWindow: screen(capture_active_window); break;
    case Action::RecognizeText: screen([](framework::App& a) { return start_overlay(a, OverlayMode::Ocr); }); break;
    case Action::ShowApp:
        // Runs on the caller's thread, and a failure is only logged.
        if (auto shown = windows::show_editor(app, settings_copy(app).always_on_top); !shown)
            framework::log::error(log_target, shown.error());
        break;
    case Action::LoadClipboard: in_background(app, load_clipboard); break;
    case Action::OpenFile: in_background(app, pick_and_open_file); break;
    case Action::ShowSettings:
        if (auto shown = windows::show_settings(app); !shown)
            framework::log::error(log_target, shown.error());
        break;
    }
}

} // namespace actions

#include "hotkeys.h"

#include "framework/log.h"

#include <atomic>

namespace hotkeys {
namespace {

constexpr std::string_view target = "pixmora_lib::hotkeys";

// Whether the bindings were removed by suspend and not bound again since.
struct Suspension {
    std::atomic<bool> active{false};
};

std::shared_ptr<Suspension> suspension_of(const framework::App& app) {
    if (auto found = app.state<Suspension>())
        return found;
    app.manage(std::make_shared<Suspension>());
    // Another thread may have added its own first: that one counts.
    return app.state<Suspension>();
}

void unregister_all(const framework::App& app) {
    if (auto done = framework::unregister_all_shortcuts(app); !done)
        framework::log::warn(target, "Kürzel konnten nicht gelöst werden: " + done.error());
}

} // namespace

std::vector<Binding> bindings(const settings::Hotkeys& hotkeys) {
    using A = actions::Action;
    const std::pair<A, const std::optional<std::string>*> fields[] = {
        {A::CaptureFullscreen, &hotkeys.fullscreen},     {A::CaptureArea, &hotkeys.area},
        {A::CaptureRepeatArea, &hotkeys.repeat_area},    {A::CaptureAnyWindow, &hotkeys.any_window},
        {A::CaptureActiveWindow, &hotkeys.active_window}, {A::RecognizeText, &hotkeys.ocr},
        {A::ShowApp, &hotkeys.show_app},
    };
    std::vector<Binding> list;
    for (const auto& [action, text] : fields)
        if (*text)
            list.push_back({action, **text});
    return list;
}

std::vector<std::string> apply(const framework::App& app, const settings::Hotkeys& hotkeys) {
    suspension_of(app)->active = false;
    unregister_all(app);
    std::vector<std::string> failures;
    for (const Binding& binding : bindings(hotkeys)) {
        auto combination = framework::parse_accelerator(binding.accelerator);
        if (!combination) {
            failures.push_back(std::string(binding.accelerator) + ": " + combination.error());
            continue;
        }
        auto registered = framework::register_shortcut(app, *combination, shortcut_handler{binding.action});
        if (!registered)
            failures.push_back(std::string(binding.accelerator) + ": " + registered.error());
    }
    return failures;
}

void suspend(const framework::App& app) {
    suspension_of(app)->active = true;
    unregister_all(app);
}

bool suspended(const framework::App& app) { return suspension_of(app)->active; }

void resume(const framework::App& app) {
    // Nothing was removed: taking every grab again would leave a moment in which a press of a
    // shortcut reaches the focused window instead.
    if (!suspension_of(app)->active.exchange(false))
        return;
    auto store = app.state<settings::Store>();
    if (!store)
        return;
    for (const std::string& failure : apply(app, store->get().hotkeys))
        framework::log::warn(target, "Kürzel nicht verfügbar: " + failure);
}

void shortcut_handler::operator()(framework::App& app, const framework::KeyCombination&,
                                  const framework::ShortcutEvent& event) const {
    if (event.state == framework::ShortcutState::Pressed)
        actions::run(app, action);
}

} // namespace hotkeys

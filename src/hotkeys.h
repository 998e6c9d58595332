#pragma once

#include "actions/actions.h"
#include "framework/app.h"
#include "framework/shortcuts.h"
#include "settings/settings.h"

#include <string>
#include <string_view>
#include <vector>

// The user's global shortcuts, each bound system-wide to one action.
namespace hotkeys {

// An action and its accelerator text, borrowed from the Hotkeys value it was taken from.
struct Binding {
    actions::Action action;
    std::string_view accelerator;
};

// The seven fields in their fixed order, unset ones left out.
[[nodiscard]] std::vector<Binding> bindings(const settings::Hotkeys& hotkeys);

// Replaces every binding with those of hotkeys. Returns one failure text per binding that could
// not be bound, in binding order: the accelerator text as stored, ": ", the reason.
[[nodiscard]] std::vector<std::string> apply(const framework::App& app, const settings::Hotkeys& hotkeys);
// Removes every binding until the next apply.
void suspend(const framework::App& app);
// Binds the stored shortcuts again after a suspension that its page can no longer end (the settings
// window was hidden while it recorded); each failure is logged as a warning, as at start-up. Does
// nothing when no suspension is under way.
void resume(const framework::App& app);
// True from suspend until the next apply or resume.
[[nodiscard]] bool suspended(const framework::App& app);

// Made once per binding: a press runs its action, a release does nothing.
struct shortcut_handler {
    actions::Action action;
    void operator()(framework::App& app, const framework::KeyCombination& shortcut,
                    const framework::ShortcutEvent& event) const;
};

} // namespace hotkeys

#pragma once

#include "framework/accelerator.h"
#include "framework/app.h"

#include <cstdint>
#include <functional>
#include <memory>

// System-wide key combinations: pressed in any application, they call their handler on the main
// thread. Each combination is grabbed on the X root window for every CapsLock, NumLock and
// ScrollLock state, and grabbed again when the keyboard mapping changes.
namespace framework {

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
    std::uint32_t id = 0; // given at registration
    ShortcutState state = ShortcutState::Pressed;
};

using ShortcutHandler = std::function<void(App&, const KeyCombination&, const ShortcutEvent&)>;

// The facility itself; register it before the build so that it exists once the app does.
[[nodiscard]] std::unique_ptr<Plugin> global_shortcut_plugin();

// Each of these runs on the main thread: called there it takes effect at once, from another thread
// it waits for the main thread's answer.
//
// Fails when another client holds the combination, when it is registered already, or when the
// keyboard has no key for it. On success the handler is kept until unregister_all_shortcuts.
Result<std::uint32_t> register_shortcut(const App& app, const KeyCombination& combination,
                                        ShortcutHandler handler);
Result<void> unregister_all_shortcuts(const App& app);

} // namespace framework

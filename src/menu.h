#pragma once

#include "framework/app.h"

#include <string>

// The application menu and the routing of menu and tray items.
namespace menu {

[[nodiscard]] framework::Result<framework::Menu> build(framework::App& app);
// An action id runs its action; "menu:" and an editor command goes to the focused window as the
// event "menu"; any other id is ignored.
void handle(framework::App& app, const std::string& id);

} // namespace menu

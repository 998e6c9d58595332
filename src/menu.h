#pragma once

#include "framework/app.h"

#include <string>

// The application menu and the routing of menu and tray items.
namespace menu {

[[nodiscard]] framework::Result<framework::Menu> build(framework::App& app);
void handle(framework::App& app, const std::string& id);

} // namespace menu

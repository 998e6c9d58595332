#pragma once

#include "framework/app.h"

#include <string_view>

// The program's windows and the Dock policy.
namespace windows {

// Recomputes the activation policy after the window labelled closing_label went away.
framework::Result<void> update_dock(framework::App& app, std::string_view closing_label);

} // namespace windows

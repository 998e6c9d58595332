#pragma once

#include "framework/app.h"

#include <string>

// The user actions and their background jobs.
namespace actions {

// Opens an image file in the editor, on the calling thread.
framework::Result<void> open_file(framework::App& app, const std::string& path);

} // namespace actions

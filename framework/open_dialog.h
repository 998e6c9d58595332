#pragma once

#include "framework/app.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The native dialog that picks one file to open, for native code.
namespace framework {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot, matched in any case
};

struct OpenDialogOptions {
    std::string title;
    std::vector<FileFilter> filters;
};

// Shows the dialog on the main thread without a nested main loop and returns at once; done is
// called on the main thread with the chosen file's URI, or none when the dialog was cancelled.
void open_file_dialog(const App& app, OpenDialogOptions options, std::function<void(std::optional<std::string>)> done);

} // namespace framework

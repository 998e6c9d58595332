#pragma once

#include "framework/app.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The native dialogs that native code opens: one file to open, or one folder. (The pages' save
// dialog is the dialog plugin's.)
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

struct FolderDialogOptions {
    std::string title;
};

// The same for a folder, without a parent and not modal; done gets the folder's path as the file
// system names it (not necessarily UTF-8), or none when the dialog was cancelled.
void choose_folder_dialog(const App& app, FolderDialogOptions options,
                          std::function<void(std::optional<std::string>)> done);

} // namespace framework

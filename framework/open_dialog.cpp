// The native open and folder dialogs: each answers through its "response" signal, which hands the
// chosen file or folder to the caller's callback and releases the dialog.

#include "framework/open_dialog.h"

#include "framework/guard.h"
#include "framework/internal.h"
#include "framework/main_thread.h"

#include <cctype>

namespace framework {
namespace {

// What a shown dialog holds until it answers.
struct Pending {
    GObjectPtr<GtkFileChooserNative> dialog; // the reference made with the dialog
    // The answer read from the chooser once the user accepted it.
    std::optional<std::string> (*chosen)(GtkFileChooser*);
    std::function<void(std::optional<std::string>)> done;
};

std::optional<std::string> chosen_uri(GtkFileChooser* chooser) {
    if (GCharPtr uri{gtk_file_chooser_get_uri(chooser)})
        return std::string(uri.get());
    return std::nullopt;
}

std::optional<std::string> chosen_path(GtkFileChooser* chooser) {
    if (GCharPtr path{gtk_file_chooser_get_filename(chooser)})
        return std::string(path.get());
    return std::nullopt;
}

// "png" matches "*.[pP][nN][gG]": GTK's patterns are case-sensitive.
std::string any_case_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(u));
            pattern += static_cast<char>(std::toupper(u));
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
    // Released on every path; the signal's emission holds the dialog until it returns.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    guarded("framework", "Antwort des Dialogs", [&] {
        std::optional<std::string> answer;
        if (response == GTK_RESPONSE_ACCEPT)
            answer = pending->chosen(GTK_FILE_CHOOSER(dialog));
        pending->done(std::move(answer));
    });
}

// Shows the dialog, which owns what it needs until its answer.
void show(std::unique_ptr<Pending> pending) {
    GtkNativeDialog* native = GTK_NATIVE_DIALOG(pending->dialog.get());
    g_signal_connect(native, "response", G_CALLBACK(on_response), pending.release());
    gtk_native_dialog_show(native);
}

} // namespace

void open_file_dialog(const App&, OpenDialogOptions options, std::function<void(std::optional<std::string>)> done) {
    post_to_main([options = std::move(options), done = std::move(done)]() mutable {
        GObjectPtr<GtkFileChooserNative> dialog(gtk_file_chooser_native_new(
            options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
        gtk_file_chooser_set_select_multiple(chooser, FALSE);
        for (const FileFilter& f : options.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const std::string& extension : f.extensions)
                gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
            gtk_file_chooser_add_filter(chooser, filter); // takes the floating reference
        }
        show(std::make_unique<Pending>(Pending{std::move(dialog), chosen_uri, std::move(done)}));
    });
}

void choose_folder_dialog(const App&, FolderDialogOptions options,
                          std::function<void(std::optional<std::string>)> done) {
    post_to_main([options = std::move(options), done = std::move(done)]() mutable {
        GObjectPtr<GtkFileChooserNative> dialog(gtk_file_chooser_native_new(
            options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), FALSE);
        show(std::make_unique<Pending>(Pending{std::move(dialog), chosen_path, std::move(done)}));
    });
}

} // namespace framework

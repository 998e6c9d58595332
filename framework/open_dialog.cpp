#include "framework/open_dialog.h"

#include "framework/internal.h"
#include "framework/main_thread.h"

#include <cctype>

namespace framework {
namespace {

struct PendingOpen {
    GtkFileChooserNative* dialog = nullptr;
    std::function<void(std::optional<std::string>)> done;
};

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
    std::unique_ptr<PendingOpen> pending(static_cast<PendingOpen*>(data));
    GObjectPtr<GtkFileChooserNative> owned(pending->dialog); // the reference made with the dialog
    std::optional<std::string> uri;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GCharPtr chosen{gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))})
            uri = chosen.get();
    }
    try {
        pending->done(std::move(uri));
    } catch (const std::exception& e) {
        log::error("framework", std::string("Open dialog handler failed: ") + e.what());
    } catch (...) {
    }
}

} // namespace

void open_file_dialog(const App&, OpenDialogOptions options, std::function<void(std::optional<std::string>)> done) {
    post_to_main([options = std::move(options), done = std::move(done)]() mutable {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title.c_str(), nullptr,
                                                                   GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, FALSE);
        for (const FileFilter& f : options.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const std::string& extension : f.extensions)
                gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
            gtk_file_chooser_add_filter(chooser, filter); // takes the floating reference
        }
        auto* pending = new PendingOpen{dialog, std::move(done)};
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
}

} // namespace framework

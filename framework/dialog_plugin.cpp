/*
 * Answers a page's request to save a file with GTK's native chooser. The request's JSON arguments
 * set up the dialog, which is shown without waiting; the reply is sent later, when the response
 * signal arrives. Until then the dialog's reference and the heap copy of the invocation belong to
 * that handler, which turns the response into a JSON path, null or an error. The plugin object
 * itself contributes just a name and an init that does nothing.
 */
#include "framework/internal.h"

#include "framework/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace framework {
namespace {

class DialogPlugin final : public Plugin {
public:
    std::string name() const override { return "dialog"; }
    Result<void> init(App&) override { return {}; }
};

// Entries that are not objects are skipped, and so are extensions that are not strings; a filter
// without a string name gets an empty one.
void add_filters(GtkFileChooser* chooser, const nlohmann::json& filters) {
    for (const auto& f : filters) {
        if (!f.is_object())
            continue;
        GtkFileFilter* filter = gtk_file_filter_new(); // floating: the chooser takes it
        std::string name;
        if (auto n = f.find("name"); n != f.end() && n->is_string())
            name = n->get<std::string>();
        gtk_file_filter_set_name(filter, name.c_str());
        if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array())
            for (const auto& e : *ext)
                if (e.is_string()) {
                    std::string pattern = "*." + e.get<std::string>();
                    gtk_file_filter_add_pattern(filter, pattern.c_str());
                    // The upper-case form is added so that PHOTO.PNG is listed too: "png" gives
                    // *.png and *.PNG, while "7Z" is its own upper case and gives one pattern.
                    std::string upper = pattern;
                    std::transform(upper.begin(), upper.end(), upper.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                    if (upper != pattern)
                        gtk_file_filter_add_pattern(filter, upper.c_str());
                }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// The chosen file as a JSON string, or null (cancelled, or a name JSON cannot carry).
std::string save_answer(GtkFileChooser* chooser, gint response) {
    if (response != GTK_RESPONSE_ACCEPT)
        return "null";
    GCharPtr file(gtk_file_chooser_get_filename(chooser));
    // GTK returns null when the choice has no local path.
    if (!file)
        return "null";
    std::string path(file.get());
    // Checked first because dump() throws on a string that is not valid UTF-8.
    if (!utf8::valid(path)) {
        log::warn("framework", "Chosen file left out: its name is not valid UTF-8");
        return "null";
    }
    return nlohmann::json(path).dump();
}

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
    // Both owners are set up before anything can throw, so the invocation and the dialog are freed
    // on every way out.
    std::unique_ptr<Invocation> invocation(static_cast<Invocation*>(data));
    GObjectPtr<GtkFileChooserNative> owned(GTK_FILE_CHOOSER_NATIVE(dialog));
    try {
        invocation->reply_json(save_answer(GTK_FILE_CHOOSER(dialog), response));
    } catch (const std::exception& e) {
        invocation->reply_error(e.what());
    } catch (...) {
        invocation->reply_error("the save dialog failed");
    }
}

} // namespace

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

void save_dialog(const std::shared_ptr<Window::Impl>& w, const std::string& args_json, Invocation invocation) {
    // With exceptions off, malformed JSON yields a discarded value, which is no object and so
    // counts as empty arguments.
    nlohmann::json args = nlohmann::json::parse(args_json, nullptr, false);
    if (!args.is_object())
        args = nlohmann::json::object();
    GObjectPtr<GtkFileChooserNative> dialog(gtk_file_chooser_native_new(nullptr, GTK_WINDOW(w->window),
                                                                        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr,
                                                                        nullptr));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (auto it = args.find("defaultPath"); it != args.end() && it->is_string()) {
        std::string path = it->get<std::string>();
        std::filesystem::path p(path);
        // "/home/a/b.png" opens /home/a with b.png filled in; a relative path is only a suggested
        // name and leaves the folder to GTK.
        if (p.is_absolute()) {
            gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else if (!path.empty()) {
            gtk_file_chooser_set_current_name(chooser, path.c_str());
        }
    }
    if (auto it = args.find("filters"); it != args.end() && it->is_array())
        add_filters(chooser, *it);
    // The dialog's own reference goes to the response handler, which answers the call.
    GtkNativeDialog* native = GTK_NATIVE_DIALOG(dialog.release());
    // The invocation moves to the heap because this function returns before the user has answered.
    g_signal_connect(native, "response", G_CALLBACK(on_save_response), new Invocation(std::move(invocation)));
    gtk_native_dialog_set_modal(native, TRUE);
    gtk_native_dialog_show(native);
}

} // namespace framework

/*
 * Makes the process the single owner of its application id, or hands its files to the instance
 * that already is. Registration either returns with the start files stored in startup_urls or
 * forwards them and ends the process. Later requests arrive as GApplication signals: once the app
 * has launched they reach its run handler, while before that files are collected and plain
 * activations are dropped. Losing the id ends this instance.
 */
#include "framework/internal.h"

#include "framework/guard.h"
#include "framework/handles.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace framework {
namespace {

void run_handler(App::Impl& app, RunEvent& event) {
    if (app.run_handler) {
        App handle = app.handle();
        app.run_handler(handle, event);
    }
}

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) noexcept {
    auto* app = static_cast<App::Impl*>(data);
    guarded("framework", "Öffnen-Anfrage", [&] {
        RunEvent event;
        event.kind = RunEvent::Kind::Open;
        for (gint i = 0; i < count; ++i) {
            GCharPtr uri(g_file_get_uri(files[i]));
            // A file without a URI adds an empty string, so the list keeps one entry per file.
            event.urls.emplace_back(uri ? uri.get() : "");
        }
        if (!app->launched) {
            app->startup_urls.insert(app->startup_urls.end(), event.urls.begin(), event.urls.end());
            return;
        }
        run_handler(*app, event);
    });
}

void on_activate(GApplication*, gpointer data) noexcept {
    auto* app = static_cast<App::Impl*>(data);
    guarded("framework", "Erneutes Aktivieren", [&] {
        if (!app->launched)
            return;
        RunEvent event;
        event.kind = RunEvent::Kind::Reopen;
        run_handler(*app, event);
    });
}

// Another instance took the id over (a restart's new instance): this one ends.
gboolean on_name_lost(GApplication*, gpointer data) noexcept {
    auto* app = static_cast<App::Impl*>(data);
    bool handed_over = guarded_or(false, "framework", "Übergabe an die neue Instanz", [&] {
        restart_took_over(*app);
        return true;
    });
    // If the handover threw, this instance still has to end, since the id is no longer its own.
    if (!handed_over)
        app->quit(0);
    // TRUE marks the signal as handled, so GApplication does not also run its default quit.
    return TRUE;
}

std::vector<GFilePtr> files_from_args(const std::vector<std::string>& args) {
    std::vector<GFilePtr> files;
    // Starts at 1 because the first argument is the program itself: a launch with two files has
    // three arguments and gives two entries.
    for (std::size_t i = 1; i < args.size(); ++i)
        files.emplace_back(g_file_new_for_commandline_arg(args[i].c_str()));
    return files;
}

} // namespace

const char* const replace_instance_variable = "FRAMEWORK_REPLACE_INSTANCE";

Result<void> register_single_instance(App::Impl& app) {
    const std::string& id = app.context.identifier;
    if (!g_application_id_is_valid(id.c_str()))
        return std::unexpected("Ungültige Anwendungs-ID: " + id);
    g_set_prgname(id.c_str());
    g_set_application_name(app.context.product_name.c_str());
    // A restart's new instance takes the id from the running one in one step, so no launch in
    // between finds the id free.
    auto flags = GApplicationFlags(G_APPLICATION_HANDLES_OPEN | G_APPLICATION_ALLOW_REPLACEMENT);
    // Replacing works only because the running instance registered with
    // G_APPLICATION_ALLOW_REPLACEMENT.
    if (app.replacing)
        flags = GApplicationFlags(flags | G_APPLICATION_REPLACE);
    app.gapp.reset(g_application_new(id.c_str(), flags));
    // Connected before registering, because other processes can send requests as soon as the id is
    // owned.
    g_signal_connect(app.gapp.get(), "open", G_CALLBACK(on_open), &app);
    g_signal_connect(app.gapp.get(), "activate", G_CALLBACK(on_activate), &app);
    g_signal_connect(app.gapp.get(), "name-lost", G_CALLBACK(on_name_lost), &app);
    ErrorSlot error;
    if (!g_application_register(app.gapp.get(), nullptr, error.out()))
        return std::unexpected("Anwendung nicht registrierbar: " + error.message());
    std::vector<GFilePtr> files = files_from_args(app.argv);
    if (g_application_get_is_remote(app.gapp.get())) {
        // Another instance runs: it takes the files; this launch ends here.
        std::vector<GFile*> raw;
        for (auto& f : files)
            raw.push_back(f.get());
        if (raw.empty())
            g_application_activate(app.gapp.get());
        else
            g_application_open(app.gapp.get(), raw.data(), static_cast<gint>(raw.size()), "");
        // Forwarding only queues a message on the bus connection; without this flush _exit could
        // drop it.
        if (GDBusConnection* bus = g_application_get_dbus_connection(app.gapp.get()))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        // _exit runs no exit handlers and leaves stdio buffers unwritten, so they are flushed by
        // hand.
        std::fflush(nullptr);
        _exit(0);
    }
    // The files this instance was started with arrive as an open request once it has launched.
    for (auto& f : files) {
        GCharPtr uri(g_file_get_uri(f.get()));
        app.startup_urls.emplace_back(uri ? uri.get() : "");
    }
    return {};
}

} // namespace framework

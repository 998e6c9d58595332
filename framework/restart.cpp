/*
 * Replaces the running program with a fresh instance of itself. A request is checked and spawned
 * on the main thread and then waits in app.restart until the new instance takes the application
 * id, the child exits, or the timeout fires. Each of these goes through finish_restart, which
 * empties app.restart first, so a request is answered once. Only success ends this instance; after
 * a failure it goes on running.
 */
#include "framework/internal.h"
#include "framework/guard.h"

#include "framework/main_thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace framework {

// A new instance on its way; main thread only.
struct PendingRestart {
    pid_t child = 0;
    std::function<void(Result<void>)> done;
    guint timeout = 0;
};

namespace {

// A wait of 5 s gives 5000. Zero or less becomes 1, and a value beyond guint becomes G_MAXUINT
// instead of wrapping.
guint start_timeout_ms(const App::Impl& app) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(app.context.restart_wait).count();
    return static_cast<guint>(std::clamp<std::int64_t>(ms, 1, G_MAXUINT));
}
// Without a session bus there is no id to watch: a child still alive after this counts as started.
constexpr guint busless_grace_ms = 500;

// readlink writes no terminator, so the string is built from the returned length; an error yields
// an empty string.
std::string read_program_link() {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
}

// Read while loading, before main: later the file may have been replaced.
[[maybe_unused]] const bool program_resolved_at_start = !program_path().empty();

void finish_restart(App::Impl& app, Result<void> result) {
    // Moved out before done runs, so done may already ask for another restart after a failure.
    std::shared_ptr<PendingRestart> pending = std::move(app.restart);
    if (!pending)
        return;
    if (pending->timeout)
        g_source_remove(pending->timeout);
    bool started = result.has_value();
    guarded("framework", "Abschluss des Neustarts", [&] {
        if (pending->done)
            pending->done(std::move(result));
    });
    if (started)
        app.quit(0);
}

void on_child_exit(GPid pid, gint, gpointer data) noexcept {
    auto* app = static_cast<App::Impl*>(data);
    g_spawn_close_pid(pid);
    // The watch outlives its request, so the pid is compared: a late exit must not fail a newer
    // restart.
    if (app->restart && app->restart->child == pid)
        finish_restart(*app, std::unexpected(std::string("Die neue Instanz endete, bevor sie startete")));
}

// With a bus, reaching this point means the id was not taken in time, and the child is killed so
// that it does not come up beside this instance. Without one, survival counts as success.
gboolean on_start_timeout(gpointer data) noexcept {
    auto* app = static_cast<App::Impl*>(data);
    if (!app->restart)
        return G_SOURCE_REMOVE;
    // The return value removes this source, so finish_restart must not remove it by its id too.
    app->restart->timeout = 0;
    if (!g_application_get_dbus_connection(app->gapp.get())) {
        finish_restart(*app, {});
        return G_SOURCE_REMOVE;
    }
    ::kill(app->restart->child, SIGKILL);
    finish_restart(*app, std::unexpected(std::string("Die neue Instanz startete nicht rechtzeitig")));
    return G_SOURCE_REMOVE;
}

void start_restart(App::Impl& app, std::function<void(Result<void>)> done) {
    auto fail = [&](std::string text) {
        if (done)
            done(std::unexpected(std::move(text)));
    };
    if (app.restart)
        return fail("Ein Neustart läuft bereits");
    std::string exe = program_path();
    if (exe.empty())
        return fail("Das Programm wurde nicht gefunden");
    // Only the program's name: the files of the first launch were opened then and are not opened
    // again.
    std::vector<std::string> args{app.argv.empty() ? exe : app.argv.front()};
    std::vector<char*> cargs;
    for (auto& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    // The new instance learns from its environment that it is to take the id over.
    std::string replace = std::string(replace_instance_variable) + "=" + app.context.identifier;
    // An inherited entry is left out, as when this instance came from a restart itself, so the
    // child sees the variable once.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with(std::string(replace_instance_variable) + "="))
            env.push_back(*e);
    env.push_back(replace.data());
    env.push_back(nullptr);
    pid_t child = 0;
    if (int rc = ::posix_spawn(&child, exe.c_str(), nullptr, nullptr, cargs.data(), env.data()); rc != 0)
        return fail(std::string("Die neue Instanz ließ sich nicht starten: ") + std::strerror(rc));
    auto pending = std::make_shared<PendingRestart>();
    pending->child = child;
    // Moved only after the spawn succeeded, because fail still needs done until then.
    pending->done = std::move(done);
    bool bus = g_application_get_dbus_connection(app.gapp.get()) != nullptr;
    pending->timeout = g_timeout_add(bus ? start_timeout_ms(app) : busless_grace_ms, on_start_timeout, &app);
    app.restart = pending;
    g_child_watch_add(child, on_child_exit, &app);
}

} // namespace

const std::string& program_path() {
    static const std::string path = read_program_link();
    return path;
}

void restart_took_over(App::Impl& app) {
    // With no request pending, another launch took the id and there is nobody to answer.
    if (app.restart) {
        finish_restart(app, {});
        return;
    }
    log::info("framework", "Eine andere Instanz hat die Anwendungs-ID übernommen");
    app.quit(0);
}

void App::restart(std::function<void(Result<void>)> done) const {
    auto impl = impl_;
    auto start = [impl, done = std::move(done)]() mutable { start_restart(*impl, std::move(done)); };
    if (on_main_thread())
        start();
    else
        post_to_main(std::move(start));
}

Result<void> App::restart() const {
    // Blocking here would stop the main loop that delivers all three outcomes, and the wait would
    // never end.
    if (on_main_thread())
        return std::unexpected(std::string("Ein Neustart wartet auf die neue Instanz: auf dem Hauptthread nur mit restart(done)"));
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto answer = promise->get_future();
    restart([promise](Result<void> result) { promise->set_value(std::move(result)); });
    return answer.get();
}

} // namespace framework

/*
 * Carries the program from its setup to the end of the process, and implements the App handle
 * through which other code reaches the shared Impl. The tables of windows, states and X ids each
 * have their own mutex, while exit requests and menu events are posted to the main loop. run
 * starts that loop and quit stops it; run then shuts down the plugins and ends the process without
 * returning.
 */
#include "framework/internal.h"

#include "framework/guard.h"
#include "framework/main_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib-unix.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

namespace framework {
namespace {

// GLib calls this from the main loop, not inside the signal handler, so it may take locks and call
// the program's handler. If the request does not complete, asked is false and quit ends the loop
// without asking.
gboolean on_quit_signal(gpointer data) noexcept {
    auto app = static_cast<std::weak_ptr<App::Impl>*>(data)->lock();
    if (!app)
        return G_SOURCE_REMOVE; // the start failed; the default action is back for the next signal
    bool asked = guarded_or(false, "framework", "Beenden-Anfrage", [&] {
        app->request_exit(0);
        return true;
    });
    if (!asked)
        app->quit(0);
    return G_SOURCE_CONTINUE;
}

} // namespace

// Each signal owns a weak pointer on the heap, freed by the destroy callback; being weak, it does
// not keep the App alive.
void watch_quit_signals(const std::shared_ptr<App::Impl>& app) {
    for (int signal : {SIGTERM, SIGINT})
        g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal, on_quit_signal, new std::weak_ptr<App::Impl>(app),
                               [](gpointer p) noexcept { delete static_cast<std::weak_ptr<App::Impl>*>(p); });
}

std::string ipc_endpoint(std::string_view scheme) { return std::string(scheme) + "://localhost/ipc/"; }

bool label_matches(std::string_view pattern, std::string_view label) {
    // Glob with "*" only; iterative with one backtrack point.
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        // The star is tested before a literal match, or a "*" in the label would use it up as a
        // plain character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more character and tries the rest again. With "a*c" and
            // "abcc" it takes nothing, then "b", then "bc", after which the final "c" matches.
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// The copied pointer keeps the Impl alive after the lock is released; null means the label is not
// in the map.
std::shared_ptr<Window::Impl> window_impl(const Window& window) {
    auto app = window.app().impl();
    std::lock_guard lock(app->windows_mutex);
    auto it = app->windows.find(window.label());
    return it == app->windows.end() ? nullptr : it->second;
}

void add_own_xid(App::Impl& app, std::uint32_t xid) {
    std::lock_guard lock(app.xids_mutex);
    app.xids.push_back(xid);
}

void remove_own_xid(App::Impl& app, std::uint32_t xid) {
    std::lock_guard lock(app.xids_mutex);
    std::erase(app.xids, xid);
}

// The status is set before the loop stops, because run reads it right after. With no loop yet, the
// quitting flag tells run not to start one.
void App::Impl::quit(int code) {
    exit_status = code;
    quitting = true;
    if (loop)
        g_main_loop_quit(loop.get());
}

// Once quitting is set, the handler is not asked again and the first exit code stands. Unless the
// handler prevents it, the program quits, with 0 when no code was given.
void App::Impl::request_exit(std::optional<int> code) {
    if (quitting)
        return;
    RunEvent event;
    event.kind = RunEvent::Kind::ExitRequested;
    event.exit_code = code;
    guarded("framework", "Beenden", [&] {
        if (run_handler) {
            App self = handle();
            run_handler(self, event);
        }
    });
    if (!event.exit_prevented)
        quit(code.value_or(0));
}

// ---- App ----

App::App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

const Context& App::context() const { return impl_->context; }

std::optional<Window> App::get_window(std::string_view label) const {
    std::lock_guard lock(impl_->windows_mutex);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end())
        return std::nullopt;
    return Window(it->second);
}

std::vector<std::string> App::window_labels() const {
    std::lock_guard lock(impl_->windows_mutex);
    std::vector<std::string> labels;
    for (auto& [label, w] : impl_->windows)
        labels.push_back(label);
    return labels;
}

std::shared_ptr<void> App::find_state(std::type_index type) const {
    std::lock_guard lock(impl_->state_mutex);
    auto it = impl_->states.find(type);
    return it == impl_->states.end() ? nullptr : it->second;
}

// emplace does not replace: a second value of the same type is refused and the result is false.
bool App::add_state(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->states.emplace(type, std::move(value)).second;
}

// The captured pointer keeps the Impl alive until the task runs, even if the caller's App is gone
// by then.
void App::exit(int code) const {
    auto impl = impl_;
    post_to_main([impl, code] { impl->request_exit(code); });
}

void App::set_activation_policy(ActivationPolicy policy) const {
    // Stored first, because apply_activation_policy is handed only the Impl.
    impl_->policy.store(policy);
    if (on_main_thread()) {
        apply_activation_policy(*impl_);
        return;
    }
    auto impl = impl_;
    post_to_main([impl] { apply_activation_policy(*impl); });
}
ActivationPolicy App::activation_policy() const { return impl_->policy.load(); }

void App::dispatch_menu_event(std::string id) const {
    auto impl = impl_;
    post_to_main([impl, id = std::move(id)] {
        App self(impl);
        for (auto& handler : impl->menu_handlers)
            handler(self, id);
    });
}

std::optional<Menu> App::menu() const { return impl_->menu; }

std::vector<std::uint32_t> App::own_x11_window_ids() const {
    std::lock_guard lock(impl_->xids_mutex);
    return impl_->xids;
}

// Turning it on only sets the flag; turning it off also drops the spare, on the main loop.
void App::keep_spare_view(bool on) const {
    impl_->spare_enabled.store(on);
    if (!on) {
        auto impl = impl_;
        post_to_main([impl] {
            impl->spare.reset();
        });
    }
}

WorkerPool& App::workers() const { return *impl_->workers; }

// Calls at 0, 0.5 and 1.5 seconds share the timer set by the first. The trim runs on a worker, so
// it does not hold up the main loop.
void App::release_memory_soon() const {
    if (impl_->release_pending.exchange(true))
        return;
    using Held = std::shared_ptr<App::Impl>;
    g_timeout_add_seconds_full(
        G_PRIORITY_LOW, 2,
        [](gpointer data) noexcept -> gboolean {
            Held& impl = *static_cast<Held*>(data);
            impl->release_pending = false;
            // Should the task not be queued, nothing is lost: the memory stays with the process
            // until the next release.
            guarded("framework", "Freigeben von Speicher", [&] { impl->workers->submit([] { malloc_trim(0); }); });
            return G_SOURCE_REMOVE;
        },
        new Held(impl_), [](gpointer data) noexcept { delete static_cast<Held*>(data); });
}

std::string App::config_dir() const {
    return (std::filesystem::path(g_get_user_config_dir()) / impl_->context.identifier).string();
}
std::string App::log_dir() const {
    return (std::filesystem::path(g_get_user_state_dir()) / impl_->context.identifier).string();
}

void App::run(RunHandler handler) {
    auto impl = impl_;
    impl->run_handler = std::move(handler);
    impl->loop.reset(g_main_loop_new(nullptr, FALSE));
    g_application_hold(impl->gapp.get());
    // Setup has to succeed before Ready is sent; URLs collected by then follow Ready in one Open
    // event.
    post_to_main([impl] {
        App self(impl);
        if (impl->setup) {
            Result<void> done = [&]() -> Result<void> {
                try {
                    return impl->setup(self);
                } catch (const std::exception& e) {
                    return std::unexpected(std::string(e.what()));
                } catch (...) {
                    return std::unexpected(std::string("unknown exception"));
                }
            }();
            if (!done) {
                std::fprintf(stderr, "%s: setup failed: %s\n", impl->context.product_name.c_str(),
                             done.error().c_str());
                std::fflush(nullptr);
                _exit(1);
            }
        }
        impl->launched = true;
        RunEvent ready;
        ready.kind = RunEvent::Kind::Ready;
        if (impl->run_handler)
            impl->run_handler(self, ready);
        if (!impl->startup_urls.empty()) {
            RunEvent open;
            open.kind = RunEvent::Kind::Open;
            open.urls = std::move(impl->startup_urls);
            if (impl->run_handler)
                impl->run_handler(self, open);
        }
    });
    // A signal handled before the loop existed has asked to quit already.
    if (!impl->quitting)
        g_main_loop_run(impl->loop.get());
    int code = impl->exit_status;
    // Plugins end in reverse order, and one that throws does not stop the rest. The log closes
    // after them because such a failure is still written to it.
    for (auto plugin = impl->plugins.rbegin(); plugin != impl->plugins.rend(); ++plugin) {
        try {
            (*plugin)->shutdown();
        } catch (...) {
            log::error("framework", "Beenden eines Zusatzes fehlgeschlagen");
        }
    }
    log::shutdown();
    std::fflush(nullptr);
    // _exit skips static destructors and exit handlers, and does not flush stdio, hence the fflush
    // before it.
    _exit(code);
}

} // namespace framework

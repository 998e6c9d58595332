#include "framework/internal.h"

#include "framework/main_thread.h"
#include "framework/notify.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace framework {
namespace {

std::vector<std::string> read_cmdline() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// Xvfb and other servers without direct rendering get software painting.
bool has_direct_rendering(GdkDisplay* display) {
    if (!GDK_IS_X11_DISPLAY(display))
        return true;
    Display* x = gdk_x11_display_get_xdisplay(display);
    int op = 0, event = 0, error = 0;
    return XQueryExtension(x, "DRI3", &op, &event, &error) || XQueryExtension(x, "DRI2", &op, &event, &error);
}

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) noexcept {
    auto* app = static_cast<App::Impl*>(data);
    RunEvent event;
    event.kind = RunEvent::Kind::Open;
    for (gint i = 0; i < count; ++i) {
        char* uri = g_file_get_uri(files[i]);
        event.urls.emplace_back(uri ? uri : "");
        g_free(uri);
    }
    if (!app->launched) {
        app->startup_urls.insert(app->startup_urls.end(), event.urls.begin(), event.urls.end());
        return;
    }
    try {
        if (app->run_handler) {
            App handle = app->handle();
            app->run_handler(handle, event);
        }
    } catch (const std::exception& e) {
        log::error("framework", std::string("Open request failed: ") + e.what());
    }
}

void on_activate(GApplication*, gpointer data) noexcept {
    auto* app = static_cast<App::Impl*>(data);
    if (!app->launched)
        return;
    RunEvent event;
    event.kind = RunEvent::Kind::Reopen;
    try {
        if (app->run_handler) {
            App handle = app->handle();
            app->run_handler(handle, event);
        }
    } catch (const std::exception& e) {
        log::error("framework", std::string("Reopen failed: ") + e.what());
    }
}

gboolean on_quit_signal(gpointer data) noexcept {
    static_cast<App::Impl*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
}

std::vector<GFile*> files_from_args(const std::vector<std::string>& args) {
    std::vector<GFile*> files;
    for (std::size_t i = 1; i < args.size(); ++i)
        files.push_back(g_file_new_for_commandline_arg(args[i].c_str()));
    return files;
}

// The session-bus owner of the application id, or empty.
std::string name_owner(GDBusConnection* bus, const std::string& name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return {};
    }
    const char* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string result = owner ? owner : "";
    g_variant_unref(reply);
    return result;
}

bool bus_name_call(GDBusConnection* bus, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

class LogPlugin final : public Plugin {
public:
    explicit LogPlugin(log::Level level) : level_(level) {}
    std::string name() const override { return "log"; }
    Result<void> init(App& app) override {
        log::Config config;
        config.min_level = level_;
        config.file = std::filesystem::path(app.log_dir()) / (app.context().product_name + ".log");
        auto done = log::init(config);
        if (!done)
            return std::unexpected("log file " + config.file.string() + ": " + done.error());
        return {};
    }

private:
    log::Level level_;
};

class DialogPlugin final : public Plugin {
public:
    std::string name() const override { return "dialog"; }
    Result<void> init(App&) override { return {}; }
};

} // namespace

std::string ipc_endpoint(std::string_view scheme) { return std::string(scheme) + "://localhost/ipc/"; }

bool label_matches(std::string_view pattern, std::string_view label) {
    // Glob with "*" only; iterative with one backtrack point.
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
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

std::unique_ptr<Plugin> log_plugin(log::Level min_level) { return std::make_unique<LogPlugin>(min_level); }
std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

namespace {

class NotificationPlugin final : public Plugin {
public:
    std::string name() const override { return "notification"; }
    Result<void> init(App& app) override {
        auto done = notify::init(app.context().product_name);
        if (!done)
            return std::unexpected("notifications: " + done.error());
        return {};
    }
};

} // namespace

std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<NotificationPlugin>(); }

void add_own_xid(App::Impl& app, std::uint32_t xid) {
    std::lock_guard lock(app.xids_mutex);
    app.xids.push_back(xid);
}

void remove_own_xid(App::Impl& app, std::uint32_t xid) {
    std::lock_guard lock(app.xids_mutex);
    std::erase(app.xids, xid);
}

void App::Impl::quit(int code) {
    exit_status = code;
    quitting = true;
    if (loop)
        g_main_loop_quit(loop);
}

void App::Impl::request_exit(std::optional<int> code) {
    if (quitting)
        return;
    RunEvent event;
    event.kind = RunEvent::Kind::ExitRequested;
    event.exit_code = code;
    try {
        if (run_handler) {
            App self = handle();
            run_handler(self, event);
        }
    } catch (const std::exception& e) {
        log::error("framework", std::string("Exit handler failed: ") + e.what());
    }
    if (!event.exit_prevented)
        quit(code.value_or(0));
}

// ---- Builder ----

struct Builder::Impl {
    MenuBuilder menu;
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    std::vector<MenuHandler> menu_handlers;
    SetupHook setup;
    std::vector<WindowHandler> window_handlers;
    CommandHandler command_handler;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::menu(MenuBuilder builder) {
    impl_->menu = std::move(builder);
    return *this;
}
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    impl_->plugins.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::add_state(std::type_index type, std::shared_ptr<void> value) {
    impl_->states.emplace_back(type, std::move(value));
    return *this;
}
Builder& Builder::on_menu_event(MenuHandler handler) {
    impl_->menu_handlers.push_back(std::move(handler));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    impl_->setup = std::move(hook);
    return *this;
}
Builder& Builder::on_window_event(WindowHandler handler) {
    impl_->window_handlers.push_back(std::move(handler));
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    impl_->command_handler = std::move(handler);
    return *this;
}

Result<App> Builder::build(Context context) {
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(std::string("cannot open the X display") +
                               (display && *display ? std::string(" ") + display : std::string(" (DISPLAY is not set)")));
    }
    mark_main_thread();

    auto app = std::make_shared<App::Impl>();
    app->context = std::move(context);
    app->argv = read_cmdline();
    app->workers = std::make_unique<WorkerPool>(std::max(2u, std::min(4u, std::thread::hardware_concurrency())));
    for (auto& [type, value] : impl_->states)
        if (!app->states.emplace(type, std::move(value)).second)
            return std::unexpected(std::string("state registered twice: ") + type.name());
    app->menu_handlers = std::move(impl_->menu_handlers);
    app->setup = std::move(impl_->setup);
    app->window_handlers = std::move(impl_->window_handlers);
    app->command_handler = std::move(impl_->command_handler);

    if (!g_application_id_is_valid(app->context.identifier.c_str()))
        return std::unexpected("invalid application id: " + app->context.identifier);
    g_set_prgname(app->context.identifier.c_str());
    g_set_application_name(app->context.product_name.c_str());
    app->gapp = g_application_new(app->context.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(app->gapp, "open", G_CALLBACK(on_open), app.get());
    g_signal_connect(app->gapp, "activate", G_CALLBACK(on_activate), app.get());
    GError* error = nullptr;
    if (!g_application_register(app->gapp, nullptr, &error))
        return std::unexpected("cannot register the application: " + error_text(error));
    if (g_application_get_is_remote(app->gapp)) {
        // Another instance runs: it takes the files; this launch ends here.
        std::vector<GFile*> files = files_from_args(app->argv);
        if (files.empty())
            g_application_activate(app->gapp);
        else
            g_application_open(app->gapp, files.data(), static_cast<gint>(files.size()), "");
        for (GFile* f : files)
            g_object_unref(f);
        if (GDBusConnection* bus = g_application_get_dbus_connection(app->gapp))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        std::fflush(nullptr);
        _exit(0);
    }
    // The files this instance was started with arrive as an open request once it has launched.
    {
        std::vector<GFile*> files = files_from_args(app->argv);
        for (GFile* f : files) {
            char* uri = g_file_get_uri(f);
            app->startup_urls.emplace_back(uri ? uri : "");
            g_free(uri);
            g_object_unref(f);
        }
    }

    app->software_rendering = !has_direct_rendering(gdk_display_get_default());
    register_scheme(*app);

    if (!app->context.default_icon.rgba.empty()) {
        const Icon& icon = app->context.default_icon;
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                      icon.width * 4);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }

    App handle(app);
    if (impl_->menu) {
        auto menu = impl_->menu(handle);
        if (!menu)
            return std::unexpected(menu.error());
        app->menu = std::move(*menu);
    }
    app->plugins = std::move(impl_->plugins);
    for (auto& plugin : app->plugins) {
        auto done = plugin->init(handle);
        if (!done)
            return std::unexpected(plugin->name() + ": " + done.error());
    }
    return handle;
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

bool App::add_state(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->states.emplace(type, std::move(value)).second;
}

void App::exit(int code) const {
    auto impl = impl_;
    post_to_main([impl, code] { impl->request_exit(code); });
}

Result<void> App::restart() const {
    auto impl = impl_;
    const std::string& id = impl->context.identifier;
    GDBusConnection* bus = g_application_get_dbus_connection(impl->gapp);
    std::string self_name = bus ? g_dbus_connection_get_unique_name(bus) : "";

    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return std::unexpected(std::string("cannot find the program: ") + std::strerror(errno));
    exe[n] = '\0';
    std::vector<std::string> args = impl->argv.empty() ? std::vector<std::string>{exe} : impl->argv;
    // The new instance must become the primary one, so the id is handed over first.
    if (bus)
        bus_name_call(bus, "ReleaseName", g_variant_new("(s)", id.c_str()));
    std::vector<char*> cargs;
    for (auto& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t child = 0;
    int rc = ::posix_spawn(&child, exe, nullptr, nullptr, cargs.data(), environ);
    auto take_back = [&] {
        if (bus)
            bus_name_call(bus, "RequestName", g_variant_new("(su)", id.c_str(), 4u /* do not queue */));
    };
    if (rc != 0) {
        take_back();
        return std::unexpected(std::string("cannot start a new instance: ") + std::strerror(rc));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool started = false;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            take_back();
            return std::unexpected("the new instance ended before it started");
        }
        if (!bus) {
            // Without a session bus there is no name to watch: a child still alive counts as started.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            started = ::waitpid(child, &status, WNOHANG) == 0;
            if (!started) {
                return std::unexpected("the new instance ended before it started");
            }
            break;
        }
        std::string owner = name_owner(bus, id);
        if (!owner.empty() && owner != self_name) {
            started = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!started) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        take_back();
        return std::unexpected("the new instance did not start in time");
    }
    post_to_main([impl] { impl->quit(0); });
    return {};
}

void App::set_activation_policy(ActivationPolicy policy) const { impl_->policy.store(policy); }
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

void App::keep_spare_view(bool on) const {
    impl_->spare_enabled.store(on);
    if (!on) {
        auto impl = impl_;
        post_to_main([impl] {
            if (impl->spare) {
                g_object_unref(impl->spare);
                impl->spare = nullptr;
            }
        });
    }
}

WorkerPool& App::workers() const { return *impl_->workers; }

std::string App::config_dir() const {
    return (std::filesystem::path(g_get_user_config_dir()) / impl_->context.identifier).string();
}
std::string App::log_dir() const {
    return (std::filesystem::path(g_get_user_state_dir()) / impl_->context.identifier).string();
}

void App::run(RunHandler handler) {
    auto impl = impl_;
    impl->run_handler = std::move(handler);
    impl->loop = g_main_loop_new(nullptr, FALSE);
    g_application_hold(impl->gapp);
    g_unix_signal_add(SIGTERM, on_quit_signal, impl.get());
    g_unix_signal_add(SIGINT, on_quit_signal, impl.get());
    post_to_main([impl] {
        App self(impl);
        if (impl->setup) {
            Result<void> done = [&]() -> Result<void> {
                try {
                    return impl->setup(self);
                } catch (const std::exception& e) {
                    return std::unexpected(std::string(e.what()));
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
    g_main_loop_run(impl->loop);
    int code = impl->exit_status;
    log::shutdown();
    std::fflush(nullptr);
    _exit(code);
}

} // namespace framework

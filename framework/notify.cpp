#include "framework/notify.h"
#include "framework/guard.h"

#include "framework/handles.h"
#include "framework/log.h"
#include "framework/thread.h"
#include "framework/utf8.h"

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace framework::notify {
namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
// How long the end of the process waits for the service to take what is still queued: a service
// that hangs must not keep the program from ending.
constexpr auto exit_limit = std::chrono::milliseconds(2000);

struct Message {
    std::string title;
    std::string body;
};

// The client runs on a thread of its own with its own main context: every D-Bus call is made and
// answered there, so a caller only queues a message and never waits, whatever thread it is on.
// Everything below `context` is touched on that thread only.
struct Client {
    std::string app_name;
    Owned<GMainContext, g_main_context_unref> context;
    Owned<GMainLoop, g_main_loop_unref> loop;
    std::thread thread;
    std::future<void> ended; // ready once the thread has left its loop

    GObjectPtr<GDBusConnection> bus;
    guint owner_watch = 0;
    bool caps_known = false;
    bool caps_asked = false;
    bool body_markup = false;
    std::uint64_t generation = 0; // bumped when the service's owner changes
    std::deque<Message> waiting;  // held until the capabilities are known
    int in_flight = 0;            // Notify calls not answered yet
    bool stopping = false;        // the loop ends once nothing is in flight
};

std::mutex client_mutex; // guards `client` itself (start and stop), never held over a call
std::shared_ptr<Client> client;

// An idle source on the client's context: g_main_context_invoke would run the task inline on a
// caller that happens to acquire the context before the client's thread does.
void run_on(const std::shared_ptr<Client>& c, std::function<void()> task) {
    GSourcePtr source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source.get(),
        [](gpointer data) noexcept -> gboolean {
            guarded("notify", "Benachrichtigungsaufgabe", [&] { (*static_cast<std::function<void()>*>(data))(); });
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source.get(), c->context.get());
}

// Quits once what is already queued (replies, the unsubscribe's free) has run on the thread's own
// loop: a low-priority source comes after every pending one.
void quit_after_pending(const std::shared_ptr<Client>& c) {
    GSourcePtr quit(g_idle_source_new());
    g_source_set_priority(quit.get(), G_PRIORITY_LOW);
    g_source_set_callback(
        quit.get(),
        [](gpointer loop) noexcept {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return gboolean(G_SOURCE_REMOVE);
        },
        c->loop.get(), nullptr);
    g_source_attach(quit.get(), c->context.get());
}

void send_now(const std::shared_ptr<Client>& c, const Message& message) {
    std::string body = message.body;
    // A service that reads markup in bodies would swallow "<" and "&"; one that does not would show
    // escapes literally. So escape only for the former.
    if (c->body_markup) {
        GCharPtr escaped(g_markup_escape_text(body.data(), static_cast<gssize>(body.size())));
        body = escaped.get();
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* args = g_variant_new("(susssasa{sv}i)", c->app_name.c_str(), 0u, "", message.title.c_str(), body.c_str(),
                                   nullptr, &hints, -1);
    ++c->in_flight;
    g_dbus_connection_call(
        c->bus.get(), service, object_path, service, "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
            std::unique_ptr<std::weak_ptr<Client>> weak(static_cast<std::weak_ptr<Client>*>(data));
            ErrorSlot error;
            GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
            if (!reply)
                log::warn("notify", "Benachrichtigung fehlgeschlagen: " + error.message());
            auto c = weak->lock();
            if (!c)
                return;
            --c->in_flight;
            if (c->stopping && c->in_flight == 0)
                quit_after_pending(c);
        },
        new std::weak_ptr<Client>(c));
}

// D-Bus strings are UTF-8, and GLib refuses anything else with a critical: a byte that is not
// becomes U+FFFD. Callers leave out what they cannot show (a path in another encoding).
std::string valid_text(std::string_view text) {
    if (utf8::valid(text))
        return std::string(text);
    log::warn("notify", "Benachrichtigungstext ist kein gültiges UTF-8");
    return utf8::make_valid(text);
}

void flush_waiting(const std::shared_ptr<Client>& c) {
    while (!c->waiting.empty()) {
        send_now(c, c->waiting.front());
        c->waiting.pop_front();
    }
}

void ask_capabilities(const std::shared_ptr<Client>& c) {
    c->caps_asked = true;
    auto* asked = new std::pair<std::weak_ptr<Client>, std::uint64_t>(c, c->generation);
    g_dbus_connection_call(
        c->bus.get(), service, object_path, service, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
            std::unique_ptr<std::pair<std::weak_ptr<Client>, std::uint64_t>> asked(
                static_cast<std::pair<std::weak_ptr<Client>, std::uint64_t>*>(data));
            ErrorSlot error;
            GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
            auto c = asked->first.lock();
            if (!c || asked->second != c->generation)
                return;
            c->caps_asked = false;
            c->body_markup = false;
            if (reply) {
                GVariantIter* iter = nullptr;
                g_variant_get(reply.get(), "(as)", &iter);
                Owned<GVariantIter, g_variant_iter_free> caps(iter);
                const gchar* cap = nullptr;
                while (g_variant_iter_next(caps.get(), "&s", &cap))
                    if (g_strcmp0(cap, "body-markup") == 0)
                        c->body_markup = true;
            } else {
                log::warn("notify", "Benachrichtigungsdienst antwortet nicht: " + error.message());
            }
            // Without an answer the text goes plain; the messages are not held back for good.
            c->caps_known = true;
            flush_waiting(c);
        },
        asked);
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) noexcept {
    auto* weak = static_cast<std::weak_ptr<Client>*>(data);
    auto c = weak->lock();
    if (!c)
        return;
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    // Another service (or the same one started again) may read markup differently.
    ++c->generation;
    c->caps_known = false;
    c->caps_asked = false;
    if (new_owner && *new_owner)
        ask_capabilities(c);
}

void start(const std::shared_ptr<Client>& c) {
    ErrorSlot error;
    c->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!c->bus) {
        log::warn("notify", "Keine Sitzungsverbindung: " + error.message());
        return;
    }
    c->owner_watch = g_dbus_connection_signal_subscribe(
        c->bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        service, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, new std::weak_ptr<Client>(c),
        [](gpointer data) noexcept { delete static_cast<std::weak_ptr<Client>*>(data); });
    ask_capabilities(c);
}

void stop(const std::shared_ptr<Client>& c) {
    run_on(c, [c] {
        if (c->bus) {
            if (c->owner_watch)
                g_dbus_connection_signal_unsubscribe(c->bus.get(), c->owner_watch);
            // What is still waiting for the capabilities goes out plain rather than not at all.
            c->caps_known = true;
            flush_waiting(c);
            g_dbus_connection_flush_sync(c->bus.get(), nullptr, nullptr);
        }
        // The service has taken every message once each call is answered.
        c->stopping = true;
        if (c->in_flight == 0)
            quit_after_pending(c);
    });
    if (!c->thread.joinable())
        return;
    // A thread still waiting for its answers after the limit is left behind: the process ends.
    if (c->ended.wait_for(exit_limit) != std::future_status::ready) {
        log::warn("notify", "Benachrichtigungsdienst nahm nicht alle Meldungen an");
        c->thread.detach();
        return;
    }
    c->thread.join();
    c->bus.reset();
}

} // namespace

std::expected<void, std::string> init(std::string_view app_name) {
    std::shared_ptr<Client> old;
    {
        std::lock_guard lock(client_mutex);
        old = std::exchange(client, nullptr);
    }
    if (old)
        stop(old);
    auto c = std::make_shared<Client>();
    c->app_name = app_name;
    c->context.reset(g_main_context_new());
    c->loop.reset(g_main_loop_new(c->context.get(), FALSE));
    std::promise<void> ended;
    c->ended = ended.get_future();
    // A task that throws drops its promise unkept, which readies `ended` as well.
    auto loop = [c, ended = std::move(ended)]() mutable {
        g_main_context_push_thread_default(c->context.get());
        start(c);
        g_main_loop_run(c->loop.get());
        g_main_context_pop_thread_default(c->context.get());
        ended.set_value();
    };
    auto thread = start_thread({"notify", "notify", "Benachrichtigungsdienst"}, std::move(loop));
    if (!thread)
        return std::unexpected(std::move(thread.error()));
    c->thread = std::move(*thread);
    std::lock_guard lock(client_mutex);
    client = c;
    return {};
}

void shutdown() {
    std::shared_ptr<Client> c;
    {
        std::lock_guard lock(client_mutex);
        c = std::exchange(client, nullptr);
    }
    if (c)
        stop(c);
}

std::expected<void, std::string> send(std::string_view title, std::string_view body) {
    std::shared_ptr<Client> c;
    {
        std::lock_guard lock(client_mutex);
        c = client;
    }
    if (!c)
        return std::unexpected(std::string("Benachrichtigungen sind nicht eingerichtet"));
    Message message{valid_text(title), valid_text(body)};
    run_on(c, [c, message = std::move(message)] {
        if (!c->bus) {
            log::warn("notify", "Benachrichtigung fehlgeschlagen: keine Sitzungsverbindung");
            return;
        }
        if (!c->caps_known) {
            c->waiting.push_back(message);
            if (!c->caps_asked)
                ask_capabilities(c);
            return;
        }
        send_now(c, message);
    });
    return {};
}

} // namespace framework::notify

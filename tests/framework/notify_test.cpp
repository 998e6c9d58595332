// Notifications against a notification service of the test's own on the session bus: the service's
// capabilities are asked once, and again when another process takes the service over; what a program
// still has queued when it ends reaches the service, and a service that never answers does not keep
// it from ending.
//
// notify_test           the tests
// notify_test --app N   a program that sends N notifications as soon as it runs and ends at once

#include "framework/app.h"
#include "framework/notify.h"

#include "../support/eventually.h"
#include "../support/own_path.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// GDBus checks incoming arguments and the replies against these signatures. Counted from 0, the
// body is argument 4 of Notify.
constexpr const char* introspection = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>)";

// CapabilitiesLate holds back the answer to GetCapabilities, NeverToNotify the one to Notify; both
// are given only when the service is shutting down. The bodies are recorded in every mode.
enum class Answers { Promptly, CapabilitiesLate, NeverToNotify };

// One service instance on a connection and thread of its own; it ends when destroyed.
class Service {
public:
    explicit Service(bool reads_markup, Answers answers = Answers::Promptly)
        : reads_markup_(reads_markup), answers_(answers) {
        // Started in the body, not in the initialiser list: run() uses members declared after
        // thread_, which must be constructed first. The wait below lets a test send as soon as the
        // constructor returns, because owned_ is set only after the name request has come back.
        thread_ = std::thread([this] { run(); });
        while (!owned_)
            std::this_thread::sleep_for(5ms);
    }
    ~Service() {
        stop_ = true;
        g_main_context_wakeup(context_);
        thread_.join();
    }
    int capability_calls() const { return caps_calls_; }
    // Returns a copy made under the lock, since the service thread may append while a test
    // compares.
    std::vector<std::string> bodies() {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    // Polls for about five seconds at most and accepts more than n bodies, so tests compare the
    // list itself when the exact number matters.
    bool wait_for_bodies(std::size_t n) {
        for (int i = 0; i < 500 && bodies().size() < n; ++i)
            std::this_thread::sleep_for(10ms);
        return bodies().size() >= n;
    }

private:
    void run() {
        context_ = g_main_context_new();
        // GDBus delivers calls to the context that is the thread's default at registration.
        // Pushing it first makes the handler run in the loop below, on this thread, which is why
        // the two lists of held invocations need no lock.
        g_main_context_push_thread_default(context_);
        // A private connection gives each service its own identity on the bus, so a later one is
        // seen as a new owner of the name.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        // The handler captures nothing, so it can be a plain C callback; the instance reaches it
        // as the user data given at registration.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer self) {
                auto* s = static_cast<Service*>(self);
                if (g_strcmp0(method, "GetCapabilities") == 0) {
                    // Counted before the mode is looked at, so a question left open counts as
                    // well.
                    ++s->caps_calls_;
                    if (s->answers_ == Answers::CapabilitiesLate) {
                        // Answered only when the service ends: the program has ended long before.
                        s->late_capabilities_.push_back(invocation);
                        return;
                    }
                    const gchar* markup[] = {"body", "body-markup", nullptr};
                    const gchar* plain[] = {"body", nullptr};
                    g_dbus_method_invocation_return_value(
                        invocation, g_variant_new("(^as)", s->reads_markup_ ? markup : plain));
                    return;
                }
                const gchar* body = nullptr;
                // "&s" only borrows the text from params; emplace_back makes the copy that
                // outlives the call.
                g_variant_get_child(params, 4, "&s", &body);
                {
                    // The body is stored before the reply goes out, so a sender that has its
                    // answer can rely on the body being listed.
                    std::lock_guard lock(s->mutex_);
                    s->bodies_.emplace_back(body);
                }
                if (s->answers_ == Answers::NeverToNotify) {
                    // The handler owns the invocation until it is answered, so it can be kept and
                    // completed later.
                    s->unanswered_.push_back(invocation);
                    return;
                }
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
            },
            nullptr, nullptr, {}};
        // The object is registered before the name is requested; otherwise a call could arrive at
        // the new owner and find no object there.
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 2u /* replace */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        owned_ = true;
        // Each iteration blocks until there is something to dispatch or the destructor wakes the
        // context after setting stop_.
        while (!stop_)
            g_main_context_iteration(context_, TRUE);
        // Answering also releases an invocation, so the held ones are completed here while the
        // connection is still open.
        for (GDBusMethodInvocation* invocation : unanswered_)
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        const gchar* plain[] = {"body", nullptr};
        for (GDBusMethodInvocation* invocation : late_capabilities_)
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", plain));
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    bool reads_markup_;
    Answers answers_;
    std::vector<GDBusMethodInvocation*> unanswered_;         // service thread only
    std::vector<GDBusMethodInvocation*> late_capabilities_; // service thread only
    std::thread thread_;
    // Created by run(); the constructor's wait for owned_ ensures that it is set before another
    // thread uses it.
    GMainContext* context_ = nullptr;
    std::atomic<bool> owned_{false}, stop_{false};
    std::atomic<int> caps_calls_{0};
    std::mutex mutex_;
    std::vector<std::string> bodies_;
};

TEST(Notify, CapabilitiesAreAskedOnceAndAgainWhenTheServiceChanges) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    // Before init, send has to report failure.
    EXPECT_FALSE(framework::notify::send("Vorher", "nicht eingerichtet"));
    {
        Service markup(true);
        ASSERT_TRUE(framework::notify::init("NotifyTest"));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(framework::notify::send("Gespeichert", "Bild <" + std::to_string(i) + "> & mehr"));
        ASSERT_TRUE(markup.wait_for_bodies(3));
        // Three messages, one question: the answer is kept for as long as the same service owns
        // the name.
        EXPECT_EQ(markup.capability_calls(), 1);
        // This service announces body-markup, so angle brackets and ampersands must arrive
        // escaped.
        EXPECT_EQ(markup.bodies(), (std::vector<std::string>{"Bild &lt;0&gt; &amp; mehr", "Bild &lt;1&gt; &amp; mehr",
                                                             "Bild &lt;2&gt; &amp; mehr"}));
    }
    // Another service, one that shows bodies as plain text, takes the name.
    Service plain(false);
    // Gives the question up to half a second to arrive ahead of the message. Running out of time
    // is no failure here; the count is checked below.
    for (int i = 0; i < 50 && plain.capability_calls() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(framework::notify::send("Kopiert", "a < b"));
    ASSERT_TRUE(plain.wait_for_bodies(1));
    EXPECT_EQ(plain.capability_calls(), 1);
    // Without body-markup the text must arrive unescaped, which shows that the first service's
    // answer is no longer used.
    EXPECT_EQ(plain.bodies(), (std::vector<std::string>{"a < b"}));
    framework::notify::shutdown();
}

std::string self_path;

// The program: a real app whose notifications come from its plugin.
int run_app(int count) {
    framework::Context context;
    context.product_name = "NotifyTest";
    context.identifier = "org.example.NotifyTest";
    context.scheme = "notifytest";
    framework::Builder builder;
    builder.plugin(framework::notification_plugin());
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    app->run([count](framework::App& app, framework::RunEvent& e) {
        if (e.kind != framework::RunEvent::Kind::Ready)
            return;
        // A failed send is only printed and leaves the exit status at 0; the tests notice it by
        // the body missing at the service.
        for (int i = 0; i < count; ++i)
            if (!framework::notify::send("Gespeichert", "Meldung " + std::to_string(i)))
                std::fprintf(stderr, "send failed\n");
        // Asked for straight after the last send, with no wait for delivery, so that messages can
        // still be queued when the program ends.
        app.exit(0);
    });
    return 0;
}

// Runs the program to its end; its exit status, or -1 when it did not end within the generous limit.
int run_program(int count) {
    pid_t child = fork();
    if (child == 0) {
        std::string n = std::to_string(count);
        // The child starts the program afresh, because fork copies only the calling thread and the
        // service's thread would be missing in it.
        execl(self_path.c_str(), self_path.c_str(), "--app", n.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit leaves without running the exit handlers inherited
        // from the test process.
        _exit(127);
    }
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child runs, so the poll goes on. An end by signal
    // gives -2, distinct from the -1 for running out of time.
    if (eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(60)))
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    kill(child, SIGKILL);
    // Collects the killed child, which would otherwise remain as a zombie.
    waitpid(child, nullptr, 0);
    return -1;
}

TEST(NotifyAtExit, WhatIsQueuedWhenTheProgramEndsReachesTheService) {
    Service late(false, Answers::CapabilitiesLate);
    EXPECT_EQ(run_program(3), 0);
    // The capabilities are still unanswered when the program ends, so the messages must go out
    // without them, and in order.
    ASSERT_TRUE(late.wait_for_bodies(3));
    EXPECT_EQ(late.bodies(), (std::vector<std::string>{"Meldung 0", "Meldung 1", "Meldung 2"}));
}

TEST(NotifyAtExit, AServiceThatNeverAnswersDoesNotKeepTheProgramFromEnding) {
    Service mute(false, Answers::NeverToNotify);
    EXPECT_EQ(run_program(2), 0);
    // The second body must arrive although the first Notify was never answered.
    EXPECT_TRUE(mute.wait_for_bodies(2));
}

// GLib refuses a string that is not UTF-8 with a critical; the message still goes out, repaired.
TEST(Notify, TextThatIsNotUtf8IsSentRepairedWithoutCriticals) {
    // Makes a critical abort the whole test process. The setting is process-wide and is not put
    // back, so it also holds for tests that run later.
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL));
    Service plain(false);
    ASSERT_TRUE(framework::notify::init("NotifyTest"));
    ASSERT_TRUE(framework::notify::send("Gespeichert", "Ordner \xff\xfe fertig"));
    ASSERT_TRUE(plain.wait_for_bodies(1));
    // Each of the two invalid bytes becomes one replacement character of its own; the rest of the
    // text stays as it was.
    EXPECT_EQ(plain.bodies(), (std::vector<std::string>{"Ordner \uFFFD\uFFFD fertig"}));
    framework::notify::shutdown();
}

} // namespace

int main(int argc, char** argv) {
    self_path = own_path();
    // Decided before GoogleTest starts, so the child sends its notifications and does not run the
    // tests again.
    if (argc > 2 && std::string(argv[1]) == "--app")
        return run_app(std::stoi(argv[2]));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// A restart ends this instance only once the new one holds the application id, and the id goes from
// the old instance to the new one in one step.
//
// restart_test                               the driver: runs the first instance and checks what
//                                            it leaves behind
// RESTART_TEST_INSTANCE=1 restart_test [file] one instance: the first asks for a restart, the second
//                                            stays until killed

#include "framework/app.h"

#include "../support/eventually.h"

#include "../support/own_path.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include <signal.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr const char* app_id = "org.example.RestartTest";
std::string self_path;

std::string bus_call(const char* method, const char* type) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, g_variant_new("(s)", app_id),
                                                  G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply)
        return "";
    std::string out;
    if (std::string(type) == "(u)") {
        guint32 pid;
        g_variant_get(reply, "(u)", &pid);
        out = std::to_string(pid);
    } else {
        gboolean b;
        g_variant_get(reply, "(b)", &b);
        out = b ? "yes" : "no";
    }
    g_variant_unref(reply);
    return out;
}

int instance(int argc, char** argv) {
    framework::Context context;
    context.product_name = "RestartTest";
    context.identifier = app_id;
    context.scheme = "restarttest";
    // Beside a loaded machine the new instance takes longer than a restart's own wait.
    context.restart_wait = std::chrono::seconds(60);
    framework::Builder builder;
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    bool second = std::getenv("RESTART_TEST_SECOND") != nullptr;
    if (second) {
        // What the new instance was started with, for the driver.
        // Written aside and renamed, so the driver never reads it half written.
        if (const char* record = std::getenv("RESTART_TEST_RECORD")) {
            std::string partial = std::string(record) + ".part";
            {
                std::ofstream out(partial);
                for (int i = 0; i < argc; ++i)
                    out << argv[i] << '\n';
            }
            std::filesystem::rename(partial, record);
        }
    }
    app->run([second](framework::App& app, framework::RunEvent& e) {
        if (e.kind == framework::RunEvent::Kind::Ready && !second) {
            setenv("RESTART_TEST_SECOND", "1", 1);
            // A package upgrade: a new file is renamed over the running program's.
            if (std::getenv("RESTART_TEST_REPLACE")) {
                std::string fresh = self_path + ".new";
                std::filesystem::copy_file(self_path, fresh);
                std::filesystem::rename(fresh, self_path);
            }
            // On the main thread, as a command handler would ask for it.
            app.restart([app](framework::Result<void> done) {
                if (!done) {
                    std::fprintf(stderr, "restart failed: %s\n", done.error().c_str());
                    app.exit(2);
                }
            });
        }
        if (e.kind == framework::RunEvent::Kind::ExitRequested && !e.exit_code)
            e.prevent_exit();
    });
}

// Every owner change of the id, as (old owner, new owner), seen from a connection of its own.
class OwnerChanges {
public:
    OwnerChanges() {
        context_ = g_main_context_new();
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
                std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            guint id = g_dbus_connection_signal_subscribe(
                bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
                app_id, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                   gpointer self) {
                    const gchar *name, *from, *to;
                    g_variant_get(params, "(&s&s&s)", &name, &from, &to);
                    auto* changes = static_cast<OwnerChanges*>(self);
                    std::lock_guard lock(changes->mutex_);
                    changes->seen_.emplace_back(from, to);
                },
                this, nullptr);
            subscribed_ = true;
            while (!stop_)
                g_main_context_iteration(context_, TRUE);
            g_dbus_connection_signal_unsubscribe(bus, id);
            g_object_unref(bus);
            g_main_context_pop_thread_default(context_);
        });
        while (!subscribed_)
            std::this_thread::sleep_for(10ms);
        // The subscription reaches the bus before anything else this test does.
        bus_call("NameHasOwner", "(b)");
    }
    ~OwnerChanges() {
        stop_ = true;
        g_main_context_wakeup(context_);
        thread_.join();
        g_main_context_unref(context_);
    }
    std::vector<std::pair<std::string, std::string>> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    GMainContext* context_;
    std::thread thread_;
    std::atomic<bool> subscribed_{false}, stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> seen_;
};

} // namespace

TEST(Restart, TheOldInstanceEndsOnlyOnceTheNewOneHoldsTheId) {
    ASSERT_EQ(bus_call("NameHasOwner", "(b)"), "no");
    OwnerChanges changes;
    // The new instance gets as long as a loaded machine needs to start it.
    std::string cmd = "RESTART_TEST_INSTANCE=1 " + self_path;
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // At the moment the first instance has ended, the second already holds the id.
    EXPECT_EQ(bus_call("NameHasOwner", "(b)"), "yes");
    std::string pid = bus_call("GetConnectionUnixProcessID", "(u)");
    ASSERT_FALSE(pid.empty());
    EXPECT_NE(std::stoi(pid), getpid());
    // First taken, then handed from the first instance straight to the second: never free between.
    for (int i = 0; i < 100 && changes.seen().size() < 2; ++i)
        std::this_thread::sleep_for(20ms);
    auto seen = changes.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "");
    EXPECT_NE(seen[0].second, "");
    EXPECT_EQ(seen[1].first, seen[0].second);
    EXPECT_NE(seen[1].second, "");
    EXPECT_NE(seen[1].second, seen[0].second);
    kill(std::stoi(pid), SIGTERM);
    for (int i = 0; i < 200 && bus_call("NameHasOwner", "(b)") == "yes"; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(bus_call("NameHasOwner", "(b)"), "no");
}

// Started from a copy that is replaced while it runs, and with a file to open: the new instance
// starts from the path the program had, and is not handed the first launch's file again.
TEST(Restart, StartsTheReplacedProgramWithoutTheFirstLaunchsFiles) {
    ASSERT_EQ(bus_call("NameHasOwner", "(b)"), "no");
    auto folder = std::filesystem::temp_directory_path() / ("restart-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto program = folder / "restart_test";
    std::filesystem::copy_file(self_path, program, std::filesystem::copy_options::overwrite_existing);
    auto record = folder / "second-argv";
    auto file = folder / "bild.png";
    std::ofstream(file) << "x";
    std::string cmd = "RESTART_TEST_INSTANCE=1 RESTART_TEST_REPLACE=1 RESTART_TEST_RECORD='" + record.string() +
                      "' '" + program.string() + "' '" + file.string() + "'";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(bus_call("NameHasOwner", "(b)"), "yes");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(record); }, 60s));
    std::ifstream in(record);
    std::string line;
    std::vector<std::string> args;
    while (std::getline(in, line))
        args.push_back(line);
    EXPECT_EQ(args, std::vector<std::string>{program.string()});
    std::string pid = bus_call("GetConnectionUnixProcessID", "(u)");
    ASSERT_FALSE(pid.empty());
    kill(std::stoi(pid), SIGTERM);
    EXPECT_TRUE(eventually([] { return bus_call("NameHasOwner", "(b)") == "no"; }, 60s));
    std::filesystem::remove_all(folder);
}

int main(int argc, char** argv) {
    self_path = own_path();
    if (std::getenv("RESTART_TEST_INSTANCE"))
        return instance(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

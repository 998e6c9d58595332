// A restart ends this instance only once the new one holds the application id.
//
// restart_test             the driver: runs the first instance and checks what it leaves behind
// restart_test --instance  one instance: the first asks for a restart, the second stays until killed

#include "framework/app.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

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

int instance() {
    framework::Context context;
    context.product_name = "RestartTest";
    context.identifier = app_id;
    context.scheme = "restarttest";
    framework::Builder builder;
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    bool second = std::getenv("RESTART_TEST_SECOND") != nullptr;
    if (!second) {
        setenv("RESTART_TEST_SECOND", "1", 1);
        framework::App handle = *app;
        std::thread([handle] {
            auto done = handle.restart();
            if (!done) {
                std::fprintf(stderr, "restart failed: %s\n", done.error().c_str());
                handle.exit(2);
            }
        }).detach();
    }
    app->run([](framework::App&, framework::RunEvent& e) {
        if (e.kind == framework::RunEvent::Kind::ExitRequested && !e.exit_code)
            e.prevent_exit();
    });
}

} // namespace

TEST(Restart, TheOldInstanceEndsOnlyOnceTheNewOneHoldsTheId) {
    ASSERT_EQ(bus_call("NameHasOwner", "(b)"), "no");
    std::string cmd = self_path + " --instance";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // At the moment the first instance has ended, the second already holds the id.
    EXPECT_EQ(bus_call("NameHasOwner", "(b)"), "yes");
    std::string pid = bus_call("GetConnectionUnixProcessID", "(u)");
    ASSERT_FALSE(pid.empty());
    EXPECT_NE(std::stoi(pid), getpid());
    kill(std::stoi(pid), SIGTERM);
    for (int i = 0; i < 200 && bus_call("NameHasOwner", "(b)") == "yes"; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(bus_call("NameHasOwner", "(b)"), "no");
}

int main(int argc, char** argv) {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    self_path = path;
    if (argc > 1 && std::string(argv[1]) == "--instance")
        return instance();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

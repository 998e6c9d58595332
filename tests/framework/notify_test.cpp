// Notifications against a notification service of the test's own on the session bus: the service's
// capabilities are asked once, and again when another process takes the service over.

#include "framework/notify.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char* introspection = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>)";

// One service instance on a connection and thread of its own; it ends when destroyed.
class Service {
public:
    explicit Service(bool reads_markup) : reads_markup_(reads_markup) {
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
    std::vector<std::string> bodies() {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    bool wait_for_bodies(std::size_t n) {
        for (int i = 0; i < 500 && bodies().size() < n; ++i)
            std::this_thread::sleep_for(10ms);
        return bodies().size() >= n;
    }

private:
    void run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer self) {
                auto* s = static_cast<Service*>(self);
                if (g_strcmp0(method, "GetCapabilities") == 0) {
                    ++s->caps_calls_;
                    const gchar* markup[] = {"body", "body-markup", nullptr};
                    const gchar* plain[] = {"body", nullptr};
                    g_dbus_method_invocation_return_value(
                        invocation, g_variant_new("(^as)", s->reads_markup_ ? markup : plain));
                    return;
                }
                const gchar* body = nullptr;
                g_variant_get_child(params, 4, "&s", &body);
                {
                    std::lock_guard lock(s->mutex_);
                    s->bodies_.emplace_back(body);
                }
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
            },
            nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 2u /* replace */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        owned_ = true;
        while (!stop_)
            g_main_context_iteration(context_, TRUE);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    bool reads_markup_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    std::atomic<bool> owned_{false}, stop_{false};
    std::atomic<int> caps_calls_{0};
    std::mutex mutex_;
    std::vector<std::string> bodies_;
};

TEST(Notify, CapabilitiesAreAskedOnceAndAgainWhenTheServiceChanges) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    EXPECT_FALSE(framework::notify::send("Vorher", "nicht eingerichtet"));
    {
        Service markup(true);
        ASSERT_TRUE(framework::notify::init("NotifyTest"));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(framework::notify::send("Gespeichert", "Bild <" + std::to_string(i) + "> & mehr"));
        ASSERT_TRUE(markup.wait_for_bodies(3));
        EXPECT_EQ(markup.capability_calls(), 1);
        EXPECT_EQ(markup.bodies(), (std::vector<std::string>{"Bild &lt;0&gt; &amp; mehr", "Bild &lt;1&gt; &amp; mehr",
                                                             "Bild &lt;2&gt; &amp; mehr"}));
    }
    // Another service, one that shows bodies as plain text, takes the name.
    Service plain(false);
    for (int i = 0; i < 50 && plain.capability_calls() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(framework::notify::send("Kopiert", "a < b"));
    ASSERT_TRUE(plain.wait_for_bodies(1));
    EXPECT_EQ(plain.capability_calls(), 1);
    EXPECT_EQ(plain.bodies(), (std::vector<std::string>{"a < b"}));
    framework::notify::shutdown();
}

} // namespace

// The tray icon on a real desktop: read back over D-Bus from a StatusNotifier watcher and host, and
// embedded into an XEmbed tray (trayer) where a click opens its menu.

#include <gtest/gtest.h>

#include "autostart.h"
#include "desktop.h"
#include "hotkeys.h"
#include "../support/process.h"
#include "../support/tray_icons.h"
#include "tray.h"

#include "context.h"
#include "lib.h"
#include "menu.h"
#include "windows.h"
#include "../support/in_program.h"
#include "../support/menus.h"
#include "../support/page_eval.h"
#include "../support/send_until.h"
#include "framework/menu_bar.h"
#include "framework/shortcuts.h"
#include "framework/main_thread.h"
#include "framework/tray.h"

#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

framework::App* g_app = nullptr;
std::mutex g_mutex;
std::vector<std::string> g_menu_events;

std::vector<std::string> menu_events() {
    std::lock_guard lock(g_mutex);
    return g_menu_events;
}

struct Entry {
    std::int32_t id = 0;
    std::string type;
    std::string label;
    std::string shortcut; // "Control+Shift+1", "" without
};

class Bus {
public:
    Bus() {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        m_bus = g_dbus_connection_new_for_address_sync(
            address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
    }
    ~Bus() {
        if (m_bus)
            g_object_unref(m_bus);
    }
    GVariant* call(const char* name, const char* path, const char* interface, const char* method, GVariant* args,
                   const char* reply_type) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, name, path, interface, method, args,
                                                      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            ADD_FAILURE() << method << ": " << (error ? error->message : "?");
            g_clear_error(&error);
        }
        return reply;
    }
    GVariant* property(const char* name, const char* path, const char* interface, const char* property) {
        GVariant* reply = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", interface, property), "(v)");
        if (!reply)
            return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }
    GDBusConnection* connection() { return m_bus; }

private:
    GDBusConnection* m_bus = nullptr;
};

constexpr const char* watcher = "org.kde.StatusNotifierWatcher";

std::vector<std::string> registered_items(Bus& bus) {
    std::vector<std::string> items;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.connection(), watcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return items;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const char* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item))
        items.emplace_back(item);
    g_variant_unref(value);
    g_variant_unref(reply);
    return items;
}

std::string join_shortcut(GVariant* value) {
    // aas: one chord, its keys in order
    std::string text;
    GVariantIter chords;
    g_variant_iter_init(&chords, value);
    GVariant* chord = nullptr;
    while ((chord = g_variant_iter_next_value(&chords))) {
        GVariantIter keys;
        g_variant_iter_init(&keys, chord);
        const char* key = nullptr;
        while (g_variant_iter_next(&keys, "&s", &key)) {
            if (!text.empty())
                text += '+';
            text += key;
        }
        g_variant_unref(chord);
    }
    return text;
}

std::vector<Entry> read_layout(Bus& bus, const std::string& service, const std::string& menu_path) {
    std::vector<Entry> entries;
    GVariant* reply = bus.call(service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!reply)
        return entries;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        Entry entry;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &entry.id);
        props = g_variant_get_child_value(child, 1);
        GVariantDict dict;
        g_variant_dict_init(&dict, props);
        const char* s = nullptr;
        if (g_variant_dict_lookup(&dict, "type", "&s", &s))
            entry.type = s;
        if (g_variant_dict_lookup(&dict, "label", "&s", &s))
            entry.label = s;
        if (GVariant* shortcut = g_variant_dict_lookup_value(&dict, "shortcut", G_VARIANT_TYPE("aas"))) {
            entry.shortcut = join_shortcut(shortcut);
            g_variant_unref(shortcut);
        }
        gboolean visible = TRUE;
        g_variant_dict_lookup(&dict, "visible", "b", &visible);
        g_variant_dict_clear(&dict);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
        if (visible)
            entries.push_back(entry);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
}

// The object path below which the service implements a StatusNotifier item, or "".
std::string find_item_object(Bus& bus, const std::string& service, const std::string& path) {
    GVariant* reply = bus.call(service.c_str(), path.c_str(), "org.freedesktop.DBus.Introspectable", "Introspect",
                               nullptr, "(s)");
    if (!reply)
        return {};
    const char* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_variant_unref(reply);
    std::string found;
    if (!node)
        return found;
    if (g_dbus_node_info_lookup_interface(node, "org.kde.StatusNotifierItem"))
        found = path;
    for (GDBusNodeInfo** child = node->nodes; found.empty() && child && *child; ++child)
        found = find_item_object(bus, service, (path == "/" ? "" : path) + "/" + (*child)->path);
    g_dbus_node_info_unref(node);
    return found;
}

// The item registered with the watcher: its bus name and its menu's object path.
std::optional<std::pair<std::string, std::string>> find_item_menu(Bus& bus) {
    std::vector<std::string> items;
    if (!eventually([&] { return !(items = registered_items(bus)).empty(); }))
        return std::nullopt;
    std::string item = items.front();
    std::string service = item, path;
    if (auto slash = item.find('/'); slash != std::string::npos) {
        service = item.substr(0, slash);
        path = item.substr(slash);
    } else {
        // Watchers that keep only the bus name leave the object to be found.
        path = find_item_object(bus, service, "/");
    }
    GVariant* menu = bus.property(service.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "Menu");
    if (!menu)
        return std::nullopt;
    std::string menu_path = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);
    return std::pair{service, menu_path};
}

TEST(TrayStatusNotifier, ListsTheMenuOverDBusAndRoutesItsItems) {
    Process watcher_process({"status-notifier-watcher"});
    Bus bus;
    ASSERT_TRUE(bus.connection());
    // The test is the host: it owns a host name and tells the watcher.
    std::string host = "org.kde.StatusNotifierHost-" + std::to_string(getpid());
    auto owned = [&](const std::string& name) {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
        g_clear_error(&error);
        gboolean has_owner = FALSE;
        if (r) {
            g_variant_get(r, "(b)", &has_owner);
            g_variant_unref(r);
        }
        return has_owner == TRUE;
    };
    ASSERT_TRUE(eventually([&] { return owned(watcher); }));
    g_bus_own_name_on_connection(bus.connection(), host.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                 nullptr, nullptr);
    // The watcher looks the host's name up when it is told of it.
    ASSERT_TRUE(eventually([&] { return owned(host); }));
    // The watcher owns its name a moment before it serves its object: told again until it answers.
    ASSERT_TRUE(eventually([&] {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus.connection(), watcher, "/StatusNotifierWatcher", watcher,
                                                  "RegisterStatusNotifierHost", g_variant_new("(s)", host.c_str()),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
        g_clear_error(&error);
        if (r)
            g_variant_unref(r);
        return r != nullptr;
    })) << "the watcher never took the host";

    ASSERT_TRUE(tray::create(*g_app, settings::Hotkeys::defaults()));
    EXPECT_EQ(framework::tray_backend(*g_app, "main"), framework::TrayBackend::StatusNotifier);
    auto item = find_item_menu(bus);
    ASSERT_TRUE(item);
    auto [service, menu_path] = *item;

    std::vector<Entry> entries;
    ASSERT_TRUE(eventually([&] { return (entries = read_layout(bus, service, menu_path)).size() == 14; }));
    struct Expected {
        const char* label;
        const char* shortcut;
    };
    const Expected expected[] = {
        {"Vollbild aufnehmen", "Control+Shift+1"},
        {"Bereich aufnehmen", "Control+Shift+2"},
        {"Bereich wiederholen", ""},
        {"Aktives Fenster aufnehmen", ""},
        {"Fenster wählen …", ""},
        {nullptr, ""},
        {"Text / QR-Code erkennen", "Control+Alt+o"},
        {"Bild aus Zwischenablage", ""},
        {"Bild öffnen …", ""},
        {nullptr, ""},
        {"Editor zeigen", ""},
        {"Einstellungen …", ""},
        {nullptr, ""},
        {"Pixmora beenden", ""},
    };
    for (std::size_t i = 0; i < 14; ++i) {
        SCOPED_TRACE(i + 1);
        if (!expected[i].label) {
            EXPECT_EQ(entries[i].type, "separator");
            continue;
        }
        EXPECT_EQ(entries[i].label, expected[i].label);
        EXPECT_EQ(entries[i].shortcut, expected[i].shortcut);
    }

    GVariant* clicked = bus.call(service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", entries[1].id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (clicked)
        g_variant_unref(clicked);
    ASSERT_TRUE(eventually([] { return !menu_events().empty(); }));
    EXPECT_EQ(menu_events(), std::vector<std::string>{"capture-area"});

    // A new shortcut shows as the new hint once the menu is refreshed.
    settings::Hotkeys changed = settings::Hotkeys::defaults();
    changed.show_app = "Super+F5";
    changed.area = "CmdOrCtrl+Shift+"; // unreadable: no hint, the item stays
    ASSERT_TRUE(tray::refresh(*g_app, changed));
    ASSERT_TRUE(eventually([&] {
        entries = read_layout(bus, service, menu_path);
        return entries.size() == 14 && entries[10].shortcut == "Super+F5";
    }));
    EXPECT_EQ(entries[1].label, "Bereich aufnehmen");
    EXPECT_EQ(entries[1].shortcut, "");
}

TEST(TrayXEmbed, EmbedsTheIconAndAClickOpensTheMenu) {
    OtherClient x;
    ASSERT_TRUE(x.ok());
    Process trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"});
    Atom selection = XInternAtom(x.display(), "_NET_SYSTEM_TRAY_S0", False);
    ASSERT_TRUE(eventually([&] { return XGetSelectionOwner(x.display(), selection) != 0; }));

    ASSERT_TRUE(tray::create(*g_app, settings::Hotkeys::defaults()));
    EXPECT_EQ(framework::tray_backend(*g_app, "main"), framework::TrayBackend::XEmbed);

    std::vector<::Window> embedded;
    ASSERT_TRUE(eventually([&] { return !(embedded = embedded_icons(x.display())).empty(); }));
    // The tray lays its icons out again after an embed, so a click that lands while the icon is
    // still moving is lost, as it would be for a user; click again where the icon is now.
    EXPECT_TRUE(send_until(
        [&] {
            XWindowAttributes attributes;
            if (!eventually([&] {
                    XGetWindowAttributes(x.display(), embedded.front(), &attributes);
                    return attributes.map_state == IsViewable && attributes.width > 1;
                }))
                return;
            int cx = 0, cy = 0;
            ::Window child = 0;
            XTranslateCoordinates(x.display(), embedded.front(), DefaultRootWindow(x.display()), attributes.width / 2,
                                  attributes.height / 2, &cx, &cy, &child);
            (void)std::system(("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1").c_str());
        },
        [] { return menu_shown_with("Vollbild aufnehmen"); }, 5, std::chrono::seconds(10)));
    press_keys("Escape");
}

// How many pixels of a screen rectangle stand out from a black (dark) or white (light) panel.
int standing_out(Display* d, int x, int y, int width, int height, bool dark_panel) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image)
        return 0;
    int count = 0;
    for (int py = 0; py < height; ++py)
        for (int px = 0; px < width; ++px) {
            unsigned long pixel = XGetPixel(image, px, py);
            int r = static_cast<int>((pixel >> 16) & 0xff), g = static_cast<int>((pixel >> 8) & 0xff),
                b = static_cast<int>(pixel & 0xff);
            int luma = (r * 299 + g * 587 + b * 114) / 1000;
            count += dark_panel ? luma > 160 : luma < 96;
        }
    XDestroyImage(image);
    return count;
}

// Enough pixels for a user to see the icon, not a stray edge.
constexpr int visible_pixels = 40;

TEST(TrayXEmbed, TheIconStandsOutOnADarkAndOnALightTray) {
    OtherClient x;
    ASSERT_TRUE(x.ok());
    if (!framework::has_tray_icon(*g_app, "main")) {
        ASSERT_TRUE(tray::create(*g_app, settings::Hotkeys::defaults()));
    }
    for (bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        Process trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                        "--transparent", "true", "--alpha", "0", "--tint", dark ? "0x000000" : "0xffffff"});
        std::vector<::Window> embedded;
        ASSERT_TRUE(eventually([&] { return !(embedded = embedded_icons(x.display())).empty(); }));
        ASSERT_TRUE(eventually([&] {
            embedded = embedded_icons(x.display());
            if (embedded.empty())
                return false;
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(x.display(), embedded.front(), &attributes) || attributes.width < 8)
                return false;
            int rx = 0, ry = 0;
            ::Window child = 0;
            XTranslateCoordinates(x.display(), embedded.front(), DefaultRootWindow(x.display()), 0, 0, &rx, &ry,
                                  &child);
            return standing_out(x.display(), rx, ry, attributes.width, attributes.height, dark) >= visible_pixels;
        }));
    }
}

// A tray's window can go while GTK's icon still asks about it: the X error that follows leaves the
// program running, and a trap of its own still sees its error. The questions go on the program's
// own connection from its main thread, as GTK's do: Xlib and GDK's traps are not for two threads.
TEST(TrayXEmbed, AnErrorAboutAWindowThatWentLeavesTheProgramRunning) {
    OtherClient x;
    ASSERT_TRUE(x.ok());
    ::Window gone = XCreateSimpleWindow(x.display(), DefaultRootWindow(x.display()), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(x.display(), gone);
    // Once the round trip is back, the server has destroyed it for every client.
    XSync(x.display(), False);
    auto trapped = framework::call_on_main([gone] {
        GdkDisplay* gdk = gdk_display_get_default();
        Display* ours = gdk_x11_display_get_xdisplay(gdk);
        XWindowAttributes attributes;
        XGetWindowAttributes(ours, gone, &attributes);
        XSync(ours, False);
        gdk_x11_display_error_trap_push(gdk);
        XGetWindowAttributes(ours, gone, &attributes);
        return gdk_x11_display_error_trap_pop(gdk);
    });
    EXPECT_EQ(trapped, std::optional<int>(BadWindow));
    // The program still answers on its main thread.
    EXPECT_EQ(framework::call_on_main([] { return true; }), std::optional<bool>(true));
}

// At login the program may start before the panel: the icon goes to the StatusNotifier host once
// one runs, and a host that draws icons as they are (gtk-sni-tray) shows it on a dark and on a light
// panel.
TEST(TrayLateHost, APanelStartedAfterTheIconShowsItOnDarkAndLight) {
    OtherClient x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(tray::create(*g_app, settings::Hotkeys::defaults()));
    EXPECT_EQ(framework::tray_backend(*g_app, "main"), framework::TrayBackend::XEmbed);

    Process watcher_process({"status-notifier-watcher"});
    constexpr int size = 30;
    Process dark_panel({"gtk-sni-tray-standalone", "--top", "--size", std::to_string(size), "--color", "black"});
    Process light_panel({"gtk-sni-tray-standalone", "--bottom", "--size", std::to_string(size), "--color", "white"});
    EXPECT_TRUE(eventually(
        [] { return framework::tray_backend(*g_app, "main") == framework::TrayBackend::StatusNotifier; }));
    Bus bus;
    EXPECT_TRUE(eventually([&] { return !registered_items(bus).empty(); }));
    int width = DisplayWidth(x.display(), DefaultScreen(x.display()));
    int height = DisplayHeight(x.display(), DefaultScreen(x.display()));
    EXPECT_TRUE(eventually([&] { return standing_out(x.display(), 0, 0, width, size, true) >= visible_pixels; }));
    EXPECT_TRUE(
        eventually([&] { return standing_out(x.display(), 0, height - size, width, size, false) >= visible_pixels; }));
}

// The panels run first, as in a session that is up: gtk-sni-tray draws the icon as the file has it.
TEST(TrayPanelPixels, AHostThatDoesNotRecolourShowsTheIconOnDarkAndLight) {
    OtherClient x;
    ASSERT_TRUE(x.ok());
    Process watcher_process({"status-notifier-watcher"});
    constexpr int size = 30;
    Process dark_panel({"gtk-sni-tray-standalone", "--top", "--size", std::to_string(size), "--color", "black"});
    Process light_panel({"gtk-sni-tray-standalone", "--bottom", "--size", std::to_string(size), "--color", "white"});
    Bus bus;
    // Asked quietly: the watcher may not be on the bus yet.
    ASSERT_TRUE(eventually([&] {
        GVariant* reply = g_dbus_connection_call_sync(
            bus.connection(), watcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", watcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (!reply)
            return false;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return registered;
    }));
    ASSERT_TRUE(tray::create(*g_app, settings::Hotkeys::defaults()));
    EXPECT_EQ(framework::tray_backend(*g_app, "main"), framework::TrayBackend::StatusNotifier);
    int width = DisplayWidth(x.display(), DefaultScreen(x.display()));
    int height = DisplayHeight(x.display(), DefaultScreen(x.display()));
    EXPECT_TRUE(eventually([&] { return standing_out(x.display(), 0, 0, width, size, true) >= visible_pixels; }));
    EXPECT_TRUE(
        eventually([&] { return standing_out(x.display(), 0, height - size, width, size, false) >= visible_pixels; }));
}

TEST(Autostart, WritesReadsAndRemovesTheEntry) {
    auto path = autostart::entry_path(*g_app);
    EXPECT_EQ(path, std::filesystem::path(g_get_user_config_dir()) / "autostart" / "org.pixmora.Pixmora.desktop");
    ASSERT_FALSE(autostart::is_enabled(*g_app));
    ASSERT_TRUE(autostart::set_enabled(*g_app, true));
    EXPECT_TRUE(autostart::is_enabled(*g_app));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
    // GLib takes the entry only when the program its Exec line names exists.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
    ASSERT_TRUE(info);
    g_object_unref(info);

    // Hidden, or another program's entry under our name, counts as off.
    std::string ours;
    {
        std::ifstream in(path);
        ours.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream(path) << ours << "Hidden=true\n";
    EXPECT_FALSE(autostart::is_enabled(*g_app));
    std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=X\nExec=/usr/bin/true\n";
    EXPECT_FALSE(autostart::is_enabled(*g_app));

    ASSERT_TRUE(autostart::set_enabled(*g_app, false));
    EXPECT_FALSE(std::filesystem::exists(path));
    // Off when already off is no error.
    EXPECT_TRUE(autostart::set_enabled(*g_app, false));
}

TEST(Autostart, AFolderThatCannotBeMadeGivesTheSystemsText) {
    auto folder = autostart::entry_path(*g_app).parent_path();
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "not a folder";
    auto done = autostart::set_enabled(*g_app, true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), std::generic_category().message(ENOTDIR));
    EXPECT_FALSE(autostart::is_enabled(*g_app));
    std::filesystem::remove(folder);
}

// The menu bar of a window: each entry as "# title", "-", "text" or "text|hint", submenus inline.
std::vector<std::string> menu_bar_entries(GtkWidget* bar) {
    std::vector<std::string> entries;
    auto describe = [](GtkWidget* item) -> std::string {
        if (GTK_IS_SEPARATOR_MENU_ITEM(item))
            return "-";
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
        if (GTK_IS_LABEL(child))
            return gtk_label_get_text(GTK_LABEL(child));
        GList* parts = gtk_container_get_children(GTK_CONTAINER(child));
        std::string text = gtk_label_get_text(GTK_LABEL(parts->data));
        text += "|" + std::string(gtk_label_get_text(GTK_LABEL(parts->next->data)));
        g_list_free(parts);
        return text;
    };
    GList* titles = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* t = titles; t; t = t->next) {
        entries.push_back("# " + describe(GTK_WIDGET(t->data)));
        GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
        GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
        for (GList* i = items; i; i = i->next)
            entries.push_back(describe(GTK_WIDGET(i->data)));
        g_list_free(items);
    }
    g_list_free(titles);
    return entries;
}

GtkWidget* find_menu_bar() {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l && !found; l = l->next)
        if (auto* bar = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(l->data), "framework-menu-bar")))
            found = bar;
    g_list_free(toplevels);
    return found;
}

// The centre of a widget on the screen.
std::pair<int, int> screen_centre(GtkWidget* widget) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &ox, &oy);
    // Menu items draw into their parent's window, so the allocation is relative to it.
    return {ox + a.x + a.width / 2, oy + a.y + a.height / 2};
}

std::optional<std::pair<int, int>> item_position(const std::string& title, const std::string& text) {
    return framework::call_on_main([&]() -> std::optional<std::pair<int, int>> {
               GtkWidget* bar = find_menu_bar();
               if (!bar)
                   return std::nullopt;
               std::optional<std::pair<int, int>> at;
               GList* titles = gtk_container_get_children(GTK_CONTAINER(bar));
               for (GList* t = titles; t; t = t->next) {
                   GtkWidget* label = gtk_bin_get_child(GTK_BIN(t->data));
                   if (!GTK_IS_LABEL(label) || title != gtk_label_get_text(GTK_LABEL(label)))
                       continue;
                   if (text.empty()) {
                       at = screen_centre(GTK_WIDGET(t->data));
                       break;
                   }
                   GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
                   if (!gtk_widget_get_mapped(submenu))
                       break;
                   GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
                   for (GList* i = items; i; i = i->next) {
                       GtkWidget* child = gtk_bin_get_child(GTK_BIN(i->data));
                       GtkWidget* first = child;
                       if (child && GTK_IS_BOX(child)) {
                           GList* parts = gtk_container_get_children(GTK_CONTAINER(child));
                           first = GTK_WIDGET(parts->data);
                           g_list_free(parts);
                       }
                       if (first && GTK_IS_LABEL(first) && text == gtk_label_get_text(GTK_LABEL(first)))
                           at = screen_centre(GTK_WIDGET(i->data));
                   }
                   g_list_free(items);
               }
               g_list_free(titles);
               return at;
           })
        .value_or(std::nullopt);
}

bool click_menu(const std::string& title, const std::string& text) {
    auto bar_item = item_position(title, "");
    if (!bar_item)
        return false;
    std::system(("xdotool mousemove " + std::to_string(bar_item->first) + " " + std::to_string(bar_item->second) +
                 " click 1")
                    .c_str());
    // The menu may still be placed after it first maps: click only once the item stands still.
    std::optional<std::pair<int, int>> at, before;
    if (!eventually([&] {
            before = std::exchange(at, item_position(title, text));
            return at && at == before;
        }))
        return false;
    return std::system(("xdotool mousemove " + std::to_string(at->first) + " " + std::to_string(at->second) +
                        " click 1")
                           .c_str()) == 0;
}

TEST(MenuBar, TheEditorShowsTheApplicationMenuAndItsItemsRoute) {
    framework::WindowOptions options;
    options.label = "editor";
    options.width = 900;
    options.height = 600;
    auto window = g_app->build_window(options);
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(framework::show_menu_bar(*window));
    ASSERT_TRUE(framework::show_menu_bar(*window)); // a second call adds nothing

    auto entries = framework::call_on_main([] {
        GtkWidget* bar = find_menu_bar();
        return bar ? menu_bar_entries(bar) : std::vector<std::string>{};
    });
    const std::vector<std::string> expected = {
        "# Pixmora", "Über Pixmora", "-", "Einstellungen …|Strg+,", "-", "Pixmora ausblenden", "-", "Pixmora beenden",
        "# Ablage", "Bild kopieren|Strg+Umschalt+C", "Sichern|Strg+S", "Sichern unter …|Strg+Umschalt+S",
        "Anpinnen|Strg+P", "Text erkennen|Strg+Umschalt+T", "-", "Öffnen …|Strg+O",
        "Aus Zwischenablage|Strg+Umschalt+V", "-", "Schließen",
        "# Bearbeiten", "Widerrufen|Strg+Z", "Wiederholen|Strg+Umschalt+Z", "-", "Ausschneiden", "Kopieren",
        "Einfügen", "Alles auswählen", "-", "Duplizieren|Strg+D", "Auf Auswahl zuschneiden",
        "Zuschnitt zurücksetzen",
        "# Darstellung", "Vergrößern|Strg+=", "Verkleinern|Strg+-", "Einpassen|Strg+1", "Originalgröße|Strg+0", "-",
        "Vollbild",
        "# Fenster", "Minimieren",
    };
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, expected);

    // The view may still show the blank page it was warmed with.
    ASSERT_TRUE(wait_for_page(*window, "window.__PIXMORA__ && window.__PIXMORA__.label === 'editor' && "
                                       "document.readyState === 'complete' && window.__PIXMORA_DISPATCH__"));
    ASSERT_TRUE(eventually([&] { return window->is_focused().value_or(false); }));
    // Records what reaches the page as "menu", and to whom it was addressed.
    ASSERT_TRUE(eval_in_page(*window, R"(
        // The page may install its dispatcher again later; each one is wrapped.
        let inner = window.__PIXMORA_DISPATCH__;
        window.__seen = [];
        const wrapped = (m) => {
            if (m.event === 'menu') window.__seen.push([m.target, m.payload]);
            return inner && inner(m);
        };
        Object.defineProperty(window, '__PIXMORA_DISPATCH__', {
            configurable: true,
            get: () => wrapped,
            set: (v) => { if (v !== wrapped) inner = v; },
        });
        return true;)", 10s));

    ASSERT_TRUE(click_menu("Ablage", "Öffnen …"));
    ASSERT_TRUE(eventually([] { return !menu_events().empty(); }));
    ASSERT_TRUE(click_menu("Ablage", "Sichern"));
    ASSERT_TRUE(eventually([] { return menu_events().size() >= 2; }));
    EXPECT_EQ(menu_events(), (std::vector<std::string>{"open-file", "menu:save"}));
    nlohmann::json seen;
    ASSERT_TRUE(eventually([&] {
        auto r = eval_in_page(*window, "return window.__seen;", 10s);
        return r && !(seen = *r).empty();
    }));
    EXPECT_EQ(seen, nlohmann::json::parse(R"([["editor", "save"]])"));

    // A system item acts on the window itself: "Minimieren" iconifies it.
    ASSERT_TRUE(click_menu("Fenster", "Minimieren"));
    EXPECT_TRUE(eventually([&] {
        return framework::call_on_main([] {
                   GList* toplevels = gtk_window_list_toplevels();
                   bool iconified = false;
                   for (GList* l = toplevels; l; l = l->next)
                       if (g_object_get_data(G_OBJECT(l->data), "framework-menu-bar"))
                           if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(l->data)))
                               iconified = gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED;
                   g_list_free(toplevels);
                   return iconified;
               })
            .value_or(false);
    }));
}

// "Pixmora ausblenden" closes what the program keeps when closed, as the close button does (the Dock
// policy follows), and leaves the windows a close would destroy, which nothing could bring back.
TEST(MenuBar, HideClosesTheKeptWindowsAndLeavesTheOthers) {
    auto shown = [](const std::string& label) {
        auto w = g_app->get_window(label);
        return w && w->is_visible().value_or(false);
    };
    auto open = [](const std::string& label) -> framework::Result<framework::Window> {
        if (auto w = g_app->get_window(label))
            return *w;
        framework::WindowOptions options;
        options.label = label;
        options.width = 400;
        options.height = 300;
        // Mapped late on a loaded machine, a window that took the focus would close the open menu.
        options.focused = label == "editor";
        return g_app->build_window(options);
    };
    auto settings = open("settings");
    ASSERT_TRUE(settings) << settings.error();
    auto thumbnail = open("thumbnail");
    ASSERT_TRUE(thumbnail) << thumbnail.error();
    // A fresh editor: the one an earlier test minimized may still be coming back on a loaded
    // machine when its menu is clicked.
    if (auto old = g_app->get_window("editor")) {
        ASSERT_TRUE(old->destroy());
    }
    ASSERT_TRUE(eventually([] { return !g_app->get_window("editor"); }));
    auto editor = open("editor");
    ASSERT_TRUE(editor) << editor.error();
    ASSERT_TRUE(framework::show_menu_bar(*editor));
    ASSERT_TRUE(windows::present(*g_app, *editor));
    // As in the test before: the view comes in once its page has committed, which lays the window
    // out anew; a click on the menu before that can miss it.
    ASSERT_TRUE(wait_for_page(*editor, "window.__PIXMORA__ && window.__PIXMORA__.label === 'editor' && "
                                       "document.readyState === 'complete' && window.__PIXMORA_DISPATCH__"));
    ASSERT_TRUE(eventually([&] { return editor->is_focused().value_or(false) && shown("settings") && shown("thumbnail"); }));
    EXPECT_EQ(g_app->activation_policy(), framework::ActivationPolicy::Regular);

    ASSERT_TRUE(click_menu("Pixmora", "Pixmora ausblenden"));
    EXPECT_TRUE(eventually([&] { return !shown("editor") && !shown("settings"); }));
    EXPECT_TRUE(g_app->get_window("editor") && g_app->get_window("settings")) << "hidden, not destroyed";
    EXPECT_TRUE(eventually([] { return g_app->activation_policy() == framework::ActivationPolicy::Accessory; }));
    EXPECT_TRUE(shown("thumbnail"));
    ASSERT_TRUE(thumbnail->destroy());
    EXPECT_TRUE(eventually([] { return !g_app->get_window("thumbnail"); }));
}

TEST(MenuRouting, IdsThatAreNeitherActionsNorEditorCommandsDoNothing) {
    auto log_file = std::filesystem::path(g_app->log_dir()) / "Pixmora.log";
    auto before = std::filesystem::exists(log_file) ? std::filesystem::file_size(log_file) : 0;
    for (const char* id : {"menu", "Menu:save", " menu:save", "no-such-action", "", "Settings"})
        ASSERT_TRUE(framework::call_on_main([&] {
            menu::handle(*g_app, id);
            return true;
        }));
    // An id taken for an action would start it in the background, after which nothing the program
    // must do comes to wait behind: only a while shows that it wrote nothing.
    std::this_thread::sleep_for(300ms);
    auto after = std::filesystem::exists(log_file) ? std::filesystem::file_size(log_file) : 0;
    EXPECT_EQ(after, before);
}

// A resume with nothing suspended leaves the bound shortcuts as they are: here they differ from the
// stored ones, so a resume that bound everything again would show.
TEST(Hotkeys, ResumeBindsTheStoredShortcutsOnlyAfterASuspension) {
    OtherClient x;
    ASSERT_TRUE(x.ok());
    auto folder = std::filesystem::temp_directory_path() / ("hotkeys-" + std::to_string(getpid()));
    g_app->manage(std::make_shared<settings::Store>(settings::Store::load(folder / "settings.json")));
    auto stored_held = [&] { return !can_grab(x.display(), XK_1, ControlMask | ShiftMask); };
    auto other_held = [&] { return !can_grab(x.display(), XK_F7, ControlMask | Mod1Mask); };

    settings::Hotkeys other;
    other.fullscreen = "CmdOrCtrl+Alt+F7";
    ASSERT_TRUE(hotkeys::apply(*g_app, other).empty());
    // The grabs travel on the program's own connection: this client sees them once they arrived.
    ASSERT_TRUE(eventually(other_held));
    ASSERT_FALSE(stored_held());

    hotkeys::resume(*g_app);
    EXPECT_TRUE(other_held());
    EXPECT_FALSE(stored_held());
    EXPECT_FALSE(hotkeys::suspended(*g_app));

    hotkeys::suspend(*g_app);
    EXPECT_TRUE(hotkeys::suspended(*g_app));
    EXPECT_TRUE(eventually([&] { return !other_held(); }));
    hotkeys::resume(*g_app);
    EXPECT_FALSE(hotkeys::suspended(*g_app));
    EXPECT_TRUE(eventually(stored_held));
    EXPECT_FALSE(other_held());
    ASSERT_TRUE(framework::unregister_all_shortcuts(*g_app));
    std::filesystem::remove_all(folder);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Windows of other clients may go while the tests walk the window tree.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    auto app = pixmora_lib::assemble({
        .left_out = {pixmora_lib::Part::Tray, pixmora_lib::Part::Hotkeys, pixmora_lib::Part::Welcome},
        // Own ids are recorded; editor commands go on through the real router to the focused page.
        .on_menu_event =
            [](framework::App& app, const std::string& id) {
                {
                    std::lock_guard lock(g_mutex);
                    g_menu_events.push_back(id);
                }
                if (id.starts_with("menu:"))
                    menu::handle(app, id);
            },
    });
    return run_tests_in(std::move(app), g_app, {.on_run = {}});
}

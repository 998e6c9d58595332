// The tray icon on a real desktop: read back over D-Bus from a StatusNotifier watcher and host, and
// embedded into an XEmbed tray (trayer) where a click opens its menu.

#include <gtest/gtest.h>

#include "autostart.h"
#include "desktop.h"
#include "../support/process.h"
#include "../support/tray_icons.h"
#include "tray.h"

#include "context.h"
#include "menu.h"
#include "../support/page_eval.h"
#include "framework/menu_bar.h"
#include "framework/main_thread.h"
#include "framework/tray.h"

#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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
    ASSERT_TRUE(eventually([&] {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", watcher), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
        g_clear_error(&error);
        gboolean owned = FALSE;
        if (r) {
            g_variant_get(r, "(b)", &owned);
            g_variant_unref(r);
        }
        return owned == TRUE;
    }));
    g_bus_own_name_on_connection(bus.connection(), host.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                 nullptr, nullptr);
    std::this_thread::sleep_for(200ms);
    if (GVariant* r = bus.call(watcher, "/StatusNotifierWatcher", watcher, "RegisterStatusNotifierHost",
                               g_variant_new("(s)", host.c_str()), nullptr))
        g_variant_unref(r);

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

bool menu_shown_with(const std::string& first_label) {
    auto shown = framework::call_on_main([first_label] {
        bool found = false;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* l = toplevels; l; l = l->next) {
            GtkWidget* w = GTK_WIDGET(l->data);
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
            if (!gtk_widget_get_mapped(w) || !child || !GTK_IS_MENU(child))
                continue;
            GList* items = gtk_container_get_children(GTK_CONTAINER(child));
            if (items) {
                GtkWidget* inner = gtk_bin_get_child(GTK_BIN(items->data));
                GtkWidget* label = GTK_IS_BOX(inner) ? GTK_WIDGET(gtk_container_get_children(GTK_CONTAINER(inner))->data)
                                                     : inner;
                found = GTK_IS_LABEL(label) && first_label == gtk_label_get_text(GTK_LABEL(label));
            }
            g_list_free(items);
        }
        g_list_free(toplevels);
        return found;
    });
    return shown.value_or(false);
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
    bool shown = false;
    for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
        XWindowAttributes attributes;
        ASSERT_TRUE(eventually([&] {
            XGetWindowAttributes(x.display(), embedded.front(), &attributes);
            return attributes.map_state == IsViewable && attributes.width > 1;
        }));
        int cx = 0, cy = 0;
        ::Window child = 0;
        XTranslateCoordinates(x.display(), embedded.front(), DefaultRootWindow(x.display()), attributes.width / 2,
                              attributes.height / 2, &cx, &cy, &child);
        ASSERT_EQ(
            std::system(("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1").c_str()),
            0);
        shown = eventually([] { return menu_shown_with("Vollbild aufnehmen"); }, std::chrono::seconds(5));
    }
    EXPECT_TRUE(shown);
    press_keys("Escape");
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
    std::optional<std::pair<int, int>> at;
    if (!eventually([&] { return (at = item_position(title, text)).has_value(); }))
        return false;
    std::this_thread::sleep_for(200ms);
    at = item_position(title, text);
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

TEST(MenuRouting, IdsThatAreNeitherActionsNorEditorCommandsDoNothing) {
    auto log_file = std::filesystem::path(g_app->log_dir()) / "Pixmora.log";
    auto before = std::filesystem::exists(log_file) ? std::filesystem::file_size(log_file) : 0;
    for (const char* id : {"menu", "Menu:save", " menu:save", "no-such-action", "", "Settings"})
        ASSERT_TRUE(framework::call_on_main([&] {
            menu::handle(*g_app, id);
            return true;
        }));
    std::this_thread::sleep_for(300ms);
    auto after = std::filesystem::exists(log_file) ? std::filesystem::file_size(log_file) : 0;
    EXPECT_EQ(after, before);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Windows of other clients may go while the tests walk the window tree.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    framework::Builder builder;
    builder.menu(menu::build);
    builder.plugin(framework::log_plugin(framework::log::Level::Info));
    // Own ids are recorded; editor commands go on through the real router to the focused page.
    builder.on_menu_event([](framework::App& app, const std::string& id) {
        {
            std::lock_guard lock(g_mutex);
            g_menu_events.push_back(id);
        }
        if (id.starts_with("menu:"))
            menu::handle(app, id);
    });
    auto app = builder.build(pixmora_lib::build_context(pixmora_lib::embedded_assets));
    if (!app) {
        std::fprintf(stderr, "cannot start: %s\n", app.error().c_str());
        return 1;
    }
    g_app = &*app;
    std::thread([] { g_app->exit(RUN_ALL_TESTS()); }).detach();
    app->run([](framework::App&, framework::RunEvent&) {});
}

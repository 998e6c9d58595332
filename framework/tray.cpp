#include "framework/tray.h"

#include "framework/guard.h"
#include "framework/handles.h"
#include "framework/main_thread.h"
#include "framework/menu_widgets.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

// GtkStatusIcon is the XEmbed tray client GTK 3 has; it is deprecated only in favour of
// StatusNotifier, which is used whenever a host is there.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace framework {
namespace {

constexpr std::string_view target = "framework::tray";

struct TrayIcon {
    TrayBackend backend = TrayBackend::XEmbed;
    GObjectPtr<AppIndicator> indicator;
    GObjectPtr<GtkStatusIcon> status;
    GObjectPtr<GtkWidget> menu;
    GObjectPtr<GtkAccelGroup> hints;
    // What either backend is made from, kept for a change of backend.
    std::string id;
    std::string indicator_id;
    std::string icon_name; // in `folder`, for the StatusNotifier item and a plain XEmbed icon
    std::filesystem::path folder;
    std::string tooltip;
    GObjectPtr<GdkPixbuf> pixmap; // a template icon's XEmbed picture: no tray recolours it
};

// The panel may start after the program (at login), or be replaced: the backend is chosen again
// whenever a StatusNotifier watcher comes or goes, a host registers or leaves, or an XEmbed tray
// announces itself.
struct TrayRegistry {
    std::map<std::string, TrayIcon, std::less<>> icons;
    GObjectPtr<GDBusConnection> bus;
    guint watcher_watch = 0;
    guint host_added = 0;
    guint host_removed = 0;
    bool tray_filter = false;
    guint recheck = 0;
    Atom tray_selection = 0;
    Atom manager = 0;
};

std::shared_ptr<TrayRegistry> registry_of(const App& app, bool create) {
    auto registry = app.state<TrayRegistry>();
    if (!registry && create) {
        registry = std::make_shared<TrayRegistry>();
        app.manage(registry);
    }
    return registry;
}

// A local bus answers within a millisecond; the short limit keeps a hung watcher from stalling the
// main thread for long.
constexpr int bus_timeout_ms = 100;

bool bus_name_has_owner(GDBusConnection* bus, const char* name) {
    GVariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms,
                                                  nullptr, nullptr));
    gboolean owned = FALSE;
    if (reply)
        g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

bool watcher_has_host(GDBusConnection* bus) {
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr, nullptr));
    if (!reply)
        return false;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    GVariantPtr value(inner);
    return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
}

bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    Atom selection = XInternAtom(x, name.c_str(), False);
    return XGetSelectionOwner(x, selection) != 0;
}

TrayBackend choose_backend() {
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    bool watcher = bus && bus_name_has_owner(bus.get(), "org.kde.StatusNotifierWatcher");
    bool host = watcher && watcher_has_host(bus.get());
    if (host)
        return TrayBackend::StatusNotifier;
    // A watcher without a host may get one later, unless an XEmbed tray is already waiting.
    if (watcher && !xembed_tray_present())
        return TrayBackend::StatusNotifier;
    return TrayBackend::XEmbed;
}

std::string sanitize(std::string_view text) {
    std::string out;
    for (char c : text)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return out;
}

// How far the light outline of a template icon reaches around its shapes, in icon pixels.
constexpr int outline_reach = 2;

// A template icon's shapes (alpha of at least half) and its outline: the pixels within reach of a
// shape that are not part of one.
struct TemplateMasks {
    std::vector<bool> shape;
    std::vector<bool> outline;
};

TemplateMasks template_masks(const Icon& icon) {
    std::size_t count = static_cast<std::size_t>(icon.width) * icon.height;
    TemplateMasks masks{std::vector<bool>(count), std::vector<bool>(count)};
    for (std::size_t i = 0; i < count; ++i)
        masks.shape[i] = icon.rgba[i * 4 + 3] >= 128;
    for (int y = 0; y < icon.height; ++y)
        for (int x = 0; x < icon.width; ++x) {
            std::size_t i = static_cast<std::size_t>(y) * icon.width + x;
            if (masks.shape[i])
                continue;
            for (int dy = -outline_reach; dy <= outline_reach && !masks.outline[i]; ++dy)
                for (int dx = -outline_reach; dx <= outline_reach; ++dx) {
                    int nx = x + dx, ny = y + dy;
                    if (dx * dx + dy * dy > outline_reach * outline_reach + 1 || nx < 0 || ny < 0 ||
                        nx >= icon.width || ny >= icon.height)
                        continue;
                    if (masks.shape[static_cast<std::size_t>(ny) * icon.width + nx]) {
                        masks.outline[i] = true;
                        break;
                    }
                }
        }
    return masks;
}

// One path of unit rows covering the mask.
std::string mask_path(const std::vector<bool>& mask, int width, int height) {
    std::string d;
    for (int y = 0; y < height; ++y) {
        int x = 0;
        while (x < width) {
            if (!mask[static_cast<std::size_t>(y) * width + x]) {
                ++x;
                continue;
            }
            int start = x;
            while (x < width && mask[static_cast<std::size_t>(y) * width + x])
                ++x;
            d += "M" + std::to_string(start) + " " + std::to_string(y) + "h" + std::to_string(x - start) + "v1h-" +
                 std::to_string(x - start) + "z";
        }
    }
    return d;
}

// A template icon becomes a symbolic SVG. A host that recolours symbolic icons fills every path
// with the panel's foreground colour, the outline included, so the shape shows a little bolder in
// that one colour; a host that draws the file as it is (gtk-sni-tray) shows black shapes in a white
// outline, which stand out on a light panel and a dark one alike.
std::string symbolic_svg(const Icon& icon) {
    TemplateMasks masks = template_masks(icon);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(icon.width) + "\" height=\"" +
           std::to_string(icon.height) + "\" viewBox=\"0 0 " + std::to_string(icon.width) + " " +
           std::to_string(icon.height) + "\">\n<path fill=\"#fff\" d=\"" +
           mask_path(masks.outline, icon.width, icon.height) + "\"/>\n<path fill=\"#000\" d=\"" +
           mask_path(masks.shape, icon.width, icon.height) + "\"/>\n</svg>\n";
}

// The same picture as pixels, for a tray that never recolours: XEmbed trays mostly do not tell
// their colours, and GTK would then draw a symbolic icon in its theme's dark text colour.
GObjectPtr<GdkPixbuf> outlined_pixmap(const Icon& icon) {
    TemplateMasks masks = template_masks(icon);
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height));
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
    int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    for (int y = 0; y < icon.height; ++y)
        for (int x = 0; x < icon.width; ++x) {
            std::size_t i = static_cast<std::size_t>(y) * icon.width + x;
            guchar* px = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
            guchar value = masks.outline[i] ? 255 : 0;
            px[0] = px[1] = px[2] = value;
            px[3] = masks.shape[i] || masks.outline[i] ? 255 : 0;
        }
    return pixbuf;
}

// Writes the icon into a folder of ours that both backends search; returns the icon's name.
Result<std::string> write_icon(App::Impl& app, const TrayOptions& options, std::filesystem::path& folder) {
    if (options.icon.width <= 0 || options.icon.height <= 0 ||
        options.icon.rgba.size() != static_cast<std::size_t>(options.icon.width) * options.icon.height * 4)
        return std::unexpected(std::string("Die Pixel des Leistensymbols passen nicht zu seiner Größe"));
    folder = std::filesystem::path(g_get_user_cache_dir()) / app.context.identifier / "icons";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return std::unexpected("Ordner nicht anlegbar: " + folder.string() + ": " + ec.message());
    std::string name = sanitize(app.context.identifier + "-tray-" + options.id);
    if (options.icon_is_template) {
        name += "-symbolic";
        std::filesystem::path file = folder / (name + ".svg");
        std::filesystem::path temp = folder / (name + ".svg.tmp");
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << symbolic_svg(options.icon);
            if (!out.flush())
                return std::unexpected("Nicht schreibbar: " + temp.string());
        }
        std::filesystem::rename(temp, file, ec);
        if (ec)
            return std::unexpected("Nicht schreibbar: " + file.string() + ": " + ec.message());
        return name;
    }
    GBytesPtr bytes(g_bytes_new(options.icon.rgba.data(), options.icon.rgba.size()));
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                           options.icon.width, options.icon.height,
                                                           options.icon.width * 4));
    ErrorSlot error;
    std::string file = (folder / (name + ".png")).string();
    if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", error.out(), nullptr))
        return std::unexpected("Nicht schreibbar: " + file + ": " + error.message());
    return name;
}

GtkWidget* build_menu(const std::shared_ptr<App::Impl>& app, const Menu& menu, GtkAccelGroup* hints) {
    GtkWidget* widget = gtk_menu_new();
    fill_menu_shell(app, GTK_MENU_SHELL(widget), menu.items, hints);
    gtk_widget_show_all(widget);
    return widget;
}

void popup(GtkStatusIcon* status, guint button, guint32 time, gpointer data) noexcept {
    auto* icon = static_cast<TrayIcon*>(data);
    if (icon->menu)
        gtk_menu_popup(GTK_MENU(icon->menu.get()), nullptr, nullptr, gtk_status_icon_position_menu, status, button, time);
}

void on_status_activate(GtkStatusIcon* status, gpointer data) noexcept {
    popup(status, 1, gtk_get_current_event_time(), data);
}

void on_status_popup(GtkStatusIcon* status, guint button, guint time, gpointer data) noexcept {
    popup(status, button, time, data);
}

void show_as_item(TrayIcon& icon) {
    icon.indicator.reset(app_indicator_new_with_path(icon.indicator_id.c_str(), icon.icon_name.c_str(),
                                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon.folder.c_str()));
    app_indicator_set_title(icon.indicator.get(), icon.tooltip.c_str());
    app_indicator_set_menu(icon.indicator.get(), GTK_MENU(icon.menu.get()));
    app_indicator_set_status(icon.indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
}

// The icon's name is its window's WM_CLASS, which trays may sort by. gtk_status_icon_set_name
// replaces the window of an icon that is already realized (GTK realizes it as it is made), and
// the new window is then thawed for a resize GTK asked of the old one: a Gdk-CRITICAL about
// gdk_window_thaw_toplevel_updates at every start beside an XEmbed tray. So the property is set on
// the window GTK made.
void name_tray_icon(GtkStatusIcon* status, const std::string& name) {
    const auto xid = static_cast<::Window>(gtk_status_icon_get_x11_window_id(status));
    GdkScreen* screen = gtk_status_icon_get_screen(status);
    GdkDisplay* display = screen ? gdk_screen_get_display(screen) : nullptr;
    if (!xid || !display || !GDK_IS_X11_DISPLAY(display)) {
        gtk_status_icon_set_name(status, name.c_str());
        return;
    }
    std::string instance = name, klass = name;
    XClassHint hint{instance.data(), klass.data()};
    XSetClassHint(GDK_DISPLAY_XDISPLAY(display), xid, &hint);
}

void show_as_tray_icon(TrayIcon& icon) {
    if (icon.pixmap) {
        icon.status.reset(gtk_status_icon_new_from_pixbuf(icon.pixmap.get()));
    } else {
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon.folder.c_str());
        icon.status.reset(gtk_status_icon_new_from_icon_name(icon.icon_name.c_str()));
    }
    GtkStatusIcon* status = icon.status.get();
    gtk_status_icon_set_tooltip_text(status, icon.tooltip.c_str());
    gtk_status_icon_set_title(status, icon.tooltip.c_str());
    name_tray_icon(status, icon.id);
    g_signal_connect(status, "activate", G_CALLBACK(on_status_activate), &icon);
    g_signal_connect(status, "popup-menu", G_CALLBACK(on_status_popup), &icon);
    gtk_status_icon_set_visible(status, TRUE);
}

void show(TrayIcon& icon, TrayBackend backend) {
    if (icon.indicator) {
        // Passive first: the item leaves the watcher at once, not only when the object goes.
        app_indicator_set_status(icon.indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
        icon.indicator.reset();
    }
    if (icon.status) {
        g_signal_handlers_disconnect_by_data(icon.status.get(), &icon);
        gtk_status_icon_set_visible(icon.status.get(), FALSE);
        icon.status.reset();
    }
    icon.backend = backend;
    if (backend == TrayBackend::StatusNotifier)
        show_as_item(icon);
    else
        show_as_tray_icon(icon);
}

gboolean on_recheck(gpointer data) noexcept {
    auto* registry = static_cast<TrayRegistry*>(data);
    return guarded_or<gboolean>(G_SOURCE_REMOVE, target, "Leistensymbol neu zuordnen", [&] {
        registry->recheck = 0;
        TrayBackend backend = choose_backend();
        for (auto& [id, icon] : registry->icons)
            if (icon.backend != backend) {
                log::info(target, backend == TrayBackend::StatusNotifier ? "Leistensymbol wechselt zu StatusNotifier"
                                                                         : "Leistensymbol wechselt zu XEmbed");
                show(icon, backend);
            }
        return G_SOURCE_REMOVE;
    });
}

// Changes come in bursts (a watcher and its host start together): one look after the last.
void schedule_recheck(TrayRegistry& registry) {
    if (registry.recheck)
        g_source_remove(registry.recheck);
    registry.recheck = g_timeout_add(200, on_recheck, &registry);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) noexcept {
    guarded(target, "Leistenbeobachter", [&] { schedule_recheck(*static_cast<TrayRegistry*>(data)); });
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) noexcept {
    guarded(target, "Leistenbeobachter", [&] { schedule_recheck(*static_cast<TrayRegistry*>(data)); });
}

void on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                    gpointer data) noexcept {
    guarded(target, "Leistenwirt", [&] { schedule_recheck(*static_cast<TrayRegistry*>(data)); });
}

// A new XEmbed tray announces itself to every client with a MANAGER message on the root window.
GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer data) noexcept {
    return guarded_or(GDK_FILTER_CONTINUE, target, "Leistenmeldung", [&] {
        auto* registry = static_cast<TrayRegistry*>(data);
        auto* event = static_cast<XEvent*>(native);
        if (event->type == ClientMessage && event->xclient.message_type == registry->manager &&
            static_cast<Atom>(event->xclient.data.l[1]) == registry->tray_selection)
            schedule_recheck(*registry);
        return GDK_FILTER_CONTINUE;
    });
}

// The registry lives as long as the app, so its address serves as the callbacks' data.
void watch_panels(TrayRegistry& registry) {
    if (registry.bus || registry.tray_filter)
        return;
    registry.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (registry.bus) {
        registry.watcher_watch = g_bus_watch_name_on_connection(registry.bus.get(), "org.kde.StatusNotifierWatcher",
                                                                G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                                                on_watcher_vanished, &registry, nullptr);
        for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
            guint id = g_dbus_connection_signal_subscribe(registry.bus.get(), nullptr, "org.kde.StatusNotifierWatcher",
                                                          signal, "/StatusNotifierWatcher", nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, on_host_signal, &registry, nullptr);
            (registry.host_added ? registry.host_removed : registry.host_added) = id;
        }
    }
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
        Display* x = gdk_x11_display_get_xdisplay(display);
        std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
        registry.tray_selection = XInternAtom(x, name.c_str(), False);
        registry.manager = XInternAtom(x, "MANAGER", False);
        GdkWindow* root = gdk_get_default_root_window();
        gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
        gdk_window_add_filter(root, on_root_event, &registry);
        registry.tray_filter = true;
    }
}

Result<void> create_here(const App& app, TrayOptions options) {
    if (options.id.empty())
        return std::unexpected(std::string("Ein Leistensymbol braucht eine Kennung"));
    auto registry = registry_of(app, true);
    if (registry->icons.contains(options.id))
        return std::unexpected("Das Leistensymbol \"" + options.id + "\" gibt es bereits");
    const auto& impl = app.impl();
    std::filesystem::path folder;
    auto name = write_icon(*impl, options, folder);
    if (!name)
        return std::unexpected(name.error());

    TrayIcon& icon = registry->icons[options.id];
    icon.id = options.id;
    icon.indicator_id = sanitize(impl->context.identifier + "-" + options.id);
    icon.icon_name = *name;
    icon.folder = folder;
    icon.tooltip = options.tooltip;
    if (options.icon_is_template)
        icon.pixmap = outlined_pixmap(options.icon);
    icon.hints.reset(gtk_accel_group_new());
    icon.menu = take_sink(build_menu(impl, options.menu, icon.hints.get()));
    show(icon, choose_backend());
    watch_panels(*registry);
    return {};
}

Result<void> set_menu_here(const App& app, std::string_view id, Menu menu) {
    auto registry = registry_of(app, false);
    if (!registry || !registry->icons.contains(id))
        return std::unexpected("Kein Leistensymbol \"" + std::string(id) + "\"");
    TrayIcon& icon = registry->icons.find(id)->second;
    GObjectPtr<GtkAccelGroup> hints(gtk_accel_group_new());
    auto fresh = take_sink(build_menu(app.impl(), menu, hints.get()));
    if (icon.indicator)
        app_indicator_set_menu(icon.indicator.get(), GTK_MENU(fresh.get()));
    auto old = std::exchange(icon.menu, std::move(fresh));
    icon.hints = std::move(hints);
    gtk_widget_destroy(old.get());
    return {};
}

} // namespace

Result<void> create_tray_icon(const App& app, TrayOptions options) {
    if (on_main_thread())
        return create_here(app, std::move(options));
    auto answer = call_on_main([app, options = std::move(options)]() mutable { return create_here(app, std::move(options)); });
    if (!answer)
        return std::unexpected(std::string("Der Hauptthread hat nicht geantwortet"));
    return *answer;
}

bool has_tray_icon(const App& app, std::string_view id) { return tray_backend(app, id).has_value(); }

std::optional<TrayBackend> tray_backend(const App& app, std::string_view id) {
    auto find = [app, id = std::string(id)]() -> std::optional<TrayBackend> {
        auto registry = registry_of(app, false);
        if (!registry)
            return std::nullopt;
        auto it = registry->icons.find(id);
        if (it == registry->icons.end())
            return std::nullopt;
        return it->second.backend;
    };
    if (on_main_thread())
        return find();
    return call_on_main(find).value_or(std::nullopt);
}

Result<void> set_tray_menu(const App& app, std::string_view id, Menu menu) {
    if (on_main_thread())
        return set_menu_here(app, id, std::move(menu));
    auto answer = call_on_main(
        [app, id = std::string(id), menu = std::move(menu)]() mutable { return set_menu_here(app, id, std::move(menu)); });
    if (!answer)
        return std::unexpected(std::string("Der Hauptthread hat nicht geantwortet"));
    return *answer;
}

} // namespace framework

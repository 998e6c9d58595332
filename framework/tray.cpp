#include "framework/tray.h"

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

struct TrayIcon {
    TrayBackend backend = TrayBackend::XEmbed;
    GObjectPtr<AppIndicator> indicator;
    GObjectPtr<GtkStatusIcon> status;
    GObjectPtr<GtkWidget> menu;
    GObjectPtr<GtkAccelGroup> hints;
};

struct TrayRegistry {
    std::map<std::string, TrayIcon, std::less<>> icons;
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

// A template icon becomes a symbolic SVG: panels fill its shapes with their foreground colour.
std::string symbolic_svg(const Icon& icon) {
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(icon.width) +
                      "\" height=\"" + std::to_string(icon.height) + "\" viewBox=\"0 0 " +
                      std::to_string(icon.width) + " " + std::to_string(icon.height) + "\">\n<path fill=\"#000\" d=\"";
    for (int y = 0; y < icon.height; ++y) {
        int x = 0;
        while (x < icon.width) {
            auto alpha = [&](int px) { return icon.rgba[(static_cast<std::size_t>(y) * icon.width + px) * 4 + 3]; };
            if (alpha(x) < 128) {
                ++x;
                continue;
            }
            int start = x;
            while (x < icon.width && alpha(x) >= 128)
                ++x;
            svg += "M" + std::to_string(start) + " " + std::to_string(y) + "h" + std::to_string(x - start) + "v1h-" +
                   std::to_string(x - start) + "z";
        }
    }
    svg += "\"/>\n</svg>\n";
    return svg;
}

// Writes the icon into a folder of ours that both backends search; returns the icon's name.
Result<std::string> write_icon(App::Impl& app, const TrayOptions& options, std::filesystem::path& folder) {
    if (options.icon.width <= 0 || options.icon.height <= 0 ||
        options.icon.rgba.size() != static_cast<std::size_t>(options.icon.width) * options.icon.height * 4)
        return std::unexpected(std::string("the tray icon's pixels do not match its size"));
    folder = std::filesystem::path(g_get_user_cache_dir()) / app.context.identifier / "icons";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
    std::string name = sanitize(app.context.identifier + "-tray-" + options.id);
    if (options.icon_is_template) {
        name += "-symbolic";
        std::filesystem::path file = folder / (name + ".svg");
        std::filesystem::path temp = folder / (name + ".svg.tmp");
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << symbolic_svg(options.icon);
            if (!out.flush())
                return std::unexpected("cannot write " + temp.string());
        }
        std::filesystem::rename(temp, file, ec);
        if (ec)
            return std::unexpected("cannot write " + file.string() + ": " + ec.message());
        return name;
    }
    GBytesPtr bytes(g_bytes_new(options.icon.rgba.data(), options.icon.rgba.size()));
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                           options.icon.width, options.icon.height,
                                                           options.icon.width * 4));
    ErrorSlot error;
    std::string file = (folder / (name + ".png")).string();
    if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", error.out(), nullptr))
        return std::unexpected("cannot write " + file + ": " + error.message());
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

Result<void> create_here(const App& app, TrayOptions options) {
    if (options.id.empty())
        return std::unexpected(std::string("a tray icon needs an id"));
    auto registry = registry_of(app, true);
    if (registry->icons.contains(options.id))
        return std::unexpected("a tray icon \"" + options.id + "\" exists already");
    const auto& impl = app.impl();
    std::filesystem::path folder;
    auto name = write_icon(*impl, options, folder);
    if (!name)
        return std::unexpected(name.error());

    TrayIcon& icon = registry->icons[options.id];
    icon.hints.reset(gtk_accel_group_new());
    icon.menu = take_sink(build_menu(impl, options.menu, icon.hints.get()));
    icon.backend = choose_backend();
    if (icon.backend == TrayBackend::StatusNotifier) {
        std::string indicator_id = sanitize(impl->context.identifier + "-" + options.id);
        icon.indicator.reset(app_indicator_new_with_path(indicator_id.c_str(), name->c_str(),
                                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str()));
        app_indicator_set_title(icon.indicator.get(), options.tooltip.c_str());
        app_indicator_set_menu(icon.indicator.get(), GTK_MENU(icon.menu.get()));
        app_indicator_set_status(icon.indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    } else {
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder.c_str());
        icon.status.reset(gtk_status_icon_new_from_icon_name(name->c_str()));
        GtkStatusIcon* status = icon.status.get();
        gtk_status_icon_set_tooltip_text(status, options.tooltip.c_str());
        gtk_status_icon_set_title(status, options.tooltip.c_str());
        gtk_status_icon_set_name(status, options.id.c_str());
        g_signal_connect(status, "activate", G_CALLBACK(on_status_activate), &icon);
        g_signal_connect(status, "popup-menu", G_CALLBACK(on_status_popup), &icon);
        gtk_status_icon_set_visible(status, TRUE);
    }
    return {};
}

Result<void> set_menu_here(const App& app, std::string_view id, Menu menu) {
    auto registry = registry_of(app, false);
    if (!registry || !registry->icons.contains(id))
        return std::unexpected("no tray icon \"" + std::string(id) + "\"");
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
        return std::unexpected(std::string("the main thread gave no answer"));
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
        return std::unexpected(std::string("the main thread gave no answer"));
    return *answer;
}

} // namespace framework

#include "framework/notify.h"

#include <memory>
#include <mutex>

#include <libnotify/notify.h>

namespace framework::notify {
namespace {

struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
struct GObjectDeleter {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct GErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
struct CapsDeleter {
    void operator()(GList* list) const { g_list_free_full(list, g_free); }
};

std::mutex& state_mutex() {
    static std::mutex m;
    return m;
}

// A service that reads markup in bodies would swallow "<" and "&"; one that does not would show
// escapes literally. So escape only for the former.
bool server_reads_body_markup() {
    std::unique_ptr<GList, CapsDeleter> caps(notify_get_server_caps());
    for (GList* item = caps.get(); item; item = item->next)
        if (g_strcmp0(static_cast<const char*>(item->data), "body-markup") == 0)
            return true;
    return false;
}

} // namespace

std::expected<void, std::string> init(std::string_view app_name) {
    std::lock_guard lock(state_mutex());
    if (notify_is_initted())
        notify_uninit();
    if (!notify_init(std::string(app_name).c_str()))
        return std::unexpected(std::string("Benachrichtigungsdienst nicht verfügbar"));
    return {};
}

void shutdown() {
    std::lock_guard lock(state_mutex());
    if (notify_is_initted())
        notify_uninit();
}

std::expected<void, std::string> send(std::string_view title, std::string_view body) {
    std::lock_guard lock(state_mutex());
    if (!notify_is_initted())
        return std::unexpected(std::string("Benachrichtigungen sind nicht eingerichtet"));
    std::string summary(title);
    std::string text(body);
    std::unique_ptr<gchar, GFreeDeleter> escaped;
    if (server_reads_body_markup()) {
        escaped.reset(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
        text = escaped.get();
    }
    std::unique_ptr<NotifyNotification, GObjectDeleter> notification(
        notify_notification_new(summary.c_str(), text.c_str(), nullptr));
    if (!notification)
        return std::unexpected(std::string("Benachrichtigung konnte nicht erstellt werden"));
    GError* raw_error = nullptr;
    if (!notify_notification_show(notification.get(), &raw_error)) {
        std::unique_ptr<GError, GErrorDeleter> error(raw_error);
        return std::unexpected(std::string(error ? error->message : "unbekannter Fehler"));
    }
    return {};
}

} // namespace framework::notify

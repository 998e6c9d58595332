/*
 * Ties the notification client to the app's lifetime: init starts it under the product name, and
 * shutdown stops it after a bounded wait for queued messages.
 */
#include "framework/internal.h"

#include "framework/notify.h"

namespace framework {
namespace {

class NotificationPlugin final : public Plugin {
public:
    std::string name() const override { return "notification"; }
    Result<void> init(App& app) override {
        auto done = notify::init(app.context().product_name);
        // A missing session bus is only logged by the client's thread and does not arrive here.
        if (!done)
            return std::unexpected("Benachrichtigungen: " + done.error());
        return {};
    }
    // Messages still queued go out before the process ends.
    void shutdown() override { notify::shutdown(); }
};

} // namespace

std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<NotificationPlugin>(); }

} // namespace framework

#include "framework/internal.h"

#include "framework/notify.h"

namespace framework {
namespace {

class NotificationPlugin final : public Plugin {
public:
    std::string name() const override { return "notification"; }
    Result<void> init(App& app) override {
        auto done = notify::init(app.context().product_name);
        if (!done)
            return std::unexpected("notifications: " + done.error());
        return {};
    }
};

} // namespace

std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<NotificationPlugin>(); }

} // namespace framework

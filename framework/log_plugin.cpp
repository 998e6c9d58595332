/*
 * Lets the app start the process-wide logger as a plugin, with a file named after the product in
 * the app's log folder.
 */
#include "framework/internal.h"

namespace framework {
namespace {

class LogPlugin final : public Plugin {
public:
    explicit LogPlugin(log::Level level) : level_(level) {}
    std::string name() const override { return "log"; }
    Result<void> init(App& app) override {
        log::Config config;
        config.min_level = level_;
        config.file = std::filesystem::path(app.log_dir()) / (app.context().product_name + ".log");
        auto done = log::init(config);
        // The logger reports only the system's error text, so the path is added here.
        if (!done)
            return std::unexpected("log file " + config.file.string() + ": " + done.error());
        return {};
    }

private:
    log::Level level_;
};

} // namespace

std::unique_ptr<Plugin> log_plugin(log::Level min_level) { return std::make_unique<LogPlugin>(min_level); }

} // namespace framework

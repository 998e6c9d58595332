#pragma once

#include <expected>
#include <string>
#include <string_view>

// Desktop notifications through the session's notification service.
namespace framework::notify {

// Registers the application's name with the service; called once at start-up. Until then every
// send fails.
[[nodiscard]] std::expected<void, std::string> init(std::string_view app_name);
void shutdown();

// Shows one notification. The title is plain text; the body is shown as written even by services
// that read markup. Safe to call from any thread. The error is the service's text.
[[nodiscard]] std::expected<void, std::string> send(std::string_view title, std::string_view body);

} // namespace framework::notify

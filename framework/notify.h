#pragma once

#include <expected>
#include <string>
#include <string_view>

// Desktop notifications through the session's notification service.
namespace framework::notify {

// Starts the client under the application's name and asks the service for its capabilities (again
// whenever the service's owner changes); called once at start-up. Until then every send fails.
[[nodiscard]] std::expected<void, std::string> init(std::string_view app_name);
// Sends what is queued and stops the client.
void shutdown();

// Queues one notification and returns at once; it is sent when the service's capabilities are
// known. The title is plain text; the body is shown as written even by services that read markup.
// Safe to call from any thread. Fails only when the client is not set up; a service that refuses
// the message is logged as a warning.
[[nodiscard]] std::expected<void, std::string> send(std::string_view title, std::string_view body);

} // namespace framework::notify

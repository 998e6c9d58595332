#pragma once

#include "framework/app.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

// Runs a function body in the window's page and waits for its JSON result. Not on the main thread:
// the main loop must be free to run the script.
inline framework::Result<nlohmann::json> eval_in_page(const framework::Window& window, std::string body,
                                                     std::chrono::seconds timeout) {
    auto done = std::make_shared<std::promise<framework::Result<std::string>>>();
    auto future = done->get_future();
    window.evaluate_script(std::move(body),
                           [done](framework::Result<std::string> r) { done->set_value(std::move(r)); });
    if (future.wait_for(timeout) != std::future_status::ready)
        return std::unexpected("script did not finish in time");
    auto text = future.get();
    if (!text)
        return std::unexpected(text.error());
    return nlohmann::json::parse(*text);
}

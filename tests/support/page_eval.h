#pragma once

#include "eventually.h"
#include "process_tree.h"
#include "framework/app.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <unistd.h>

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

// Polls a JavaScript expression in the window's page until it is true. A page load on a loaded
// machine running the sanitized build can take well over ten seconds, hence the generous default.
inline bool wait_for_page(const framework::Window& window, const std::string& condition,
                          std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    return eventually(
        [&] {
            auto r = eval_in_page(window, "return !!(" + condition + ");", std::chrono::seconds(30));
            return r && *r == true;
        },
        limit);
}

// A condition for wait_for_page: the window's own page has run its script as far as its first
// listen, which sets up the dispatcher. The document before it is complete as well, and a script
// run there is thrown away with it: the empty page a view starts with, or the one that took the
// place of a page let go, which carries the window's label too.
inline std::string page_listening(const std::string& label) {
    return "!!window.__PIXMORA__ && window.__PIXMORA__.label === " + nlohmann::json(label).dump() +
           " && typeof window.__PIXMORA_DISPATCH__ === 'function'";
}

// Whether the window's page has been let go: the empty page that takes its place shows, or, with
// the last page of its kind, its web process has ended and this process has fewer than `before`.
inline bool page_let_go(const framework::Window& window, std::size_t before,
                        std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    return eventually(
        [&] {
            if (children_of(getpid(), "WebKitWebProces").size() < before)
                return true;
            auto r = eval_in_page(window, "return !document.getElementById('root');", std::chrono::seconds(5));
            return r && *r == true;
        },
        limit);
}

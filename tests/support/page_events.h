#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Scripts for eval_in_page that let a test confirm what a page received: the first makes the page
// keep the mouse events that reach it (once per page load; asked again it keeps what it has), the
// second counts those of a type and button, on an element of that text if one is given.
inline const std::string keep_received_events =
    "if (!window.receivedEvents) { window.receivedEvents = [];"
    "  for (const type of ['mousedown', 'mouseup', 'click', 'contextmenu'])"
    "    window.addEventListener(type, (e) => window.receivedEvents.push([type, e.button, e.target.textContent]));"
    "} return true;";

inline std::string count_received_events(const std::string& type, int button, const std::string& text = "") {
    const std::string quoted = nlohmann::json(text).dump();
    return "return (window.receivedEvents || []).filter(([t, b, text]) => t === " + nlohmann::json(type).dump() +
           " && b === " + std::to_string(button) + " && (" + quoted + " === '' || text === " + quoted +
           ")).length;";
}

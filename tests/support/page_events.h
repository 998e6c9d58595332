#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Scripts for eval_in_page that let a test confirm what a page received: the first makes the page
// keep the mouse events and the presses of keys other than modifiers that reach it (once per page
// load; asked again it keeps what it has), the others count those of a type and button (-1 for
// keys), on an element of that text (a key of that name) if one is given, or inside the element an
// expression finds.
inline const std::string keep_received_events =
    "if (!window.receivedEvents) { window.receivedEvents = [];"
    "  for (const type of ['mousedown', 'mouseup', 'click', 'contextmenu'])"
    "    window.addEventListener(type, (e) => window.receivedEvents.push([type, e.button, e.target.textContent, e.target]),"
    "                            true);"
    "  window.addEventListener('keydown', (e) => {"
    "    if (!['Control', 'Shift', 'Alt', 'AltGraph', 'Meta', 'Super', 'Hyper', 'OS'].includes(e.key))"
    "      window.receivedEvents.push(['keydown', -1, e.key, e.target]);"
    "  }, true);"
    "} return true;";

inline std::string count_received_events(const std::string& type, int button, const std::string& text = "") {
    const std::string quoted = nlohmann::json(text).dump();
    return "return (window.receivedEvents || []).filter(([t, b, text]) => t === " + nlohmann::json(type).dump() +
           " && b === " + std::to_string(button) + " && (" + quoted + " === '' || text === " + quoted +
           ")).length;";
}

inline std::string count_received_events_in(const std::string& type, int button, const std::string& element) {
    return "const inside = (" + element + "); return (window.receivedEvents || []).filter(([t, b, , target]) => t === " +
           nlohmann::json(type).dump() + " && b === " + std::to_string(button) +
           " && !!inside && inside.contains(target)).length;";
}

// A script fragment that keeps every event dispatched to the page in window.got, from an empty
// list, in front of the page's own dispatcher, which the page may install again at any time. Put in
// front once per page load: asked again it only empties the list, so no event is kept twice.
inline const std::string record_dispatched_events = R"(
  window.got = window.got || [];
  if (!window.__recording) {
    window.__recording = true;
    let page = window.__PIXMORA_DISPATCH__;
    const mine = e => { window.got.push(e); if (page) page(e); };
    Object.defineProperty(window, '__PIXMORA_DISPATCH__', { configurable: true, get: () => mine,
                                                            set: v => { if (v !== mine) page = v; } });
  }
  window.got.length = 0;
)";

#pragma once

#include "capture/x11_link.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// The windows on an X display: the root's children, the window manager's clients and their
// properties.
namespace capture::x11::detail {

struct Property {
    Reply<xcb_get_property_reply_t> reply;

    [[nodiscard]] std::span<const std::uint32_t> cardinals() const;
    [[nodiscard]] std::optional<std::uint32_t> cardinal() const;
    [[nodiscard]] std::string_view bytes() const;
    [[nodiscard]] xcb_atom_t type() const { return reply ? reply->type : xcb_atom_t{XCB_ATOM_NONE}; }
};

[[nodiscard]] xcb_get_property_cookie_t ask_property(Link& link, xcb_window_t window, xcb_atom_t atom,
                                                     xcb_atom_t type, std::uint32_t longs = 4096);
// A property of a window that may be gone: an error reads as an absent property.
[[nodiscard]] std::expected<Property, Failure> take_property(Link& link, xcb_get_property_cookie_t cookie);

// A window directly below the root: a window manager's frame, or a client where none runs.
struct TopLevel {
    xcb_window_t id = 0;
    Area outer;
    bool viewable = false;
    bool input_output = false;
    bool override_redirect = false;
    xcb_visualid_t visual = 0;
    std::uint8_t depth = 0;
};

// The root's children, bottom first, with what a capture needs of each.
[[nodiscard]] std::expected<std::vector<TopLevel>, CaptureError> top_levels(Link& link);

// For each window, its ancestor directly below the root (0 when the window is gone).
[[nodiscard]] std::expected<std::vector<xcb_window_t>, CaptureError> top_level_of(Link& link,
                                                                                std::span<const xcb_window_t> windows);

// Where every look at the windows starts: the root's children, bottom first, and the window
// manager's clients, front-most first (the stacking list reversed; without a window manager, the
// root's children).
struct Stacking {
    std::vector<TopLevel> tops;
    std::vector<xcb_window_t> clients;
};
[[nodiscard]] std::expected<Stacking, CaptureError> read_stacking(Link& link);

// The top-level windows that belong to this program: by the ids the framework gives and by pid.
[[nodiscard]] std::expected<std::unordered_set<xcb_window_t>, CaptureError>
own_top_levels(Link& link, const std::vector<TopLevel>& tops, std::span<const xcb_window_t> clients,
               const std::vector<std::uint32_t>& own_ids);

struct Candidate {
    WindowInfo info;
    xcb_window_t top = 0;
};

enum class Listing {
    // What a user can pick: normal, viewable, at least 40 x 40 points, not the program's own.
    Capturable,
    // Every viewable client, the program's own included.
    Viewable,
};

// The listed windows in front-to-back order, with their top-level windows.
[[nodiscard]] std::expected<std::vector<Candidate>, CaptureError>
list_windows(Link& link, double scale, const std::vector<std::uint32_t>& own_ids, Listing listing);

} // namespace capture::x11::detail

/*
 * Reads the server's window tree and window properties and turns them into a front-to-back list of
 * windows. Requests go out in batches and their replies are collected afterwards in the same
 * order, so a batch costs about one round trip instead of one per window. read_stacking supplies
 * the top levels and the clients, and top_level_of links each client to the top level that holds
 * it. Windows may close between any two requests: an X error for one window drops that window,
 * while a lost link ends the whole operation.
 */
#include "capture/x11_windows.h"

#include "framework/utf8.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace capture::x11::detail {
namespace {

// Valid UTF-8 for the JSON writer, which refuses anything else: invalid bytes become U+FFFD.
std::string valid_utf8(std::string_view text) {
    std::string out = framework::utf8::make_valid(text);
    // Properties are often written with a terminating NUL.
    while (!out.empty() && out.back() == '\0') {
        out.pop_back();
    }
    return out;
}

// Stops at the first NUL, while valid_utf8 strips only trailing ones. Bytes from 0x80 become two:
// 0xe9 gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9. The unsigned cast keeps such bytes from being
// negative where char is signed.
std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            break;
        }
        if (byte < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xc0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3f));
        }
    }
    return out;
}

// Returns the children in the server's stacking order, bottom first. The ids are copied because
// the reply is freed on return.
std::expected<std::vector<xcb_window_t>, Failure> children_of(Link& link, xcb_window_t window) {
    auto tree = link.wait<xcb_query_tree_reply_t>(xcb_query_tree(link.connection(), window).sequence);
    if (!tree) {
        return std::unexpected(std::move(tree.error()));
    }
    const xcb_window_t* children = xcb_query_tree_children(tree->get());
    return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(tree->get()));
}


} // namespace

// The span points into the reply, so it must not outlive this Property. A missing property has
// format 0 and gives an empty span, as does one of another width. xcb reports the length in bytes,
// hence the division by 4.
std::span<const std::uint32_t> Property::cardinals() const {
    if (!reply || reply->format != 32) {
        return {};
    }
    return {static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4};
}

std::optional<std::uint32_t> Property::cardinal() const {
    // A missing value stays distinct from a stored 0, which list_windows needs for its pid of -1.
    auto values = cardinals();
    if (values.empty()) {
        return std::nullopt;
    }
    return values.front();
}

std::string_view Property::bytes() const {
    if (!reply || reply->format != 8) {
        return {};
    }
    return {static_cast<const char*>(xcb_get_property_value(reply.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))};
}

// Only sends the request; take_property collects the answer. The property is read from its start
// and not deleted. `longs` counts 4-byte units and a longer value is cut off there: 1 << 16 leaves
// room for 65536 window ids.
xcb_get_property_cookie_t ask_property(Link& link, xcb_window_t window, xcb_atom_t atom, xcb_atom_t type,
                                       std::uint32_t longs) {
    return xcb_get_property(link.connection(), 0, window, atom, type, 0, longs);
}

std::expected<Property, Failure> take_property(Link& link, xcb_get_property_cookie_t cookie) {
    auto reply = link.wait<xcb_get_property_reply_t>(cookie.sequence);
    if (!reply) {
        // An X error, such as for a window that has closed, counts as a property that is not set.
        // Only a time-out or a lost link, which carry x_error 0, reach the caller as a failure.
        if (reply.error().x_error != 0) {
            return Property{};
        }
        return std::unexpected(std::move(reply.error()));
    }
    return Property{std::move(*reply)};
}

std::expected<std::vector<TopLevel>, CaptureError> top_levels(Link& link) {
    auto children = children_of(link, link.root());
    if (!children) {
        return std::unexpected(children.error().error);
    }
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    // attributes[i] and geometries[i] belong to child i. Everything is sent before the first wait,
    // or each window would cost two round trips.
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (const xcb_window_t child : *children) {
        attributes.push_back(xcb_get_window_attributes(link.connection(), child));
        geometries.push_back(xcb_get_geometry(link.connection(), child));
    }
    std::vector<TopLevel> result;
    for (std::size_t i = 0; i < children->size(); ++i) {
        auto attribute = link.wait<xcb_get_window_attributes_reply_t>(attributes[i].sequence);
        auto geometry = link.wait<xcb_get_geometry_reply_t>(geometries[i].sequence);
        if (link.broken()) {
            return std::unexpected(attribute ? geometry.error().error : attribute.error().error);
        }
        if (!attribute || !geometry) {
            continue; // closed meanwhile
        }
        const auto& g = **geometry;
        TopLevel top;
        top.id = (*children)[i];
        // The geometry's position is the outer corner of the border but its size leaves the border
        // out, so it is added on both sides: width 800 with border 2 gives 804.
        top.outer = {g.x, g.y, std::uint32_t{g.width} + 2u * g.border_width,
                     std::uint32_t{g.height} + 2u * g.border_width};
        top.viewable = (*attribute)->map_state == XCB_MAP_STATE_VIEWABLE;
        top.input_output = (*attribute)->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
        top.override_redirect = (*attribute)->override_redirect != 0;
        top.visual = (*attribute)->visual;
        top.depth = g.depth;
        // Keeps the bottom-to-top order of the children, on which clients_front_first relies.
        result.push_back(top);
    }
    return result;
}

// Finds for each window its ancestor directly below the root, or the window itself if it sits
// there. The result runs parallel to `windows`, with 0 where none was found. All unresolved
// windows climb one level per round: for client C in frame F, round one moves C to F, and round
// two finds the root above F and stores F.
std::expected<std::vector<xcb_window_t>, CaptureError> top_level_of(Link& link, std::span<const xcb_window_t> windows) {
    std::vector<xcb_window_t> current(windows.begin(), windows.end());
    std::vector<xcb_window_t> result(windows.size(), 0);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        // The root lies in no top level, so its entry stays 0.
        if (windows[i] == link.root()) {
            continue;
        }
        open.push_back(i);
    }
    // Window managers nest clients a few levels deep; the bound only guards against a broken tree.
    for (int depth = 0; depth < 16 && !open.empty(); ++depth) {
        std::vector<xcb_query_tree_cookie_t> cookies;
        for (const std::size_t i : open) {
            cookies.push_back(xcb_query_tree(link.connection(), current[i]));
        }
        std::vector<std::size_t> next;
        for (std::size_t k = 0; k < open.size(); ++k) {
            auto tree = link.wait<xcb_query_tree_reply_t>(cookies[k].sequence);
            if (!tree) {
                if (link.broken()) {
                    return std::unexpected(tree.error().error);
                }
                // This window has closed, so it leaves the search and its entry stays 0.
                continue;
            }
            const std::size_t i = open[k];
            if ((*tree)->parent == link.root()) {
                result[i] = current[i];
            } else if ((*tree)->parent != XCB_WINDOW_NONE) {
                current[i] = (*tree)->parent;
                next.push_back(i);
            }
        }
        open = std::move(next);
    }
    return result;
}


namespace {

// Tries three sources, from the most exact to the least: the stacked client list, the plain client
// list sorted by `tops`, and finally `tops` alone.
std::expected<std::vector<xcb_window_t>, CaptureError> clients_front_first(Link& link,
                                                                           const std::vector<TopLevel>& tops) {
    auto stacking = take_property(link, ask_property(link, link.root(), link.atoms().client_list_stacking,
                                                     XCB_ATOM_WINDOW, 1u << 16));
    if (!stacking) {
        return std::unexpected(stacking.error().error);
    }
    // Decided by type, not by length: a list that exists but is empty means no clients and must
    // not fall through to the next source.
    if (stacking->type() == XCB_ATOM_WINDOW) {
        auto ids = stacking->cardinals();
        // The list runs from bottom to top, so it is reversed.
        return std::vector<xcb_window_t>(ids.rbegin(), ids.rend());
    }
    auto listed = take_property(link, ask_property(link, link.root(), link.atoms().client_list, XCB_ATOM_WINDOW,
                                                   1u << 16));
    if (!listed) {
        return std::unexpected(listed.error().error);
    }
    if (listed->type() == XCB_ATOM_WINDOW) {
        // Only the mapping order is known: order them by their frames' stacking.
        auto ids = listed->cardinals();
        std::vector<xcb_window_t> clients(ids.begin(), ids.end());
        auto frames = top_level_of(link, clients);
        if (!frames) {
            return std::unexpected(frames.error());
        }
        auto position = [&](xcb_window_t frame) {
            auto it = std::find_if(tops.begin(), tops.end(), [&](const TopLevel& t) { return t.id == frame; });
            return it - tops.begin();
        };
        std::vector<std::pair<std::ptrdiff_t, xcb_window_t>> ordered;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            // Negated so that an ascending sort puts the highest frame first: index 4 becomes -4
            // and comes before index 0. A frame missing from `tops` gets the index tops.size() and
            // so sorts ahead of the others; list_windows skips clients without a listed frame.
            ordered.emplace_back(-position((*frames)[i]), clients[i]);
        }
        // Stable, so clients that share a frame keep their order from the list.
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<xcb_window_t> result;
        for (const auto& entry : ordered) {
            result.push_back(entry.second);
        }
        return result;
    }
    // No window manager: the mapped windows directly below the root, menus and tooltips left out.
    std::vector<xcb_window_t> result;
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
        if (it->viewable && it->input_output && !it->override_redirect) {
            result.push_back(it->id);
        }
    }
    return result;
}

} // namespace

// The top levels come first because clients_front_first may sort by them. Mind the opposite orders
// in the result: tops run from bottom to top, clients from front to back.
std::expected<Stacking, CaptureError> read_stacking(Link& link) {
    auto tops = top_levels(link);
    if (!tops) {
        return std::unexpected(tops.error());
    }
    auto clients = clients_front_first(link, *tops);
    if (!clients) {
        return std::unexpected(clients.error());
    }
    return Stacking{std::move(*tops), std::move(*clients)};
}

// Collects the top levels that hold a window of this process, known either by an id in own_ids or
// by its pid property. A window found both ways does no harm, as the result is a set.
std::expected<std::unordered_set<xcb_window_t>, CaptureError> own_top_levels(Link& link,
                                                                              const std::vector<TopLevel>& tops,
                                                                              std::span<const xcb_window_t> clients,
                                                                              const std::vector<std::uint32_t>& own_ids) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::vector<xcb_window_t> candidates(own_ids.begin(), own_ids.end());
    std::vector<xcb_window_t> asked(clients.begin(), clients.end());
    // Viewable top levels are asked as well, so that a window absent from `clients` is still
    // recognised by its pid.
    for (const TopLevel& top : tops) {
        if (top.viewable) {
            asked.push_back(top.id);
        }
    }
    std::vector<xcb_get_property_cookie_t> cookies;
    for (const xcb_window_t window : asked) {
        cookies.push_back(ask_property(link, window, link.atoms().wm_pid, XCB_ATOM_CARDINAL, 1));
    }
    for (std::size_t i = 0; i < asked.size(); ++i) {
        auto pid = take_property(link, cookies[i]);
        if (!pid) {
            return std::unexpected(pid.error().error);
        }
        // An unset pid is an empty optional and never equals self.
        if (pid->cardinal() == self) {
            candidates.push_back(asked[i]);
        }
    }
    auto frames = top_level_of(link, candidates);
    if (!frames) {
        return std::unexpected(frames.error());
    }
    std::unordered_set<xcb_window_t> own;
    for (const xcb_window_t frame : *frames) {
        if (frame != 0) {
            own.insert(frame);
        }
    }
    return own;
}


// Keeps the front-to-back order of the clients. Both listings require a viewable window;
// Listing::Capturable also leaves out desktops, docks, hidden or small windows and those of this
// process.
std::expected<std::vector<Candidate>, CaptureError> list_windows(Link& link, double scale,
                                                                 const std::vector<std::uint32_t>& own_ids,
                                                                 Listing listing) {
    auto stacking = read_stacking(link);
    if (!stacking) {
        return std::unexpected(stacking.error());
    }
    const auto& [tops, clients] = *stacking;
    auto frames = top_level_of(link, clients);
    if (!frames) {
        return std::unexpected(frames.error());
    }
    const Atoms& atoms = link.atoms();
    struct Asked {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_property_cookie_t pid, net_name, name, wm_class, type, state;
    };
    std::vector<Asked> asked;
    for (const xcb_window_t client : clients) {
        // The order of these fields must match Asked, as the property cookies all have the same
        // type and a mix-up would still compile.
        asked.push_back({xcb_get_window_attributes(link.connection(), client),
                         ask_property(link, client, atoms.wm_pid, XCB_ATOM_CARDINAL, 1),
                         ask_property(link, client, atoms.wm_name, atoms.utf8_string),
                         ask_property(link, client, XCB_ATOM_WM_NAME, XCB_ATOM_ANY),
                         ask_property(link, client, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING),
                         ask_property(link, client, atoms.wm_window_type, XCB_ATOM_ATOM, 64),
                         ask_property(link, client, atoms.wm_state, XCB_ATOM_ATOM, 64)});
    }
    const auto self = static_cast<std::int64_t>(::getpid());
    const std::unordered_set<xcb_window_t> own(own_ids.begin(), own_ids.end());
    std::vector<Candidate> result;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // All seven replies are taken before any is judged, so that skipping a window leaves none
        // of them unclaimed in xcb's queue.
        auto attributes = link.wait<xcb_get_window_attributes_reply_t>(asked[i].attributes.sequence);
        auto pid = take_property(link, asked[i].pid);
        auto net_name = take_property(link, asked[i].net_name);
        auto name = take_property(link, asked[i].name);
        auto wm_class = take_property(link, asked[i].wm_class);
        auto type = take_property(link, asked[i].type);
        auto state = take_property(link, asked[i].state);
        // Must come before the check for single windows: otherwise a lost link would look like
        // closed windows and yield a short list as if it were complete.
        if (link.broken()) {
            return std::unexpected(CaptureError::system("die Verbindung zum X-Server ist abgebrochen"));
        }
        if (!attributes || !pid || !net_name || !name || !wm_class || !type || !state) {
            continue; // closed meanwhile
        }
        const xcb_window_t client = clients[i];
        const xcb_window_t frame = (*frames)[i];
        auto top = std::find_if(tops.begin(), tops.end(), [&](const TopLevel& t) { return t.id == frame; });
        // The client has no top level, or one that was not there when read_stacking ran.
        if (frame == 0 || top == tops.end()) {
            continue;
        }
        Candidate candidate;
        candidate.top = frame;
        candidate.info.id = client;
        candidate.info.frame = to_points(top->outer, scale);
        candidate.info.pid = pid->cardinal() ? std::int64_t{*pid->cardinal()} : -1;
        if (net_name->type() == atoms.utf8_string) {
            candidate.info.title = valid_utf8(net_name->bytes());
        } else if (name->type() == atoms.utf8_string) {
            candidate.info.title = valid_utf8(name->bytes());
        } else {
            // STRING is Latin-1; compound text is read the same way, which is right for its ASCII part.
            candidate.info.title = latin1_to_utf8(name->bytes());
        }
        // WM_CLASS holds the instance and then the class name, each ending in NUL.
        const std::string_view classes = wm_class->bytes();
        // For "xterm\0XTerm\0" split is 5, the rest is "XTerm\0", and cutting at its NUL leaves
        // "XTerm".
        const std::size_t split = classes.find('\0');
        std::string_view class_name = split == std::string_view::npos ? std::string_view{} : classes.substr(split + 1);
        if (const auto end = class_name.find('\0'); end != std::string_view::npos) {
            class_name = class_name.substr(0, end);
        }
        // Falls back to the instance name when the class is missing or empty; without any NUL that
        // is the whole value.
        candidate.info.app = latin1_to_utf8(class_name.empty() ? classes.substr(0, split) : class_name);

        if (listing == Listing::Capturable) {
            const auto types = type->cardinals();
            const bool special = std::any_of(types.begin(), types.end(), [&](std::uint32_t t) {
                return t == atoms.type_desktop || t == atoms.type_dock;
            });
            const auto states = state->cardinals();
            const bool hidden = std::find(states.begin(), states.end(), atoms.state_hidden) != states.end();
            const bool viewable = (*attributes)->map_state == XCB_MAP_STATE_VIEWABLE && top->viewable;
            const Rect& f = candidate.info.frame;
            // The minimum of 40 is in points, so at scale 2 a window needs 80 root pixels each
            // way. Written as !(x >= 40), the test also rejects NaN.
            if (special || hidden || !viewable || !(f.width >= 40) || !(f.height >= 40)) {
                continue;
            }
        } else if ((*attributes)->map_state != XCB_MAP_STATE_VIEWABLE || !top->viewable) {
            continue;
        }
        // own_ids may name either the client or its top level, so both are looked up. The pid
        // catches windows of this process that own_ids does not list.
        if (listing == Listing::Capturable &&
            ((candidate.info.pid >= 0 && candidate.info.pid == self) || own.contains(client) || own.contains(frame))) {
            continue;
        }
        result.push_back(std::move(candidate));
    }
    return result;
}

} // namespace capture::x11::detail

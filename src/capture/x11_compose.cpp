/*
 * Builds the picture of a screen area without the program's own windows. capture_area grabs the
 * root window, reads the window stacking and works out which parts our windows cover. The windows
 * beneath those parts get storage of their own through Redirection::hold, and recompose paints the
 * background and the windows again from bottom to top; the pointer goes on last. A window or
 * pixmap that vanishes on the way is skipped, while a broken link ends the capture with an error.
 * Grabbed pixels can lie in the link's one shared segment, so each grab is turned into image
 * pixels before the next one starts.
 */
#include "capture/x11_compose.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace capture::x11::detail {
namespace {

using imaging::Image;

// What the root shows beneath every window: the wallpaper pixmap that desktop tools publish, or
// black when there is none.
std::expected<void, CaptureError> paint_background(Link& link, Canvas canvas, const Area& area) {
    // The first property that leads to a readable pixmap wins; a missing, zero or stale one passes
    // the turn to the next.
    for (const xcb_atom_t atom : {link.atoms().root_pixmap, link.atoms().esetroot_pixmap}) {
        auto property = take_property(link, ask_property(link, link.root(), atom, XCB_ATOM_PIXMAP, 1));
        if (!property) {
            return std::unexpected(property.error().error);
        }
        auto pixmap = property->cardinal();
        if (!pixmap || *pixmap == 0) {
            continue;
        }
        // The property can name a pixmap that was freed long ago. The server then answers with an
        // error, which leaves the link usable, so only a broken link counts as a failure here.
        auto geometry = link.wait<xcb_get_geometry_reply_t>(xcb_get_geometry(link.connection(), *pixmap).sequence);
        if (!geometry) {
            if (link.broken()) {
                return std::unexpected(geometry.error().error);
            }
            continue;
        }
        // The pixmap is laid at the root's origin, so the same rectangle serves as the source in
        // the pixmap and the target on the screen. For a 1920 x 1080 pixmap and an area starting
        // at x = 2000, nothing is left and the next property is tried.
        const Area part = intersect(area, {0, 0, (*geometry)->width, (*geometry)->height});
        if (part.empty()) {
            continue;
        }
        auto raw = link.grab(*pixmap, part, (*geometry)->depth);
        if (!raw) {
            if (link.broken()) {
                return std::unexpected(raw.error().error);
            }
            continue;
        }
        paint(*raw, link.format_of(link.root_visual(), (*geometry)->depth), part, canvas, Paint::Copy);
        return {};
    }
    paint_black(canvas, area);
    return {};
}

// Draws the area again from the windows' own storage, bottom to top, without the skipped ones.
std::expected<void, CaptureError> recompose(Link& link, Canvas canvas, const Area& area,
                                            const std::vector<TopLevel>& tops,
                                            const std::unordered_set<xcb_window_t>& skipped) {
    if (auto background = paint_background(link, canvas, area); !background) {
        return background;
    }
    for (const TopLevel& top : tops) {
        if (!top.viewable || !top.input_output || skipped.contains(top.id)) {
            continue;
        }
        const Area part = intersect(area, top.outer);
        if (part.empty()) {
            continue;
        }
        // The name refers to the window's current storage and exists only while the window is
        // redirected, which is why the caller keeps a Redirection alive around this call. The
        // checked request costs one round trip per window.
        const xcb_pixmap_t pixmap = xcb_generate_id(link.connection());
        auto named = link.check(xcb_composite_name_window_pixmap_checked(link.connection(), top.id, pixmap));
        if (!named) {
            if (link.broken()) {
                return std::unexpected(named.error().error);
            }
            continue; // unmapped or closed meanwhile
        }
        // The pixmap's own origin is the top-left corner of the outer frame. With the part at 100,
        // 100 and the frame at 50, 80, reading starts at 50, 20 in the pixmap.
        auto raw = link.grab(pixmap, {part.x - top.outer.x, part.y - top.outer.y, part.width, part.height}, top.depth);
        // The pixels are already on our side, in the shared segment or in the reply, so the name
        // can go whether or not the grab succeeded.
        xcb_free_pixmap(link.connection(), pixmap);
        if (!raw) {
            if (link.broken()) {
                return std::unexpected(raw.error().error);
            }
            continue;
        }
        // Windows of depth 32 carry alpha and are blended with what lies below them, which makes
        // the bottom-to-top order matter; the others replace it.
        paint(*raw, link.format_of(top.visual, top.depth), part, canvas,
              top.depth == 32 ? Paint::Over : Paint::Copy);
    }
    return {};
}


} // namespace

// Undoes only what hold recorded. On a broken link there is nobody to tell, and the server drops a
// client's redirections and damage objects itself when its connection closes.
Redirection::~Redirection() {
    if (m_link.broken()) {
        return;
    }
    for (const xcb_window_t window : m_redirected) {
        xcb_composite_unredirect_window(m_link.connection(), window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
    for (const xcb_damage_damage_t damage : m_damages) {
        xcb_damage_destroy(m_link.connection(), damage);
    }
    // No reply is awaited for these requests, so without the flush they could sit in the output
    // buffer and leave the windows redirected.
    xcb_flush(m_link.connection());
}

// Works in batches: all probes go out before one sync, then all redirections before a second one,
// so the number of windows does not add round trips. The vectors are matched by index, probes and
// pixmaps with windows, redirects with redirecting.
std::expected<void, CaptureError> Redirection::hold(std::span<const xcb_window_t> windows) {
    xcb_connection_t* c = m_link.connection();
    // A window that a compositing manager (or anyone) redirects already has a whole picture.
    std::vector<xcb_void_cookie_t> probes;
    std::vector<xcb_pixmap_t> pixmaps;
    for (const xcb_window_t window : windows) {
        pixmaps.push_back(xcb_generate_id(c));
        probes.push_back(xcb_composite_name_window_pixmap_checked(c, window, pixmaps.back()));
    }
    if (auto synced = m_link.sync(); !synced) {
        return std::unexpected(synced.error().error);
    }
    std::vector<xcb_window_t> redirecting;
    std::vector<xcb_void_cookie_t> redirects;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        // Code 0 means that the probe could name the storage, so the window is redirected already;
        // just the probe's name has to be freed. Any other code leaves no pixmap behind.
        if (m_link.error_of(probes[i]) == 0) {
            xcb_free_pixmap(c, pixmaps[i]);
            continue;
        }
        if (m_link.has_damage()) {
            // Damage tells when the client has drawn what the redirection uncovered.
            m_damages.push_back(xcb_generate_id(c));
            // Created before the redirection, so that drawing which follows it at once is reported
            // too. The raw level reports every drawing without the damage having to be subtracted
            // in between.
            xcb_damage_create(c, m_damages.back(), windows[i], XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        }
        redirecting.push_back(windows[i]);
        redirects.push_back(xcb_composite_redirect_window_checked(c, windows[i], XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    }
    if (redirecting.empty()) {
        return {};
    }
    if (auto synced = m_link.sync(); !synced) {
        return std::unexpected(synced.error().error);
    }
    for (std::size_t i = 0; i < redirecting.size(); ++i) {
        // A window closed since the probe fails here and is left out, so the destructor does not
        // unredirect it.
        if (m_link.error_of(redirects[i]) == 0) {
            m_redirected.push_back(redirecting[i]);
        }
    }
    if (m_redirected.empty() || !m_link.has_damage()) {
        return {};
    }
    // The server paints the uncovered parts with the background and asks the clients to draw
    // them; wait until the drawing has been quiet for a moment, but not for a client that never is.
    constexpr auto quiet = std::chrono::milliseconds(50);
    constexpr auto longest = std::chrono::milliseconds(500);
    const auto give_up = Clock::now() + longest;
    auto last = Clock::now();
    while (Clock::now() < give_up) {
        // Each damage event moves the end of the wait: a last drawing at 30 ms ends it at about 80
        // ms, and a client that draws every 20 ms is cut off at 500 ms.
        auto event = m_link.next_event(std::min(give_up, last + quiet));
        if (!event) {
            break;
        }
        // The mask removes the bit that marks events sent by other clients. Other events, and
        // errors of unchecked requests, which arrive here with type 0, do not prolong the wait.
        if ((event->response_type & 0x7f) == m_link.damage_event()) {
            last = Clock::now();
        }
    }
    if (m_link.broken()) {
        return std::unexpected(CaptureError::system("die Verbindung zum X-Server ist abgebrochen"));
    }
    return {};
}

// The pointer is an extra: if its image cannot be had, the picture stays without it and no error
// is returned.
void draw_cursor(Link& link, Image& image, std::int32_t origin_x, std::int32_t origin_y) {
    if (!link.has_cursor_image()) {
        return;
    }
    auto cursor = link.wait<xcb_xfixes_get_cursor_image_reply_t>(
        xcb_xfixes_get_cursor_image(link.connection()).sequence);
    if (!cursor) {
        return;
    }
    const auto& c = **cursor;
    // The server gives the hotspot's position, so the image's corner lies xhot and yhot before it:
    // a pointer at 500, 300 with hotspot 4, 2 is drawn from 496, 298.
    draw_over(Canvas{image, origin_x, origin_y}, xcb_xfixes_get_cursor_image_cursor_image(cursor->get()), c.width,
              c.height, std::int64_t{c.x} - c.xhot, std::int64_t{c.y} - c.yhot);
}

std::expected<imaging::ImagePtr, CaptureError> capture_area(Link& link, const Area& area, Cursor cursor,
                                                            const std::vector<std::uint32_t>& own_ids) {
    const Area visible = intersect(area, link.screen_area());
    if (visible.empty()) {
        return std::unexpected(CaptureError::system("der Bildschirm liegt außerhalb des X-Bildschirms"));
    }
    if (auto size = check_size(area.width, area.height); !size) {
        return std::unexpected(size.error());
    }
    auto raw = link.grab(link.root(), visible, link.root_depth());
    if (!raw) {
        return std::unexpected(raw.error().error);
    }
    const PixelFormat format = link.format_of(link.root_visual(), raw->depth);
    std::expected<std::shared_ptr<Image>, CaptureError> image;
    // Equal sizes mean that nothing was cut off. An area 1920 wide at x = 1280 on a screen 2560
    // wide keeps 1280 columns, which are painted into a blank image of the full width.
    if (visible.width == area.width && visible.height == area.height) {
        image = image_of(*raw, format);
    } else {
        image = blank_image(area.width, area.height);
        if (image) {
            paint(*raw, format, visible, Canvas{**image, area.x, area.y}, Paint::Copy);
        }
    }
    if (!image) {
        return std::unexpected(image.error());
    }
    Canvas canvas{**image, area.x, area.y};

    auto stacking = read_stacking(link);
    if (!stacking) {
        return std::unexpected(stacking.error());
    }
    const auto& [tops, clients] = *stacking;
    auto own = own_top_levels(link, tops, clients, own_ids);
    if (!own) {
        return std::unexpected(own.error());
    }
    std::vector<Area> covered_areas;
    for (const TopLevel& top : tops) {
        if (top.viewable && own->contains(top.id)) {
            // Clipped to the visible part, so a window of ours beyond the edge or on another
            // monitor causes no repainting.
            if (const Area covered = intersect(visible, top.outer); !covered.empty()) {
                covered_areas.push_back(covered);
            }
        }
    }
    // Only the windows that show through where ours are get storage of their own, and only until
    // the picture is put together.
    Redirection held(link);
    if (link.has_composite() && !covered_areas.empty()) {
        std::vector<xcb_window_t> beneath;
        for (const TopLevel& top : tops) {
            const bool shows = std::any_of(covered_areas.begin(), covered_areas.end(),
                                           [&](const Area& a) { return !intersect(a, top.outer).empty(); });
            // Own windows stay out of this list and are skipped again in recompose, which receives
            // the same set.
            if (shows && top.viewable && top.input_output && !own->contains(top.id)) {
                beneath.push_back(top.id);
            }
        }
        if (auto ready = held.hold(beneath); !ready) {
            return std::unexpected(ready.error());
        }
    }
    for (const Area& covered : covered_areas) {
        if (link.has_composite()) {
            if (auto drawn = recompose(link, canvas, covered, tops, *own); !drawn) {
                return std::unexpected(drawn.error());
            }
        } else if (auto drawn = paint_background(link, canvas, covered); !drawn) {
            return std::unexpected(drawn.error());
        }
    }
    // GetImage leaves the pointer out of the root's contents; drawn any earlier, it would be
    // painted over where an area is recomposed.
    if (cursor == Cursor::Shown) {
        draw_cursor(link, **image, area.x, area.y);
    }
    // draw_cursor swallows its errors, so a connection lost there shows up only through this test.
    if (link.broken()) {
        return std::unexpected(CaptureError::system("die Verbindung zum X-Server ist abgebrochen"));
    }
    return imaging::ImagePtr(std::move(*image));
}

} // namespace capture::x11::detail

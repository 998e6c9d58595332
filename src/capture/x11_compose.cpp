#include "capture/x11_compose.h"

#include <xcb/composite.h>
#include <xcb/xfixes.h>

#include <memory>
#include <utility>

namespace capture::x11::detail {
namespace {

using imaging::Image;

// What the root shows beneath every window: the wallpaper pixmap that desktop tools publish, or
// black when there is none.
std::expected<void, CaptureError> paint_background(Link& link, Canvas canvas, const Area& area) {
    for (const xcb_atom_t atom : {link.atoms().root_pixmap, link.atoms().esetroot_pixmap}) {
        auto property = take_property(link, ask_property(link, link.root(), atom, XCB_ATOM_PIXMAP, 1));
        if (!property) {
            return std::unexpected(property.error().error);
        }
        auto pixmap = property->cardinal();
        if (!pixmap || *pixmap == 0) {
            continue;
        }
        auto geometry = link.wait<xcb_get_geometry_reply_t>(xcb_get_geometry(link.connection(), *pixmap).sequence);
        if (!geometry) {
            if (link.broken()) {
                return std::unexpected(geometry.error().error);
            }
            continue;
        }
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
        paint(*raw, link.format_of(link.root_visual(), (*geometry)->depth), part, canvas, false);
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
        const xcb_pixmap_t pixmap = xcb_generate_id(link.connection());
        auto named = link.check(xcb_composite_name_window_pixmap_checked(link.connection(), top.id, pixmap));
        if (!named) {
            if (link.broken()) {
                return std::unexpected(named.error().error);
            }
            continue; // unmapped or closed meanwhile
        }
        auto raw = link.grab(pixmap, {part.x - top.outer.x, part.y - top.outer.y, part.width, part.height}, top.depth);
        xcb_free_pixmap(link.connection(), pixmap);
        if (!raw) {
            if (link.broken()) {
                return std::unexpected(raw.error().error);
            }
            continue;
        }
        paint(*raw, link.format_of(top.visual, top.depth), part, canvas, top.depth == 32);
    }
    return {};
}


} // namespace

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
    draw_over(Canvas{image, origin_x, origin_y}, xcb_xfixes_get_cursor_image_cursor_image(cursor->get()), c.width,
              c.height, std::int64_t{c.x} - c.xhot, std::int64_t{c.y} - c.yhot);
}

std::expected<imaging::ImagePtr, CaptureError> capture_area(Link& link, const Area& area, bool show_cursor,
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
    if (visible.width == area.width && visible.height == area.height) {
        image = image_of(*raw, format);
    } else {
        image = blank_image(area.width, area.height);
        if (image) {
            paint(*raw, format, visible, Canvas{**image, area.x, area.y}, false);
        }
    }
    if (!image) {
        return std::unexpected(image.error());
    }
    Canvas canvas{**image, area.x, area.y};

    auto tops = top_levels(link);
    if (!tops) {
        return std::unexpected(tops.error());
    }
    auto clients = clients_front_first(link, *tops);
    if (!clients) {
        return std::unexpected(clients.error());
    }
    auto own = own_top_levels(link, *tops, *clients, own_ids);
    if (!own) {
        return std::unexpected(own.error());
    }
    for (const TopLevel& top : *tops) {
        if (!top.viewable || !own->contains(top.id)) {
            continue;
        }
        const Area covered = intersect(visible, top.outer);
        if (covered.empty()) {
            continue;
        }
        if (link.has_composite()) {
            if (auto drawn = recompose(link, canvas, covered, *tops, *own); !drawn) {
                return std::unexpected(drawn.error());
            }
        } else if (auto drawn = paint_background(link, canvas, covered); !drawn) {
            return std::unexpected(drawn.error());
        }
    }
    if (show_cursor) {
        draw_cursor(link, **image, area.x, area.y);
    }
    if (link.broken()) {
        return std::unexpected(CaptureError::system("die Verbindung zum X-Server ist abgebrochen"));
    }
    return imaging::ImagePtr(std::move(*image));
}

} // namespace capture::x11::detail

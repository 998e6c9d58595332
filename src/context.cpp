/*
 * Draws the default window icon pixel by pixel and fills in the application context that carries
 * it, along with the names, content policy, permitted windows and commands, and the given assets.
 */
#include "context.h"

#include <algorithm>
#include <cmath>

namespace pixmora_lib {

framework::Icon default_icon() {
    // A rounded square with a diagonal teal-to-indigo gradient, white viewfinder brackets and a
    // white dot in the middle.
    constexpr int size = 32;
    // Starts fully transparent, so pixels skipped below need no write.
    framework::Icon icon{size, size, std::vector<std::uint8_t>(size * size * 4, 0)};
    const double radius = 7;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // The pixel's centre is clamped to the inner square from 7 to 25, and its distance to
            // that point decides the coverage, which rounds the corners and softens their edge.
            // Pixel (1, 2) lies about 7.11 away, giving coverage 0.39 and alpha 100; pixel (0, 0)
            // gets none.
            double cx = std::clamp(x + 0.5, radius, size - radius);
            double cy = std::clamp(y + 0.5, radius, size - radius);
            double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            double coverage = std::clamp(radius - d + 0.5, 0.0, 1.0);
            if (coverage <= 0)
                continue;
            // Runs from 0 at the top-left pixel to 1 at the bottom-right, where (31 + 31) / 62 =
            // 1.
            double t = (x + y) / double(2 * size - 2);
            double r = 0x14 + t * (0x4b - 0x14), g = 0xb8 + t * (0x3f - 0xb8), b = 0xa6 + t * (0xd6 - 0xa6);
            // Mirrored into the top-left quarter, each bracket is an L of two 2-pixel arms.
            int mx = x < size / 2 ? x : size - 1 - x, my = y < size / 2 ? y : size - 1 - y;
            bool bracket = (my >= 6 && my <= 7 && mx >= 6 && mx <= 11) || (mx >= 6 && mx <= 7 && my >= 6 && my <= 11);
            // The centre falls on a pixel corner, so radius 2.5 fills a 4 x 4 block: offsets (1.5,
            // 1.5) are 2.12 away, (2.5, 0.5) already 2.55.
            double dot = std::hypot(x + 0.5 - size / 2.0, y + 0.5 - size / 2.0);
            if (bracket || dot <= 2.5)
                r = g = b = 255;
            auto* px = &icon.rgba[(y * size + x) * 4];
            px[0] = static_cast<std::uint8_t>(std::lround(r));
            px[1] = static_cast<std::uint8_t>(std::lround(g));
            px[2] = static_cast<std::uint8_t>(std::lround(b));
            // Coverage goes into alpha alone; the colours are not multiplied by it.
            px[3] = static_cast<std::uint8_t>(std::lround(coverage * 255));
        }
    }
    return icon;
}

framework::Context build_context(const framework::AssetTable& assets) {
    framework::Context context;
    context.product_name = product_name;
    context.version = "0.1.1";
    context.identifier = app_identifier;
    context.scheme = "pixmora";
    // Needs the scheme set above, since the allowed connection endpoint is derived from it.
    context.content_security_policy =
        "default-src 'self'; img-src 'self' blob: data:; style-src 'self' 'unsafe-inline'; connect-src ipc: " +
        framework::ipc_endpoint(context.scheme);
    context.capability.windows = {"editor", "overlay-*", "permission", "pin-*", "settings", "thumbnail", "welcome"};
    context.capability.commands = {"event|listen",           "event|unlisten",         "window|set_size",
                                   "window|set_opacity",     "window|start_dragging", "window|toggle_maximize",
                                   "dialog|save"};
    context.default_icon = default_icon();
    context.assets = assets;
    return context;
}

} // namespace pixmora_lib

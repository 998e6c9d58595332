#pragma once

#include "capture/x11_windows.h"

#include <cstdint>
#include <expected>
#include <vector>

// Still images of the screen as the user sees it, put together again where the program's own
// windows cover it.
namespace capture::x11::detail {

// Draws the pointer over the image whose top-left corner lies at origin_x, origin_y of the root.
void draw_cursor(Link& link, imaging::Image& image, std::int32_t origin_x, std::int32_t origin_y);

// One area of the screen in root pixels, as the user sees it without the program's own windows.
[[nodiscard]] std::expected<imaging::ImagePtr, CaptureError>
capture_area(Link& link, const Area& area, bool show_cursor, const std::vector<std::uint32_t>& own_ids);

} // namespace capture::x11::detail

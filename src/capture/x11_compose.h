#pragma once

#include "capture/x11_windows.h"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

// Still images of the screen as the user sees it, put together again where the program's own
// windows cover it.
namespace capture::x11::detail {

// Composite storage for the windows a capture reads whole, for as long as this lives: the
// windows that nobody redirects yet are redirected here and let go again at the end.
class Redirection {
  public:
    explicit Redirection(Link& link) : m_link(link) {}
    ~Redirection();
    Redirection(const Redirection&) = delete;
    Redirection& operator=(const Redirection&) = delete;

    // Gives each window storage of its own and waits until their clients have drawn what the
    // screen did not show of them (covered or beyond its edge). Windows gone meanwhile are skipped.
    std::expected<void, CaptureError> hold(std::span<const xcb_window_t> windows);

  private:
    Link& m_link;
    std::vector<xcb_window_t> m_redirected;
    std::vector<std::uint32_t> m_damages;
};

// Draws the pointer over the image whose top-left corner lies at origin_x, origin_y of the root.
void draw_cursor(Link& link, imaging::Image& image, std::int32_t origin_x, std::int32_t origin_y);

// One area of the screen in root pixels, as the user sees it without the program's own windows.
[[nodiscard]] std::expected<imaging::ImagePtr, CaptureError>
capture_area(Link& link, const Area& area, Cursor cursor, const std::vector<std::uint32_t>& own_ids);

} // namespace capture::x11::detail

// The crop: a rectangle in display points turned into the pixels it covers on a frozen image.

#include "actions/actions.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace actions {
namespace {

std::uint32_t saturate_u32(double value) {
    double rounded = std::round(value);
    if (!(rounded > 0))
        return 0;
    if (rounded >= 4294967295.0)
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rounded);
}

} // namespace

PixelRect crop_rect(const capture::Rect& rect, double scale, std::uint32_t image_width, std::uint32_t image_height) {
    // The far edges are those of the rectangle as given, so a part past an edge is cut off rather
    // than the whole moved inwards, and a negative corner keeps the far edge where it was.
    double x1 = std::round(rect.x * scale);
    double y1 = std::round(rect.y * scale);
    std::uint32_t x0 = std::min(saturate_u32(x1), image_width);
    std::uint32_t y0 = std::min(saturate_u32(y1), image_height);
    std::uint32_t wd = saturate_u32(rect.width * scale);
    std::uint32_t hd = saturate_u32(rect.height * scale);
    if (x1 < 0)
        wd = saturate_u32(x1 + wd);
    if (y1 < 0)
        hd = saturate_u32(y1 + hd);
    return PixelRect{x0, y0, std::min(wd, image_width - x0), std::min(hd, image_height - y0)};
}

std::expected<imaging::ImagePtr, imaging::ImageError> crop(const imaging::Image& image, const capture::Rect& rect,
                                                           double scale) {
    PixelRect r = crop_rect(rect, scale, image.width, image.height);
    if (r.width == 0 || r.height == 0)
        return std::unexpected(imaging::ImageError::Graphics);
    auto out = std::make_shared<imaging::Image>();
    out->width = r.width;
    out->height = r.height;
    out->pixels = imaging::pixel_buffer(std::size_t{r.width} * r.height * 4);
    const std::size_t src_stride = std::size_t{image.width} * 4;
    const std::size_t row_bytes = std::size_t{r.width} * 4;
    for (std::uint32_t row = 0; row < r.height; ++row)
        std::memcpy(out->pixels.data() + row * row_bytes,
                    image.pixels.data() + (std::size_t{r.y} + row) * src_stride + std::size_t{r.x} * 4, row_bytes);
    return out;
}

} // namespace actions

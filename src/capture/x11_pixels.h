#pragma once

#include "capture/capture.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>

// Pixels as an X server writes them, turned into the program's RGBA images.
namespace capture::x11::detail {

// Images larger than this are refused before anything is allocated, like decoded images.
constexpr std::uint64_t max_pixels = std::uint64_t{1} << 28;
constexpr std::uint32_t max_side = 32767;

// XCB replies and events are malloc'd.
struct FreeDelete {
    void operator()(void* pointer) const noexcept { std::free(pointer); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDelete>;

// A rectangle in root pixels.
struct Area {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    [[nodiscard]] bool empty() const { return width == 0 || height == 0; }
    [[nodiscard]] std::int64_t right() const { return std::int64_t{x} + width; }
    [[nodiscard]] std::int64_t bottom() const { return std::int64_t{y} + height; }
};

[[nodiscard]] Area intersect(const Area& a, const Area& b);

// Root pixels to points.
[[nodiscard]] inline Rect to_points(const Area& area, double scale) {
    return {area.x / scale, area.y / scale, area.width / scale, area.height / scale};
}

struct PixelFormat {
    std::uint32_t red_mask = 0xff0000;
    std::uint32_t green_mask = 0xff00;
    std::uint32_t blue_mask = 0xff;
    // Depth 32: the bits outside the colour masks are premultiplied alpha.
    bool alpha = false;
    // The server writes its pixels in the other byte order than this machine reads them.
    bool swap = false;
};

// Pixels as the server wrote them: 32 bits each, rows of width * 4 bytes.
struct RawPixels {
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t depth = 0;
    // Keeps the bytes of a GetImage reply alive; empty when they sit in the shared segment.
    Reply<void> reply;
};

// Where the converted pixels go: an RGBA image and the position of the grabbed area in it.
struct Canvas {
    imaging::Image& image;
    std::int32_t origin_x = 0;
    std::int32_t origin_y = 0;
};

// Maps the pages of fresh memory in one call where the kernel can (5.14 on), without writing to
// them, so that it also serves a vector's reserved capacity. Faulting pages in one by one costs
// far more than the grab itself on a first capture (tens of milliseconds for a 4K screen, more on
// virtual machines). False where the kernel cannot.
bool prefault(void* address, std::size_t bytes);

enum class Paint {
    // The grabbed pixels replace the canvas's (depth 24).
    Copy,
    // The grabbed pixels are premultiplied and drawn over the canvas (depth 32).
    Over,
};

// Puts the grabbed pixels at their place on the canvas.
void paint(const RawPixels& raw, const PixelFormat& format, const Area& where, Canvas canvas, Paint how);

// Fills the area of the canvas with opaque black.
void paint_black(Canvas canvas, const Area& area);

// Draws premultiplied ARGB pixels (rows of `width` words) over the canvas at x, y, clipped to it.
void draw_over(Canvas canvas, const std::uint32_t* argb, std::uint32_t width, std::uint32_t height, std::int64_t x,
               std::int64_t y);

[[nodiscard]] std::expected<void, CaptureError> check_size(std::uint32_t width, std::uint32_t height);

// The grabbed pixels as an image of their own, written once: no zero fill before the conversion.
[[nodiscard]] std::expected<std::shared_ptr<imaging::Image>, CaptureError> image_of(const RawPixels& raw,
                                                                                    const PixelFormat& format);

// The opaque image as the server's pixels, 32 bits each, rows of width * 4 bytes.
void server_pixels(const imaging::Image& image, const PixelFormat& format, std::uint8_t* target);

// `covered`: every pixel will be drawn, so the black fill can be left out.
[[nodiscard]] std::expected<std::shared_ptr<imaging::Image>, CaptureError>
blank_image(std::uint32_t width, std::uint32_t height, bool covered = false);

} // namespace capture::x11::detail

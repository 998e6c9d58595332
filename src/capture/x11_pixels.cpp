/*
 * Converts 32-bit server pixels to RGBA bytes and back, and composes them into images. Both
 * directions go through Converter, built once per call from a PixelFormat and run row by row. A
 * composed image starts in blank_image and is filled by paint, paint_black and draw_over, which
 * take root positions and subtract the canvas origin. Of these three only draw_over clips; areas
 * for the other two must already lie inside the canvas.
 */
#include "capture/x11_pixels.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace capture::x11::detail {
namespace {

using imaging::Image;

// countr_zero(0) is 32, and shifting a 32-bit value that far is undefined, so an empty mask gets
// shift 0.
int mask_shift(std::uint32_t mask) { return mask == 0 ? 0 : std::countr_zero(mask); }

// Scales a field that is not 8 bits wide to 0..255, rounding to nearest. With mask 0xf800 the
// shift is 11 and top is 31, so a field of 16 gives (16 * 255 + 15) / 31 = 132.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask, int shift) {
    const std::uint32_t value = (pixel & mask) >> shift;
    const std::uint32_t top = mask >> shift;
    // Eight-bit fields already have the right range. An empty mask also returns here, with 0,
    // before top could become a zero divisor.
    if (top == 0xff || top == 0) {
        return static_cast<std::uint8_t>(value);
    }
    return static_cast<std::uint8_t>((value * 255 + top / 2) / top);
}

// Turns one row of server pixels into RGBA bytes.
class Converter {
  public:
    // The fast path needs exactly this 8-bit layout and a little-endian machine, because it relies
    // on the lowest byte of a word being stored first. Every bit outside the colour masks counts
    // as alpha, which leaves 0xff000000 for the usual masks.
    explicit Converter(const PixelFormat& format)
        : m_format(format), m_alpha_mask(~(format.red_mask | format.green_mask | format.blue_mask)),
          m_standard(format.red_mask == 0xff0000 && format.green_mask == 0xff00 && format.blue_mask == 0xff &&
                     !format.swap && std::endian::native == std::endian::little),
          m_red_shift(mask_shift(format.red_mask)), m_green_shift(mask_shift(format.green_mask)),
          m_blue_shift(mask_shift(format.blue_mask)), m_alpha_shift(mask_shift(m_alpha_mask)) {}

    void row(const std::uint8_t* source, std::uint32_t width, std::uint8_t* target) const {
        if (m_standard) {
            // 0xAARRGGBB read as a word becomes the bytes R, G, B, A: a loop the compiler vectorises.
            const std::uint32_t opaque = m_format.alpha ? 0 : 0xff000000u;
            for (std::uint32_t i = 0; i < width; ++i) {
                std::uint32_t pixel;
                std::memcpy(&pixel, source + std::size_t{i} * 4, 4);
                // Green and alpha stay in place while red and blue change sides: 0x80112233
                // becomes 0x80332211, stored as the bytes 11 22 33 80. Without format.alpha the
                // top byte is forced to 0xff, whatever the server left there.
                const std::uint32_t rgba =
                    (pixel & 0xff00ff00u) | ((pixel >> 16) & 0xffu) | ((pixel & 0xffu) << 16) | opaque;
                std::memcpy(target + std::size_t{i} * 4, &rgba, 4);
            }
            return;
        }
        for (std::uint32_t i = 0; i < width; ++i) {
            std::uint32_t pixel;
            std::memcpy(&pixel, source + std::size_t{i} * 4, 4);
            if (m_format.swap) {
                // The masks apply to the word in this machine's order, so the swap must come
                // before channel() picks the fields.
                pixel = std::byteswap(pixel);
            }
            target[i * 4 + 0] = channel(pixel, m_format.red_mask, m_red_shift);
            target[i * 4 + 1] = channel(pixel, m_format.green_mask, m_green_shift);
            target[i * 4 + 2] = channel(pixel, m_format.blue_mask, m_blue_shift);
            target[i * 4 + 3] = m_format.alpha ? channel(pixel, m_alpha_mask, m_alpha_shift) : 255;
        }
    }

    // The inverse, for opaque pixels: RGBA bytes to server pixels.
    void server_row(const std::uint8_t* source, std::uint32_t width, std::uint8_t* target) const {
        if (m_standard) {
            // Swapping red and blue is its own inverse.
            row(source, width, target);
            return;
        }
        for (std::uint32_t i = 0; i < width; ++i) {
            const std::uint8_t* p = source + std::size_t{i} * 4;
            // Sets every bit outside the colour masks, so a pixel with alpha comes out opaque; the
            // source's alpha byte is not read here.
            std::uint32_t pixel = scaled(p[0], m_format.red_mask, m_red_shift) |
                                  scaled(p[1], m_format.green_mask, m_green_shift) |
                                  scaled(p[2], m_format.blue_mask, m_blue_shift) | m_alpha_mask;
            if (m_format.swap) {
                pixel = std::byteswap(pixel);
            }
            std::memcpy(target + std::size_t{i} * 4, &pixel, 4);
        }
    }

  private:
    // Counterpart of channel(): with top 31, a byte of 132 gives (132 * 31 + 127) / 255 = 16, the
    // field it came from. An empty mask gives 0.
    static std::uint32_t scaled(std::uint8_t value, std::uint32_t mask, int shift) {
        const std::uint32_t top = mask >> shift;
        return ((top == 0xff ? value : (value * top + 127) / 255) << shift) & mask;
    }

    PixelFormat m_format;
    // Must stay declared before m_alpha_shift, which is computed from it: members are initialised
    // in declaration order.
    std::uint32_t m_alpha_mask;
    bool m_standard;
    int m_red_shift, m_green_shift, m_blue_shift, m_alpha_shift;
};

// Premultiplied source over target, per channel.
void blend_pixel(std::uint8_t* target, const std::uint8_t* source) {
    // The source is already multiplied by its alpha, so only the target is weighted: 128 with
    // alpha 128 over 255 gives 128 + (255 * 127 + 127) / 255 = 255. Alpha takes the same formula,
    // which keeps an opaque target opaque.
    const unsigned keep = 255u - source[3];
    for (int k = 0; k < 4; ++k) {
        // The cap matters where a colour exceeds its alpha: the sum could pass 255 and wrap in the
        // cast.
        target[k] = static_cast<std::uint8_t>(std::min(255u, source[k] + (target[k] * keep + 127) / 255));
    }
}

} // namespace

// Compares edges in 64 bits, as x + width can exceed an int32. Areas that merely touch are
// disjoint: a right edge of 100 against a left edge of 100 gives the empty Area at 0, 0.
Area intersect(const Area& a, const Area& b) {
    const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
    const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
    const std::int64_t right = std::min(a.right(), b.right());
    const std::int64_t bottom = std::min(a.bottom(), b.bottom());
    if (right <= left || bottom <= top) {
        return {};
    }
    return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
            static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

bool prefault(void* address, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds inwards to whole pages, since madvise needs an aligned start and the partial pages at
    // the ends may hold other data. With 4096-byte pages, 0x3000 bytes at 0x1100 shrink to
    // 0x2000..0x4000. Without one whole page there is nothing to do.
    const auto start = (reinterpret_cast<std::uintptr_t>(address) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(address) + bytes) & ~(page - 1);
    if (end <= start) {
        return true;
    }
    return ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0;
}

void paint(const RawPixels& raw, const PixelFormat& format, const Area& where, Canvas canvas, Paint how) {
    Image& image = canvas.image;
    const std::int32_t left = where.x - canvas.origin_x;
    const std::int32_t top = where.y - canvas.origin_y;
    const Converter converter(format);
    // One scratch row serves the whole grab. The loops follow raw's size and take only the
    // position from `where`, so both must describe the same area.
    std::vector<std::uint8_t> converted(std::size_t{raw.width} * 4);
    for (std::uint32_t row = 0; row < raw.height; ++row) {
        std::uint8_t* target =
            image.pixels.data() + (std::size_t(top + static_cast<std::int32_t>(row)) * image.width + left) * 4;
        converter.row(raw.data + std::size_t{row} * raw.width * 4, raw.width, converted.data());
        if (how == Paint::Copy) {
            std::memcpy(target, converted.data(), converted.size());
            continue;
        }
        for (std::size_t i = 0; i < converted.size(); i += 4, target += 4) {
            blend_pixel(target, converted.data() + i);
        }
    }
}

void paint_black(Canvas canvas, const Area& area) {
    for (std::uint32_t row = 0; row < area.height; ++row) {
        std::uint8_t* target = canvas.image.pixels.data() +
                               (std::size_t(area.y - canvas.origin_y + static_cast<std::int32_t>(row)) *
                                    canvas.image.width +
                                (area.x - canvas.origin_x)) *
                                   4;
        for (std::uint32_t column = 0; column < area.width; ++column, target += 4) {
            target[0] = target[1] = target[2] = 0;
            target[3] = 255;
        }
    }
}

void draw_over(Canvas canvas, const std::uint32_t* argb, std::uint32_t width, std::uint32_t height, std::int64_t x,
               std::int64_t y) {
    Image& image = canvas.image;
    // Signed 64-bit positions let the pixels hang over any edge: with left = -3, columns 0 to 2
    // are skipped and column 3 lands on 0.
    const std::int64_t left = x - canvas.origin_x;
    const std::int64_t top = y - canvas.origin_y;
    for (std::int64_t row = 0; row < height; ++row) {
        const std::int64_t at_y = top + row;
        if (at_y < 0 || at_y >= image.height) {
            continue;
        }
        for (std::int64_t column = 0; column < width; ++column) {
            const std::int64_t at_x = left + column;
            if (at_x < 0 || at_x >= image.width) {
                continue;
            }
            const std::uint32_t pixel = argb[row * width + column];
            const std::uint8_t source[4] = {static_cast<std::uint8_t>(pixel >> 16), static_cast<std::uint8_t>(pixel >> 8),
                                            static_cast<std::uint8_t>(pixel), static_cast<std::uint8_t>(pixel >> 24)};
            if (source[3] == 0) {
                continue;
            }
            blend_pixel(image.pixels.data() + (static_cast<std::size_t>(at_y) * image.width + at_x) * 4, source);
        }
    }
}

std::expected<void, CaptureError> check_size(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) {
        return std::unexpected(CaptureError::system("leerer Bereich von " + std::to_string(width) + " × " +
                                                    std::to_string(height) + " Pixeln"));
    }
    // Both limits are needed: 32767 × 32767 passes the side check but has about four times
    // max_pixels, while 16384 × 16384 is exactly 2^28.
    if (width > max_side || height > max_side || std::uint64_t{width} * height > max_pixels) {
        return std::unexpected(CaptureError::system("Bereich von " + std::to_string(width) + " × " +
                                                    std::to_string(height) + " Pixeln ist zu groß"));
    }
    return {};
}

std::expected<std::shared_ptr<Image>, CaptureError> image_of(const RawPixels& raw, const PixelFormat& format) {
    if (auto size = check_size(raw.width, raw.height); !size) {
        return std::unexpected(size.error());
    }
    auto image = std::make_shared<Image>();
    image->width = raw.width;
    image->height = raw.height;
    const std::size_t row_bytes = std::size_t{raw.width} * 4;
    image->pixels = imaging::pixel_buffer(row_bytes * raw.height);
    const Converter converter(format);
    for (std::uint32_t row = 0; row < raw.height; ++row)
        converter.row(raw.data + row * row_bytes, raw.width, image->pixels.data() + row * row_bytes);
    return image;
}

// The target must have room for width * height * 4 bytes; the size is not checked here.
void server_pixels(const imaging::Image& image, const PixelFormat& format, std::uint8_t* target) {
    const Converter converter(format);
    const std::size_t row_bytes = std::size_t{image.width} * 4;
    for (std::uint32_t row = 0; row < image.height; ++row)
        converter.server_row(image.pixels.data() + row * row_bytes, image.width, target + row * row_bytes);
}

std::expected<std::shared_ptr<Image>, CaptureError> blank_image(std::uint32_t width, std::uint32_t height,
                                                                bool covered) {
    if (auto size = check_size(width, height); !size) {
        return std::unexpected(size.error());
    }
    auto image = std::make_shared<Image>();
    image->width = width;
    image->height = height;
    const std::size_t bytes = std::size_t{width} * height * 4;
    image->pixels = imaging::pixel_buffer(bytes);
    if (!covered) {
        // Opaque black where nothing is drawn, like a screen beyond its edge.
        for (std::size_t i = 3; i < bytes; i += 4) {
            image->pixels[i] = 255;
        }
    }
    return image;
}

} // namespace capture::x11::detail

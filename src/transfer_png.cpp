#include "transfer_png.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <thread>

namespace transfer_png {
namespace {

constexpr std::size_t max_block = 65535;
constexpr std::size_t block_header = 5;
constexpr std::size_t chunk_overhead = 12; // length, type and CRC
// Below this many bytes of rows one thread is quicker than starting others.
constexpr std::size_t bytes_per_strip = std::size_t{1} << 20;
constexpr std::array<std::uint8_t, 8> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

void put_u32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

std::size_t stored_size(std::size_t raw) { return raw + block_header * ((raw + max_block - 1) / max_block); }

// Writes one chunk at out, its data already in place behind the 8-byte head; returns its end.
std::uint8_t* seal_chunk(std::uint8_t* out, const char (&type)[5], std::size_t length) {
    put_u32(out, static_cast<std::uint32_t>(length));
    std::memcpy(out + 4, type, 4);
    uLong crc = crc32_z(0, out + 4, 4 + length);
    put_u32(out + 8 + length, static_cast<std::uint32_t>(crc));
    return out + chunk_overhead + length;
}

std::uint8_t* put_chunk(std::uint8_t* out, const char (&type)[5], std::span<const std::uint8_t> data) {
    std::memcpy(out + 8, data.data(), data.size());
    return seal_chunk(out, type, data.size());
}

bool opaque(const std::uint8_t* row, std::size_t width) {
    unsigned all = 255;
    for (std::size_t x = 0; x < width; ++x)
        all &= row[x * 4 + 3];
    return all == 255;
}

// Premultiplied pixels back to straight ones, as PNG stores them.
void unpremultiply(std::uint8_t* row, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x) {
        std::uint8_t* p = row + x * 4;
        const unsigned a = p[3];
        if (a == 255)
            continue;
        for (int c = 0; c < 3; ++c)
            p[c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (p[c] * 255u + a / 2) / a));
    }
}

struct Strip {
    std::size_t first_row = 0;
    std::size_t rows = 0;
    std::uint8_t* out = nullptr; // where its IDAT chunk starts
    bool last = false;
    uLong adler = 1;
};

// One IDAT chunk holding the strip's rows as stored blocks; the zlib stream runs on across chunks.
void write_strip(const imaging::Image& image, Strip& strip) {
    const std::size_t row_bytes = std::size_t{image.width} * 4;
    std::size_t remaining = strip.rows * (row_bytes + 1);
    const std::size_t length = stored_size(remaining);
    std::uint8_t* at = strip.out + 8;
    std::size_t block_left = 0;
    uLong adler = adler32_z(0, nullptr, 0);

    auto append = [&](const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            if (block_left == 0) {
                block_left = std::min(max_block, remaining);
                const bool final = strip.last && block_left == remaining;
                at[0] = final ? 1 : 0;
                at[1] = static_cast<std::uint8_t>(block_left);
                at[2] = static_cast<std::uint8_t>(block_left >> 8);
                at[3] = static_cast<std::uint8_t>(~block_left);
                at[4] = static_cast<std::uint8_t>(~block_left >> 8);
                at += block_header;
            }
            const std::size_t n = std::min(size, block_left);
            std::memcpy(at, data, n);
            data += n;
            at += n;
            size -= n;
            block_left -= n;
            remaining -= n;
        }
    };

    // Screens are opaque, so rows are copied straight from the image; only a translucent row is
    // converted in a buffer first.
    std::vector<std::uint8_t> converted;
    const std::uint8_t filter_none = 0;
    for (std::size_t y = strip.first_row; y < strip.first_row + strip.rows; ++y) {
        const std::uint8_t* row = image.pixels.data() + y * row_bytes;
        if (!opaque(row, image.width)) {
            converted.assign(row, row + row_bytes);
            unpremultiply(converted.data(), image.width);
            row = converted.data();
        }
        adler = adler32_z(adler, &filter_none, 1);
        adler = adler32_z(adler, row, row_bytes);
        append(&filter_none, 1);
        append(row, row_bytes);
    }
    seal_chunk(strip.out, "IDAT", length);
    strip.adler = adler;
}

} // namespace

std::expected<std::vector<std::uint8_t>, imaging::ImageError> encode(const imaging::Image& image) {
    const std::size_t width = image.width;
    const std::size_t height = image.height;
    const std::size_t row_bytes = width * 4;
    if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff ||
        image.pixels.size() != row_bytes * height)
        return std::unexpected(imaging::ImageError::Encoding);
    const std::size_t raw = height * (row_bytes + 1);
    const std::size_t cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    const std::size_t strips = std::clamp<std::size_t>(raw / bytes_per_strip, 1, std::min(cores, height));
    std::vector<Strip> plan(strips);
    std::size_t total = signature.size() + (chunk_overhead + 13) + (chunk_overhead + 2) + (chunk_overhead + 4) +
                        chunk_overhead;
    for (std::size_t i = 0, row = 0; i < strips; ++i) {
        plan[i].first_row = row;
        plan[i].rows = height / strips + (i < height % strips ? 1 : 0);
        plan[i].last = i + 1 == strips;
        row += plan[i].rows;
        const std::size_t strip_bytes = stored_size(plan[i].rows * (row_bytes + 1));
        // A PNG chunk holds at most 2^31 - 1 bytes.
        if (strip_bytes > 0x7fffffff)
            return std::unexpected(imaging::ImageError::Encoding);
        total += chunk_overhead + strip_bytes;
    }

    std::vector<std::uint8_t> png(total);
    std::uint8_t* at = png.data();
    std::memcpy(at, signature.data(), signature.size());
    at += signature.size();
    std::array<std::uint8_t, 13> header{};
    put_u32(header.data(), static_cast<std::uint32_t>(width));
    put_u32(header.data() + 4, static_cast<std::uint32_t>(height));
    header[8] = 8; // bits per sample
    header[9] = 6; // RGBA
    at = put_chunk(at, "IHDR", header);
    // The zlib header: deflate with a 32 KiB window, no dictionary, check bits making it a multiple of 31.
    at = put_chunk(at, "IDAT", std::array<std::uint8_t, 2>{0x78, 0x01});
    for (auto& strip : plan) {
        strip.out = at;
        at += chunk_overhead + stored_size(strip.rows * (row_bytes + 1));
    }

    {
        std::vector<std::jthread> helpers;
        for (std::size_t i = 1; i < strips; ++i)
            helpers.emplace_back([&image, &strip = plan[i]] { write_strip(image, strip); });
        write_strip(image, plan[0]);
    }

    uLong adler = plan[0].adler;
    for (std::size_t i = 1; i < strips; ++i)
        adler = adler32_combine(adler, plan[i].adler, static_cast<z_off_t>(plan[i].rows * (row_bytes + 1)));
    std::array<std::uint8_t, 4> trailer{};
    put_u32(trailer.data(), static_cast<std::uint32_t>(adler));
    at = put_chunk(at, "IDAT", trailer);
    at = seal_chunk(at, "IEND", 0);
    return png;
}

} // namespace transfer_png

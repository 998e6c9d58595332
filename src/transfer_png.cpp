#include "transfer_png.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <thread>

namespace transfer_png {
namespace {

// Deflate's quickest level: screens are mostly runs and repeats, which it finds at once.
constexpr int fastest = 1;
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
    bool last = false;
    std::vector<std::uint8_t> chunk; // its IDAT chunk, whole
    uLong adler = 1;
    bool failed = false;
};

// One IDAT chunk holding the strip's rows, deflated on their own. A strip ends on a byte boundary
// with its window reset (a full flush), so the strips' streams joined make one zlib stream; only
// the last strip closes it.
void write_strip(const imaging::Image& image, Strip& strip) {
    const std::size_t row_bytes = std::size_t{image.width} * 4;
    const std::size_t raw = strip.rows * (row_bytes + 1);
    z_stream z{};
    if (deflateInit2(&z, fastest, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        strip.failed = true;
        return;
    }
    // Room for the worst case, and for the empty block a flush adds.
    strip.chunk.resize(chunk_overhead + deflateBound(&z, static_cast<uLong>(raw)) + 16);
    z.next_out = strip.chunk.data() + 8;
    z.avail_out = static_cast<uInt>(strip.chunk.size() - chunk_overhead);
    uLong adler = adler32_z(0, nullptr, 0);

    auto feed = [&](const std::uint8_t* data, std::size_t size, int flush) {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(size);
        return deflate(&z, flush);
    };

    // Screens are opaque, so rows are read straight from the image; only a translucent row is
    // converted in a buffer first.
    std::vector<std::uint8_t> converted;
    const std::uint8_t filter_none = 0;
    bool ok = true;
    for (std::size_t y = strip.first_row; ok && y < strip.first_row + strip.rows; ++y) {
        const std::uint8_t* row = image.pixels.data() + y * row_bytes;
        if (!opaque(row, image.width)) {
            converted.assign(row, row + row_bytes);
            unpremultiply(converted.data(), image.width);
            row = converted.data();
        }
        adler = adler32_z(adler, &filter_none, 1);
        adler = adler32_z(adler, row, row_bytes);
        ok = feed(&filter_none, 1, Z_NO_FLUSH) == Z_OK && feed(row, row_bytes, Z_NO_FLUSH) == Z_OK &&
             z.avail_in == 0;
    }
    // A flush is complete when it leaves room unused; the end of the stream says so itself.
    if (ok)
        ok = strip.last ? feed(nullptr, 0, Z_FINISH) == Z_STREAM_END
                        : feed(nullptr, 0, Z_FULL_FLUSH) == Z_OK && z.avail_out > 0;
    const std::size_t length = strip.chunk.size() - chunk_overhead - z.avail_out;
    deflateEnd(&z);
    if (!ok) {
        strip.failed = true;
        return;
    }
    strip.chunk.resize(chunk_overhead + length);
    seal_chunk(strip.chunk.data(), "IDAT", length);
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
    for (std::size_t i = 0, row = 0; i < strips; ++i) {
        plan[i].first_row = row;
        plan[i].rows = height / strips + (i < height % strips ? 1 : 0);
        plan[i].last = i + 1 == strips;
        row += plan[i].rows;
        // A PNG chunk holds at most 2^31 - 1 bytes, and zlib counts in 32 bits.
        if (plan[i].rows * (row_bytes + 1) > 0x7fff0000)
            return std::unexpected(imaging::ImageError::Encoding);
    }
    {
        std::vector<std::jthread> helpers;
        for (std::size_t i = 1; i < strips; ++i)
            helpers.emplace_back([&image, &strip = plan[i]] { write_strip(image, strip); });
        write_strip(image, plan[0]);
    }
    std::size_t total = signature.size() + (chunk_overhead + 13) + (chunk_overhead + 2) + (chunk_overhead + 4) +
                        chunk_overhead;
    for (const auto& strip : plan) {
        if (strip.failed)
            return std::unexpected(imaging::ImageError::Encoding);
        total += strip.chunk.size();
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
        std::memcpy(at, strip.chunk.data(), strip.chunk.size());
        at += strip.chunk.size();
        strip.chunk = {};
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

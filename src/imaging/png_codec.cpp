#include "imaging/decoders.h"

#include <png.h>
#include <zlib.h>

#include "imaging/parallel.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

// libpng reports errors by longjmp. Every function below that calls into libpng while a jump can
// happen is C-style: it owns no object with a destructor, so the jump skips no cleanup. The C++
// callers own the png structs, the pixel buffer and the row pointers.
namespace imaging::detail {

namespace {

// Ancillary chunks (text, ICC profiles) are never needed here; this bounds what a hostile file can
// make libpng allocate for one of them.
constexpr png_alloc_size_t chunk_malloc_max = 8u << 20;
// Every known ancillary chunk but tRNS, five bytes each as libpng lists them: none changes the pixels
// as they are read here, so libpng skips them unread. A chunk declaring more data than the limit above
// is only a warning to libpng, which would then allocate it; skipped, it costs nothing and a declared
// length past the end of the bytes fails at once. Turning all of libpng's benign errors into errors
// would also refuse real files, such as those with the well-known faulty sRGB profile.
constexpr png_byte skipped_chunks[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
                                      "sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
constexpr png_uint_32 chunk_cache_max = 128;
// Filter none with a low zlib level: on screen content (flat areas, anti-aliased text) this is
// several times faster than libpng's adaptive filtering and no larger, because deflate finds the
// repeats itself. Photographs gain from the up filter, which is also the faster one for them.
constexpr int compression_level = 3;
// Below this much filtered data a strip is not worth a thread of its own.
constexpr std::size_t min_strip_bytes = 256u << 10;
constexpr std::size_t window_bytes = 32u << 10;

struct MemoryReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position;
};

[[noreturn]] void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void quiet_warning(png_structp, png_const_charp) {}

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (length > reader->size - reader->position) {
        png_error(png, "truncated");
    }
    std::memcpy(out, reader->data + reader->position, length);
    reader->position += length;
}

// Whether the file is large enough to inflate to the rows it declares: the pixel buffer is allocated
// before the first row is read, so a header alone would otherwise cost the whole image. Held to
// deflate's own ratio, which no real file exceeds; small images pass as under the general bound.
bool deflate_can_fill(std::uint64_t width, std::uint64_t height, std::uint64_t bits_per_pixel,
                      std::uint64_t input_bytes, const Limits& limits) {
    if (fillable(width, height, 0, limits, 1)) {
        return true; // within the floor every file has
    }
    // Each row inflates to a filter byte and its packed samples; interlacing only adds to that.
    const std::uint64_t raw_bytes = height * (1 + (width * bits_per_pixel + 7) / 8);
    return raw_bytes <= deflate_max_ratio * input_bytes;
}

struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStructs() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

// Reads the header and sets up the transformations to 8-bit straight RGBA. Refuses sizes outside the
// limits before anything of the image is allocated.
bool read_header(png_structp png, png_infop info, const Limits* limits, png_uint_32* width, png_uint_32* height) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    if (checked_rgba_size(w, h, *limits) == 0) {
        return false;
    }
    const int colour_type = png_get_color_type(png, info);
    const int bit_depth = png_get_bit_depth(png, info);
    if (!deflate_can_fill(w, h, std::uint64_t{png_get_channels(png, info)} * bit_depth,
                          static_cast<const MemoryReader*>(png_get_io_ptr(png))->size, *limits)) {
        return false;
    }
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
    }
    if (colour_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) {
        png_set_expand_gray_1_2_4_to_8(png);
    }
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (transparency) {
        png_set_tRNS_to_alpha(png);
    }
    if (bit_depth == 16) {
        png_set_scale_16(png);
    }
    if (colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_gray_to_rgb(png);
    }
    if ((colour_type & PNG_COLOR_MASK_ALPHA) == 0 && !transparency) {
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != static_cast<png_size_t>(w) * 4) {
        return false;
    }
    *width = w;
    *height = h;
    return true;
}

bool read_rows(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_read_image(png, rows);
    return true;
}

void put_u32(std::uint8_t* to, std::uint32_t value) {
    to[0] = static_cast<std::uint8_t>(value >> 24);
    to[1] = static_cast<std::uint8_t>(value >> 16);
    to[2] = static_cast<std::uint8_t>(value >> 8);
    to[3] = static_cast<std::uint8_t>(value);
}

// A chunk whose data is the three parts back to back.
void append_chunk(std::vector<std::uint8_t>& out, const char* type, std::span<const std::uint8_t> first,
                  std::span<const std::uint8_t> second, std::span<const std::uint8_t> third = {}) {
    std::uint8_t length[4];
    put_u32(length, static_cast<std::uint32_t>(first.size() + second.size() + third.size()));
    out.insert(out.end(), length, length + 4);
    const std::size_t crc_from = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    out.insert(out.end(), third.begin(), third.end());
    std::uint8_t crc[4];
    put_u32(crc, static_cast<std::uint32_t>(
                     crc32(0, out.data() + crc_from, static_cast<uInt>(out.size() - crc_from))));
    out.insert(out.end(), crc, crc + 4);
}

// One horizontal band of the image, compressed on its own.
struct Strip {
    // Sized for the worst case but left uninitialised: zero-filling tens of megabytes would cost
    // more than compressing them, and the pages deflate never writes are never touched.
    std::unique_ptr<std::uint8_t[]> deflated;
    std::size_t deflated_size = 0;
    std::uint32_t adler = 1;
    std::size_t raw_bytes = 0;
};

// Row y as PNG stores it before filtering: RGB, or straight RGBA.
void unfiltered_row(const Image& image, bool opaque, std::uint32_t y, std::uint8_t* out) {
    const std::uint8_t* in = image.pixels.data() + std::size_t{y} * image.width * 4;
    if (opaque) {
        rgba_to_rgb(in, image.width, out);
    } else {
        std::memcpy(out, in, std::size_t{image.width} * 4);
        unpremultiply_pixels(out, image.width);
    }
}

struct Deflater {
    z_stream stream{};
    bool ready = false;
    ~Deflater() {
        if (ready) {
            deflateEnd(&stream);
        }
    }
};

// Filters rows [first, end) and deflates them as raw deflate data. The window starts primed with the
// filtered rows just above the strip, so splitting costs almost no compression. Each strip but the
// last ends with a full flush: byte-aligned, no final block, and no back-references across strips.
bool compress_strip(const Image& image, bool opaque, bool up_filter, std::uint32_t first, std::uint32_t end,
                    bool last, Strip& strip) {
    const std::size_t row_bytes = std::size_t{image.width} * (opaque ? 3 : 4);
    const std::size_t line_bytes = row_bytes + 1;
    Deflater deflater;
    if (deflateInit2(&deflater.stream, compression_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    deflater.ready = true;
    std::vector<std::uint8_t> previous(row_bytes, 0);
    std::vector<std::uint8_t> current(row_bytes);
    // Rows are filtered into a batch of lines and handed to deflate a batch at a time.
    const std::size_t batch_rows = std::max<std::size_t>(1, (64u << 10) / line_bytes);
    std::vector<std::uint8_t> batch(batch_rows * line_bytes);
    const auto filter_into = [&](std::uint8_t* line) {
        line[0] = up_filter ? 2 : 0;
        if (up_filter) {
            for (std::size_t i = 0; i < row_bytes; ++i) {
                line[1 + i] = static_cast<std::uint8_t>(current[i] - previous[i]);
            }
        } else {
            std::memcpy(line + 1, current.data(), row_bytes);
        }
    };
    if (first > 0) {
        // The dictionary: the filtered lines just above the strip, the last 32 KiB of them.
        const std::size_t rows = std::min<std::size_t>(first, window_bytes / line_bytes + 1);
        std::vector<std::uint8_t> lines(rows * line_bytes);
        if (up_filter && first > rows) {
            unfiltered_row(image, opaque, static_cast<std::uint32_t>(first - rows - 1), previous.data());
        }
        for (std::size_t r = 0; r < rows; ++r) {
            unfiltered_row(image, opaque, static_cast<std::uint32_t>(first - rows + r), current.data());
            filter_into(lines.data() + r * line_bytes);
            previous.swap(current);
        }
        const std::size_t take = std::min(window_bytes, lines.size());
        if (deflateSetDictionary(&deflater.stream, lines.data() + lines.size() - take,
                                 static_cast<uInt>(take)) != Z_OK) {
            return false;
        }
    }
    const std::size_t raw_total = std::size_t{end - first} * line_bytes;
    const std::size_t capacity = deflateBound(&deflater.stream, raw_total) + 16;
    if (capacity > UINT32_MAX) {
        return false;
    }
    strip.deflated.reset(new std::uint8_t[capacity]);
    deflater.stream.next_out = strip.deflated.get();
    deflater.stream.avail_out = static_cast<uInt>(capacity);
    std::uint32_t adler = static_cast<std::uint32_t>(::adler32(0, nullptr, 0));
    for (std::uint32_t y = first; y < end;) {
        const std::uint32_t rows = static_cast<std::uint32_t>(std::min<std::size_t>(batch_rows, end - y));
        for (std::uint32_t r = 0; r < rows; ++r) {
            unfiltered_row(image, opaque, y + r, current.data());
            filter_into(batch.data() + r * line_bytes);
            previous.swap(current);
        }
        y += rows;
        const std::size_t length = std::size_t{rows} * line_bytes;
        adler = detail::adler32(adler, batch.data(), length);
        deflater.stream.next_in = batch.data();
        deflater.stream.avail_in = static_cast<uInt>(length);
        const int flush = y < end ? Z_NO_FLUSH : last ? Z_FINISH : Z_FULL_FLUSH;
        const int result = deflate(&deflater.stream, flush);
        if (result == Z_STREAM_ERROR || deflater.stream.avail_in != 0 ||
            (flush == Z_FINISH && result != Z_STREAM_END)) {
            return false;
        }
    }
    strip.deflated_size = capacity - deflater.stream.avail_out;
    strip.adler = adler;
    strip.raw_bytes = raw_total;
    return true;
}

} // namespace

bool decode_png(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out) {
    ReadStructs structs;
    structs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
    if (structs.png == nullptr) {
        return false;
    }
    structs.info = png_create_info_struct(structs.png);
    if (structs.info == nullptr) {
        return false;
    }
    const auto max_side = static_cast<png_uint_32>(std::min<std::uint64_t>(limits.max_side, PNG_UINT_31_MAX));
    png_set_user_limits(structs.png, max_side, max_side);
    png_set_chunk_malloc_max(structs.png, chunk_malloc_max);
    png_set_chunk_cache_max(structs.png, chunk_cache_max);
    png_set_keep_unknown_chunks(structs.png, PNG_HANDLE_CHUNK_NEVER, skipped_chunks,
                                sizeof skipped_chunks / 5);
    MemoryReader reader{bytes.data(), bytes.size(), 0};
    png_set_read_fn(structs.png, &reader, read_from_memory);

    png_uint_32 width = 0;
    png_uint_32 height = 0;
    if (!read_header(structs.png, structs.info, &limits, &width, &height)) {
        return false;
    }
    std::vector<std::uint8_t> pixels = pixel_buffer(checked_rgba_size(width, height, limits));
    std::vector<png_bytep> rows(height);
    for (png_uint_32 y = 0; y < height; ++y) {
        rows[y] = pixels.data() + static_cast<std::size_t>(y) * width * 4;
    }
    if (!read_rows(structs.png, rows.data())) {
        return false;
    }
    premultiply_pixels(pixels.data(), static_cast<std::size_t>(width) * height);
    out.width = width;
    out.height = height;
    out.pixels = std::move(pixels);
    return true;
}

bool encode_png(const Image& image, std::vector<std::uint8_t>& out, std::size_t strips) {
    const std::size_t bytes = image_byte_size(image);
    if (bytes == 0 || image.width > PNG_UINT_31_MAX || image.height > PNG_UINT_31_MAX) {
        return false;
    }
    const bool opaque = is_opaque(image.pixels.data(), bytes / 4);
    const bool photographic = looks_photographic(image.pixels.data(), bytes, image.width, image.height);
    const std::size_t channels = opaque ? 3 : 4;
    const std::size_t line_bytes = std::size_t{image.width} * channels + 1;
    if (line_bytes > UINT32_MAX / 2) {
        return false;
    }
    // Strips of at least min_strip_bytes of filtered data, one a processor at most.
    const std::size_t rows_per_strip_min = std::max<std::size_t>(1, min_strip_bytes / line_bytes);
    const std::size_t strip_count = std::clamp<std::size_t>(
        strips != 0 ? strips : std::min(usable_processors(), image.height / rows_per_strip_min), 1,
        image.height);
    std::vector<Strip> parts(strip_count);
    std::atomic<bool> failed{false};
    try {
        run_parallel(strip_count, [&](std::size_t index) {
            const auto first = static_cast<std::uint32_t>(std::uint64_t{image.height} * index / strip_count);
            const auto end =
                static_cast<std::uint32_t>(std::uint64_t{image.height} * (index + 1) / strip_count);
            if (!compress_strip(image, opaque, photographic, first, end, index + 1 == strip_count,
                                parts[index])) {
                failed = true;
            }
        });
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (failed) {
        return false;
    }
    // One zlib stream over every strip: its header, the strips' deflate data back to back (each but
    // the last ends on a byte boundary after a full flush, without the final bit), and the Adler-32
    // of all the filtered data, combined from the strips' own.
    std::uint32_t adler = static_cast<std::uint32_t>(::adler32(0, nullptr, 0));
    std::size_t total = 8 + 25 + 12;
    for (const Strip& strip : parts) {
        adler = static_cast<std::uint32_t>(
            adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.raw_bytes)));
        total += strip.deflated_size + 12;
    }
    std::vector<std::uint8_t> encoded;
    encoded.reserve(total + 6);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    encoded.insert(encoded.end(), std::begin(signature), std::end(signature));
    std::uint8_t header[13];
    put_u32(header, image.width);
    put_u32(header + 4, image.height);
    header[8] = 8;
    header[9] = opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA;
    header[10] = header[11] = header[12] = 0; // deflate, adaptive filter set, not interlaced
    append_chunk(encoded, "IHDR", {header, sizeof header}, {});
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::uint8_t prefix[2] = {};
        std::uint8_t suffix[4] = {};
        std::span<const std::uint8_t> before;
        std::span<const std::uint8_t> after;
        if (i == 0) {
            // CMF: deflate with a 32 KiB window; FLG: level class 1 (fast), no dictionary, check bits.
            prefix[0] = 0x78;
            prefix[1] = 1u << 6;
            prefix[1] = static_cast<std::uint8_t>(prefix[1] + 31 - ((prefix[0] << 8) | prefix[1]) % 31);
            before = prefix;
        }
        if (i + 1 == parts.size()) {
            put_u32(suffix, adler);
            after = suffix;
        }
        append_chunk(encoded, "IDAT", before, {parts[i].deflated.get(), parts[i].deflated_size}, after);
    }
    append_chunk(encoded, "IEND", {}, {});
    out = std::move(encoded);
    return true;
}

} // namespace imaging::detail

#include "imaging/decoders.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>

// libpng reports errors by longjmp. Every function below that calls into libpng while a jump can
// happen is C-style: it owns no object with a destructor, so the jump skips no cleanup. The C++
// callers own the png structs, the pixel buffer and the row pointers.
namespace imaging::detail {

namespace {

// Ancillary chunks (text, ICC profiles) are never needed here; this bounds what a hostile file can
// make libpng allocate for one of them.
constexpr png_alloc_size_t chunk_malloc_max = 8u << 20;
constexpr png_uint_32 chunk_cache_max = 128;
// Every known ancillary chunk but tRNS, five bytes each as libpng lists them: none changes the pixels
// as they are read here, so libpng skips them unread. A chunk declaring more data than the limit above
// is only a warning to libpng, which would then allocate it; skipped, it costs nothing and a declared
// length past the end of the bytes fails at once. Turning all of libpng's benign errors into errors
// would also refuse real files, such as those with the well-known faulty sRGB profile.
constexpr png_byte skipped_chunks[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
                                      "sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
// Filter none with a low zlib level: on screen content (flat areas, anti-aliased text) this is
// several times faster than libpng's adaptive filtering and no larger, because deflate finds the
// repeats itself. Photographs gain from the up filter, which is also the faster one for them.
constexpr int compression_level = 3;

struct MemoryReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position;
};

struct MemoryWriter {
    std::vector<std::uint8_t>* out;
    bool failed;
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

void append_to_vector(png_structp png, png_bytep data, png_size_t length) {
    auto* writer = static_cast<MemoryWriter*>(png_get_io_ptr(png));
    try {
        writer->out->insert(writer->out->end(), data, data + length);
    } catch (...) {
        writer->failed = true;
    }
    if (writer->failed) {
        png_error(png, "out of memory");
    }
}

void flush_nothing(png_structp) {}

// libpng hands each row to this after copying it into its own buffer, so the caller's
// premultiplied pixels stay untouched.
void unpremultiply_row(png_structp, png_row_infop row_info, png_bytep row) {
    unpremultiply_pixels(row, row_info->width);
}

struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStructs() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

struct WriteStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteStructs() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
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

bool write_all(png_structp png, png_infop info, png_uint_32 width, png_uint_32 height, bool opaque,
               bool photographic, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_IHDR(png, info, width, height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, photographic ? PNG_FILTER_UP : PNG_FILTER_NONE);
    png_set_compression_level(png, compression_level);
    png_set_compression_buffer_size(png, 256u << 10);
    png_write_info(png, info);
    if (opaque) {
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    } else {
        png_set_write_user_transform_fn(png, unpremultiply_row);
    }
    png_write_image(png, rows);
    png_write_end(png, nullptr);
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
    std::vector<std::uint8_t> pixels(checked_rgba_size(width, height, limits));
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

bool encode_png(const Image& image, std::vector<std::uint8_t>& out) {
    const std::size_t bytes = image_byte_size(image);
    if (bytes == 0 || image.width > PNG_UINT_31_MAX || image.height > PNG_UINT_31_MAX) {
        return false;
    }
    WriteStructs structs;
    structs.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
    if (structs.png == nullptr) {
        return false;
    }
    structs.info = png_create_info_struct(structs.png);
    if (structs.info == nullptr) {
        return false;
    }
    std::vector<std::uint8_t> encoded;
    encoded.reserve(bytes / 8 + 4096);
    MemoryWriter writer{&encoded, false};
    png_set_write_fn(structs.png, &writer, append_to_vector, flush_nothing);

    const bool opaque = is_opaque(image.pixels.data(), bytes / 4);
    const bool photographic = looks_photographic(image.pixels.data(), bytes, image.width, image.height);
    std::vector<png_bytep> rows(image.height);
    // libpng never writes through these: the transformations work on its own copy of each row.
    auto* base = const_cast<png_bytep>(image.pixels.data());
    for (std::uint32_t y = 0; y < image.height; ++y) {
        rows[y] = base + static_cast<std::size_t>(y) * image.width * 4;
    }
    if (!write_all(structs.png, structs.info, image.width, image.height, opaque, photographic, rows.data())) {
        return false;
    }
    out = std::move(encoded);
    return true;
}

} // namespace imaging::detail

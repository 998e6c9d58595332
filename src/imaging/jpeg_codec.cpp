#include "imaging/decoders.h"

#include <cstdio> // jpeglib.h needs FILE
#include <jerror.h>
#include <jpeglib.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <memory>

// Decoding goes through libjpeg itself rather than TurboJPEG, whose 2.x API cannot bound the memory
// the library allocates for itself. libjpeg reports errors by longjmp: the functions that call into it
// while a jump can happen own no object with a destructor, as in the PNG decoder.
namespace imaging::detail {

namespace {

// A progressive file with thousands of tiny scans costs minutes of CPU for a few bytes: refuse it,
// as TurboJPEG's scan limit does.
constexpr int max_scans = 500;
// What libjpeg may allocate beyond the decoded image's own size: its row buffers and tables. A
// progressive file keeps every coefficient in memory, so a small file declaring a large image would
// otherwise cost one and a half times that image before its first scan is read.
constexpr long memory_slack = 64l << 20;

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    bool data_missing;
};

[[noreturn]] void jump_out(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Warnings (a truncated tail, stray bytes between markers) still leave an image, decoded as far as
// the data goes; nothing is printed. Data that ends early, in the file or in a segment, leaves the
// rest of the image grey: that is noted, so the caller can say the image is incomplete.
void note_warning(j_common_ptr info, int level) {
    const int code = info->err->msg_code;
    if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) {
        reinterpret_cast<ErrorManager*>(info->err)->data_missing = true;
    }
}

void count_scans(j_common_ptr info) {
    auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number > max_scans) {
        jump_out(info);
    }
}

struct Decompress {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    jpeg_progress_mgr progress{};
    bool created = false;
    ~Decompress() {
        if (created) {
            jpeg_destroy_decompress(&info);
        }
    }
};

bool create(Decompress* d) {
    d->info.err = jpeg_std_error(&d->errors.base);
    d->errors.base.error_exit = jump_out;
    d->errors.base.emit_message = note_warning;
    if (setjmp(d->errors.jump)) {
        return false;
    }
    jpeg_create_decompress(&d->info);
    d->created = true;
    d->progress.progress_monitor = count_scans;
    d->info.progress = &d->progress;
    return true;
}

// Reads the header; *cmyk says whether the samples come as inverted inks.
bool read_header(Decompress* d, const std::uint8_t* data, std::size_t size, bool* cmyk) {
    if (setjmp(d->errors.jump)) {
        return false;
    }
    jpeg_mem_src(&d->info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&d->info, TRUE) != JPEG_HEADER_OK) {
        return false;
    }
    *cmyk = d->info.jpeg_color_space == JCS_CMYK || d->info.jpeg_color_space == JCS_YCCK;
    d->info.out_color_space = *cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    return true;
}

// Sets up decoding within max_memory bytes of libjpeg's own; a progressive file's coefficient
// buffers are allocated here, before the caller allocates the image.
bool start(Decompress* d, long max_memory) {
    if (setjmp(d->errors.jump)) {
        return false;
    }
    d->info.mem->max_memory_to_use = max_memory;
    jpeg_start_decompress(&d->info);
    return d->info.output_components == 4;
}

bool read_pixels(Decompress* d, std::uint8_t* pixels, std::size_t row_bytes) {
    if (setjmp(d->errors.jump)) {
        return false;
    }
    while (d->info.output_scanline < d->info.output_height) {
        JSAMPROW row = pixels + static_cast<std::size_t>(d->info.output_scanline) * row_bytes;
        jpeg_read_scanlines(&d->info, &row, 1);
    }
    jpeg_finish_decompress(&d->info);
    return true;
}

struct HandleCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct BufferFree {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// CMYK JPEGs follow Adobe's convention of storing inverted inks (255 means no ink), so the stored
// values multiply straight into RGB. Works in place: CMYK and RGBA are both four bytes a pixel.
void cmyk_to_rgba(std::uint8_t* pixels, std::size_t pixel_count) {
    for (std::size_t i = 0; i < pixel_count; ++i, pixels += 4) {
        const unsigned k = pixels[3];
        pixels[0] = premultiply(pixels[0], static_cast<std::uint8_t>(k));
        pixels[1] = premultiply(pixels[1], static_cast<std::uint8_t>(k));
        pixels[2] = premultiply(pixels[2], static_cast<std::uint8_t>(k));
        pixels[3] = 255;
    }
}

} // namespace

bool decode_jpeg(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out, Damage* damage) {
    if (bytes.size() > static_cast<unsigned long>(-1)) {
        return false;
    }
    Decompress d;
    bool cmyk = false;
    if (!create(&d) || !read_header(&d, bytes.data(), bytes.size(), &cmyk)) {
        return false;
    }
    const std::uint32_t width = d.info.image_width;
    const std::uint32_t height = d.info.image_height;
    // A truncated file still decodes, its missing rows grey, so without this bound a header of a
    // few hundred bytes would give a whole canvas of grey. A progressive file keeps its coefficients
    // beside the image: up to one and a half times its size.
    const std::size_t size = checked_rgba_size(width, height, limits);
    if (size == 0 || !fillable(width, height, bytes.size(), limits, d.info.progressive_mode ? 3 : 1)) {
        return false;
    }
    if (!start(&d, static_cast<long>(size) + memory_slack)) {
        return false;
    }
    std::vector<std::uint8_t> pixels = pixel_buffer(size);
    if (!read_pixels(&d, pixels.data(), std::size_t{width} * 4)) {
        return false;
    }
    if (cmyk) {
        cmyk_to_rgba(pixels.data(), size / 4);
    }
    if (damage != nullptr) {
        *damage = d.errors.data_missing ? Damage::MissingData : Damage::None;
    }
    out.width = width;
    out.height = height;
    out.pixels = std::move(pixels);
    return true;
}

bool encode_jpeg(const Image& image, int quality, std::vector<std::uint8_t>& out) {
    const std::size_t bytes = image_byte_size(image);
    if (bytes == 0 || image.width > 65535 || image.height > 65535) {
        return false;
    }
    Handle handle{tjInitCompress()};
    if (!handle) {
        return false;
    }
    unsigned char* encoded = nullptr;
    unsigned long encoded_size = 0;
    // JPEG has no alpha: the premultiplied colours are the image composed over black. Full chroma
    // keeps coloured text sharp.
    const int result = tjCompress2(handle.get(), image.pixels.data(), static_cast<int>(image.width),
                                   static_cast<int>(image.width) * 4, static_cast<int>(image.height), TJPF_RGBX,
                                   &encoded, &encoded_size, TJSAMP_444, quality, 0);
    std::unique_ptr<unsigned char, BufferFree> owned{encoded};
    if (result != 0 || encoded == nullptr) {
        return false;
    }
    out.assign(encoded, encoded + encoded_size);
    return true;
}

} // namespace imaging::detail

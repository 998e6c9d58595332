#include "imaging/decoders.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace imaging::detail {

namespace {

// Single allocations inside libtiff (strip and tile buffers, tag arrays) stay below this, so a
// header that lies about a strip's size is refused instead of allocated.
constexpr tmsize_t max_single_allocation = tmsize_t{1} << 30;

struct MemoryFile {
    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t position;
    std::vector<std::uint8_t>* out; // set when writing
};

tmsize_t read_proc(thandle_t handle, void* buffer, tmsize_t length) {
    auto* file = static_cast<MemoryFile*>(handle);
    const std::uint8_t* data = file->out != nullptr ? file->out->data() : file->data;
    const std::uint64_t size = file->out != nullptr ? file->out->size() : file->size;
    if (length <= 0 || file->position >= size) {
        return 0;
    }
    const std::uint64_t available = size - file->position;
    const std::uint64_t count = std::min<std::uint64_t>(available, static_cast<std::uint64_t>(length));
    std::memcpy(buffer, data + file->position, count);
    file->position += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t write_proc(thandle_t handle, void* buffer, tmsize_t length) {
    auto* file = static_cast<MemoryFile*>(handle);
    if (file->out == nullptr || length < 0) {
        return 0;
    }
    const auto count = static_cast<std::uint64_t>(length);
    try {
        if (file->position + count > file->out->size()) {
            file->out->resize(file->position + count);
        }
    } catch (...) {
        return 0;
    }
    std::memcpy(file->out->data() + file->position, buffer, count);
    file->position += count;
    return length;
}

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<MemoryFile*>(handle);
    const std::uint64_t size = file->out != nullptr ? file->out->size() : file->size;
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) {
        base = file->position;
    } else if (whence == SEEK_END) {
        base = size;
    }
    // Offsets come from the file; refuse anything that would wrap or point far past the data.
    if (offset > UINT64_MAX - base) {
        return static_cast<toff_t>(-1);
    }
    const std::uint64_t target = base + offset;
    if (file->out == nullptr && target > size) {
        return static_cast<toff_t>(-1);
    }
    file->position = target;
    return target;
}

int close_proc(thandle_t) { return 0; }

toff_t size_proc(thandle_t handle) {
    auto* file = static_cast<MemoryFile*>(handle);
    return file->out != nullptr ? file->out->size() : file->size;
}

int map_nothing(thandle_t, void**, toff_t*) { return 0; }

void unmap_nothing(thandle_t, void*, toff_t) {}

int quiet_handler(TIFF*, void*, const char*, const char*, va_list) {
    return 1; // handled: nothing reaches libtiff's global handlers or stderr
}

struct OptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

struct TiffClose {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using Tiff = std::unique_ptr<TIFF, TiffClose>;

Tiff open(MemoryFile& file, const char* mode) {
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options{TIFFOpenOptionsAlloc()};
    if (!options) {
        return nullptr;
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), max_single_allocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), quiet_handler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), quiet_handler, nullptr);
    return Tiff{TIFFClientOpenExt("memory", mode, &file, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                  map_nothing, unmap_nothing, options.get())};
}

struct RgbaImageEnd {
    void operator()(TIFFRGBAImage* image) const { TIFFRGBAImageEnd(image); }
};

// The layout the clipboard and most writers use: 8-bit RGB or RGBA in contiguous strips. Read
// strip by strip, without the general converter, which costs several times more.
bool is_plain_rgb(TIFF* tiff, bool* has_alpha, bool* associated) {
    std::uint16_t bits = 0;
    std::uint16_t samples = 0;
    std::uint16_t photometric = 0;
    std::uint16_t planar = 0;
    if (TIFFIsTiled(tiff) != 0 || TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits) != 1 || bits != 8 ||
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples) != 1 || (samples != 3 && samples != 4) ||
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 1 || photometric != PHOTOMETRIC_RGB ||
        TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar) != 1 || planar != PLANARCONFIG_CONTIG) {
        return false;
    }
    std::uint16_t extra_count = 0;
    const std::uint16_t* extra = nullptr;
    if (TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) != 1) {
        extra_count = 0;
    }
    if (samples == 3) {
        *has_alpha = false;
        *associated = true;
        return extra_count == 0;
    }
    if (extra_count != 1 || extra == nullptr ||
        (extra[0] != EXTRASAMPLE_ASSOCALPHA && extra[0] != EXTRASAMPLE_UNASSALPHA)) {
        return false;
    }
    *has_alpha = true;
    *associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    return true;
}

bool read_plain_rgb(TIFF* tiff, std::uint32_t width, std::uint32_t height, bool has_alpha, bool associated,
                    std::vector<std::uint8_t>& pixels) {
    const std::size_t samples = has_alpha ? 4 : 3;
    std::uint32_t rows_per_strip = 0;
    if (TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip) != 1 || rows_per_strip == 0) {
        return false;
    }
    rows_per_strip = std::min(rows_per_strip, height);
    const std::uint32_t strips_needed = (height - 1) / rows_per_strip + 1;
    if (TIFFNumberOfStrips(tiff) < strips_needed) {
        return false;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(width) * samples;
    std::vector<std::uint8_t> strip(row_bytes * rows_per_strip);
    for (std::uint32_t index = 0; index < strips_needed; ++index) {
        const std::uint32_t first_row = index * rows_per_strip;
        const std::uint32_t rows = std::min(rows_per_strip, height - first_row);
        const auto wanted = static_cast<tmsize_t>(row_bytes * rows);
        if (TIFFReadEncodedStrip(tiff, index, strip.data(), wanted) != wanted) {
            return false;
        }
        std::uint8_t* out = pixels.data() + static_cast<std::size_t>(first_row) * width * 4;
        const std::size_t count = static_cast<std::size_t>(rows) * width;
        for (std::size_t i = 0; i < count; ++i) {
            out[i * 4 + 0] = strip[i * samples + 0];
            out[i * 4 + 1] = strip[i * samples + 1];
            out[i * 4 + 2] = strip[i * samples + 2];
            out[i * 4 + 3] = has_alpha ? strip[i * samples + 3] : 255;
        }
        if (has_alpha && !associated) {
            premultiply_pixels(out, count);
        }
    }
    return true;
}

} // namespace

bool decode_tiff(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out) {
    MemoryFile file{bytes.data(), bytes.size(), 0, nullptr};
    // "m": no memory mapping; the bytes are read through read_proc only.
    Tiff tiff = open(file, "rm");
    if (!tiff) {
        return false;
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1) {
        return false;
    }
    const std::size_t size = checked_rgba_size(width, height, limits);
    if (size == 0) {
        return false;
    }
    bool has_alpha = false;
    bool associated = false;
    if (is_plain_rgb(tiff.get(), &has_alpha, &associated)) {
        std::vector<std::uint8_t> pixels(size);
        if (!read_plain_rgb(tiff.get(), width, height, has_alpha, associated, pixels)) {
            return false;
        }
        out.width = width;
        out.height = height;
        out.pixels = std::move(pixels);
        return true;
    }
    char message[1024] = {};
    if (TIFFRGBAImageOK(tiff.get(), message) != 1) {
        return false;
    }
    TIFFRGBAImage rgba{};
    if (TIFFRGBAImageBegin(&rgba, tiff.get(), 0, message) != 1) {
        return false;
    }
    std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> end{&rgba};
    // Asking for the file's own orientation keeps the rows in stored order: the orientation tag is
    // reported by the format, not applied to the pixels.
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
    rgba.req_orientation = orientation;
    if (rgba.width != width || rgba.height != height) {
        return false;
    }
    // One 32-bit word a pixel, red in the low byte, alpha already associated by libtiff.
    std::vector<std::uint32_t> raster(size / 4);
    if (TIFFRGBAImageGet(&rgba, raster.data(), width, height) != 1) {
        return false;
    }
    std::vector<std::uint8_t> pixels(size);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        const std::uint32_t word = raster[i];
        pixels[i * 4 + 0] = static_cast<std::uint8_t>(TIFFGetR(word));
        pixels[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(word));
        pixels[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(word));
        pixels[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(word));
    }
    out.width = width;
    out.height = height;
    out.pixels = std::move(pixels);
    return true;
}

bool encode_tiff(const Image& image, std::vector<std::uint8_t>& out) {
    if (image_byte_size(image) == 0) {
        return false;
    }
    std::vector<std::uint8_t> encoded;
    MemoryFile file{nullptr, 0, 0, &encoded};
    Tiff tiff = open(file, "w");
    if (!tiff) {
        return false;
    }
    TIFF* t = tiff.get();
    const std::uint16_t extra[] = {EXTRASAMPLE_ASSOCALPHA};
    if (TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width) != 1 || TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height) != 1 ||
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8) != 1 || TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4) != 1 ||
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) != 1 ||
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) != 1 ||
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra) != 1 ||
        TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) != 1 ||
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW) != 1 ||
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0)) != 1) {
        return false;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
    // The encoder may work on the row it is given, so it gets a copy.
    std::vector<std::uint8_t> row(row_bytes);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::memcpy(row.data(), image.pixels.data() + y * row_bytes, row_bytes);
        if (TIFFWriteScanline(t, row.data(), y, 0) != 1) {
            return false;
        }
    }
    if (TIFFWriteDirectory(t) != 1) {
        return false;
    }
    tiff.reset();
    out = std::move(encoded);
    return true;
}

} // namespace imaging::detail

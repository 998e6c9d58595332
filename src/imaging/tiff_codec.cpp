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

// The bytes are already in memory, so they serve as the mapped file; libtiff's RGBA reader needs a
// mapping for uncompressed tiles. libtiff never writes through a file mapped for reading.
int map_bytes(thandle_t handle, void** base, toff_t* size) {
    auto* file = static_cast<MemoryFile*>(handle);
    if (file->out != nullptr || file->data == nullptr) {
        return 0;
    }
    *base = const_cast<std::uint8_t*>(file->data);
    *size = file->size;
    return 1;
}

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
    return Tiff{TIFFClientOpenExt("memory", mode, &file, read_proc, write_proc, seek_proc, close_proc,
                                  size_proc, map_bytes, unmap_nothing, options.get())};
}

struct RgbaImageEnd {
    void operator()(TIFFRGBAImage* image) const { TIFFRGBAImageEnd(image); }
};

// Grey or RGB, with or without alpha, 8 or 16 bits a sample, interleaved, in strips or tiles, with
// any compression libtiff decodes: the layouts the clipboard and most writers use. Read block by
// block, without the general converter, which costs several times more, loses the alpha of 16-bit
// grey and leaves the colour of 8-bit grey over unassociated alpha straight.
struct Layout {
    std::uint16_t bits = 0;
    std::uint16_t samples = 0; // per pixel, extra samples included
    std::uint16_t colours = 0; // 1 for grey, 3 for RGB
    bool has_alpha = false;
    bool associated = false;
};

bool plain_layout(TIFF* tiff, Layout* layout) {
    std::uint16_t photometric = 0;
    std::uint16_t planar = 0;
    if (TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout->bits) != 1 ||
        (layout->bits != 8 && layout->bits != 16) ||
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout->samples) != 1 ||
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 1 ||
        (photometric != PHOTOMETRIC_RGB && photometric != PHOTOMETRIC_MINISBLACK) ||
        TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar) != 1 || planar != PLANARCONFIG_CONTIG) {
        return false;
    }
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    if (TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &sample_format) == 1 &&
        sample_format != SAMPLEFORMAT_UINT) {
        return false;
    }
    layout->colours = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    std::uint16_t extra_count = 0;
    const std::uint16_t* extra = nullptr;
    if (TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) != 1) {
        extra_count = 0;
    }
    if (layout->samples != layout->colours + extra_count || (extra_count > 0 && extra == nullptr)) {
        return false;
    }
    layout->has_alpha =
        extra_count > 0 && (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
    layout->associated = layout->has_alpha && extra[0] == EXTRASAMPLE_ASSOCALPHA;
    return true;
}

// Converts `count` pixels of the block's samples to premultiplied RGBA.
void convert_pixels(const Layout& layout, const std::uint8_t* in, std::size_t count, std::uint8_t* out) {
    const std::size_t samples = layout.samples;
    const auto sample = [&](std::size_t i, std::size_t s) -> std::uint8_t {
        if (layout.bits == 8) {
            return in[i * samples + s];
        }
        // libtiff hands 16-bit samples over in the machine's byte order.
        std::uint16_t v = 0;
        std::memcpy(&v, in + (i * samples + s) * 2, 2);
        return static_cast<std::uint8_t>((v + 128u) / 257u);
    };
    for (std::size_t i = 0; i < count; ++i, out += 4) {
        const std::uint8_t alpha = layout.has_alpha ? sample(i, layout.colours) : 255;
        for (std::size_t c = 0; c < 3; ++c) {
            const std::uint8_t value = sample(i, layout.colours == 3 ? c : 0);
            // A file's associated colour above its alpha is no valid pixel: clamp it.
            out[c] = !layout.has_alpha || alpha == 255 ? value
                     : layout.associated               ? std::min(value, alpha)
                                                       : premultiply(value, alpha);
        }
        out[3] = alpha;
    }
}

bool read_plain(TIFF* tiff, const Layout& layout, std::uint32_t width, std::uint32_t height,
                std::vector<std::uint8_t>& pixels) {
    const bool tiled = TIFFIsTiled(tiff) != 0;
    std::uint32_t block_width = width;
    std::uint32_t block_height = 0;
    if (tiled) {
        if (TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &block_width) != 1 ||
            TIFFGetField(tiff, TIFFTAG_TILELENGTH, &block_height) != 1) {
            return false;
        }
    } else if (TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &block_height) != 1) {
        return false;
    }
    if (block_width == 0 || block_height == 0) {
        return false;
    }
    block_height = std::min(block_height, tiled ? block_height : height);
    const std::uint64_t pixel_bytes = std::uint64_t{layout.samples} * layout.bits / 8;
    const std::uint64_t block_row_bytes = std::uint64_t{block_width} * pixel_bytes;
    // A block larger than twice the image (16-bit RGBA is twice its RGBA size) plus a margin for
    // tiles that overhang the edges is a header lying about its layout.
    if (block_row_bytes * block_height > 2 * std::uint64_t{pixels.size()} + (16u << 20)) {
        return false;
    }
    const std::uint32_t across = (width - 1) / block_width + 1;
    const std::uint32_t down = (height - 1) / block_height + 1;
    if (std::uint64_t{across} * down > (tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff))) {
        return false;
    }
    std::vector<std::uint8_t> block(static_cast<std::size_t>(block_row_bytes * block_height));
    for (std::uint32_t by = 0; by < down; ++by) {
        const std::uint32_t first_row = by * block_height;
        const std::uint32_t rows = std::min(block_height, height - first_row);
        for (std::uint32_t bx = 0; bx < across; ++bx) {
            const std::uint32_t first_column = bx * block_width;
            const std::uint32_t columns = std::min(block_width, width - first_column);
            if (tiled) {
                const auto wanted = static_cast<tmsize_t>(block.size());
                if (TIFFReadEncodedTile(tiff, by * across + bx, block.data(), wanted) != wanted) {
                    return false;
                }
            } else {
                const auto wanted = static_cast<tmsize_t>(block_row_bytes * rows);
                if (TIFFReadEncodedStrip(tiff, by, block.data(), wanted) != wanted) {
                    return false;
                }
            }
            for (std::uint32_t y = 0; y < rows; ++y) {
                convert_pixels(layout, block.data() + y * block_row_bytes, columns,
                               pixels.data() + ((std::size_t{first_row} + y) * width + first_column) * 4);
            }
        }
    }
    return true;
}

} // namespace

bool decode_tiff(std::span<const std::uint8_t> bytes, const Limits& limits, Image& out) {
    MemoryFile file{bytes.data(), bytes.size(), 0, nullptr};
    Tiff tiff = open(file, "r");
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
    // A strip or tile buffer beside the image: up to twice its size for 16-bit RGBA.
    if (size == 0 || !fillable(width, height, bytes.size(), limits, 3)) {
        return false;
    }
    Layout layout;
    if (plain_layout(tiff.get(), &layout)) {
        std::vector<std::uint8_t> pixels = pixel_buffer(size);
        if (!read_plain(tiff.get(), layout, width, height, pixels)) {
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
    std::vector<std::uint8_t> pixels = pixel_buffer(size);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        const std::uint32_t word = raster[i];
        // libtiff passes a file's associated colour through as stored, even above its alpha.
        const auto alpha = static_cast<std::uint8_t>(TIFFGetA(word));
        pixels[i * 4 + 0] = std::min(static_cast<std::uint8_t>(TIFFGetR(word)), alpha);
        pixels[i * 4 + 1] = std::min(static_cast<std::uint8_t>(TIFFGetG(word)), alpha);
        pixels[i * 4 + 2] = std::min(static_cast<std::uint8_t>(TIFFGetB(word)), alpha);
        pixels[i * 4 + 3] = alpha;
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

#include "fixtures.h"

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace fixtures {

namespace {

void append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void flush(png_structp) {}

// No C++ objects live in this frame: libpng may leave it by longjmp.
bool write_png(png_structp png, png_infop info, const PngSpec* spec, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_IHDR(png, info, spec->width, spec->height, spec->bit_depth, spec->colour_type,
                 spec->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!spec->palette.empty()) {
        png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(spec->palette.data()),
                     static_cast<int>(spec->palette.size() / 3));
    }
    if (!spec->transparency.empty()) {
        png_set_tRNS(png, info, spec->transparency.data(), static_cast<int>(spec->transparency.size()), nullptr);
    }
    png_write_info(png, info);
    if (spec->interlaced) {
        png_set_interlace_handling(png);
    }
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
    const auto length = static_cast<std::uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(crc >> shift));
    }
}

} // namespace

Bytes png_file(const PngSpec& spec) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Bytes out;
    png_set_write_fn(png, &out, append, flush);
    const std::size_t row_bytes = spec.rows.size() / spec.height;
    std::vector<png_bytep> rows(spec.height);
    for (std::uint32_t y = 0; y < spec.height; ++y) {
        rows[y] = const_cast<png_bytep>(spec.rows.data()) + y * row_bytes;
    }
    const bool written = write_png(png, info, &spec, rows.data());
    png_destroy_write_struct(&png, &info);
    if (!written) {
        throw std::runtime_error("libpng could not write the fixture");
    }
    return out;
}

Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    for (std::uint32_t value : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            ihdr.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA, not interlaced
    put_chunk(out, "IHDR", ihdr);
    return out;
}

Bytes jpeg_file(const Bytes& pixels, int width, int height, int pixel_format, int flags, int quality) {
    tjhandle handle = tjInitCompress();
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int result = tjCompress2(handle, pixels.data(), width, 0, height, pixel_format, &buffer, &size,
                                   TJSAMP_444, quality, flags);
    tjDestroy(handle);
    if (result != 0) {
        tjFree(buffer);
        throw std::runtime_error("TurboJPEG could not write the fixture");
    }
    Bytes out(buffer, buffer + size);
    tjFree(buffer);
    return out;
}

Bytes tiff_file(const Bytes& samples, std::uint32_t width, std::uint32_t height, int samples_per_pixel,
                int extra_sample) {
    char path[] = "/tmp/pixmora-fixture-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        throw std::runtime_error("no temporary file");
    }
    close(fd);
    TIFF* tiff = TIFFOpen(path, "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples_per_pixel);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, samples_per_pixel >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    if (extra_sample >= 0) {
        const std::uint16_t extra[] = {static_cast<std::uint16_t>(extra_sample)};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    const std::size_t row_bytes = static_cast<std::size_t>(width) * samples_per_pixel;
    Bytes row(row_bytes);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::memcpy(row.data(), samples.data() + y * row_bytes, row_bytes);
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
    std::FILE* file = std::fopen(path, "rb");
    Bytes out;
    int c = 0;
    while ((c = std::fgetc(file)) != EOF) {
        out.push_back(static_cast<std::uint8_t>(c));
    }
    std::fclose(file);
    std::remove(path);
    return out;
}

imaging::Image random_image(std::uint32_t width, std::uint32_t height, bool opaque, std::mt19937& random) {
    imaging::Image image{width, height, Bytes(static_cast<std::size_t>(width) * height * 4)};
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        const int alpha = opaque ? 255 : byte(random);
        for (int c = 0; c < 3; ++c) {
            image.pixels[i + c] = static_cast<std::uint8_t>(byte(random) * alpha / 255);
        }
        image.pixels[i + 3] = static_cast<std::uint8_t>(alpha);
    }
    return image;
}

imaging::Image flat_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                          std::uint8_t a) {
    imaging::Image image{width, height, {}};
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
        image.pixels.insert(image.pixels.end(), {r, g, b, a});
    }
    return image;
}

} // namespace fixtures

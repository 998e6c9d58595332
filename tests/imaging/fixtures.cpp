/*
 * Builds image files in memory by driving the format libraries themselves, plus raw RGBA images
 * with known, random or single-colour pixels. The PNG, GIF and HEIC writers pass the output vector
 * to their library as a user pointer, and a callback appends to it. JPEG and WebP output is copied
 * out of a buffer the library allocated, and TIFF takes a detour through a temporary file. A
 * failed PNG or JPEG encoding throws, while a failed HEIC encoding gives an empty vector.
 */
#include "fixtures.h"

#include "imaging/pixel_ops.h"

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace fixtures {

namespace {

// libpng hands over the file piece by piece. The pointer it returns here is the vector png_file
// registered, which must outlive the writing.
void append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Nothing is buffered, so there is nothing to do, but a function must still be given: with a null
// one libpng may fall back on its default, which treats the pointer as a FILE.
void flush(png_structp) {}

// No C++ objects live in this frame: libpng may leave it by longjmp.
bool write_png(png_structp png, png_infop info, const PngSpec* spec, png_bytepp rows) {
    // setjmp gives 0 on the first pass and non-zero when a libpng error jumps back, so it must
    // come before the calls below that can fail.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    // The header goes first because libpng checks the palette and transparency set after it
    // against the colour type and bit depth.
    png_set_IHDR(png, info, spec->width, spec->height, spec->bit_depth, spec->colour_type,
                 spec->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!spec->palette.empty()) {
        // Three bytes make one entry, so a palette of 6 bytes sets 2 colours.
        png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(spec->palette.data()),
                     static_cast<int>(spec->palette.size() / 3));
    }
    if (!spec->transparency.empty()) {
        // These are alpha values for palette entries, in palette order. The final nullptr is where
        // the one transparent colour of a grey or RGB image would go.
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

// Appends one PNG chunk: length, type, data, CRC, with both numbers in big-endian order. The
// length counts the data alone, while the CRC also covers the type, which is why the two are
// joined in one buffer first.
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

// The rows in the spec lie end to end, already packed for their bit depth. The height must not be
// zero, since the row size comes from dividing by it.
Bytes png_file(const PngSpec& spec) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Bytes out;
    png_set_write_fn(png, &out, append, flush);
    // 24 bytes at height 4 make rows of 6 bytes, whatever the bit depth.
    const std::size_t row_bytes = spec.rows.size() / spec.height;
    std::vector<png_bytep> rows(spec.height);
    for (std::uint32_t y = 0; y < spec.height; ++y) {
        rows[y] = const_cast<png_bytep>(spec.rows.data()) + y * row_bytes;
    }
    const bool written = write_png(png, info, &spec, rows.data());
    // Runs on success and failure alike, before the throw, so an error doesn't leak the libpng
    // structures.
    png_destroy_write_struct(&png, &info);
    if (!written) {
        throw std::runtime_error("libpng could not write the fixture");
    }
    return out;
}

// Stops after the header chunk, with no image data and no end chunk. The result is 33 bytes
// whatever size it claims: 8 of signature, then 4 + 4 + 13 + 4 for the chunk.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    for (std::uint32_t value : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            // Most significant byte first, so a width of 256 becomes 0, 0, 1, 0.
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
    // Pitch 0 means the rows are tightly packed. The null buffer makes TurboJPEG allocate the
    // output, which is then ours to release with tjFree. 4:4:4 sampling keeps the colour channels
    // at full resolution.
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

// Widens 8-bit samples to the 16-bit ones a TiffSpec holds and leaves the other settings at the
// spec's defaults. A negative extra_sample writes no extra-sample tag.
Bytes tiff_file(const Bytes& samples, std::uint32_t width, std::uint32_t height, int samples_per_pixel,
                int extra_sample) {
    TiffSpec spec{width, height, samples_per_pixel};
    spec.extra_sample = extra_sample;
    spec.samples.assign(samples.begin(), samples.end());
    return tiff_file(spec);
}

// Writes to a uniquely named temporary file, reads it back and removes it. The spec's samples are
// interleaved by pixel, row after row, and there must be width * height * samples_per_pixel of
// them.
Bytes tiff_file(const TiffSpec& spec) {
    char path[] = "/tmp/pixmora-fixture-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        throw std::runtime_error("no temporary file");
    }
    // The descriptor only served to create the file under a unique name; libtiff opens it again by
    // path.
    close(fd);
    TIFF* tiff = TIFFOpen(path, "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, spec.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, spec.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, spec.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, spec.samples_per_pixel);
    // A negative photometric means choose by sample count: 3 or 4 samples give RGB, 1 or 2 give
    // grey with black at zero.
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 spec.photometric >= 0         ? spec.photometric
                 : spec.samples_per_pixel >= 3 ? PHOTOMETRIC_RGB
                                               : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, spec.compression);
    // The map holds all reds, then all greens, then all blues: with 768 values, green starts at
    // 256 and blue at 512. libtiff reads 2^bits entries from each pointer, so the bit depth has to
    // be set before this.
    if (!spec.colour_map.empty()) {
        const std::size_t entries = spec.colour_map.size() / 3;
        std::vector<std::uint16_t> map = spec.colour_map;
        TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data() + entries, map.data() + 2 * entries);
    }
    if (spec.extra_sample >= 0) {
        const std::uint16_t extra[] = {static_cast<std::uint16_t>(spec.extra_sample)};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    // Samples take whole bytes here: 8 bits give 1 and 16 bits give 2, the two sizes put knows how
    // to store.
    const std::size_t sample_bytes = static_cast<std::size_t>(spec.bits) / 8;
    const std::size_t row_samples = static_cast<std::size_t>(spec.width) * spec.samples_per_pixel;
    // Two-byte samples keep the host's byte order, which libtiff also uses for a new file by
    // default. One-byte samples keep the low 8 bits of the value.
    const auto put = [&](std::uint8_t* to, std::uint16_t value) {
        if (sample_bytes == 2) {
            std::memcpy(to, &value, 2);
        } else {
            *to = static_cast<std::uint8_t>(value);
        }
    };
    if (spec.tile == 0) {
        // Puts the whole image in a single strip.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, spec.height);
        Bytes row(row_samples * sample_bytes);
        for (std::uint32_t y = 0; y < spec.height; ++y) {
            for (std::size_t i = 0; i < row_samples; ++i) {
                put(row.data() + i * sample_bytes, spec.samples[y * row_samples + i]);
            }
            TIFFWriteScanline(tiff, row.data(), y, 0);
        }
    } else {
        // TIFF requires tile sides to be multiples of 16.
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, spec.tile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, spec.tile);
        const std::size_t pixel_bytes = spec.samples_per_pixel * sample_bytes;
        Bytes tile(static_cast<std::size_t>(spec.tile) * spec.tile * pixel_bytes);
        for (std::uint32_t ty = 0; ty < spec.height; ty += spec.tile) {
            for (std::uint32_t tx = 0; tx < spec.width; tx += spec.tile) {
                // Tiles are written at full size even where they overhang the image, so clearing
                // keeps the previous tile's pixels out of the padding. With width 20 and tile 16,
                // columns 4 to 15 of the second tile stay zero.
                std::fill(tile.begin(), tile.end(), 0);
                for (std::uint32_t y = ty; y < std::min(spec.height, ty + spec.tile); ++y) {
                    for (std::uint32_t x = tx; x < std::min(spec.width, tx + spec.tile); ++x) {
                        for (int s = 0; s < spec.samples_per_pixel; ++s) {
                            // The target index counts within the tile, the source index within the
                            // image. For x = 17, y = 0, tile 16 and 3 samples, the pixel goes from
                            // sample 51 to sample 3 of the second tile.
                            put(tile.data() +
                                    (((y - ty) * spec.tile + (x - tx)) * spec.samples_per_pixel + s) *
                                        sample_bytes,
                                spec.samples[(static_cast<std::size_t>(y) * spec.width + x) *
                                                 spec.samples_per_pixel +
                                             s]);
                        }
                    }
                }
                TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0);
            }
        }
    }
    // Closing writes out the remaining data and the directory, so it must come before the file is
    // read back.
    TIFFClose(tiff);
    std::FILE* file = std::fopen(path, "rb");
    Bytes out;
    int c = 0;
    // c is an int so that a 0xff byte stays distinct from EOF.
    while ((c = std::fgetc(file)) != EOF) {
        out.push_back(static_cast<std::uint8_t>(c));
    }
    std::fclose(file);
    std::remove(path);
    return out;
}

// The same size gives the same pixels on every call. The left half is opaque, the right half has
// varying alpha, and colours are stored premultiplied.
imaging::Image pattern_image(std::uint32_t width, std::uint32_t height) {
    imaging::Image image{width, height, Bytes(static_cast<std::size_t>(width) * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            // Squares of 8 by 8 pixels alternate like a chessboard: (0, 0) and (8, 8) are blocks,
            // (8, 0) is not.
            const bool block = ((x / 8) + (y / 8)) % 2 == 0;
            // In the right half alpha wraps at 256: x = 10, y = 2 gives 130 + 14 = 144.
            const auto alpha =
                x < width / 2 ? std::uint8_t{255} : static_cast<std::uint8_t>((x * 13 + y * 7) & 255);
            const auto r = block ? std::uint8_t{250} : static_cast<std::uint8_t>(x * 255 / width);
            // The XOR changes green outside the blocks, so square edges show in this channel as
            // well as in red.
            const auto g = static_cast<std::uint8_t>((y * 255 / height) ^ (block ? 0 : 0x5a));
            const auto b = static_cast<std::uint8_t>((x * y) & 255);
            p[0] = imaging::detail::premultiply(r, alpha);
            p[1] = imaging::detail::premultiply(g, alpha);
            p[2] = imaging::detail::premultiply(b, alpha);
            p[3] = alpha;
        }
    }
    return image;
}

// The pixels depend on the generator's state, which the call advances: by four drawn values a
// pixel, or three when opaque.
imaging::Image random_image(std::uint32_t width, std::uint32_t height, bool opaque, std::mt19937& random) {
    imaging::Image image{width, height, Bytes(static_cast<std::size_t>(width) * height * 4)};
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        const int alpha = opaque ? 255 : byte(random);
        for (int c = 0; c < 3; ++c) {
            // Scaling by alpha keeps a colour from exceeding it, as premultiplied pixels require:
            // 200 at alpha 128 becomes 100.
            image.pixels[i + c] = static_cast<std::uint8_t>(byte(random) * alpha / 255);
        }
        image.pixels[i + 3] = static_cast<std::uint8_t>(alpha);
    }
    return image;
}

// Stores the colour as given, without premultiplying; a caller wanting premultiplied pixels with a
// below 255 must scale r, g and b beforehand.
imaging::Image flat_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                          std::uint8_t a) {
    imaging::Image image{width, height, {}};
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
        image.pixels.insert(image.pixels.end(), {r, g, b, a});
    }
    return image;
}

} // namespace fixtures

#include <gif_lib.h>
#include <libheif/heif.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace fixtures {

namespace {

// giflib compares the returned count with the length it asked for and takes a difference as a
// write error.
int gif_append(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

heif_error heif_append(heif_context*, const void* data, size_t size, void* user) {
    auto* out = static_cast<Bytes*>(user);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}

} // namespace

// Takes at most two frames, because a frame's position is also its palette index and indices 2 and
// 3 are taken by the stripe and the transparent colour.
Bytes gif_file(std::uint32_t width, std::uint32_t height, const std::vector<std::array<std::uint8_t, 3>>& frames,
               bool interlaced) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, gif_append, &error);
    EGifSetGifVersion(gif, true);
    std::vector<GifColorType> colours;
    for (const auto& c : frames) {
        colours.push_back({c[0], c[1], c[2]});
    }
    // Forces exactly two entries so that the next two land on 2 and 3; a single frame gets black
    // as an unused entry 1.
    colours.resize(2, {0, 0, 0});
    colours.push_back({0, 200, 0}); // 2: the stripe colour
    colours.push_back({9, 9, 9});   // 3: transparent
    // giflib accepts only a power of two as the colour count, and copies the colours.
    ColorMapObject* map = GifMakeMapObject(4, colours.data());
    EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 2, 0, map);
    // Rows in the order the file stores them: by pass when interlaced.
    std::vector<std::uint32_t> order;
    if (interlaced) {
        // The four GIF passes as first row and step. Height 10 gives 0, 8, then 4, then 2, 6, then
        // 1, 3, 5, 7, 9.
        for (const auto& [start, step] : {std::pair{0u, 8u}, std::pair{4u, 8u}, std::pair{2u, 4u}, std::pair{1u, 2u}}) {
            for (std::uint32_t y = start; y < height; y += step) {
                order.push_back(y);
            }
        }
    } else {
        for (std::uint32_t y = 0; y < height; ++y) {
            order.push_back(y);
        }
    }
    std::vector<GifPixelType> line(width);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        // The middle bytes are the delay, low byte first, in hundredths of a second: 10 is 0.1 s.
        // The block applies to the image that follows, so it goes before the image descriptor.
        const GifByteType control[4] = {0x01 | (1 << 2), 10, 0, 3}; // transparent index 3, keep frame
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
        EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), interlaced, nullptr);
        for (const std::uint32_t y : order) {
            for (std::uint32_t x = 0; x < width; ++x) {
                // y is the row's place in the picture, not in the file, so interlaced and plain
                // files show the same image. At width 8 in frame 1, x = 5 is transparent, and x =
                // 2 is the stripe on row 3 but index 1 on row 4.
                line[x] = static_cast<GifPixelType>(x >= width / 2 ? 3 : y % 3 == 0 ? 2 : f);
            }
            EGifPutLine(gif, line.data(), static_cast<int>(width));
        }
    }
    GifFreeMapObject(map);
    // Closing writes the GIF trailer through gif_append, so out is complete only after this.
    EGifCloseFile(gif, &error);
    return out;
}

// One frame makes a plain still image; otherwise the animation encoder is used. Both paths are
// lossless, and frames are tightly packed RGBA.
Bytes webp_file(const std::vector<Bytes>& frames, int width, int height) {
    if (frames.size() == 1) {
        std::uint8_t* output = nullptr;
        const std::size_t size = WebPEncodeLosslessRGBA(frames[0].data(), width, height, width * 4, &output);
        Bytes out(output, output + size);
        WebPFree(output);
        return out;
    }
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    int timestamp = 0;
    for (const auto& frame : frames) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        // Keeps the import in ARGB; otherwise it would convert to YUV and lose colour precision
        // before the lossless encoding.
        picture.use_argb = 1;
        picture.width = width;
        picture.height = height;
        WebPPictureImportRGBA(&picture, frame.data(), width * 4);
        WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
        WebPPictureFree(&picture);
        timestamp += 100;
    }
    // The null frame marks the end and so gives the last frame its duration: two frames start at 0
    // and 100 ms, and this call ends the second at 200.
    WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    WebPAnimEncoderAssemble(encoder, &data);
    // Copied before the clear below, which frees the assembled bytes.
    Bytes out(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return out;
}

// Returns an empty vector when libheif has no HEVC encoder available or the encoding fails, so
// callers must check for that before using the result.
Bytes heic_file(const Bytes& rgba, int width, int height) {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    Bytes out;
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok) {
        heif_encoder_set_lossy_quality(encoder, 90);
        heif_image* image = nullptr;
        heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &image);
        heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        for (int y = 0; y < height; ++y) {
            // Copies row by row because libheif may pad its rows: at width 10 a row has 40 bytes
            // of pixels, but the next one starts at stride.
            std::memcpy(plane + y * stride, rgba.data() + y * width * 4, static_cast<std::size_t>(width) * 4);
        }
        if (heif_context_encode_image(context, image, encoder, nullptr, nullptr).code == heif_error_Ok) {
            // The 1 is the version of the writer structure; heif_append then receives &out as its
            // user pointer.
            heif_writer writer{1, heif_append};
            heif_context_write(context, &writer, &out);
        }
        heif_image_release(image);
        heif_encoder_release(encoder);
    }
    heif_context_free(context);
    return out;
}

} // namespace fixtures

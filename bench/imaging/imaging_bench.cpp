// Times encoding and decoding of a 3840 x 2160 screen-like frame and a photo-like frame.
// Peers: libpng with its default settings (adaptive filters, zlib level 6), as RGBA and as RGB.
// Usage: imaging_bench [runs]   (default 9; medians are printed)

#include "imaging/codec.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

namespace {

// The frame makers and the libpng writer all take their size from these two constants. The convert
// command and the resize label spell the numbers out again and have to be changed with them. One
// frame is 3840 × 2160 = 8,294,400 pixels, or 33,177,600 bytes as RGBA.
constexpr std::uint32_t width = 3840;
constexpr std::uint32_t height = 2160;

// Clips at the right and bottom edges, so a rectangle may reach past the frame. The end is
// exclusive: x0 = 80 with w = 1800 paints columns 80 to 1879. The row stride is the constant
// width, so the image must be a full-size frame.
void fill_rect(imaging::Image& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
               std::array<std::uint8_t, 3> colour) {
    for (std::uint32_t y = y0; y < std::min(height, y0 + h); ++y) {
        for (std::uint32_t x = x0; x < std::min(width, x0 + w); ++x) {
            std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            p[0] = colour[0];
            p[1] = colour[1];
            p[2] = colour[2];
            p[3] = 255;
        }
    }
}

// Three windows of dense anti-aliased DejaVu text on a flat desktop, drawn by ImageMagick's convert
// (installed for the desktop tests). Empty when convert is not there.
imaging::Image rendered_screen_frame() {
    // The fixed seed gives the same text on every run, which keeps file sizes comparable from one
    // run to the next.
    std::mt19937 random(1);
    const char* words[] = {"the", "of", "and", "to", "in", "is", "you", "that", "it", "was", "for", "on", "are",
                           "with", "they", "be", "this", "have", "from", "or", "one", "had", "word", "but", "not",
                           "what", "all", "were", "when", "your", "can", "said", "there", "use", "each", "which",
                           "how", "their", "will", "other", "about", "out", "many", "then", "them", "these", "some"};
    std::string text;
    for (int line = 0; line < 120; ++line) {
        for (int w = 0; w < 40; ++w) {
            text += words[random() % std::size(words)];
            text += ' ';
        }
        text += '\n';
    }
    char text_path[] = "/tmp/pixmora-bench-text-XXXXXX";
    char rgb_path[] = "/tmp/pixmora-bench-rgb-XXXXXX";
    // mkstemp creates the file and writes its real name over the Xs, so both arrays hold usable
    // paths from here on.
    const int text_fd = mkstemp(text_path);
    const int rgb_fd = mkstemp(rgb_path);
    imaging::Image image;
    // A temporary file that cannot be made, or text written only in part, skips the drawing and
    // leaves the image empty. The caller takes that as the sign to use the synthetic frame.
    if (text_fd >= 0 && rgb_fd >= 0 && write(text_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
        // The text goes in through a shell variable read from the file: ImageMagick's policy refuses @file.
        const std::string command =
            std::string("T=\"$(cat ") + text_path + ")\"; convert -size 3840x2160 xc:'#263248' -fill '#fafafa' " +
            "-draw 'rectangle 80,60 1880,1360' -draw 'rectangle 1950,120 3730,1020' " +
            "-draw 'rectangle 600,1100 3000,2080' -fill '#e1e4e8' -draw 'rectangle 80,60 1880,96' " +
            "-fill '#1e1e1e' -font DejaVu-Sans -pointsize 15 -annotate +340+120 \"$T\" " +
            "-fill '#2050a0' -annotate +2200+160 \"$T\" -fill '#303030' -annotate +860+1150 \"$T\" " +
            "-depth 8 rgb:" + rgb_path + " 2>/dev/null";
        // A missing convert makes the shell return a status other than 0, as does a failing one;
        // both end in the empty image.
        if (std::system(command.c_str()) == 0) {
            // The rgb: output is bare samples without a header, three bytes a pixel, so its exact
            // length is known: 24,883,200 bytes.
            Bytes rgb(static_cast<std::size_t>(width) * height * 3);
            if (std::FILE* file = std::fopen(rgb_path, "rb")) {
                // Only a complete read creates the image. A short file leaves it empty and never
                // gives a half-filled frame.
                if (std::fread(rgb.data(), 1, rgb.size(), file) == rgb.size()) {
                    image = imaging::Image{width, height, Bytes(static_cast<std::size_t>(width) * height * 4)};
                    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
                        image.pixels[i * 4 + 0] = rgb[i * 3 + 0];
                        image.pixels[i * 4 + 1] = rgb[i * 3 + 1];
                        image.pixels[i * 4 + 2] = rgb[i * 3 + 2];
                        image.pixels[i * 4 + 3] = 255;
                    }
                }
                std::fclose(file);
            }
        }
    }
    // Reached on success and failure alike. A negative descriptor means that mkstemp made no file,
    // so there is nothing to close or remove.
    if (text_fd >= 0) {
        close(text_fd);
        std::remove(text_path);
    }
    if (rgb_fd >= 0) {
        close(rgb_fd);
        std::remove(rgb_path);
    }
    return image;
}

// A desktop: flat background, windows with title bars and panels, and lines of glyph-like blocks.
imaging::Image synthetic_screen_frame() {
    imaging::Image image{width, height, Bytes(static_cast<std::size_t>(width) * height * 4)};
    // One generator serves the glyph shapes and then the text, so adding or moving a draw changes
    // everything drawn after it, and the file sizes with it.
    std::mt19937 random(42);
    fill_rect(image, 0, 0, width, height, {38, 50, 72});
    // 64 glyphs of 7 x 12 cells with three ink levels.
    std::vector<std::array<std::uint8_t, 84>> glyphs(64);
    for (auto& glyph : glyphs) {
        for (auto& cell : glyph) {
            // Of the ten values, 0 to 5 leave the cell empty, 6 and 7 give full ink and 8 and 9
            // the middle level: about 60, 20 and 20 percent.
            const unsigned r = random() % 10;
            cell = r < 6 ? 0 : r < 8 ? 255 : 140;
        }
    }
    const struct {
        std::uint32_t x, y, w, h;
    } windows[] = {{80, 60, 1800, 1300}, {1950, 120, 1780, 900}, {600, 1100, 2400, 980}};
    // Drawn in order, so a later window covers an earlier one. The third hides the first window's
    // corner from (600, 1100) on.
    for (const auto& win : windows) {
        fill_rect(image, win.x, win.y, win.w, win.h, {250, 250, 250});
        fill_rect(image, win.x, win.y, win.w, 36, {225, 228, 232});
        // The side panel starts below the 36 rows of the title bar, and its height is shortened by
        // the same 36 to end with the window.
        fill_rect(image, win.x, win.y + 36, 260, win.h - 36, {240, 242, 245});
        // Lines are 20 rows apart, and the test keeps the 12 rows of a glyph inside the window. In
        // the first window they start at y = 120 and the last is at 1340, since 1340 + 14 is still
        // below 1360.
        for (std::uint32_t line_y = win.y + 60; line_y + 14 < win.y + win.h; line_y += 20) {
            // Text begins 20 pixels right of the 260 pixel side panel; the loops below stop it 40
            // pixels short of the window's right edge.
            std::uint32_t x = win.x + 280;
            while (x + 8 < win.x + win.w - 40) {
                // A word has 2 to 10 glyphs.
                const unsigned word = 2 + random() % 9;
                // The edge is tested again for each glyph, so a word that does not fit is cut off
                // there. Each glyph takes 8 columns, 7 for its cells and one as a gap.
                for (unsigned g = 0; g < word && x + 8 < win.x + win.w - 40; ++g, x += 8) {
                    const auto& glyph = glyphs[random() % glyphs.size()];
                    for (std::uint32_t gy = 0; gy < 12; ++gy) {
                        for (std::uint32_t gx = 0; gx < 7; ++gx) {
                            const std::uint8_t ink = glyph[gy * 7 + gx];
                            if (ink != 0) {
                                std::uint8_t* p =
                                    image.pixels.data() + (static_cast<std::size_t>(line_y + gy) * width + x + gx) * 4;
                                // Turns ink into a grey on the 250 paper: full ink gives 250 - 220
                                // = 30, and 140 gives 250 - 120 = 130 after the integer division.
                                // Cells without ink are skipped and keep the paper.
                                const std::uint8_t v = static_cast<std::uint8_t>(250 - ink * 220 / 255);
                                p[0] = p[1] = p[2] = v;
                            }
                        }
                    }
                }
                // One empty cell separates words.
                x += 8;
            }
        }
    }
    return image;
}

// Smooth gradients with sensor-like noise on every pixel.
imaging::Image photo_frame() {
    imaging::Image image{width, height, Bytes(static_cast<std::size_t>(width) * height * 4)};
    std::mt19937 random(7);
    // The standard fixes the output of mt19937 but not how normal_distribution uses it, so the
    // exact pixels can differ between standard libraries.
    std::normal_distribution<float> noise(0.0f, 6.0f);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            const float fx = static_cast<float>(x) / width;
            const float fy = static_cast<float>(y) / height;
            // Red rises from 60 to 210 across the frame and blue falls from 160 to 40 down it.
            // Green gains with depth, most at the left edge, where it goes from 90 to 190.
            const float base[3] = {60 + 150 * fx, 90 + 100 * fy * (1 - fx), 160 - 120 * fy};
            for (int c = 0; c < 3; ++c) {
                // Each channel gets its own noise. The clamp comes before the cast because
                // converting a float outside 0 to 255 to a byte is undefined.
                p[c] = static_cast<std::uint8_t>(std::clamp(base[c] + noise(random), 0.0f, 255.0f));
            }
            p[3] = 255;
        }
    }
    return image;
}

// libpng calls this for each piece of output; the io pointer is the Bytes that libpng_defaults
// registered, so the file collects in memory.
void append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Memory needs no flushing, but the callback has to be there: given null, libpng would use its
// stdio flush on a pointer that is no FILE.
void flush(png_structp) {}

// libpng left at its defaults; only the colour type and the removal of the opaque alpha are chosen.
bool write_default(png_structp png, png_infop info, bool rgb, png_bytepp rows) {
    // An error inside libpng jumps back to here and becomes false. This function holds no objects
    // with destructors, so the jump skips none; the row table and the output belong to the caller.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_IHDR(png, info, width, height, 8, rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // On writing, the filler setting drops the fourth byte of each pixel, so the same RGBA rows
    // can feed an RGB file. It applies to the rows, so it is set before png_write_image.
    if (rgb) {
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    }
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

Bytes libpng_defaults(const imaging::Image& image, bool rgb) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Bytes out;
    png_set_write_fn(png, &out, append, flush);
    std::vector<png_bytep> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // The rows point into the image and nothing is copied. The const_cast is for libpng's row
        // type. write_default declares the constant width and height, so the image must have that
        // size.
        rows[y] = const_cast<png_bytep>(image.pixels.data()) + static_cast<std::size_t>(y) * image.width * 4;
    }
    // A failed write gives empty bytes, not a cut-off file, and shows as 0 bytes in the table.
    if (!write_default(png, info, rgb, rows.data())) {
        out.clear();
    }
    // write_default comes back normally even after a libpng error, so both structures are freed on
    // either path.
    png_destroy_write_struct(&png, &info);
    return out;
}

// Needs at least one run, which main makes sure of. With an even count it takes the upper of the
// two middle times: of four runs, the third fastest. What the work stores outside itself is left
// from the last run.
double median_ms(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void row(const char* frame, const char* what, double ms, std::size_t bytes) {
    std::printf("%-7s %-34s %9.1f ms %12zu bytes\n", frame, what, ms, bytes);
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    std::printf("3840x2160, median of %d runs\n", runs);
    imaging::Image screen = rendered_screen_frame();
    // An empty pixel vector is the one sign of failure from rendered_screen_frame, whatever the
    // cause.
    if (screen.pixels.empty()) {
        std::printf("(convert not found: the screen frame uses synthetic glyphs)\n");
        screen = synthetic_screen_frame();
    }
    const struct {
        const char* name;
        imaging::Image image;
    } frames[] = {{"screen", std::move(screen)}, {"photo", photo_frame()}};
    namespace codec = imaging::codec;
    for (const auto& frame : frames) {
        const imaging::Image& image = frame.image;
        Bytes ours_png, ours_jpeg, ours_tiff, peer_rgba, peer_rgb;
        // The encoded bytes are kept outside the timed work, because the size column and the
        // decode rows below use them.
        const double t_ours = median_ms(runs, [&] { ours_png = *codec::encode(image, codec::Format::Png); });
        const double t_rgba = median_ms(runs, [&] { peer_rgba = libpng_defaults(image, false); });
        const double t_rgb = median_ms(runs, [&] { peer_rgb = libpng_defaults(image, true); });
        const double t_jpeg = median_ms(runs, [&] { ours_jpeg = *codec::encode(image, codec::Format::Jpeg); });
        const double t_tiff = median_ms(runs, [&] { ours_tiff = *codec::encode_tiff(image); });
        row(frame.name, "encode PNG (ours)", t_ours, ours_png.size());
        row(frame.name, "encode PNG (libpng defaults, RGBA)", t_rgba, peer_rgba.size());
        row(frame.name, "encode PNG (libpng defaults, RGB)", t_rgb, peer_rgb.size());
        row(frame.name, "encode JPEG q90 (ours)", t_jpeg, ours_jpeg.size());
        row(frame.name, "encode TIFF (ours)", t_tiff, ours_tiff.size());
        // Holds references to the buffers filled above, so the encoders have to run first, and
        // each decoder gets the very bytes whose size was printed.
        const struct {
            const char* what;
            const Bytes& file;
        } decodes[] = {{"decode PNG (ours)", ours_png},
                       {"decode PNG (libpng defaults, RGBA)", peer_rgba},
                       {"decode PNG (libpng defaults, RGB)", peer_rgb},
                       {"decode JPEG q90", ours_jpeg},
                       {"decode TIFF", ours_tiff}};
        for (const auto& d : decodes) {
            bool ok = true;
            // One failure sticks: later runs skip the decode and the row is labelled as failed, so
            // its time then says nothing about decoding.
            const double t = median_ms(runs, [&] { ok = ok && codec::decode(d.file).has_value(); });
            row(frame.name, ok ? d.what : "decode FAILED", t, d.file.size());
        }
        std::shared_ptr<const imaging::Image> half;
        const double t_resize = median_ms(runs, [&] { half = *codec::resize(image, width / 2, height / 2); });
        // The byte column shows raw pixels here, not the size of a file.
        row(frame.name, "resize to 1920x1080", t_resize, half->pixels.size());
        bool photographic = false;
        // Built outside the timed work, so only the judgement itself is measured.
        const imaging::PixelBuffer buffer = *codec::pixels(image);
        const double t_heuristic = median_ms(runs, [&] { photographic = imaging::looks_photographic(buffer); });
        // The verdict goes into the label, and 0 fills the byte column because nothing is
        // produced.
        row(frame.name, photographic ? "looks_photographic: true" : "looks_photographic: false", t_heuristic, 0);
    }
    return 0;
}

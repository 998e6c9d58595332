// Our side of the capture benchmark: the display under the pointer written as a PNG file, the way
// a full-screen capture saves it.
//   pixmora_capture_png OUT.png            one capture, as a whole command
//   pixmora_capture_png OUT.png --phases N  N more rounds on the warm connection, medians on stderr
//   pixmora_capture_png --wallpaper IN.png  puts the image on the root window, for the screen content
#include "capture/x11.h"
#include "imaging/codec.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Captures the display under the pointer, encodes it as PNG and writes it to a path, timing the
// capture apart from the encoding and writing. main picks one of two jobs from the arguments. The
// capture job goes through capture_to once, and with --phases repeats it in the same process, so
// that later rounds are reported as medians beside the first. The wallpaper job captures nothing:
// it decodes an image and hands it to the X server as the root window's background.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's order stays. An even count gives the upper middle value: {1,
// 2, 3, 4} gives index 2, so 3. An empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bool capture_to(const char* path, double* capture_ms, double* encode_ms) {
    const auto start = Clock::now();
    auto shot = capture::x11::display_under_cursor(capture::Cursor::Hidden);
    if (!shot) {
        std::fprintf(stderr, "%s\n", capture::display_text(shot.error()).c_str());
        return false;
    }
    const auto encoding = Clock::now();
    auto png = imaging::codec::encode(*shot->image, imaging::codec::Format::Png);
    if (!png) {
        std::fprintf(stderr, "%s\n", std::string(imaging::display_text(png.error())).c_str());
        return false;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    // A failed open or write leaves the stream in a failed state that flush keeps, so this one
    // test covers all three steps.
    if (!file.flush()) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return false;
    }
    // The two pointers go together: only capture_ms is tested, so a caller that passes it must
    // pass encode_ms too. The second time runs from the end of the capture to here, file writing
    // included.
    if (capture_ms != nullptr) {
        *capture_ms = std::chrono::duration<double, std::milli>(encoding - start).count();
        *encode_ms = ms_since(encoding);
    }
    return true;
}

int set_wallpaper(const char* path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto image = imaging::codec::decode(bytes);
    if (!image) {
        std::fprintf(stderr, "cannot decode %s\n", path);
        return 1;
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const auto width = static_cast<std::uint16_t>((*image)->width);
    const auto height = static_cast<std::uint16_t>((*image)->height);
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, width, height);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, 0, nullptr);
    // The core X protocol limits one request to 262140 bytes, so the image goes in strips. A width
    // of 3840 takes 15360 bytes a row, giving 13 rows. Above a width of 50000 the division gives
    // 0, and without the floor of 1 the loop would not advance.
    const std::uint32_t rows_per_request = std::max<std::uint32_t>(1, 200000 / (width * 4u));
    std::vector<std::uint8_t> strip;
    for (std::uint32_t top = 0; top < height; top += rows_per_request) {
        const std::uint32_t rows = std::min<std::uint32_t>(rows_per_request, height - top);
        strip.assign((*image)->pixels.begin() + std::ptrdiff_t(std::size_t{top} * width * 4),
                     (*image)->pixels.begin() + std::ptrdiff_t(std::size_t{top + rows} * width * 4));
        for (std::size_t i = 0; i < strip.size(); i += 4) {
            std::swap(strip[i], strip[i + 2]);
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, width, static_cast<std::uint16_t>(rows), 0,
                      static_cast<std::int16_t>(top), 0, screen->root_depth, static_cast<std::uint32_t>(strip.size()),
                      strip.data());
    }
    const std::uint32_t values[] = {pixmap};
    xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXMAP, values);
    // A new background pixmap does not repaint the window by itself; the clear does, and zero
    // width and height reach to its far edges.
    xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    // The pixmap outlives this process.
    xcb_set_close_down_mode(c, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
    // The reply comes only after the server has handled the requests before it, so none is still
    // queued when the connection closes. xcb allocates the reply and the caller frees it.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--wallpaper") {
        return set_wallpaper(argv[2]);
    }
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--phases")) {
        std::fprintf(stderr, "usage: %s OUT.png [--phases N]\n", argv[0]);
        return 2;
    }
    double first_capture = 0;
    double first_encode = 0;
    if (!capture_to(argv[1], &first_capture, &first_encode)) {
        return 1;
    }
    if (argc == 4) {
        // atoi gives 0 for text that is not a number, so such an N still runs one round.
        const int rounds = std::max(1, std::atoi(argv[3]));
        std::vector<double> captures;
        std::vector<double> encodes;
        for (int i = 0; i < rounds; ++i) {
            double capture_ms = 0;
            double encode_ms = 0;
            if (!capture_to(argv[1], &capture_ms, &encode_ms)) {
                return 1;
            }
            captures.push_back(capture_ms);
            encodes.push_back(encode_ms);
        }
        std::fprintf(stderr, "first capture %.1f ms, encode and write %.1f ms\n", first_capture, first_encode);
        std::fprintf(stderr, "warm capture median %.1f ms, encode and write median %.1f ms (%d rounds)\n",
                     median(captures), median(encodes), rounds);
    }
    return 0;
}

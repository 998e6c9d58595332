/*
 * Gives the capture tests a desktop they can control: windows in child processes, a pointer moved
 * through xdotool, a known wallpaper and a pixel comparison. A ChildWindow talks to its helper
 * over two pipes: the helper prints its window id on one and runs until the other closes. The X
 * queries share one connection, opened on first use. Changes made by other processes arrive with a
 * delay, so closing a window settles and moving the pointer polls. Problems in the helpers are
 * recorded as test failures that don't stop the test, apart from a missing display, which ends the
 * program.
 */
#include "desktop.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to the child so that it finds the
// same display.
extern char** environ;

namespace capture_test {

xcb_connection_t* connection() {
    static xcb_connection_t* shared = [] {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        // xcb_connect reports failure through the connection object and not with a null pointer,
        // hence this check.
        if (xcb_connection_has_error(c) != 0) {
            std::fprintf(stderr, "These tests need an X display (run them under scripts/xvfb-run.sh).\n");
            std::exit(1);
        }
        return c;
    }();
    return shared;
}

xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(connection())).data->root; }

ChildWindow::ChildWindow(const WindowSpec& spec) : m_spec(spec) {
    int input[2];
    int output[2];
    // On this early return the pid and the pipe end stay at -1 and the id at 0, so close() has
    // nothing to release.
    if (::pipe(input) != 0 || ::pipe(output) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // The child must not keep the write end of its own input, or it would never see end of file
    // there when the parent closes its end.
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    // The order has to match the positions the helper reads from its command line. The helper
    // compares the last word with "no-pid" alone, so "pid" just fills the place.
    const std::string words[] = {CAPTURE_TEST_WINDOW,       std::to_string(spec.x),
                                 std::to_string(spec.y),    std::to_string(spec.width),
                                 std::to_string(spec.height), spec.fill.is_gradient ? "gradient" : [&] {
                                     // Two hex digits per channel, so red gives "solid:ff0000": 12
                                     // characters and the terminator fit in the buffer.
                                     char text[16];
                                     std::snprintf(text, sizeof text, "solid:%02x%02x%02x", spec.fill.color[0],
                                                   spec.fill.color[1], spec.fill.color[2]);
                                     return std::string(text);
                                 }(),
                                 spec.title,                spec.with_pid ? "pid" : "no-pid"};
    std::vector<char*> argv;
    for (const std::string& word : words) {
        // These pointers refer to the strings in words, which must stay alive and unchanged until
        // the spawn call returns.
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&m_pid, CAPTURE_TEST_WINDOW, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // Kept open for the life of the window, since closing it is the signal for the helper to quit.
    m_input = input[1];
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << CAPTURE_TEST_WINDOW;
        ::close(output[0]);
        return;
    }
    std::string line;
    char byte;
    // Blocks until the helper has opened its window and printed the id, so the window exists when
    // the constructor returns. If the helper exits early, the read returns 0 and ends the loop,
    // because the parent has closed its own copy of the write end.
    while (::read(output[0], &byte, 1) == 1 && byte != '\n') {
        line += byte;
    }
    ::close(output[0]);
    // Empty or non-numeric output converts to 0, which is no valid window id and so marks the
    // failure.
    m_id = static_cast<xcb_window_t>(std::strtoul(line.c_str(), nullptr, 10));
    if (m_id == 0) {
        ADD_FAILURE() << "the window helper printed no id";
    }
}

// Can be called again, as the destructor does after an explicit call: both members are reset to
// -1, and a second call just settles.
void ChildWindow::close() {
    // The pipe has to be closed before waiting, because the helper runs until its input ends and
    // waitpid would otherwise block.
    if (m_input >= 0) {
        ::close(m_input);
        m_input = -1;
    }
    if (m_pid > 0) {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    // Let the window manager see the window go.
    settle();
}

ChildWindow::~ChildWindow() { close(); }

void run(const std::string& command) {
    // This is the raw wait status and not the exit code, so on Linux a command that exits with 1
    // is reported as 256.
    const int status = std::system(command.c_str());
    if (status != 0) {
        ADD_FAILURE() << command << " exited with " << status;
    }
}

void move_pointer(int x, int y) {
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
    // Asks the server up to 200 times, 10 ms apart, so it gives up after about two seconds. A
    // missing reply counts as not there yet.
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto* reply = xcb_query_pointer_reply(connection(), xcb_query_pointer(connection(), root()), nullptr);
        const bool there = reply != nullptr && reply->root_x == x && reply->root_y == y;
        std::free(reply);
        if (there) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the pointer did not reach " << x << "," << y;
}

Placement placement(xcb_window_t window) {
    // The geometry's own position is relative to the parent, which is the frame once a window
    // manager has reparented the window. The root position therefore comes from translating the
    // point 0,0.
    auto* geometry = xcb_get_geometry_reply(connection(), xcb_get_geometry(connection(), window), nullptr);
    auto* translated = xcb_translate_coordinates_reply(
        connection(), xcb_translate_coordinates(connection(), window, root(), 0, 0), nullptr);
    // Stays all zero if either request fails, for instance because the window no longer exists.
    Placement result;
    if (geometry != nullptr && translated != nullptr) {
        result = {translated->dst_x, translated->dst_y, geometry->width, geometry->height};
    }
    std::free(geometry);
    std::free(translated);
    return result;
}

void settle() {
    // Window managers act on their own schedule; a round trip through xdotool and a short pause
    // lets stacking and frames reach their final state before the test reads them.
    sync(connection());
    // The sync before the pause makes sure the requests have reached the server, so the window
    // manager has the full 150 ms to react.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    sync(connection());
}

void set_gradient_wallpaper() {
    xcb_connection_t* c = connection();
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    // A background pixmap must have the same depth as its window, so the depth is taken from the
    // root.
    xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, screen->width_in_pixels, screen->height_in_pixels);
    Fill fill;
    fill.is_gradient = true;
    paint(c, pixmap, screen->width_in_pixels, screen->height_in_pixels, fill);
    const std::uint32_t values[] = {pixmap};
    xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXMAP, values);
    // Changing the background doesn't repaint the window. Clearing does, and a width and height of
    // 0 reach to the far edges.
    xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    // Publishes the pixmap's id for programs that look up the wallpaper. The pixmap isn't freed
    // here, so the id stays usable while the connection is open.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom(c, "_XROOTPMAP_ID"), XCB_ATOM_PIXMAP, 32, 1,
                        &pixmap);
    sync(c);
}

::testing::AssertionResult pixels_match(const imaging::Image& image, std::int32_t left, std::int32_t top,
                                        std::uint32_t step, const std::function<Rgb(std::int32_t, std::int32_t)>& expected) {
    std::size_t wrong = 0;
    std::string first;
    // A step above 1 samples the image in both directions, so 4 checks one pixel in 16. The step
    // must not be 0, or the loops wouldn't advance. An empty image has nothing to compare and
    // matches.
    for (std::uint32_t y = 0; y < image.height; y += step) {
        for (std::uint32_t x = 0; x < image.width; x += step) {
            // Four bytes per pixel without row padding: in an image 10 wide, the pixel at 2,1
            // starts at byte (10 + 2) * 4 = 48.
            const std::uint8_t* pixel = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
            const Rgb want = expected(left + static_cast<std::int32_t>(x), top + static_cast<std::int32_t>(y));
            if (pixel[0] != want[0] || pixel[1] != want[1] || pixel[2] != want[2] || pixel[3] != 255) {
                // Counts each mismatch but describes just the first, which keeps the failure
                // message short when a whole image is wrong.
                if (wrong++ == 0) {
                    char text[160];
                    std::snprintf(text, sizeof text, "at image %u,%u (root %d,%d): %d,%d,%d,%d instead of %d,%d,%d", x,
                                  y, left + static_cast<int>(x), top + static_cast<int>(y), pixel[0], pixel[1],
                                  pixel[2], pixel[3], want[0], want[1], want[2]);
                    first = text;
                }
            }
        }
    }
    if (wrong == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << wrong << " pixels differ, first " << first;
}

} // namespace capture_test

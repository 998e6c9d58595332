// A window of another process for the capture tests:
//   capture_test_window X Y WIDTH HEIGHT FILL TITLE [no-pid]
// prints the window id once the window is drawn and keeps it drawn until standard input closes.
#include "x11_support.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT FILL TITLE [no-pid]\n", argv[0]);
        return 2;
    }
    capture_test::WindowSpec spec;
    spec.x = std::atoi(argv[1]);
    spec.y = std::atoi(argv[2]);
    spec.width = static_cast<std::uint32_t>(std::atoi(argv[3]));
    spec.height = static_cast<std::uint32_t>(std::atoi(argv[4]));
    spec.fill = capture_test::Fill::parse(argv[5]);
    spec.title = argv[6];
    spec.with_pid = !(argc > 7 && std::string(argv[7]) == "no-pid");

    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    const xcb_window_t window = capture_test::open_window(connection, spec);
    std::printf("%u\n", window);
    std::fflush(stdout);
    pollfd descriptors[2] = {{STDIN_FILENO, POLLIN, 0}, {xcb_get_file_descriptor(connection), POLLIN, 0}};
    for (;;) {
        if (!capture_test::handle_events(connection, window, spec)) {
            return 1;
        }
        ::poll(descriptors, 2, -1);
        if (descriptors[0].revents != 0) {
            char byte;
            if (::read(STDIN_FILENO, &byte, 1) <= 0) {
                break;
            }
        }
    }
    xcb_disconnect(connection);
    return 0;
}

#pragma once

// A desktop for the capture tests: the test's own X connection, windows of other processes, the
// pointer moved with xdotool, and pixel comparisons.
#include "capture/x11.h"
#include "x11_support.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace capture_test {

// A window drawn by a child process; closed when this goes.
class ChildWindow {
  public:
    explicit ChildWindow(const WindowSpec& spec);
    ~ChildWindow();
    ChildWindow(const ChildWindow&) = delete;
    ChildWindow& operator=(const ChildWindow&) = delete;

    [[nodiscard]] xcb_window_t id() const { return m_id; }
    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] const WindowSpec& spec() const { return m_spec; }
    void close();

  private:
    WindowSpec m_spec;
    pid_t m_pid = -1;
    int m_input = -1;
    xcb_window_t m_id = 0;
};

// The connection of the test's own process.
xcb_connection_t* connection();
xcb_window_t root();

// Runs a command line of fixed words; fails the test when it fails.
void run(const std::string& command);
void move_pointer(int x, int y);
// The window's inside in root coordinates.
struct Placement {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
Placement placement(xcb_window_t window);
// Waits until the window manager has put the window where it stays.
void settle();

// Root background with the gradient, published as the wallpaper pixmap the way desktop tools do.
void set_gradient_wallpaper();

// Compares every pixel of the image with what is expected at its root position, opaque.
::testing::AssertionResult pixels_match(const imaging::Image& image, std::int32_t left, std::int32_t top,
                                        std::uint32_t step, const std::function<Rgb(std::int32_t, std::int32_t)>& expected);

} // namespace capture_test

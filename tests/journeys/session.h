#pragma once

// The desktop of a journey: the program started as a user starts it, the tray it sits in, windows
// of other programs, real keys and drags, and what comes back on the screen, the clipboard, the
// disk and the notification service.

#include "imaging/imaging.h"
#include "../support/eventually.h"
#include "../support/process.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

namespace journey {

namespace fs = std::filesystem;

// A command line through the shell; its standard output.
std::string shell(const std::string& command);
void xdotool(const std::string& arguments);
// A press with the pointer between each of a few steps, as a hand drags. With `held`, the button
// is let go only once what the drag shows holds; false if it never did (the button is let go all
// the same).
bool drag(int from_x, int from_y, int to_x, int to_y, const std::function<bool()>& held = {});
// A click once the pointer stands there and, when given, `ready` holds (what the pointer's coming
// shows, such as a highlight).
void click(int x, int y, const std::function<bool()>& ready = {});

fs::path work_dir();
fs::path home();
fs::path desktop_dir();
fs::path config_dir();
fs::path settings_file();
std::string read_text(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);
void write_png(const fs::path& path, const imaging::Image& image);
imaging::ImagePtr decode(const std::string& bytes);
imaging::ImagePtr read_png(const fs::path& path);

using ::Process;

// The program as `make run` starts it, its output kept in a log beside the test's work.
class Program {
public:
    explicit Program(std::vector<std::string> arguments = {});
    [[nodiscard]] pid_t pid() const { return m_process.pid(); }
    [[nodiscard]] bool running() { return m_process.running(); }
    [[nodiscard]] std::string log() const { return read_text(m_log); }
    [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds limit) { return m_process.wait_exit(limit); }
    // Its web processes (all its windows share them).
    [[nodiscard]] std::vector<pid_t> web_processes() const;

private:
    fs::path m_log;
    Process m_process;
};

// The binary under test, as the build put it.
const std::string& program_binary();

using ::eventually;

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Geometry& g);

// Mapped windows whose title matches the regular expression.
std::vector<unsigned long> visible_windows(const std::string& title);
Geometry geometry(unsigned long window);
// Waits for exactly `count` mapped windows with the title.
bool windows_shown(const std::string& title, std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(30));
bool windows_gone(const std::string& title, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A tray owns the system-tray selection.
bool tray_ready();
// The tray holds the program's icon; the first icon's centre on the root.
std::optional<std::pair<int, int>> tray_icon();
// A popup menu (the tray icon's) stands on the screen; GTK holds the keyboard for it from before
// it maps it.
bool menu_open();
// The keyboard's focus is on the window or inside it.
bool focus_in(unsigned long window);

// Whether another client can grab the key combination (an xdotool key name with modifiers, e.g.
// "ctrl+shift+1"), which it cannot while the program holds it.
bool key_free(const std::string& keys);
// Waits until the program's start is through and it holds all the combinations.
bool keys_taken(const std::vector<std::string>& keys);

// The whole screen as the X server shows it.
imaging::ImagePtr screen();
// One pixel of the screen, read without the cost of the whole.
std::array<int, 3> screen_pixel(int x, int y);
// Whether the screen shows the image with its top-left corner at (x, y), looked at every few pixels.
bool shows_at(const imaging::Image& screen, const imaging::Image& image, int x, int y);
std::array<int, 3> pixel(const imaging::Image& image, int x, int y);
// The rectangle of `source` at (x, y), opaque.
imaging::Image crop(const imaging::Image& source, int x, int y, int width, int height);
// Where the image appears on the screen pixel for pixel, if it does.
std::optional<std::pair<int, int>> find_on_screen(const imaging::Image& screen, const imaging::Image& needle);

// The clipboard's content in the target, as another program reads it.
std::string clipboard(const std::string& target);
// True once another client owns the clipboard and answers with the text.
[[nodiscard]] bool clipboard_take_text(const std::string& text);

struct Notification {
    std::string summary, body;
    bool operator==(const Notification&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Notification& n);
// The notifications shown since the last call, oldest first, once `count` have come (or after a
// short wait when none are expected).
std::vector<Notification> notifications(std::size_t count);

// Files in the folder, sorted.
std::vector<fs::path> files_in(const fs::path& folder);
// Waits for a file in the folder that is not among `before`.
std::optional<fs::path> new_file(const fs::path& folder, const std::vector<fs::path>& before,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20));

// A picture shown by an image viewer of its own, at the given place on the root.
class PictureWindow {
public:
    PictureWindow(const imaging::Image& image, const std::string& title, int x, int y);
    ~PictureWindow();
    PictureWindow(const PictureWindow&) = delete;
    PictureWindow& operator=(const PictureWindow&) = delete;
    // The picture's inside on the root, once the screen shows it there (empty if it never did).
    [[nodiscard]] Geometry place() const { return m_place; }
    // Ends the viewer and waits until the screen no longer shows the picture.
    void close();

private:
    std::unique_ptr<Process> m_viewer;
    imaging::Image m_image;
    std::string m_title;
    Geometry m_place;
};

// A picture in which every pixel differs from its neighbours, so that a shifted crop shows.
imaging::Image pattern(int width, int height);

} // namespace journey

/*
 * Drives a desktop program from outside, for end-to-end tests. Input goes in as xdotool commands;
 * results come back from the X server, the clipboard, the notification history and the file
 * system. Nothing here is told when the program is done, so the waiting functions poll through
 * `eventually` until the expected state shows or a limit passes. The functions that talk to Xlib
 * directly open a display connection for the call and close it on return. The log counter, the
 * last notification id and the recorded X error outlive a call and have no lock, so use this from
 * one thread.
 */
#include "session.h"

#include "imaging/codec.h"
#include "../support/command_output.h"
#include "../support/finished_files.h"
#include "../support/process_tree.h"
#include "../support/tray_icons.h"
#include "../support/xclip.h"

#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace journey {

using namespace std::chrono_literals;

std::string shell(const std::string& command) { return output_of(command); }

// The output, error messages included, is dropped. Whether the input took effect shows only in
// what the caller looks at next.
void xdotool(const std::string& arguments) { shell("xdotool " + arguments + " 2>&1"); }

// The button goes down at the start and stays down until `held` turns true or 30 seconds pass. It
// is released in both cases, so later input does not begin with a pressed button. The result is
// false only when `held` was given and never came true.
bool drag(int from_x, int from_y, int to_x, int to_y, const std::function<bool()>& held) {
    // The X server hands the press, the moves and the release to the window in the order they are
    // sent, so a step need not wait for the one before; only the release waits for what is shown.
    std::string steps = "mousemove " + std::to_string(from_x) + " " + std::to_string(from_y) + " mousedown 1";
    constexpr int count = 10;
    // Multiplying before dividing keeps the steps even and makes the last one land exactly: from
    // 100 to 205, step 1 gives 100 + 105 * 1 / 10 = 110 and step 10 gives 205.
    for (int step = 1; step <= count; ++step)
        steps += " mousemove " + std::to_string(from_x + (to_x - from_x) * step / count) + " " +
                 std::to_string(from_y + (to_y - from_y) * step / count);
    xdotool(steps);
    const bool shown = !held || eventually(held, 30s);
    xdotool("mouseup 1");
    return shown;
}

// The click is sent even when `ready` never comes true; the wait only delays it, by 30 seconds at
// most.
void click(int x, int y, const std::function<bool()>& ready) {
    xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y));
    // The X server hands the move and the press over in the order they were sent. A page that
    // picks what the pointer last hovered (the overlay picking a window) passes `ready` to wait
    // until it shows that it has taken the move.
    if (ready)
        (void)eventually(ready, 30s);
    xdotool("click 1");
}

fs::path work_dir() {
    const char* work = std::getenv("PIXMORA_TEST_WORK");
    return work ? fs::path(work) : fs::temp_directory_path();
}
// HOME has to be set, and so does XDG_CONFIG_HOME for config_dir(): unlike work_dir(), these have
// no fallback for a missing variable.
fs::path home() { return std::getenv("HOME"); }
fs::path desktop_dir() { return home() / "Desktop"; }
fs::path config_dir() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "org.pixmora.Pixmora"; }
fs::path settings_file() { return config_dir() / "settings.json"; }

// A file that cannot be opened gives an empty string, the same as an empty file. Binary mode keeps
// the bytes as they are, which read_png() relies on.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Missing parent folders are created first, so a settings file can be put in place before its
// folder exists. The temporary stream closes at the end of its statement, so the text has left the
// stream's buffer on return.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// When encoding fails nothing is written, and a file already at `path` keeps its old content.
void write_png(const fs::path& path, const imaging::Image& image) {
    auto png = imaging::codec::encode(image, imaging::codec::Format::Png);
    if (!png)
        return;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
}

// Bytes that do not decode give a null pointer, so check the result before using it. The same goes
// for read_png(), where a missing file arrives here as an empty string.
imaging::ImagePtr decode(const std::string& bytes) {
    auto image = imaging::codec::decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return image ? *image : nullptr;
}

imaging::ImagePtr read_png(const fs::path& path) { return decode(read_text(path)); }

const std::string& program_binary() {
    static const std::string path = PIXMORA_BINARY;
    return path;
}

namespace {

// Each started program gets a log of its own: pixmora-1.log, then pixmora-2.log. The count starts
// again with every test process, so a second run in the same folder uses the same names.
fs::path next_log() {
    static int started = 0;
    return work_dir() / ("pixmora-" + std::to_string(++started) + ".log");
}

std::vector<std::string> with_binary(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), program_binary());
    return arguments;
}

} // namespace

// `m_process` is built from `m_log`, and members are initialised in the order of their
// declaration, so `m_log` has to stay declared first.
Program::Program(std::vector<std::string> arguments)
    : m_log(next_log()), m_process(with_binary(std::move(arguments)), m_log) {}

// The name is cut on purpose: Linux keeps only 15 characters of a process name, and
// "WebKitWebProces" is exactly that long.
std::vector<pid_t> Program::web_processes() const { return children_of(pid(), "WebKitWebProces"); }

Geometry geometry(unsigned long window);

std::ostream& operator<<(std::ostream& os, const Geometry& g) {
    return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// xdotool reads `title` as a regular expression, so a caller that wants one exact title writes
// "^title$". It stands between single quotes in a shell command and must not contain one itself.
std::vector<unsigned long> visible_windows(const std::string& title) {
    std::istringstream out(shell("xdotool search --onlyvisible --name '" + title + "' 2>/dev/null"));
    // Two cases the filter drops: a window of 48 x 48, as neither side exceeds 48, and a window
    // 1920 wide at x = -1920, as its right edge is at 0.
    std::vector<unsigned long> ids;
    // The tray icon carries the program's name too; it is no window of its own. Overlay windows
    // wait between overlays mapped outside the screen, where no user sees them.
    for (unsigned long id = 0; out >> id;)
        if (Geometry g = geometry(id); (g.width > 48 || g.height > 48) && g.x + g.width > 0 && g.y + g.height > 0)
            ids.push_back(id);
    return ids;
}

// xdotool prints one KEY=value pair per line; keys other than the four below are passed over. If
// the window has gone there is no output, and the result is a default Geometry.
Geometry geometry(unsigned long window) {
    std::istringstream out(shell("xdotool getwindowgeometry --shell " + std::to_string(window) + " 2>/dev/null"));
    Geometry g;
    for (std::string line; std::getline(out, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        // For "WIDTH=640" `eq` is 5, so the number is read from position 6.
        int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X")
            g.x = value;
        else if (key == "Y")
            g.y = value;
        else if (key == "WIDTH")
            g.width = value;
        else if (key == "HEIGHT")
            g.height = value;
    }
    return g;
}

// The count has to match exactly: with `count` 1, two matching windows keep the wait going just as
// none would.
bool windows_shown(const std::string& title, std::size_t count, std::chrono::milliseconds limit) {
    return eventually([&] { return visible_windows(title).size() == count; }, limit);
}

// A window also counts as gone when it is still mapped but lies outside the screen, because
// visible_windows() leaves it out.
bool windows_gone(const std::string& title, std::chrono::milliseconds limit) {
    return eventually([&] { return visible_windows(title).empty(); }, limit);
}

namespace {

// Owns one connection for the length of a scope. `display` is null when no X server can be
// reached, so test it before any Xlib call. Do not copy the object: both copies would close the
// same connection.
struct XDisplay {
    XDisplay() : display(XOpenDisplay(nullptr)) {}
    ~XDisplay() {
        if (display)
            XCloseDisplay(display);
    }
    Display* display;
};

// Xlib's default error handler ends the process, yet a window may vanish between being listed and
// being asked about. record_error() stores the code instead. The handler applies to the whole
// process and errors arrive late, so its users call XSync before they read the code or put the old
// handler back.
int g_x_error = 0;
int record_error(Display*, XErrorEvent* e) {
    g_x_error = e->error_code;
    return 0;
}

} // namespace

// A system tray announces itself by owning this selection for screen 0; no owner means no tray is
// running yet.
bool tray_ready() {
    XDisplay x;
    return x.display && XGetSelectionOwner(x.display, XInternAtom(x.display, "_NET_SYSTEM_TRAY_S0", False)) != 0;
}

// Gives the middle of the first embedded icon in screen coordinates, ready for click(), or nothing
// when no icon is there or it vanished during the look.
std::optional<std::pair<int, int>> tray_icon() {
    XDisplay x;
    if (!x.display)
        return std::nullopt;
    auto old = XSetErrorHandler(record_error);
    Display* d = x.display;
    std::optional<std::pair<int, int>> found;
    auto icons = embedded_icons(d);
    XWindowAttributes a;
    if (!icons.empty() && XGetWindowAttributes(d, icons.front(), &a)) {
        int cx = 0, cy = 0;
        ::Window child = 0;
        // Translates from the icon's own coordinates to the root's: a 24 x 24 icon whose corner is
        // at (1800, 3) gives (1812, 15).
        XTranslateCoordinates(d, icons.front(), DefaultRootWindow(d), a.width / 2, a.height / 2, &cx, &cy, &child);
        found = std::pair{cx, cy};
    }
    // Brings in errors still on their way while record_error() is in place; after the next line
    // they would go to the old handler.
    XSync(d, False);
    XSetErrorHandler(old);
    return found;
}

bool keys_taken(const std::vector<std::string>& keys) {
    // A look holds a free combination for a moment, and the program's own grab would fail if it
    // came then. The program takes its shortcuts at start before it builds the overlay windows
    // that wait outside the screen, so the looks begin once those are there.
    if (!eventually([] { return !shell("xdotool search --onlyvisible --name '^Auswahl$' 2>/dev/null").empty(); },
                    std::chrono::seconds(60)))
        return false;
    // none_of stops at the first free combination, so one pass grabs at most one, and key_free()
    // gives it back before the next pass.
    return eventually([&] { return std::none_of(keys.begin(), keys.end(), key_free); });
}

// Finds out by trying: the X server refuses a grab of a key and modifiers that another client
// already holds. `keys` is written like "ctrl+shift+a", with the modifiers in lower case and the
// rest a keysym name as XStringToKeysym knows it.
bool key_free(const std::string& keys) {
    XDisplay x;
    if (!x.display)
        return false;
    Display* d = x.display;
    unsigned modifiers = 0;
    std::string key = keys;
    // Each modifier found is added to the mask and cut out of the text, in whatever order they
    // were written. "ctrl+shift+a" leaves ControlMask | ShiftMask and the key "a".
    for (auto [name, mask] : {std::pair{"ctrl+", ControlMask}, {"shift+", ShiftMask}, {"alt+", Mod1Mask},
                              {"super+", Mod4Mask}}) {
        if (auto at = key.find(name); at != std::string::npos) {
            modifiers |= mask;
            key.erase(at, std::string(name).size());
        }
    }
    KeyCode code = XKeysymToKeycode(d, XStringToKeysym(key.c_str()));
    auto old = XSetErrorHandler(record_error);
    // An error left by an earlier call would make a free combination look taken.
    g_x_error = 0;
    XGrabKey(d, code, modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    // XGrabKey has no reply, so a refusal is known only after this round trip. Without it `free`
    // would be read too early.
    XSync(d, False);
    bool free = g_x_error == 0;
    if (free)
        XUngrabKey(d, code, modifiers, DefaultRootWindow(d));
    // Makes sure the server has let the combination go before the function returns, so that the
    // program can take it.
    XSync(d, False);
    XSetErrorHandler(old);
    return free;
}

namespace {

// A channel of a pixel as the visual's mask places it, scaled to eight bits.
int channel(unsigned long value, unsigned long mask) {
    // A zero mask has no lowest bit for __builtin_ctzl to find, and `top` would be a zero divisor.
    if (!mask)
        return 0;
    // With the five-bit mask 0xF800 the shift is 11 and `top` is 31, so a value of 0x8000 becomes
    // 16 * 255 / 31 = 131. An eight-bit mask leaves the channel unchanged.
    const int shift = __builtin_ctzl(mask);
    const unsigned long top = mask >> shift;
    return int(((value & mask) >> shift) * 255 / top);
}

// The root's pixels in a rectangle, as the compositor last showed them.
imaging::ImagePtr root_image(int x, int y, int width, int height) {
    // The rectangle has to lie within the screen: the server answers any other with an error, and
    // record_error() is not installed here.
    XDisplay xd;
    if (!xd.display)
        return nullptr;
    Display* d = xd.display;
    XImage* shot = XGetImage(d, DefaultRootWindow(d), x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!shot)
        return nullptr;
    auto image = std::make_shared<imaging::Image>();
    image->width = std::uint32_t(width);
    image->height = std::uint32_t(height);
    image->pixels.resize(std::size_t(width) * height * 4);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            unsigned long value = XGetPixel(shot, col, row);
            std::uint8_t* p = image->pixels.data() + (std::size_t(row) * width + col) * 4;
            p[0] = std::uint8_t(channel(value, shot->red_mask));
            p[1] = std::uint8_t(channel(value, shot->green_mask));
            p[2] = std::uint8_t(channel(value, shot->blue_mask));
            // The alpha byte is set rather than read, so the picture is opaque whatever the root's
            // pixel values hold.
            p[3] = 255;
        }
    XDestroyImage(shot);
    return image;
}

} // namespace

imaging::ImagePtr screen() {
    XDisplay x;
    if (!x.display)
        return nullptr;
    const int width = DisplayWidth(x.display, DefaultScreen(x.display));
    const int height = DisplayHeight(x.display, DefaultScreen(x.display));
    return root_image(0, 0, width, height);
}

// The -1 triple stands for a failed look. No real channel is negative, so it cannot be mistaken
// for a colour, not even black.
std::array<int, 3> screen_pixel(int x, int y) {
    auto one = root_image(x, y, 1, 1);
    return one ? pixel(*one, 0, 0) : std::array<int, 3>{-1, -1, -1};
}

// Compares every fifth pixel in both directions, 2400 instead of 60000 for a 300 x 200 image. That
// still hits each full 6 x 6 cell of pattern() at least once. The bounds come first because
// pixel() checks none.
bool shows_at(const imaging::Image& screen, const imaging::Image& image, int x, int y) {
    if (x < 0 || y < 0 || image.width == 0 || x + int(image.width) > int(screen.width) ||
        y + int(image.height) > int(screen.height))
        return false;
    for (int row = 0; row < int(image.height); row += 5)
        for (int col = 0; col < int(image.width); col += 5)
            if (pixel(screen, x + col, y + row) != pixel(image, col, row))
                return false;
    return true;
}

// Menus are override-redirect windows, which a window manager does not put in a frame, so they
// stay direct children of the root and one level of the tree is enough.
bool menu_open() {
    XDisplay x;
    if (!x.display)
        return false;
    Display* d = x.display;
    auto old = XSetErrorHandler(record_error);
    const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    const Atom popup_menu = XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    bool open = false;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !open; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable ||
                !attributes.override_redirect)
                continue;
            Atom actual = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            // Asks for at most eight atoms, as a window may list several types. The call also
            // succeeds when the property is missing, with `data` left null, hence the second
            // check.
            if (XGetWindowProperty(d, children[i], type, 0, 8, False, XA_ATOM, &actual, &format, &items, &after,
                                   &data) == Success &&
                data) {
                // Xlib hands 32-bit property items over as longs, whatever their size on the wire,
                // and Atom is an unsigned long, so the cast fits.
                const Atom* types = reinterpret_cast<const Atom*>(data);
                open = std::find(types, types + items, popup_menu) != types + items;
                XFree(data);
            }
        }
        if (children)
            XFree(children);
    }
    XSync(d, False);
    XSetErrorHandler(old);
    return open;
}

// Toolkits often give the focus to an inner window, so comparing the focus window alone would miss
// it.
bool focus_in(unsigned long window) {
    XDisplay x;
    if (!x.display)
        return false;
    Display* d = x.display;
    auto old = XSetErrorHandler(record_error);
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    bool inside = false;
    // Up from the focus to the root: the window itself or one of its ancestors is `window`.
    while (focus != 0 && focus != PointerRoot && !inside) {
        inside = focus == window;
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        // Fails when the window vanished during the walk; the answer reached so far stands.
        if (!XQueryTree(d, focus, &root, &parent, &children, &count))
            break;
        if (children)
            XFree(children);
        // A parent that is the root means the top-level window has been checked; 0 ends the loop.
        focus = parent == root ? 0 : parent;
    }
    XSync(d, False);
    XSetErrorHandler(old);
    return inside;
}

// There is no range check, so the caller keeps x and y inside the image. In an image 10 wide, (2,
// 1) starts at byte (10 + 2) * 4 = 48. Alpha is left out, so comparisons look at colour only.
std::array<int, 3> pixel(const imaging::Image& image, int x, int y) {
    const std::uint8_t* p = image.pixels.data() + (std::size_t(y) * image.width + x) * 4;
    return {p[0], p[1], p[2]};
}

// The rectangle has to lie inside `source`; the rows are copied unchecked. Alpha is then set to
// opaque throughout, whatever the source held.
imaging::Image crop(const imaging::Image& source, int x, int y, int width, int height) {
    imaging::Image out;
    out.width = std::uint32_t(width);
    out.height = std::uint32_t(height);
    out.pixels.resize(std::size_t(width) * height * 4);
    for (int row = 0; row < height; ++row)
        std::copy_n(source.pixels.data() + (std::size_t(y + row) * source.width + x) * 4, std::size_t(width) * 4,
                    out.pixels.data() + std::size_t(row) * width * 4);
    for (std::size_t i = 3; i < out.pixels.size(); i += 4)
        out.pixels[i] = 255;
    return out;
}

// Three tests of rising cost: the first pixel, then a grid of every seventh pixel, then every
// pixel, so the full comparison runs only where the grid fits. The scan goes row by row and
// returns the topmost match, then the leftmost. The needle needs at least one pixel; one larger
// than the screen is not found.
std::optional<std::pair<int, int>> find_on_screen(const imaging::Image& screen, const imaging::Image& needle) {
    const int w = int(needle.width), h = int(needle.height);
    const auto first = pixel(needle, 0, 0);
    auto matches = [&](int left, int top, int step) {
        for (int y = 0; y < h; y += step)
            for (int x = 0; x < w; x += step)
                if (pixel(screen, left + x, top + y) != pixel(needle, x, y))
                    return false;
        return true;
    };
    for (int top = 0; top + h <= int(screen.height); ++top)
        for (int left = 0; left + w <= int(screen.width); ++left)
            if (pixel(screen, left, top) == first && matches(left, top, 7) && matches(left, top, 1))
                return std::pair{left, top};
    return std::nullopt;
}

// `target` names the format to ask for. A request that fails gives no error, only whatever xclip
// wrote before it, as its messages are dropped.
std::string clipboard(const std::string& target) {
    return shell("xclip -selection clipboard -t " + target + " -o 2>/dev/null");
}

bool clipboard_take_text(const std::string& text) { return xclip_holds_text(text); }

std::ostream& operator<<(std::ostream& os, const Notification& n) { return os << n.summary << " / " << n.body; }

// Returns the notifications that came since the previous call, oldest first. There may be more
// than `count`, or fewer when time runs out, so callers check the size.
std::vector<Notification> notifications(std::size_t count) {
    // Highest id already handed out. It moves only after the loop, so every look within one call
    // sees the same set of new entries.
    static std::int64_t last_seen = 0;
    std::vector<std::pair<std::int64_t, Notification>> fresh;
    // Recognition on a loaded machine can take its time. With none expected the looks go on for a
    // second: nothing shows that no notification is still on its way, so only a time can.
    for (int i = 0; i < (count == 0 ? 20 : 1200); ++i) {
        // 1200 looks make at least 60 seconds when something is expected.
        std::this_thread::sleep_for(50ms);
        // Each look reads the whole history again, so keeping the last result would list entries
        // twice.
        fresh.clear();
        // With exceptions off, empty or broken output gives a discarded value, and the next look
        // tries again.
        auto history = nlohmann::json::parse(shell("dunstctl history 2>/dev/null"), nullptr, false);
        if (!history.is_discarded() && history.contains("data"))
            for (const auto& group : history["data"])
                for (const auto& n : group) {
                    std::int64_t id = n["id"]["data"].get<std::int64_t>();
                    if (id > last_seen)
                        fresh.push_back(
                            {id, {n["summary"]["data"].get<std::string>(), n["body"]["data"].get<std::string>()}});
                }
        // Shown notifications reach the history once closed.
        shell("dunstctl close-all 2>/dev/null");
        if (count > 0 && fresh.size() >= count)
            break;
    }
    std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Notification> shown;
    for (auto& [id, n] : fresh) {
        last_seen = std::max(last_seen, id);
        shown.push_back(std::move(n));
    }
    return shown;
}

std::vector<fs::path> files_in(const fs::path& folder) { return finished_files(folder); }

// `before` is the result of files_in() from before the action under test. If several files are
// new, the last one listed is returned; none within `limit` gives an empty result.
std::optional<fs::path> new_file(const fs::path& folder, const std::vector<fs::path>& before,
                                 std::chrono::milliseconds limit) {
    std::optional<fs::path> found;
    eventually(
        [&] {
            for (const auto& file : files_in(folder))
                if (std::find(before.begin(), before.end(), file) == before.end())
                    found = file;
            return found.has_value();
        },
        limit);
    return found;
}

// The title also serves as file name and, between ^ and $, as search expression, so it should hold
// no slash, quote or special regular expression character. When the picture is not found in time,
// `m_place` keeps its initial value.
PictureWindow::PictureWindow(const imaging::Image& image, const std::string& title, int x, int y)
    : m_image(image), m_title(title) {
    fs::path file = work_dir() / (title + ".png");
    write_png(file, image);
    m_viewer = std::make_unique<Process>(
        std::vector<std::string>{"display", "-title", title, "-geometry",
                                 "+" + std::to_string(x) + "+" + std::to_string(y), file.string()},
        "/dev/null");
    if (!windows_shown("^" + title + "$"))
        return;
    // The window manager places it and the viewer paints it after it is mapped. The geometry
    // xdotool gives a framed window is off by a few pixels, so the picture is looked for around it.
    (void)eventually(
        [&] {
            auto ids = visible_windows("^" + title + "$");
            if (ids.empty())
                return false;
            Geometry g = geometry(ids.front());
            auto now = screen();
            if (!now)
                return false;
            // Tries 81 * 81 = 6561 offsets around the reported corner. `m_place` takes the offset
            // where the pixels match, so it is exact even though the reported geometry is not.
            for (int dy = -40; dy <= 40; ++dy)
                for (int dx = -40; dx <= 40; ++dx)
                    if (shows_at(*now, m_image, g.x + dx, g.y + dy)) {
                        m_place = {g.x + dx, g.y + dy, int(m_image.width), int(m_image.height)};
                        return true;
                    }
            return false;
        },
        30s);
}

// Does not wait for the screen to change; call close() first when the next step looks at what was
// behind the picture.
PictureWindow::~PictureWindow() = default;

// The order matters: the viewer is dropped, then its window must go, then its pixels. Returning
// after the second step could let a capture still contain the picture.
void PictureWindow::close() {
    m_viewer.reset();
    (void)windows_gone("^" + m_title + "$");
    // The compositor shows the screen without it a frame after it is unmapped.
    (void)eventually(
        [&] {
            auto now = screen();
            // A failed screenshot counts as not yet, since it says nothing about what is shown.
            return now && !shows_at(*now, m_image, m_place.x, m_place.y);
        },
        30s);
}

// The colours depend only on position, so the same size always gives the same image and a smaller
// one equals the top left corner of a larger one.
imaging::Image pattern(int width, int height) {
    imaging::Image image;
    image.width = std::uint32_t(width);
    image.height = std::uint32_t(height);
    image.pixels.resize(std::size_t(width) * height * 4);
    // Cells of 6 × 6 pixels in colours hashed from their place: few colours, as on a screen (so a
    // capture of it is saved as PNG), yet no two places alike.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Pixel (13, 7) lies in cell (2, 1) and starts from 2 * 7919 + 104729 = 120567. The
            // shifts and the multiplication then spread the small differences between neighbours
            // over the bits used as colour; unsigned overflow just wraps.
            std::uint32_t cell = std::uint32_t(x / 6) * 7919u + std::uint32_t(y / 6) * 104729u;
            cell ^= cell >> 13;
            cell *= 0x5bd1e995u;
            cell ^= cell >> 15;
            std::uint8_t* p = image.pixels.data() + (std::size_t(y) * width + x) * 4;
            // The three low bytes become red, green and blue; the conversion to eight bits drops
            // the rest.
            p[0] = std::uint8_t(cell);
            p[1] = std::uint8_t(cell >> 8);
            p[2] = std::uint8_t(cell >> 16);
            p[3] = 255;
        }
    return image;
}

} // namespace journey

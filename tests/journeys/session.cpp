#include "session.h"

#include "imaging/codec.h"
#include "../support/command_output.h"
#include "../support/finished_files.h"
#include "../support/process_tree.h"
#include "../support/tray_icons.h"

#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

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

void xdotool(const std::string& arguments) { shell("xdotool " + arguments + " 2>&1"); }

void drag(int from_x, int from_y, int to_x, int to_y) {
    xdotool("mousemove " + std::to_string(from_x) + " " + std::to_string(from_y));
    std::this_thread::sleep_for(150ms);
    xdotool("mousedown 1");
    constexpr int steps = 10;
    for (int step = 1; step <= steps; ++step) {
        xdotool("mousemove " + std::to_string(from_x + (to_x - from_x) * step / steps) + " " +
                std::to_string(from_y + (to_y - from_y) * step / steps));
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);
    xdotool("mouseup 1");
}

void click(int x, int y) {
    xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y));
    std::this_thread::sleep_for(150ms);
    xdotool("click 1");
}

fs::path work_dir() {
    const char* work = std::getenv("PIXMORA_TEST_WORK");
    return work ? fs::path(work) : fs::temp_directory_path();
}
fs::path home() { return std::getenv("HOME"); }
fs::path desktop_dir() { return home() / "Desktop"; }
fs::path config_dir() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "org.pixmora.Pixmora"; }
fs::path settings_file() { return config_dir() / "settings.json"; }

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void write_png(const fs::path& path, const imaging::Image& image) {
    auto png = imaging::codec::encode(image, imaging::codec::Format::Png);
    if (!png)
        return;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
}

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

fs::path next_log() {
    static int started = 0;
    return work_dir() / ("pixmora-" + std::to_string(++started) + ".log");
}

std::vector<std::string> with_binary(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), program_binary());
    return arguments;
}

} // namespace

Program::Program(std::vector<std::string> arguments)
    : m_log(next_log()), m_process(with_binary(std::move(arguments)), m_log) {}

std::vector<pid_t> Program::web_processes() const { return children_of(pid(), "WebKitWebProces"); }

Geometry geometry(unsigned long window);

std::ostream& operator<<(std::ostream& os, const Geometry& g) {
    return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

std::vector<unsigned long> visible_windows(const std::string& title) {
    std::istringstream out(shell("xdotool search --onlyvisible --name '" + title + "' 2>/dev/null"));
    std::vector<unsigned long> ids;
    // The tray icon carries the program's name too; it is no window of its own. Overlay windows
    // wait between overlays mapped outside the screen, where no user sees them.
    for (unsigned long id = 0; out >> id;)
        if (Geometry g = geometry(id); (g.width > 48 || g.height > 48) && g.x + g.width > 0 && g.y + g.height > 0)
            ids.push_back(id);
    return ids;
}

Geometry geometry(unsigned long window) {
    std::istringstream out(shell("xdotool getwindowgeometry --shell " + std::to_string(window) + " 2>/dev/null"));
    Geometry g;
    for (std::string line; std::getline(out, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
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

bool windows_shown(const std::string& title, std::size_t count, std::chrono::milliseconds limit) {
    return eventually([&] { return visible_windows(title).size() == count; }, limit);
}

bool windows_gone(const std::string& title, std::chrono::milliseconds limit) {
    return eventually([&] { return visible_windows(title).empty(); }, limit);
}

namespace {

struct XDisplay {
    XDisplay() : display(XOpenDisplay(nullptr)) {}
    ~XDisplay() {
        if (display)
            XCloseDisplay(display);
    }
    Display* display;
};

int g_x_error = 0;
int record_error(Display*, XErrorEvent* e) {
    g_x_error = e->error_code;
    return 0;
}

} // namespace

bool tray_ready() {
    XDisplay x;
    return x.display && XGetSelectionOwner(x.display, XInternAtom(x.display, "_NET_SYSTEM_TRAY_S0", False)) != 0;
}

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
        XTranslateCoordinates(d, icons.front(), DefaultRootWindow(d), a.width / 2, a.height / 2, &cx, &cy, &child);
        found = std::pair{cx, cy};
    }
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
    return eventually([&] { return std::none_of(keys.begin(), keys.end(), key_free); });
}

bool key_free(const std::string& keys) {
    XDisplay x;
    if (!x.display)
        return false;
    Display* d = x.display;
    unsigned modifiers = 0;
    std::string key = keys;
    for (auto [name, mask] : {std::pair{"ctrl+", ControlMask}, {"shift+", ShiftMask}, {"alt+", Mod1Mask},
                              {"super+", Mod4Mask}}) {
        if (auto at = key.find(name); at != std::string::npos) {
            modifiers |= mask;
            key.erase(at, std::string(name).size());
        }
    }
    KeyCode code = XKeysymToKeycode(d, XStringToKeysym(key.c_str()));
    auto old = XSetErrorHandler(record_error);
    g_x_error = 0;
    XGrabKey(d, code, modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    bool free = g_x_error == 0;
    if (free)
        XUngrabKey(d, code, modifiers, DefaultRootWindow(d));
    XSync(d, False);
    XSetErrorHandler(old);
    return free;
}

imaging::ImagePtr screen() { return decode(shell("import -window root png:- 2>/dev/null")); }

std::array<int, 3> pixel(const imaging::Image& image, int x, int y) {
    const std::uint8_t* p = image.pixels.data() + (std::size_t(y) * image.width + x) * 4;
    return {p[0], p[1], p[2]};
}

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

std::string clipboard(const std::string& target) {
    return shell("xclip -selection clipboard -t " + target + " -o 2>/dev/null");
}

void clipboard_take_text(const std::string& text) {
    shell("printf %s '" + text + "' | xclip -selection clipboard -i >/dev/null 2>&1");
    std::this_thread::sleep_for(100ms);
}

std::ostream& operator<<(std::ostream& os, const Notification& n) { return os << n.summary << " / " << n.body; }

std::vector<Notification> notifications(std::size_t count) {
    static std::int64_t last_seen = 0;
    std::vector<std::pair<std::int64_t, Notification>> fresh;
    // Recognition on a loaded machine can take its time.
    for (int i = 0; i < (count == 0 ? 20 : 1200); ++i) {
        std::this_thread::sleep_for(50ms);
        fresh.clear();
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

PictureWindow::PictureWindow(const imaging::Image& image, const std::string& title, int x, int y) {
    fs::path file = work_dir() / (title + ".png");
    write_png(file, image);
    m_viewer = std::make_unique<Process>(
        std::vector<std::string>{"display", "-title", title, "-geometry",
                                 "+" + std::to_string(x) + "+" + std::to_string(y), file.string()},
        "/dev/null");
    windows_shown("^" + title + "$");
    // The window manager places it and the viewer paints it a moment later.
    std::this_thread::sleep_for(700ms);
    auto ids = visible_windows("^" + title + "$");
    if (!ids.empty())
        m_place = geometry(ids.front());
}

PictureWindow::~PictureWindow() = default;

void PictureWindow::close() {
    m_viewer.reset();
    std::this_thread::sleep_for(300ms);
}

imaging::Image pattern(int width, int height) {
    imaging::Image image;
    image.width = std::uint32_t(width);
    image.height = std::uint32_t(height);
    image.pixels.resize(std::size_t(width) * height * 4);
    // Cells of 6 × 6 pixels in colours hashed from their place: few colours, as on a screen (so a
    // capture of it is saved as PNG), yet no two places alike.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint32_t cell = std::uint32_t(x / 6) * 7919u + std::uint32_t(y / 6) * 104729u;
            cell ^= cell >> 13;
            cell *= 0x5bd1e995u;
            cell ^= cell >> 15;
            std::uint8_t* p = image.pixels.data() + (std::size_t(y) * width + x) * 4;
            p[0] = std::uint8_t(cell);
            p[1] = std::uint8_t(cell >> 8);
            p[2] = std::uint8_t(cell >> 16);
            p[3] = 255;
        }
    return image;
}

} // namespace journey

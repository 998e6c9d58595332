// What the program holds while nothing happens, read from outside: the real binary with a fresh HOME,
// real key presses (XTest), and the PSS of each of its processes by role (the UI process, WebKit's
// web and network processes) with the USS of them all, Flameshot's daemon measured beside it in the
// same run. Both read low while other programs on the machine map WebKit's libraries: every row says
// when some did, and the end whether the whole run was alone. Also the
// editor's open from a page still loaded (warm) and from a page that was let go (cold).
// Run inside scripts/xvfb-run.sh --size 3840x2160 --wm --notifications (run.sh does).
//   memory_bench PATH/TO/pixmora [RUNS]
// PIXMORA_IDLE_SECONDS (30) and PIXMORA_SOAK_CAPTURES (500) shorten a run. PIXMORA_PAGE_RELEASE_SECONDS
// and PIXMORA_OVERLAY_RELEASE_SECONDS, the quiet whiles after which the program lets a hidden page
// and the waiting overlay windows' buffers go, are passed on; unless given each is set to the idle
// plus 10 s, so that the program is measured armed and again once it has let them go. Every row is
// printed as it is measured, every wait has a limit.

#include "../../tests/support/process_tree.h"
#include "../support/child.h"
#include "../support/figures.h"
#include "../support/memory.h"
#include "../support/xtest.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using bench::spawn;
using bench::stop;

using bench::load;
using bench::median;
using bench::ms;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

using bench::Weight;

// The PSS of one program's processes, in MB, by role, and the USS of them all.
struct Shares {
    double ui = 0, web = 0, network = 0;
    double uss = 0; // all the processes' private pages
    int web_processes = 0;
    double total() const { return ui + web + network; }
};

Shares shares_of(pid_t root) {
    Shares s;
    auto names = all_processes();
    for (pid_t pid : process_tree(root)) {
        double mb = double(pss_kib(pid)) / 1024;
        s.uss += double(bench::uss_kib(pid)) / 1024;
        std::string name;
        for (const auto& p : names)
            if (p.pid == pid)
                name = p.name;
        if (name.starts_with("WebKitWebProces")) {
            s.web += mb;
            ++s.web_processes;
        } else if (name.starts_with("WebKitNetworkPr")) {
            s.network += mb;
        } else {
            s.ui += mb;
        }
    }
    return s;
}

// bench/memory/where.sh, beside the benchmark's sources.
std::string g_where;

// The peer's daemon and what it started (its own `flameshot gui` hands the work to it).
pid_t g_peer = 0;
Weight peer_weight() { return bench::weight_of(process_tree(g_peer)); }

bool until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

class X {
public:
    X() : d(XOpenDisplay(nullptr)) {
        if (d)
            root = DefaultRootWindow(d);
    }
    ~X() {
        if (d)
            XCloseDisplay(d);
    }
    unsigned long pixel(int x, int y) {
        XImage* image = XGetImage(d, root, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return 0;
        unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        return value;
    }
    void key(const std::vector<KeySym>& chord) { bench::press(d, chord); }
    void move(int x, int y) { bench::move_pointer(d, x, y); }
    void button(bool down) { bench::left_button(d, down); }
    // The managed, viewable top-level windows with this title (as the window manager lists them).
    std::vector<::Window> shown(const std::string& title) {
        std::vector<::Window> found;
        Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, root, list, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data) !=
                Success ||
            !data)
            return found;
        auto* windows = reinterpret_cast<::Window*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(d, windows[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            char* name = nullptr;
            if (XFetchName(d, windows[i], &name) && name) {
                if (title == name)
                    found.push_back(windows[i]);
                XFree(name);
            }
        }
        XFree(data);
        return found;
    }
    // Asks the window manager to close the window, as its title-bar button does.
    void close(::Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = CurrentTime;
        e.xclient.data.l[1] = 2;
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XFlush(d);
    }
    Display* d;
    ::Window root = 0;
};

int screen_width(X& x) { return DisplayWidth(x.d, DefaultScreen(x.d)); }
int screen_height(X& x) { return DisplayHeight(x.d, DefaultScreen(x.d)); }

bool grabbed(X& x, KeySym key, unsigned modifiers) { return bench::grabbed_elsewhere(x.d, x.root, key, modifiers); }

// Each look grabs the key for a moment; looking often would make the program's own grab fail.
bool shortcut_taken(X& x, KeySym key) {
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < 90; ++i) {
        if (grabbed(x, key, ControlMask | ShiftMask))
            return true;
        std::this_thread::sleep_for(1s);
    }
    return false;
}

// A file with content closed or moved into the folder.
bool file_arrives(int fd, const fs::path& folder, std::chrono::milliseconds limit) {
    alignas(inotify_event) char buffer[4096];
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 5);
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            auto* e = reinterpret_cast<inotify_event*>(buffer + at);
            std::string name = e->len ? e->name : "";
            std::error_code ec;
            if (name.ends_with(".png") && fs::file_size(folder / name, ec) > 0 && !ec)
                return true;
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    return false;
}

// Where each process's share goes (where.sh), when MEMORY_BENCH_MAPS is set.
void print_maps(pid_t pid, const std::string& when) {
    if (!std::getenv("MEMORY_BENCH_MAPS"))
        return;
    std::printf("  where the megabytes go, %s:\n", when.c_str());
    std::fflush(stdout);
    std::system(("timeout 60 '" + g_where + "' " + std::to_string(pid)).c_str());
}

struct Row {
    std::vector<Shares> ours;
    std::vector<Weight> theirs;
    std::vector<bool> alone;
};

struct Figures {
    std::map<std::string, Row> rows;
    std::vector<std::string> order;
    std::vector<double> warm_open, cold_open;
    int rows_not_alone = 0;
    // `own` are the processes measured (the program's and the peer's), which the look for other
    // WebKit programs leaves out.
    void add(const std::string& row, const Shares& ours, Weight theirs, const std::vector<pid_t>& own) {
        const auto others = bench::webkit_elsewhere(own);
        if (!rows.contains(row))
            order.push_back(row);
        rows[row].ours.push_back(ours);
        rows[row].theirs.push_back(theirs);
        rows[row].alone.push_back(others.empty());
        rows_not_alone += !others.empty();
        std::printf("  %-60s %7.1f MB PSS (UI %.1f, web %.1f in %d, network %.1f), %.1f MB USS; flameshot %.1f PSS, "
                    "%.1f USS; load %s\n",
                    row.c_str(), ours.total(), ours.ui, ours.web, ours.web_processes, ours.network, ours.uss,
                    theirs.pss, theirs.uss, load().c_str());
        if (!others.empty())
            std::printf("%s\n", bench::webkit_elsewhere_warning(others).c_str());
        std::fflush(stdout);
    }
};

constexpr unsigned long first_colour = 0x2a9d8f, second_colour = 0xe76f51;

void write_settings(const std::string& json) {
    fs::path dir = fs::path(std::getenv("XDG_CONFIG_HOME")) / "org.pixmora.Pixmora";
    fs::create_directories(dir);
    std::ofstream(dir / "settings.json") << json;
}

// Opens the image in the running program and waits until its colour shows at the screen's centre
// (the editor is centred, its stage in the middle); the time it took, or -1.
double open_in_editor(X& x, const std::string& binary, const fs::path& image, unsigned long colour) {
    const int cx = screen_width(x) / 2, cy = screen_height(x) / 2;
    auto t0 = Clock::now();
    pid_t opener = spawn({binary, image.string()});
    bool painted = until([&] { return x.pixel(cx, cy) == colour; }, 60s);
    auto t1 = Clock::now();
    bench::reap(opener);
    return painted ? ms(t1 - t0) : -1;
}

void close_editor(X& x) {
    for (::Window w : x.shown("Pixmora"))
        x.close(w);
    until([&] { return x.shown("Pixmora").empty(); }, 10s);
}

// How many hidden pages the program's log says it has let go.
int pages_let_go() {
    int count = 0;
    std::error_code ec;
    const fs::path logs = fs::path(std::getenv("HOME")) / ".local/state/org.pixmora.Pixmora";
    for (auto it = fs::directory_iterator(logs, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::ifstream in(it->path());
        for (std::string line; std::getline(in, line);)
            count += line.find("is let go while it is hidden") != std::string::npos;
    }
    return count;
}

// The program's overlay windows (override-redirect, so no window manager lists them) by title, and
// whether every one of them waits at the size of one that has let its buffers go.
bool overlay_views_let_go(X& x) {
    ::Window root_back, parent;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x.d, x.root, &root_back, &parent, &children, &count))
        return false;
    int views = 0, small = 0;
    for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        if (!XFetchName(x.d, children[i], &name) || !name)
            continue;
        if (std::string(name) == "Auswahl") {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(x.d, children[i], &attributes) && attributes.map_state == IsViewable) {
                ++views;
                small += attributes.width <= 1 && attributes.height <= 1;
            }
        }
        XFree(name);
    }
    if (children)
        XFree(children);
    return views > 0 && small == views;
}

// Opens the overlay by its shortcut and waits until the screen's centre is shaded, pressing again
// when a press was lost; false when it never showed.
bool open_overlay(X& x, unsigned long unshaded) {
    const int cx = screen_width(x) / 2, cy = screen_height(x) / 2;
    for (int attempt = 0; attempt < 3; ++attempt) {
        x.key({XK_Control_L, XK_Shift_L, XK_2});
        if (until([&] { return x.pixel(cx, cy) != unshaded; }, 20s))
            return true;
    }
    return false;
}

// Escape until the screen's centre shows the desktop again.
void close_overlay(X& x, unsigned long unshaded) {
    const int cx = screen_width(x) / 2, cy = screen_height(x) / 2;
    for (int attempt = 0; attempt < 3; ++attempt) {
        x.key({XK_Escape});
        if (until([&] { return x.pixel(cx, cy) == unshaded; }, 10s))
            return;
    }
}

// The peer's overlay opened, its memory taken while it shows, and closed; -1 when it never showed.
Weight peer_with_overlay(X& x, unsigned long unshaded) {
    const int cx = screen_width(x) / 2, cy = screen_height(x) / 2;
    pid_t gui = spawn({"flameshot", "gui"});
    Weight w{-1, -1};
    if (until([&] { return x.pixel(cx, cy) != unshaded; }, 30s)) {
        std::this_thread::sleep_for(1s);
        // `flameshot gui` hands the work to the daemon and waits beside it, not beneath it.
        w = peer_weight();
        Weight gui_weight = bench::weight_of(process_tree(gui));
        w.pss += gui_weight.pss;
        w.uss += gui_weight.uss;
        close_overlay(x, unshaded);
    } else {
        std::fprintf(stderr, "flameshot gui showed no overlay\n");
    }
    bench::reap(gui);
    return w;
}

void one_run(X& x, const std::string& binary, const fs::path& shot_a, const fs::path& shot_b, int idle_seconds,
             int captures, Figures& f) {
    fs::path folder = fs::path(std::getenv("HOME")) / "memory-saved";
    fs::create_directories(folder);
    write_settings(R"({"welcomeShown": true, "captureCursor": "exclude", "saveFolder": ")" + folder.string() +
                   R"(", "afterCapture": {"show": false, "copy": false, "save": true}})");
    const auto idle = std::chrono::seconds(idle_seconds);
    const int quiet_seconds = env_int("PIXMORA_OVERLAY_RELEASE_SECONDS", idle_seconds + 10);
    // The views let go between one and one and a half quiet whiles after their last use.
    const auto let_go_limit = std::chrono::seconds(quiet_seconds * 2 + 30);
    pid_t app = spawn({binary});
    // A second daemon of the same user quits and forwards to the first through files in the
    // temporary folder, even one on another display: a folder of this run's own keeps the peer here.
    const fs::path peer_tmp = fs::path(std::getenv("HOME")) / "flameshot-tmp";
    fs::create_directories(peer_tmp);
    ::setenv("TMPDIR", peer_tmp.c_str(), 1);
    pid_t peer = spawn({"flameshot"});
    g_peer = peer;
    // The measured processes, which the look for other WebKit programs leaves out.
    auto own = [&] {
        auto pids = process_tree(app);
        for (pid_t pid : process_tree(peer))
            pids.push_back(pid);
        return pids;
    };
    if (!shortcut_taken(x, XK_1)) {
        std::fprintf(stderr, "pixmora did not grab its shortcut\n");
        stop(app);
        stop(peer);
        return;
    }
    std::this_thread::sleep_for(idle - 2s);
    f.add("armed: idle " + std::to_string(idle_seconds) + " s after start", shares_of(app), peer_weight(), own());
    print_maps(app, "after start");

    // One overlay open on the whole screen, and the peer's.
    const int cx = screen_width(x) / 2, cy = screen_height(x) / 2;
    x.move(50, 50);
    std::this_thread::sleep_for(300ms);
    const unsigned long unshaded = x.pixel(cx, cy);
    if (open_overlay(x, unshaded)) {
        std::this_thread::sleep_for(1s);
        Shares open = shares_of(app);
        print_maps(app, "one overlay open");
        close_overlay(x, unshaded);
        f.add("one overlay open", open, peer_with_overlay(x, unshaded), own());
    } else {
        std::fprintf(stderr, "overlay not painted\n");
    }

    // The quiet while: the views and the capture's connection let their buffers go.
    // The capture's image goes at the same look of the program or, when the connection was used
    // meanwhile, at a later one: half a quiet while apart.
    const auto settled = std::chrono::seconds(std::max(5, quiet_seconds / 2 + 2));
    if (until([&] { return overlay_views_let_go(x); }, let_go_limit)) {
        std::this_thread::sleep_for(settled);
        f.add("idle after the quiet while (" + std::to_string(quiet_seconds) + " s), buffers let go", shares_of(app),
              peer_weight(), own());
        print_maps(app, "after the quiet while");
    } else {
        std::fprintf(stderr, "the overlay windows kept their buffers\n");
    }

    // The editor with a 4K shot, painted and left a moment to finish its work.
    double warm_first = open_in_editor(x, binary, shot_a, first_colour);
    std::this_thread::sleep_for(3s);
    f.add("editor open with a 4K shot", shares_of(app), peer_weight(), own());
    print_maps(app, "editor open with a 4K shot");
    if (warm_first < 0)
        std::fprintf(stderr, "the editor did not show the shot\n");

    // Counted before the windows close: a loaded machine can reach the quiet while of the first
    // before the idle below ends.
    const int let_go_before = pages_let_go();
    // Settings from the editor's menu shortcut, closed by the window manager.
    x.key({XK_Control_L, XK_comma});
    if (!until([&] { return !x.shown("Einstellungen").empty(); }, 20s))
        std::fprintf(stderr, "settings did not show\n");
    std::this_thread::sleep_for(1s);
    for (::Window w : x.shown("Einstellungen"))
        x.close(w);
    until([&] { return x.shown("Einstellungen").empty(); }, 10s);
    close_editor(x);

    // The editor opened again while its page is loaded: the warm open.
    std::this_thread::sleep_for(1s);
    f.warm_open.push_back(open_in_editor(x, binary, shot_b, second_colour));
    close_editor(x);

    // An overlay opened and cancelled; the peer's the same way.
    x.move(50, 50);
    std::this_thread::sleep_for(300ms);
    if (open_overlay(x, unshaded)) {
        std::this_thread::sleep_for(500ms);
        close_overlay(x, unshaded);
    } else {
        std::fprintf(stderr, "overlay not painted\n");
    }
    (void)peer_with_overlay(x, unshaded);
    std::this_thread::sleep_for(idle);
    f.add("idle " + std::to_string(idle_seconds) + " s after editor, settings, overlay closed", shares_of(app),
          peer_weight(), own());
    print_maps(app, "after the windows closed");
    // The editor's and the settings' pages and the views' buffers, once their quiet whiles have passed.
    const auto pages_limit = std::chrono::seconds(std::max(60, 3 * idle_seconds));
    if (until([&] { return pages_let_go() >= let_go_before + 2; }, pages_limit) &&
        until([&] { return overlay_views_let_go(x); }, let_go_limit)) {
        std::this_thread::sleep_for(settled);
        f.add("after editor, settings, overlay used and let go", shares_of(app), peer_weight(), own());
        print_maps(app, "after the pages were let go");
    } else {
        std::fprintf(stderr, "the hidden pages or the overlay windows' buffers were not let go\n");
    }

    // The editor's first open after that idle: cold when its page was let go meanwhile.
    f.cold_open.push_back(open_in_editor(x, binary, shot_a, first_colour));
    close_editor(x);

    // Captures in a row, each a full-screen PNG saved to the folder and removed.
    int fd = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
    const int early = std::min(50, captures);
    for (int n = 1; n <= captures; ++n) {
        // A press can be lost while the window manager still hands the focus back after a window
        // closed; the next one is a user's second try.
        bool saved = false;
        for (int attempt = 0; attempt < 3 && !saved; ++attempt) {
            if (attempt)
                std::fprintf(stderr, "capture %d: pressing the shortcut again\n", n);
            x.key({XK_Control_L, XK_Shift_L, XK_1});
            saved = file_arrives(fd, folder, 5s);
        }
        if (!saved) {
            std::fprintf(stderr, "capture %d saved no file; the program's log ends:\n", n);
            std::fprintf(stderr, "(program %s, %zu editor windows shown)\n", ::kill(app, 0) == 0 ? "running" : "gone",
                         x.shown("Pixmora").size());
            std::system("tail -n 12 \"$HOME\"/.local/state/org.pixmora.Pixmora/*.log >&2");
            break;
        }
        for (const auto& file : fs::directory_iterator(folder))
            fs::remove(file.path());
        if (n == early || n == captures) {
            std::this_thread::sleep_for(idle);
            f.add("idle " + std::to_string(idle_seconds) + " s after " + std::to_string(n) + " captures", shares_of(app),
                  peer_weight(), own());
            print_maps(app, "after " + std::to_string(n) + " captures");
        }
    }
    ::close(fd);
    stop(app);
    stop(peer);
    fs::remove_all(folder);
}

void print(const Figures& f) {
    std::printf("\n%-52s %8s %7s %7s %8s %5s %7s %9s %9s\n", "MB (median of the runs)", "PSS all", "UI", "web",
                "network", "webs", "USS", "flameshot", "fs USS");
    for (const auto& name : f.order) {
        const Row& row = f.rows.at(name);
        auto pick = [&](auto field) {
            std::vector<double> v;
            for (const auto& s : row.ours)
                v.push_back(field(s));
            return median(v);
        };
        auto theirs = [&](auto field) {
            std::vector<double> v;
            for (const auto& w : row.theirs)
                v.push_back(field(w));
            return median(v);
        };
        std::printf("%-52s %8.1f %7.1f %7.1f %8.1f %5.0f %7.1f %9.1f %9.1f\n", name.c_str(),
                    pick([](const Shares& s) { return s.total(); }), pick([](const Shares& s) { return s.ui; }),
                    pick([](const Shares& s) { return s.web; }), pick([](const Shares& s) { return s.network; }),
                    pick([](const Shares& s) { return double(s.web_processes); }),
                    pick([](const Shares& s) { return s.uss; }), theirs([](const Weight& w) { return w.pss; }),
                    theirs([](const Weight& w) { return w.uss; }));
        for (std::size_t i = 0; i < row.ours.size(); ++i) {
            const Shares& s = row.ours[i];
            std::printf("    run: %.1f PSS (UI %.1f, web %.1f in %d, network %.1f), %.1f USS; flameshot %.1f PSS, "
                        "%.1f USS%s\n",
                        s.total(), s.ui, s.web, s.web_processes, s.network, s.uss, row.theirs[i].pss,
                        row.theirs[i].uss, row.alone[i] ? "" : "; not alone");
        }
    }
    auto times = [](const std::vector<double>& v) {
        std::string out;
        for (double t : v)
            out += (out.empty() ? "" : ", ") + std::to_string(int(t));
        return out;
    };
    std::printf("\neditor open, page loaded (warm):          median %6.0f ms (%s)\n", median(f.warm_open),
                times(f.warm_open).c_str());
    std::printf("editor open after the idle (page let go): median %6.0f ms (%s)\n", median(f.cold_open),
                times(f.cold_open).c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: memory_bench PATH/TO/pixmora [RUNS]\n");
        return 2;
    }
    const std::string binary = fs::absolute(argv[1]).string();
    if (const char* where = std::getenv("MEMORY_BENCH_WHERE"))
        g_where = where;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // A pipe would hold the rows back until the end.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int idle_seconds = std::max(3, env_int("PIXMORA_IDLE_SECONDS", 30));
    const int captures = std::max(1, env_int("PIXMORA_SOAK_CAPTURES", 500));
    if (!std::getenv("PIXMORA_PAGE_RELEASE_SECONDS"))
        setenv("PIXMORA_PAGE_RELEASE_SECONDS", std::to_string(idle_seconds + 10).c_str(), 1);
    if (!std::getenv("PIXMORA_OVERLAY_RELEASE_SECONDS"))
        setenv("PIXMORA_OVERLAY_RELEASE_SECONDS", std::to_string(idle_seconds + 10).c_str(), 1);
    // The windows looked at belong to the program and go away when they like: a window gone between
    // listing and asking is no fault of the measurement, and ended the whole run.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    X x;
    if (!x.d) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    std::system("xsetroot -solid '#c08040'");
    fs::path images = fs::path(std::getenv("HOME")) / "memory-images";
    fs::create_directories(images);
    const fs::path shot_a = images / "first.png", shot_b = images / "second.png";
    std::system(("convert -size 3840x2160 xc:'#2a9d8f' '" + shot_a.string() + "'").c_str());
    std::system(("convert -size 3840x2160 xc:'#e76f51' '" + shot_b.string() + "'").c_str());
    std::printf("Screen %dx%d, %d runs, idle %d s, %d captures, pages let go after %s s, overlay buffers after %s s; "
                "load at start %s\n",
                screen_width(x), screen_height(x), runs, idle_seconds, captures,
                std::getenv("PIXMORA_PAGE_RELEASE_SECONDS"), std::getenv("PIXMORA_OVERLAY_RELEASE_SECONDS"),
                load().c_str());
    if (auto warning = bench::webkit_elsewhere_warning(bench::webkit_elsewhere({})); !warning.empty())
        std::printf("at start:\n%s\n", warning.c_str());
    Figures f;
    for (int run = 0; run < runs; ++run) {
        one_run(x, binary, shot_a, shot_b, idle_seconds, captures, f);
        std::printf("  run %d done, load %s\n", run + 1, load().c_str());
        std::fflush(stdout);
    }
    print(f);
    if (f.rows_not_alone)
        std::printf("WARNING: not alone: at %d rows other processes mapped WebKit's libraries; those rows read low\n",
                    f.rows_not_alone);
    else
        std::printf("alone: no other process mapped WebKit's libraries at any row\n");
    std::printf("load at the end: %s\n", load().c_str());
    return 0;
}

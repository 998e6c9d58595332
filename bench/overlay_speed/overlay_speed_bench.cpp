// The capture overlay's speed as a user meets it, read from outside the program through X events and
// screen pixels only, so that the program and `flameshot gui` are timed by the same rules: key press
// to the frozen image and to the shade on every monitor, painted frames of a drag and of hover steps,
// release to the PNG on the clipboard, and the memory of all the processes with the overlay open
// (PSS and USS, with a warning when other processes map WebKit's libraries, as PSS then reads low).
//   overlay_speed_bench SERIES TARGET [RUNS]
//     SERIES: open | idle | first | stress | perf      TARGET: PATH/TO/pixmora | flameshot
// Run inside scripts/xvfb-run.sh --size 3840x2160 --wm (run.sh, run_two_monitors.sh).

#include "../../tests/support/process_tree.h"
#include "../support/child.h"
#include "../support/memory.h"
#include "../support/xtest.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using bench::spawn;
using bench::stop;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

void row(const std::string& what, std::vector<double> v, const char* unit = "ms") {
    std::erase_if(v, [](double x) { return x < 0; });
    if (v.empty()) {
        std::printf("  %-56s (no result)\n", what.c_str());
        return;
    }
    std::sort(v.begin(), v.end());
    double m = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    std::printf("  %-56s median %7.1f %s (min %.1f, max %.1f, %zu runs)\n", what.c_str(), m, unit, v.front(), v.back(),
                v.size());
}



std::vector<pid_t> processes_named(const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& p : all_processes())
        if (p.name == name)
            found.push_back(p.pid);
    return found;
}

// The desktop under each probe changes at every look: a 64 x 64 square on the root, a new colour
// each time. Red stays 240 so a shade (any darkening) is told from the desktop by red alone; green and
// blue spread the look's number so that two looks near in time never share a colour.
unsigned long desktop_colour(unsigned i) {
    i &= 0xffff;
    unsigned g = (i * 67 + 13) & 255, b = ((i >> 8) * 151 + i * 29 + 101) & 255;
    return (240ul << 16) | (g << 8) | b;
}
int red(unsigned long p) { return int(p >> 16) & 255; }
int green(unsigned long p) { return int(p >> 8) & 255; }
int blue(unsigned long p) { return int(p) & 255; }
bool shaded(unsigned long p) { return red(p) > 24 && red(p) < 228; }

struct Sample {
    Clock::time_point at;
    unsigned long pixel;
    bool covered; // the square just drawn is not what the screen shows: a window lies over it
};

// When the frozen image and the shade showed at one probe, from the looks after the key press. A
// window that maps before it paints shows the screen as it was at the map; the frozen image is the
// desktop as it was when the program copied it, so a window is taken to show its frozen image from
// the first look that shows the desktop colour it keeps until the shade comes over that colour.
struct Seen {
    double frozen = -1, shade = -1;
};
Seen classify(const std::vector<Sample>& samples, Clock::time_point t0) {
    Seen seen;
    std::size_t shade_at = samples.size();
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (samples[i].covered && shaded(samples[i].pixel)) {
            shade_at = i;
            break;
        }
    if (shade_at == samples.size())
        return seen;
    seen.shade = ms(samples[shade_at].at - t0);
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < shade_at; ++i)
        if (samples[i].covered && red(samples[i].pixel) == 240)
            last = i;
    seen.frozen = seen.shade;
    if (!last)
        return seen;
    const unsigned long frozen = samples[*last].pixel, dark = samples[shade_at].pixel;
    // The shade must lie over that very colour (alpha read from red, which the desktop keeps at 240).
    double a = red(dark) / 240.0;
    if (std::abs(green(frozen) * a - green(dark)) > 6 || std::abs(blue(frozen) * a - blue(dark)) > 6)
        return seen;
    std::size_t first = *last;
    while (first > 0 && samples[first - 1].covered && samples[first - 1].pixel == frozen)
        --first;
    seen.frozen = ms(samples[first].at - t0);
    return seen;
}

class X {
public:
    X() : d(XOpenDisplay(nullptr)) {
        if (!d)
            return;
        root = DefaultRootWindow(d);
        own = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
        gc = XCreateGC(d, root, 0, nullptr);
        clipboard = XInternAtom(d, "CLIPBOARD", False);
        targets = XInternAtom(d, "TARGETS", False);
        png = XInternAtom(d, "image/png", False);
        property = XInternAtom(d, "OVERLAY_SPEED_TARGETS", False);
        int error = 0;
        XDamageQueryExtension(d, &damage_event, &error);
        int count = 0;
        if (XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &count)) {
            for (int i = 0; i < count; ++i)
                monitors.push_back({m[i].x, m[i].y, m[i].width, m[i].height});
            XRRFreeMonitors(m);
        }
        if (monitors.empty())
            monitors.push_back({0, 0, DisplayWidth(d, 0), DisplayHeight(d, 0)});
        // Below the middle of each monitor: away from the guides through the parked pointer and from
        // the selections the drags make at the top left.
        for (auto& m : monitors)
            probes.push_back({m.x + m.w / 2, m.y + m.h * 2 / 3});
    }
    ~X() {
        if (d)
            XCloseDisplay(d);
    }

    struct Rect {
        int x, y, w, h;
    };
    struct Point {
        int x, y;
    };

    // One look: a new desktop colour under every probe, then what the screen shows there.
    std::vector<Sample> look() {
        ++m_look;
        std::vector<Sample> out;
        const unsigned long colour = desktop_colour(m_look);
        XSetForeground(d, gc, colour);
        for (auto p : probes)
            XFillRectangle(d, root, gc, p.x - 32, p.y - 32, 64, 64);
        for (auto p : probes) {
            XImage* image = XGetImage(d, root, p.x, p.y, 1, 1, AllPlanes, ZPixmap);
            unsigned long value = image ? XGetPixel(image, 0, 0) : 0;
            if (image)
                XDestroyImage(image);
            out.push_back({Clock::now(), value, value != colour});
        }
        return out;
    }
    bool uncovered() {
        auto s = look();
        return std::none_of(s.begin(), s.end(), [](const Sample& x) { return x.covered; });
    }
    bool wait_uncovered(std::chrono::milliseconds limit = 10s) {
        for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(2ms))
            if (uncovered())
                return true;
        return false;
    }

    void key(const std::vector<KeySym>& chord) { bench::press(d, chord); }
    void move(int x, int y) { bench::move_pointer(d, x, y); }
    void button(bool down) { bench::left_button(d, down); }

    bool grabbed(KeySym key, unsigned modifiers) { return bench::grabbed_elsewhere(d, root, key, modifiers); }

    // Looks until every probe shows the shade; the frozen image and shade times of the slowest monitor.
    Seen wait_overlay(Clock::time_point t0, std::chrono::milliseconds limit = 30s) {
        std::vector<std::vector<Sample>> per(probes.size());
        for (auto end = t0 + limit; Clock::now() < end;) {
            auto s = look();
            bool all = true;
            for (std::size_t i = 0; i < s.size(); ++i) {
                per[i].push_back(s[i]);
                all = all && s[i].covered && shaded(s[i].pixel);
            }
            if (all)
                break;
            std::this_thread::sleep_for(500us);
        }
        Seen worst;
        if (std::getenv("BENCH_DEBUG"))
            for (auto& samples : per)
                if (!samples.empty())
                    std::fprintf(stderr, "probe: %zu looks, last %06lx covered %d\n", samples.size(),
                                 samples.back().pixel, int(samples.back().covered));
        for (auto& samples : per) {
            Seen one = classify(samples, t0);
            if (one.shade < 0)
                return {};
            worst.frozen = std::max(worst.frozen, one.frozen);
            worst.shade = std::max(worst.shade, one.shade);
        }
        return worst;
    }

    // Damage on the topmost window over the first probe and all the windows inside it.
    void watch_overlay() {
        forget_overlay();
        XSync(d, False);
        ::Window top = 0;
        ::Window parent = 0, root_return = 0, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(d, root, &root_return, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i) {
                XWindowAttributes a;
                if (children[i] == own || !XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable)
                    continue;
                auto p = probes.front();
                if (p.x >= a.x && p.x < a.x + a.width && p.y >= a.y && p.y < a.y + a.height)
                    top = children[i];
            }
            XFree(children);
        }
        if (!top)
            return;
        std::vector<::Window> windows{top};
        for (std::size_t i = 0; i < windows.size(); ++i)
            if (XQueryTree(d, windows[i], &root_return, &parent, &children, &n)) {
                windows.insert(windows.end(), children, children + n);
                if (children)
                    XFree(children);
            }
        for (::Window w : windows)
            m_damages.push_back(XDamageCreate(d, w, XDamageReportNonEmpty));
        XSync(d, False);
        drain();
    }
    void forget_overlay() {
        for (Damage damage : m_damages)
            XDamageDestroy(d, damage);
        m_damages.clear();
        XSync(d, False);
        drain();
    }
    bool watching() const { return !m_damages.empty(); }

    // Reads what has arrived; the number of damage reports, each answered by emptying that damage.
    int drain() {
        int damaged = 0;
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == damage_event + XDamageNotify) {
                auto* n = reinterpret_cast<XDamageNotifyEvent*>(&e);
                XDamageSubtract(d, n->damage, None, None);
                ++damaged;
            }
        }
        XFlush(d);
        return damaged;
    }

    struct Motion {
        int frames = 0;       // bursts of damage from the first step until the window is still
        double last = -1;     // the last step to the last paint after it
    };
    // Sixty pointer steps in one second from `from` to `to`, then waits until the window is still.
    Motion steps(Point from, Point to) {
        Motion out;
        const auto start = Clock::now();
        Clock::time_point last_step = start, last_damage{}, last_report{};
        auto note = [&](Clock::time_point now) {
            if (last_report == Clock::time_point{} || now - last_report > 3ms)
                ++out.frames;
            last_report = now;
            last_damage = now;
        };
        auto pump = [&](Clock::time_point until) {
            for (;;) {
                if (drain() > 0)
                    note(Clock::now());
                auto left = until - Clock::now();
                if (left <= 0ms)
                    return;
                pollfd p{ConnectionNumber(d), POLLIN, 0};
                ::poll(&p, 1, int(std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count())));
            }
        };
        for (int k = 1; k <= 60; ++k) {
            pump(start + std::chrono::microseconds(k * 1000000 / 60));
            move(from.x + (to.x - from.x) * k / 60, from.y + (to.y - from.y) * k / 60);
            last_step = Clock::now();
        }
        // Still: nothing painted for a second (a slow frame can take most of one), or 10 s in all.
        for (auto end = last_step + 10s; Clock::now() < end;) {
            pump(Clock::now() + 20ms);
            auto quiet_since = std::max(last_step, last_damage);
            if (Clock::now() - quiet_since > 1s)
                break;
        }
        if (last_damage > last_step)
            out.last = ms(last_damage - last_step);
        return out;
    }

    // Empties the clipboard, so that the next owner's offer is news.
    void clear_clipboard() {
        XSetSelectionOwner(d, clipboard, None, CurrentTime);
        XSync(d, False);
    }
    // Asks the clipboard for its targets until they name image/png.
    bool png_offered(std::chrono::milliseconds limit) {
        for (auto end = Clock::now() + limit; Clock::now() < end;) {
            if (XGetSelectionOwner(d, clipboard) != None) {
                XDeleteProperty(d, own, property);
                XConvertSelection(d, clipboard, targets, property, own, CurrentTime);
                XFlush(d);
                for (auto answer_by = Clock::now() + 2s; Clock::now() < answer_by;) {
                    XEvent e;
                    if (XCheckTypedWindowEvent(d, own, SelectionNotify, &e)) {
                        if (std::getenv("BENCH_DEBUG"))
                            std::fprintf(stderr, "selection notify, property %lu\n", e.xselection.property);
                        if (e.xselection.property == None)
                            break;
                        Atom type;
                        int format;
                        unsigned long count = 0, after = 0;
                        unsigned char* data = nullptr;
                        bool found = false;
                        if (XGetWindowProperty(d, own, property, 0, 1024, True, AnyPropertyType, &type, &format, &count,
                                               &after, &data) == Success && data) {
                            auto* atoms = reinterpret_cast<Atom*>(data);
                            found = format == 32 && std::find(atoms, atoms + count, png) != atoms + count;
                            XFree(data);
                        }
                        if (std::getenv("BENCH_DEBUG"))
                            std::fprintf(stderr, "targets: %lu atoms, format %d, png %d\n", count, format, int(found));
                        if (found)
                            return true;
                        break;
                    }
                    pollfd p{ConnectionNumber(d), POLLIN, 0};
                    ::poll(&p, 1, 1);
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    Display* d;
    ::Window root = 0, own = 0;
    GC gc = nullptr;
    Atom clipboard = 0, targets = 0, png = 0, property = 0;
    int damage_event = 0;
    std::vector<Rect> monitors;
    std::vector<Point> probes;

private:
    unsigned m_look = 0;
    std::vector<Damage> m_damages;
};

// The program under measurement: how it starts, opens its overlay, and which processes are its own.
class Target {
public:
    Target(X& x, std::string binary) : m_x(x), m_binary(std::move(binary)) {}
    bool ours() const { return m_binary != "flameshot"; }
    const char* name() const { return ours() ? "pixmora" : "flameshot"; }

    bool start() {
        if (ours()) {
            fs::path dir = fs::path(std::getenv("XDG_CONFIG_HOME")) / "org.pixmora.Pixmora";
            fs::create_directories(dir);
            std::ofstream(dir / "settings.json") << R"({"welcomeShown": true, "captureCursor": "exclude",
                "afterCapture": {"show": false, "copy": true, "save": false}})";
            m_pid = spawn({m_binary});
            // Each look grabs the key for a moment; looking often would make the program's own grab fail.
            std::this_thread::sleep_for(2s);
            for (int i = 0; i < 90; ++i) {
                if (m_x.grabbed(XK_2, ControlMask | ShiftMask))
                    return true;
                std::this_thread::sleep_for(1s);
            }
            std::fprintf(stderr, "pixmora did not grab its shortcut\n");
            return false;
        }
        // Its daemon, as a session starts it; `flameshot gui` hands its work to it. A second daemon
        // of the same user quits and forwards to the first through files in the temporary folder, even
        // from another display: a folder of this run's own keeps it on this desktop.
        fs::path tmp = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / "flameshot-tmp";
        fs::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        m_pid = spawn({"flameshot"});
        for (int i = 0; i < 100; ++i) {
            if (std::system("dbus-send --session --print-reply --reply-timeout=2000 --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                            "org.freedesktop.DBus.NameHasOwner string:org.flameshot.Flameshot 2>/dev/null | grep -q true") == 0)
                break;
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(1s);
        return true;
    }
    // The user's way in: the program's capture-area shortcut, or the peer's own command.
    Clock::time_point open(bool copy_on_release = false) {
        m_x.move(50, 50);
        auto t0 = Clock::now();
        if (ours()) {
            m_x.key({XK_Control_L, XK_Shift_L, XK_2});
        } else {
            std::vector<std::string> argv{"flameshot", "gui"};
            if (copy_on_release)
                argv.insert(argv.end(), {"--clipboard", "--accept-on-select"});
            m_gui = spawn(argv);
        }
        return t0;
    }
    void reap() {
        bench::reap(m_gui);
        m_gui = 0;
    }
    void cancel() {
        m_x.key({XK_Escape});
        m_x.wait_uncovered();
        reap();
    }
    std::vector<pid_t> processes() const {
        if (ours())
            return process_tree(m_pid);
        std::vector<pid_t> all;
        for (pid_t pid : processes_named("flameshot"))
            for (pid_t p : process_tree(pid))
                if (std::find(all.begin(), all.end(), p) == all.end())
                    all.push_back(p);
        return all;
    }
    pid_t pid() const { return m_pid; }
    void finish() {
        reap();
        stop(m_pid);
        if (!ours())
            for (pid_t pid : processes_named("flameshot"))
                ::kill(pid, SIGTERM);
        m_pid = 0;
    }

private:
    X& m_x;
    std::string m_binary;
    pid_t m_pid = 0, m_gui = 0;
};

struct Series {
    explicit Series(const std::string& what) {
        std::printf("-- %s; load before %s\n", what.c_str(), load().c_str());
        std::fflush(stdout);
    }
    ~Series() {
        std::printf("   load after %s\n", load().c_str());
        std::fflush(stdout);
    }
};

void settle(X& x) {
    x.move(50, 50);
    std::this_thread::sleep_for(300ms);
    x.drain();
}

// Key to overlay, hover and drags with their painted frames, the PNG on the clipboard, and PSS.
void open_series(X& x, Target& t, int runs) {
    Series series(std::string(t.name()) + ": overlay, hover, drags and clipboard, " + std::to_string(x.monitors.size()) +
                  " monitor(s)");
    if (!t.start())
        return;
    std::vector<double> frozen, shade, hover_frames, hover_last, big_frames, big_last, small_frames, small_last, copied;
    bench::Weight weight{-1, -1};
    std::string not_alone;
    const int width = x.monitors.front().w;
    for (int run = 0; run < runs + 1; ++run) {
        const bool counted = run > 0; // the first overlay after start has its own series
        settle(x);
        // The 1000 x 800 selection; the peer copies on release when told to, as ours does by its settings.
        auto t0 = t.open(true);
        Seen seen = x.wait_overlay(t0);
        if (seen.shade < 0) {
            std::fprintf(stderr, "%s: no overlay within 30 s\n", t.name());
            t.cancel();
            continue;
        }
        if (counted) {
            frozen.push_back(seen.frozen);
            shade.push_back(seen.shade);
        }
        x.watch_overlay();
        std::this_thread::sleep_for(300ms);
        x.drain();
        auto hover = x.steps({100, 100}, {1100, 900});
        if (counted) {
            hover_frames.push_back(hover.frames);
            hover_last.push_back(hover.last);
        }
        if (run == runs) {
            std::this_thread::sleep_for(1s);
            const auto own = t.processes();
            weight = bench::weight_of(own);
            not_alone = bench::webkit_elsewhere_warning(bench::webkit_elsewhere(own));
        }
        x.move(100, 100);
        std::this_thread::sleep_for(100ms);
        x.button(true);
        auto big = x.steps({100, 100}, {1100, 900});
        x.clear_clipboard();
        x.drain();
        auto r0 = Clock::now();
        x.button(false);
        bool offered = x.png_offered(10s);
        if (!offered)
            std::fprintf(stderr, "%s: no image/png on the clipboard within 10 s\n", t.name());
        if (counted) {
            big_frames.push_back(big.frames);
            big_last.push_back(big.last);
            copied.push_back(offered ? ms(Clock::now() - r0) : -1);
        }
        x.forget_overlay();
        if (!x.wait_uncovered())
            t.cancel();
        t.reap();

        // The 200 x 150 selection.
        settle(x);
        t0 = t.open();
        seen = x.wait_overlay(t0);
        if (seen.shade < 0) {
            t.cancel();
            continue;
        }
        if (counted) {
            frozen.push_back(seen.frozen);
            shade.push_back(seen.shade);
        }
        x.watch_overlay();
        x.move(100, 100);
        std::this_thread::sleep_for(300ms);
        x.drain();
        x.button(true);
        auto small = x.steps({100, 100}, {300, 250});
        x.button(false);
        if (counted) {
            small_frames.push_back(small.frames);
            small_last.push_back(small.last);
        }
        x.forget_overlay();
        // The program finishes on release; the peer keeps its selection until told.
        if (!t.ours() || !x.wait_uncovered())
            t.cancel();
        t.reap();
    }
    t.finish();
    std::printf("%s (%dx%d per monitor, %zu monitor(s)):\n", t.name(), width, x.monitors.front().h, x.monitors.size());
    row("key -> frozen image visible on every monitor", frozen);
    row("key -> shade painted on every monitor", shade);
    row("hover, 60 steps in 1 s: painted frames", hover_frames, "frames");
    row("hover: last step -> painted", hover_last);
    row("drag 1000x800, 60 steps in 1 s: painted frames", big_frames, "frames");
    row("drag 1000x800: last step -> painted", big_last);
    row("drag 200x150, 60 steps in 1 s: painted frames", small_frames, "frames");
    row("drag 200x150: last step -> painted", small_last);
    row("release (1000x800) -> image/png on the clipboard", copied);
    std::printf("  %-56s %7.1f MB PSS, %.1f MB USS\n", "all its processes, one overlay open", weight.pss, weight.uss);
    if (!not_alone.empty())
        std::printf("%s\n", not_alone.c_str());
}

// Key to overlay after the program lay idle, the first overlay after a fresh start, or beside load.
void open_only_series(X& x, Target& t, int runs, const std::string& what, int idle_seconds) {
    Series series(std::string(t.name()) + ": " + what);
    if (!t.start())
        return;
    std::vector<double> frozen, shade;
    // One overlay first: the fresh start's own cost stays out of these series.
    settle(x);
    x.wait_overlay(t.open());
    t.cancel();
    for (int run = 0; run < runs; ++run) {
        settle(x);
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        auto t0 = t.open();
        Seen seen = x.wait_overlay(t0);
        if (seen.shade < 0)
            std::fprintf(stderr, "%s: no overlay within 30 s\n", t.name());
        frozen.push_back(seen.frozen);
        shade.push_back(seen.shade);
        t.cancel();
    }
    t.finish();
    std::printf("%s, %s:\n", t.name(), what.c_str());
    row("key -> frozen image visible on every monitor", frozen);
    row("key -> shade painted on every monitor", shade);
}

void first_series(X& x, Target& t, int runs) {
    Series series(std::string(t.name()) + ": the first overlay after a fresh start against the next one");
    std::vector<double> first_frozen, first_shade, later_frozen, later_shade;
    for (int run = 0; run < runs; ++run) {
        if (!t.start())
            return;
        std::this_thread::sleep_for(2s);
        for (int k = 0; k < 2; ++k) {
            settle(x);
            Seen seen = x.wait_overlay(t.open());
            if (seen.shade < 0)
                std::fprintf(stderr, "%s: no overlay within 30 s\n", t.name());
            (k == 0 ? first_frozen : later_frozen).push_back(seen.frozen);
            (k == 0 ? first_shade : later_shade).push_back(seen.shade);
            t.cancel();
            std::this_thread::sleep_for(1s);
        }
        t.finish();
        std::this_thread::sleep_for(1s);
    }
    std::printf("%s, first overlay after start:\n", t.name());
    row("first: key -> frozen image visible", first_frozen);
    row("first: key -> shade painted", first_shade);
    row("next: key -> frozen image visible", later_frozen);
    row("next: key -> shade painted", later_shade);
}

// The X server this benchmark runs under: started by an ancestor of this process.
std::vector<pid_t> own_x_server() {
    auto all = all_processes();
    std::vector<pid_t> ancestors;
    for (pid_t p = ::getpid(); p > 1;) {
        ancestors.push_back(p);
        auto it = std::find_if(all.begin(), all.end(), [&](const ProcessEntry& e) { return e.pid == p; });
        p = it == all.end() ? 0 : it->parent;
    }
    std::vector<pid_t> found;
    for (const auto& e : all)
        if (e.name == "Xvfb" && std::find(ancestors.begin(), ancestors.end(), e.parent) != ancestors.end())
            found.push_back(e.pid);
    return found;
}

// Drags on the overlay with perf recording the program's processes and the X server.
void perf_series(X& x, Target& t, int runs, const std::string& output) {
    Series series(std::string(t.name()) + ": perf record -g over " + std::to_string(runs) + " drags of 1000x800");
    if (!t.start())
        return;
    settle(x);
    x.wait_overlay(t.open());
    t.cancel();
    std::string pids;
    for (pid_t p : t.processes())
        pids += (pids.empty() ? "" : ",") + std::to_string(p);
    for (pid_t p : own_x_server())
        pids += "," + std::to_string(p);
    std::vector<int> frames;
    pid_t perf = -1;
    for (int run = 0; run < runs; ++run) {
        settle(x);
        if (x.wait_overlay(t.open(true)).shade < 0)
            break;
        x.move(100, 100);
        std::this_thread::sleep_for(300ms);
        if (perf < 0) {
            perf = spawn({"perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-g", "-p", pids, "-o", output});
            std::this_thread::sleep_for(1s);
        }
        x.watch_overlay();
        x.button(true);
        frames.push_back(x.steps({100, 100}, {1100, 900}).frames);
        x.button(false);
        x.forget_overlay();
        if (!x.wait_uncovered())
            t.cancel();
        t.reap();
    }
    if (perf > 0)
        stop(perf, SIGINT);
    t.finish();
    std::vector<double> f(frames.begin(), frames.end());
    std::printf("%s under perf (processes %s):\n", t.name(), pids.c_str());
    row("drag 1000x800 under perf: painted frames", f, "frames");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: overlay_speed_bench open|idle|first|stress|perf PATH/TO/pixmora|flameshot [RUNS]\n");
        return 2;
    }
    const std::string series = argv[1];
    const std::string target = argv[2] == std::string("flameshot") ? "flameshot" : fs::absolute(argv[2]).string();
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : env_int("BENCH_RUNS", 15);
    // The windows watched belong to other programs and go away when they like: a damage or window
    // gone between two requests is no fault of the measurement.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    X x;
    if (!x.d) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    Target t(x, target);
    if (series == "open") {
        open_series(x, t, runs);
    } else if (series == "idle") {
        const int idle = env_int("BENCH_IDLE_SECONDS", 60);
        std::string what = "key -> overlay after " + std::to_string(idle) + " s idle";
        // Passed on to the program: its overlay windows have let their buffers go at each press.
        if (const int quiet = env_int("PIXMORA_OVERLAY_RELEASE_SECONDS", 0); t.ours() && quiet > 0 && 2 * quiet <= idle)
            what += ", its windows' buffers let go after " + std::to_string(quiet) + " s";
        open_only_series(x, t, runs, what, idle);
    } else if (series == "stress") {
        pid_t stress = spawn({"stress-ng", "--cpu", "8", "--quiet"});
        std::this_thread::sleep_for(5s);
        open_only_series(x, t, runs, "key -> overlay beside stress-ng --cpu 8", 0);
        stop(stress, SIGINT);
    } else if (series == "first") {
        first_series(x, t, runs);
    } else if (series == "perf") {
        const char* out = std::getenv("BENCH_PERF_DATA");
        perf_series(x, t, runs, out ? out : "perf.data");
    } else {
        std::fprintf(stderr, "unknown series %s\n", series.c_str());
        return 2;
    }
    return 0;
}

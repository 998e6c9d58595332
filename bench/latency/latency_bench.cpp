// The program as a user times it: the real binary started with a fresh HOME, a real key press (XTest)
// or button release, and the moment the user can see or use the result, read from outside: the
// overlay's pixels on the screen, the clipboard changing hands, the file closed in the save folder.
// Flameshot 12 is timed the same way in the same run, as whole commands. Memory is the PSS of every
// process of each program. Run inside scripts/xvfb-run.sh --size 3840x2160 --wm --notifications.
//   latency_bench PATH/TO/pixmora [RUNS]

#include "../../tests/support/process_tree.h"
#include "../support/child.h"
#include "../support/xtest.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The -1 defaults mean that nothing was measured; a real duration cannot be negative.
struct Stats {
    double median = -1, min = -1, max = -1;
};
// Takes its own copy, so sorting leaves the caller's values in the order they were measured.
Stats stats(std::vector<double> v) {
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    // An even count takes the mean of the two middle values: 10, 12, 20 and 30 give 16. With 15
    // values it is the eighth.
    double m = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return {m, v.front(), v.back()};
}
// A measurement that never succeeded is still printed, as -1.0 with 0 runs.
void row(const char* what, const std::vector<double>& values) {
    Stats s = stats(values);
    std::printf("  %-58s median %6.1f ms (min %.1f, max %.1f, %zu runs)\n", what, s.median, s.min, s.max, values.size());
}

// The PSS of the processes and everything they started, in MB.
double tree_pss_mb(const std::vector<pid_t>& roots) {
    // PSS splits each shared page among the processes that map it, so adding the processes up does
    // not count a shared library in full for each of them.
    long total = 0;
    for (pid_t root : roots)
        for (pid_t pid : process_tree(root))
            total += pss_kib(pid);
    return double(total) / 1024;
}

// Finds processes by exact name, no matter who started them.
std::vector<pid_t> processes_named(const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& p : all_processes())
        if (p.name == name)
            found.push_back(p.pid);
    return found;
}



// The 1 ms sleep and the time of the condition itself set how finely a result can be timed. The
// condition is tried before the first sleep.
bool until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// One connection both sends the input and watches the results. Only the constructor and destructor
// cope with a null d; main stops before anything else is called on it.
class X {
public:
    X() : d(XOpenDisplay(nullptr)) {
        if (!d)
            return;
        root = DefaultRootWindow(d);
        // A selection is owned by a window, so this one exists just to hold the clipboard. It is
        // never mapped and does not show up in captures.
        own = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
        clipboard = XInternAtom(d, "CLIPBOARD", False);
        int error = 0;
        // The server hands out an extension's event numbers at run time. The base stored here is
        // added to XFixesSelectionNotify when events are compared.
        XFixesQueryExtension(d, &fixes_event, &error);
        // Reports each change of owner, this client's own included, so clipboard_taken has to look
        // at who the new owner is.
        XFixesSelectSelectionInput(d, root, clipboard, XFixesSetSelectionOwnerNotifyMask);
    }
    ~X() {
        if (d)
            XCloseDisplay(d);
    }

    // The value is only compared with an earlier one from the same point, so it is never split
    // into colours. The XImage belongs to the caller and is destroyed here; a failed read gives 0.
    unsigned long pixel(int x, int y) {
        XImage* image = XGetImage(d, root, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return 0;
        unsigned long value = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return value;
    }

    void key(const std::vector<KeySym>& chord) { bench::press(d, chord); }
    void move(int x, int y) { bench::move_pointer(d, x, y); }
    void button(bool down) { bench::left_button(d, down); }

    bool grabbed(KeySym key, unsigned modifiers) { return bench::grabbed_elsewhere(d, root, key, modifiers); }

    // Takes the clipboard for this client, so the next owner is news.
    void take_clipboard() {
        XSetSelectionOwner(d, clipboard, own, CurrentTime);
        // Taking the clipboard causes an owner event for this client as well. The round trip
        // brings it in, so the drain below removes it.
        XSync(d, False);
        drain();
    }
    void drain() {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
        }
    }
    // Waits for another client to become the clipboard's owner.
    bool clipboard_taken(std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            // Events that Xlib has already queued would not wake poll, so the queue is emptied
            // before each wait.
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == fixes_event + XFixesSelectionNotify) {
                    auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(&e);
                    // Owner 0 means that the clipboard was given up, and own is this client's
                    // take_clipboard; neither is a finished copy.
                    if (n->owner != own && n->owner != 0)
                        return true;
                }
            }
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 1);
        }
        return false;
    }

    Display* d;
    ::Window root = 0, own = 0;
    Atom clipboard = 0;
    int fixes_event = 0;
};

// A file closed or moved into the folder.
class FolderWatch {
public:
    // Non-blocking, so that drain ends when no events are left and wait can read after its poll
    // has timed out.
    explicit FolderWatch(const fs::path& folder) : m_folder(folder), m_fd(inotify_init1(IN_NONBLOCK)) {
        // Covers both ways of saving: a file written in place and closed, and one written
        // elsewhere and then renamed into the folder.
        inotify_add_watch(m_fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
    }
    ~FolderWatch() { ::close(m_fd); }
    // Called before each timed run, so events left over from the last file cannot end the next
    // wait.
    void drain() {
        char buffer[4096];
        while (::read(m_fd, buffer, sizeof buffer) > 0) {
        }
    }
    bool wait(std::chrono::milliseconds limit, const std::string& suffix = ".png") {
        auto deadline = Clock::now() + limit;
        // The records are read in place through an inotify_event pointer, so the buffer needs that
        // type's alignment.
        alignas(inotify_event) char buffer[4096];
        while (Clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            ::poll(&p, 1, 5);
            // With nothing to read this returns -1, the loop below does not run, and the deadline
            // is looked at again.
            ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            // One read can return several records of different length. Each is followed by len
            // bytes of name including padding, so the step is the header plus len.
            for (ssize_t at = 0; at < n;) {
                auto* e = reinterpret_cast<inotify_event*>(buffer + at);
                std::string name = e->len ? e->name : "";
                // The name is reserved by an empty file first: only one with content counts.
                std::error_code ec;
                // On an error file_size returns the largest possible number, which would pass the
                // test for content. The error code is therefore checked after it, for a file that
                // has been renamed or removed since the event.
                if (name.ends_with(suffix) && fs::file_size(m_folder / name, ec) > 0 && !ec)
                    return true;
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        return false;
    }

private:
    fs::path m_folder;
    int m_fd;
};

// Replaces the whole settings file and is called before the program is started. XDG_CONFIG_HOME
// must be set. The temporary stream closes the file at the end of its statement.
void write_settings(const std::string& json) {
    fs::path dir = fs::path(std::getenv("XDG_CONFIG_HOME")) / "org.pixmora.Pixmora";
    fs::create_directories(dir);
    std::ofstream(dir / "settings.json") << json;
}

int screen_width(X& x) { return DisplayWidth(x.d, DefaultScreen(x.d)); }
int screen_height(X& x) { return DisplayHeight(x.d, DefaultScreen(x.d)); }

// Each look grabs the key for a moment; looking often would make the program's own grab fail.
bool shortcut_taken(X& x, KeySym key) {
    // The first look waits 3 s; up to 90 more seconds follow with one look each, so a program that
    // never grabs its key costs about a minute and a half.
    std::this_thread::sleep_for(3s);
    for (int i = 0; i < 90; ++i) {
        // Asks about Ctrl+Shift with the key, the same chord the measurements press later.
        if (x.grabbed(key, ControlMask | ShiftMask))
            return true;
        std::this_thread::sleep_for(1s);
    }
    return false;
}

// Pixmora: key press to the overlay painted, then the drag and its PNG on the clipboard.
void ours_overlay_and_clipboard(X& x, const std::string& binary, int runs, std::vector<double>& painted,
                                std::vector<double>& copied, double& overlay_pss) {
    // Only the copy is switched on, so neither a window nor a file adds work between the release
    // and the clipboard.
    write_settings(R"({"welcomeShown": true, "captureCursor": "exclude",
                       "afterCapture": {"show": false, "copy": true, "save": false}})");
    pid_t app = spawn({binary});
    if (!shortcut_taken(x, XK_2)) {
        std::fprintf(stderr, "pixmora did not grab its shortcut\n");
        stop(app);
        return;
    }
    std::this_thread::sleep_for(2s);
    // The probe is the middle of the screen. At 3840 × 2160 that is (1920, 1080), outside the area
    // dragged below, which ends at (1100, 900).
    const int cx = screen_width(x) / 2, cy = screen_height(x) / 2;
    // The first two passes warm up and are not recorded, so 15 runs make 17 passes.
    for (int run = 0; run < runs + 2; ++run) {
        // Parks the pointer away from the probe before its pixel is read.
        x.move(50, 50);
        std::this_thread::sleep_for(300ms);
        // Serves twice: a different value means the overlay is painted, and the same value again
        // means that it is gone.
        unsigned long before = x.pixel(cx, cy);
        auto t0 = Clock::now();
        x.key({XK_Control_L, XK_Shift_L, XK_2});
        bool shown = until([&] { return x.pixel(cx, cy) != before; }, 30s);
        auto t1 = Clock::now();
        if (!shown) {
            std::fprintf(stderr, "overlay not painted\n");
            break;
        }
        if (run >= 2)
            painted.push_back(ms(t1 - t0));
        // Memory is read in the last pass only, while the overlay is open. The paint time is
        // already taken, so the wait does not enter it.
        if (run == runs + 1) {
            std::this_thread::sleep_for(1500ms);
            overlay_pss = tree_pss_mb({app});
        }
        std::this_thread::sleep_for(400ms);
        // 1000 × 800 points from (100, 100).
        x.take_clipboard();
        x.move(100, 100);
        std::this_thread::sleep_for(100ms);
        x.button(true);
        // Ten steps of 100 × 80 points, 16 ms apart, bring the pointer to (1100, 900), so the
        // program sees a moving drag and not a single jump.
        for (int step = 1; step <= 10; ++step) {
            x.move(100 + step * 100, 100 + step * 80);
            std::this_thread::sleep_for(16ms);
        }
        std::this_thread::sleep_for(100ms);
        // Clears what arrived during the drag, so that only an owner change after the release can
        // end the wait.
        x.drain();
        auto r0 = Clock::now();
        x.button(false);
        bool taken = x.clipboard_taken(10s);
        auto r1 = Clock::now();
        if (!taken) {
            std::fprintf(stderr, "no PNG reached the clipboard\n");
            break;
        }
        if (run >= 2)
            copied.push_back(ms(r1 - r0));
        // The next pass reads its starting pixel from the bare background, so the overlay has to
        // be gone first. After 5 s it goes on regardless.
        until([&] { return x.pixel(cx, cy) == before; }, 5s);
        std::this_thread::sleep_for(300ms);
    }
    // Has to run before the program is stopped: under X the owner of the clipboard hands out its
    // content on request. The size printed can be held against the 1000 × 800 drag. An empty
    // string means that no picture could be read.
    std::string png = [&] {
        std::string out;
        if (FILE* p = ::popen("xclip -selection clipboard -t image/png -o 2>/dev/null | identify -format '%wx%h' - 2>/dev/null", "r")) {
            char b[64];
            while (std::fgets(b, sizeof b, p))
                out += b;
            ::pclose(p);
        }
        return out;
    }();
    std::printf("  (the clipboard holds a %s PNG)\n", png.c_str());
    stop(app);
}

// Pixmora: key press to the full-screen PNG closed in the save folder; then idle a minute after its
// last window closed.
void ours_file_and_idle(X& x, const std::string& binary, int runs, std::vector<double>& saved, double& idle_pss,
                        int idle_seconds) {
    fs::path folder = fs::path(std::getenv("HOME")) / "latency-saved";
    fs::create_directories(folder);
    // Only saving is switched on, into a folder of the benchmark's own, so a PNG that appears
    // there comes from the key press.
    write_settings(R"({"welcomeShown": true, "captureCursor": "exclude", "saveFolder": ")" + folder.string() +
                   R"(", "afterCapture": {"show": false, "copy": false, "save": true}})");
    pid_t app = spawn({binary});
    if (!shortcut_taken(x, XK_1)) {
        std::fprintf(stderr, "pixmora did not grab its shortcut\n");
        stop(app);
        return;
    }
    std::this_thread::sleep_for(2s);
    // Made after the folder exists, which inotify needs, and before the first key press, so no
    // file is missed.
    FolderWatch watch(folder);
    std::uintmax_t bytes = 0;
    // Two passes of warm-up again, not recorded.
    for (int run = 0; run < runs + 2; ++run) {
        watch.drain();
        auto t0 = Clock::now();
        x.key({XK_Control_L, XK_Shift_L, XK_1});
        bool done = watch.wait(10s);
        auto t1 = Clock::now();
        if (!done) {
            std::fprintf(stderr, "no file was saved\n");
            break;
        }
        if (run >= 2)
            saved.push_back(ms(t1 - t0));
        std::this_thread::sleep_for(500ms);
        // Empties the folder after each pass, outside the timed part. The size of the last file is
        // kept for the line printed below.
        for (const auto& f : fs::directory_iterator(folder)) {
            bytes = f.file_size();
            fs::remove(f.path());
        }
        // Closes the notifications on the screen, so that the next full-screen capture does not
        // include them.
        std::system("dunstctl close-all >/dev/null 2>&1");
    }
    std::printf("  (each file %ju bytes)\n", bytes);

    // A window shown and closed: an image opened in the editor, then Ctrl+W.
    fs::path image = folder / "shown.png";
    std::system(("convert -size 800x600 gradient:'#204060-#e0e8f0' '" + image.string() + "'").c_str());
    // The launch is only waited for; the memory read later is that of the program started above,
    // so the window is meant to belong to that one.
    pid_t opener = spawn({binary, image.string()});
    ::waitpid(opener, nullptr, 0);
    // Gives the editor time to appear and take the focus, because an XTest key goes to whichever
    // window has it.
    std::this_thread::sleep_for(3s);
    x.key({XK_Control_L, XK_w});
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    // Read after the idle time and before the stop, with the program still running but its window
    // closed.
    idle_pss = tree_pss_mb({app});
    stop(app);
    fs::remove_all(folder);
}

void flameshot(X& x, int runs, std::vector<double>& painted, std::vector<double>& full, double& overlay_pss,
               double& idle_pss, int idle_seconds) {
    // Its daemon, as a session starts it; the commands below hand their work to it.
    pid_t daemon = spawn({"flameshot"});
    std::this_thread::sleep_for(3s);
    const int cx = screen_width(x) / 2, cy = screen_height(x) / 2;
    // One pass more than the runs asked for; the extra one is the first.
    for (int run = 0; run < runs + 1; ++run) {
        x.move(50, 50);
        std::this_thread::sleep_for(300ms);
        unsigned long before = x.pixel(cx, cy);
        // The clock starts before the command does, so the time includes starting its process.
        auto t0 = Clock::now();
        pid_t gui = spawn({"flameshot", "gui"});
        // An overlay that does not appear only leaves this run out. The loop goes on, and the
        // printed number of runs is then lower.
        bool shown = until([&] { return x.pixel(cx, cy) != before; }, 30s);
        auto t1 = Clock::now();
        // The first run starts its daemon too; like ours, it is not counted.
        if (shown && run >= 1)
            painted.push_back(ms(t1 - t0));
        if (run == runs) {
            std::this_thread::sleep_for(1500ms);
            // Looked up by name, so the figure holds whether the overlay belongs to the daemon or
            // to the command just started.
            overlay_pss = tree_pss_mb(processes_named("flameshot"));
        }
        // Closes the overlay so that the command can end; the waitpid below has no time limit.
        x.key({XK_Escape});
        until([&] { return x.pixel(cx, cy) == before; }, 5s);
        std::this_thread::sleep_for(500ms);
        ::waitpid(gui, nullptr, 0);
    }
    fs::path folder = fs::path(std::getenv("HOME")) / "latency-flameshot";
    fs::create_directories(folder);
    FolderWatch watch(folder);
    // Here two passes warm up, as in the file measurement for Pixmora.
    for (int run = 0; run < runs + 2; ++run) {
        watch.drain();
        auto t0 = Clock::now();
        pid_t shot = spawn({"flameshot", "full", "-p", folder.string()});
        // The time is taken when the file is closed, not when the command ends; the command is
        // waited for afterwards, outside the measurement.
        bool done = watch.wait(15s);
        auto t1 = Clock::now();
        ::waitpid(shot, nullptr, 0);
        if (done && run >= 2)
            full.push_back(ms(t1 - t0));
        for (const auto& f : fs::directory_iterator(folder))
            fs::remove(f.path());
    }
    // The same idle time as for Pixmora, so that the two memory figures compare.
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    idle_pss = tree_pss_mb(processes_named("flameshot"));
    stop(daemon);
    // Ends other processes of that name which are still there once the daemon has been stopped.
    for (pid_t pid : processes_named("flameshot"))
        ::kill(pid, SIGTERM);
    fs::remove_all(folder);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: latency_bench PATH/TO/pixmora [RUNS]\n");
        return 2;
    }
    const std::string binary = fs::absolute(argv[1]).string();
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    // The environment can shorten the idle wait for a quick trial. Text that is no number gives 0,
    // so memory is then read without an idle wait.
    const int idle_seconds = std::getenv("PIXMORA_IDLE_SECONDS") ? std::atoi(std::getenv("PIXMORA_IDLE_SECONDS")) : 60;
    X x;
    if (!x.d) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    std::printf("Screen %dx%d, %d runs each (after warm-up runs)\n", screen_width(x), screen_height(x), runs);
    // A plain background: the overlay's shade over it shows at the probe.
    std::system("xsetroot -solid '#c08040'");

    std::vector<double> painted, copied, saved, fs_painted, fs_full;
    // Stays -1 and is printed like that when a measurement gives up before it reads memory.
    double ours_overlay = -1, ours_idle = -1, theirs_overlay = -1, theirs_idle = -1;
    // The three measurements run one after the other, and each stops its program before the next
    // starts, so they do not compete for shortcuts, the clipboard or the processor.
    ours_overlay_and_clipboard(x, binary, runs, painted, copied, ours_overlay);
    ours_file_and_idle(x, binary, runs, saved, ours_idle, idle_seconds);
    flameshot(x, runs, fs_painted, fs_full, theirs_overlay, theirs_idle, idle_seconds);

    std::printf("pixmora:\n");
    row("key press -> overlay painted", painted);
    row("drag released -> PNG on the clipboard, 1000x800", copied);
    row("key press -> full-screen PNG file closed on disk", saved);
    std::printf("  %-58s %6.1f MB PSS\n", ("idle, " + std::to_string(idle_seconds) + " s after the last window closed").c_str(),
                ours_idle);
    std::printf("  %-58s %6.1f MB PSS\n", "overlay open", ours_overlay);
    std::printf("flameshot:\n");
    row("flameshot gui -> overlay painted (whole command)", fs_painted);
    row("flameshot full -p -> PNG file closed (whole command)", fs_full);
    std::printf("  %-58s %6.1f MB PSS\n", ("daemon idle, " + std::to_string(idle_seconds) + " s after its last window").c_str(),
                theirs_idle);
    std::printf("  %-58s %6.1f MB PSS\n", "overlay open", theirs_overlay);
    return 0;
}

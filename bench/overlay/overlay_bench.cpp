// From the capture-area action to every overlay painted with its frozen image, with the phases on
// the way, against `flameshot gui` in the same run; and the memory of all the program's processes
// with the overlay open.

#include "actions/actions.h"
#include "capture/x11.h"
#include "commands.h"
#include "context.h"
#include "framework/app.h"
#include "imaging/codec.h"
#include "lib.h"
#include "settings/settings.h"
#include "shots.h"
#include "transfer_png.h"
#include "../../tests/support/process_tree.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Points at the app on main's stack and does not own it. It is set before the benchmark thread
// starts, and that thread reaches the session and the windows through it.
framework::App* g_app = nullptr;
constexpr int runs = 15;

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Works on its own copy, so the caller's order stays. An even count averages the two middle
// values: 3, 1, 2, 10 gives 2.5. An empty list gives -1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Wall clock rather than Clock, because performance.timeOrigin in the page also counts from the
// Unix epoch; a steady clock's start cannot be compared with it.
double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Probe {
    int x, y;
};

// One probe point in the middle of each monitor, read straight from the X server.
class Screen {
  public:
    Screen() : m_display(XOpenDisplay(nullptr)) {}
    ~Screen() {
        if (m_display)
            XCloseDisplay(m_display);
    }
    // Copies a single pixel of the root window, so each call costs a round trip to the server. A
    // failed read gives 0, which callers compare like any other colour.
    unsigned long pixel(Probe p) {
        XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), p.x, p.y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return 0;
        unsigned long value = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return value;
    }
    // Waits until every probe differs from its value at the start; the time of each, in ms.
    std::vector<double> wait_changed(const std::vector<Probe>& probes, const std::vector<unsigned long>& before,
                                     Clock::time_point start) {
        // -1 stands for "not changed yet" and stays for a probe that never changes before the
        // deadline.
        std::vector<double> when(probes.size(), -1);
        for (auto deadline = start + 10s; Clock::now() < deadline;) {
            bool all = true;
            for (std::size_t i = 0; i < probes.size(); ++i) {
                // The first test spares finished probes another server round trip and keeps their
                // first change time from being overwritten.
                if (when[i] < 0 && pixel(probes[i]) != before[i])
                    when[i] = ms_between(start, Clock::now());
                all = all && when[i] >= 0;
            }
            if (all)
                break;
            // Sets the resolution: a change is noticed up to this pause plus one round of reads
            // late.
            std::this_thread::sleep_for(500us);
        }
        return when;
    }

  private:
    Display* m_display;
};

// The point lies at half the width and a third of the height: a 1920x1080 monitor at (1920, 0)
// gives (2880, 360). If the capture fails, the list is empty.
std::vector<Probe> probes() {
    std::vector<Probe> out;
    auto displays = capture::x11::all_displays(capture::Cursor::Hidden);
    if (displays)
        for (auto& d : *displays)
            out.push_back({int(d.frame.x + d.frame.width / 2), int(d.frame.y + d.frame.height / 3)});
    return out;
}

// Runs the script as a blocking call: the callback fulfils a promise and this thread waits for it.
// A missing window, a script error and a timeout all give "null", which parses as JSON that is not
// an object, so the caller can skip it.
std::string eval(const std::string& label, std::string body) {
    auto window = g_app->get_window(label);
    if (!window)
        return "null";
    // Shared with the callback, so that an answer arriving after the 10 s wait was given up still
    // finds a live promise.
    auto done = std::make_shared<std::promise<std::string>>();
    auto f = done->get_future();
    window->evaluate_script(std::move(body), [done](framework::Result<std::string> r) { done->set_value(r ? *r : "null"); });
    return f.wait_for(10s) == std::future_status::ready ? f.get() : "null";
}

// Copies the labels out inside the callback, so the caller holds no reference into the session. An
// empty list means that no overlay is open.
std::vector<std::string> overlay_labels() {
    std::vector<std::string> labels;
    g_app->state<actions::Session>()->overlay.with([&](const std::optional<actions::Overlay>& o) {
        if (o)
            for (auto& d : o->displays)
                labels.push_back(d.label);
    });
    return labels;
}

// The kernel cuts this name to 15 characters, so "WebKitWebProcess" reads as "WebKitWebProces". A
// process that has gone gives an empty name.
std::string process_name(int pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// PSS in MB per process name.
std::map<std::string, double> pss(const std::vector<int>& pids) {
    std::map<std::string, double> by_name;
    // Processes of the same name add up under one entry: two of 51200 KiB each show as 100 MB.
    for (int pid : pids)
        by_name[process_name(pid)] += double(pss_kib(pid)) / 1024;
    return by_name;
}

// What a process's PSS is made of, in MB: its heap and other private memory, shared-memory
// buffers (pixels shared between processes), mapped libraries and other files.
std::map<std::string, double> pss_kinds(int pid) {
    // In smaps a header line opens each mapping and its figures follow, so the kind found at a
    // header is kept and charged with the Pss line after it.
    std::map<std::string, double> kinds;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, kind = "anonymous";
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        // Compared as a whole word, so that Pss_Dirty: or SwapPss: is not added on top.
        if (first == "Pss:") {
            double kb = 0;
            words >> kb;
            kinds[kind] += kb / 1024;
        } else if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
            std::string perms, offset, device, inode, path;
            words >> perms >> offset >> device >> inode;
            // Takes the rest of the line because a path may hold spaces. An anonymous mapping has
            // none, and path stays empty.
            std::getline(words >> std::ws, path);
            // The first match wins, so a shared-memory name is settled before the search for
            // ".so". Bracketed names other than the heap and stacks, such as [vdso], end up in
            // "other".
            kind = path.empty() || path.starts_with("[heap]") || path.starts_with("[stack") ? "anonymous"
                   : path.starts_with("/memfd:") || path.starts_with("/dev/shm") || path.starts_with("/SYSV")
                       ? "shared buffers"
                   : path.find(".so") != std::string::npos ? "libraries"
                                                           : "other";
        }
    }
    return kinds;
}

void print_pss(const char* who, const std::map<std::string, double>& by_name) {
    double total = 0;
    std::string parts;
    for (auto& [name, mb] : by_name) {
        total += mb;
        // Each part is rounded by itself (41.6 becomes 42) while the total adds the exact values,
        // so the printed parts may not sum to it.
        parts += " " + name + " " + std::to_string(int(mb + 0.5));
    }
    std::printf("%s: PSS with the overlay open %.0f MB (%s )\n", who, total, parts.c_str());
}

// Waits until the session has no overlay and the app no window, for about 4 s at most, then goes
// on regardless. The closing pause lets the desktop come back, since the next run reads its
// starting pixels at once.
void wait_closed() {
    for (int i = 0; i < 400 && (!overlay_labels().empty() || !g_app->window_labels().empty()); ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
}

// Times capture and encoding by direct calls, without a window. Capture gives one sample per run,
// encoding one per display and run, so two monitors yield 15 and 30 samples.
void native_phases() {
    std::vector<double> capture, encode, regular, transfer_bytes;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        auto shots = capture::x11::all_displays(capture::Cursor::Hidden);
        auto t1 = Clock::now();
        if (!shots || shots->empty())
            return;
        capture.push_back(ms_between(t0, t1));
        for (auto& shot : *shots) {
            auto t2 = Clock::now();
            auto png = transfer_png::encode(*shot.image);
            auto t3 = Clock::now();
            if (png)
                transfer_bytes.push_back(double(png->size()) / 1e6);
            (void)imaging::codec::encode(*shot.image, imaging::codec::Format::Png);
            auto t4 = Clock::now();
            encode.push_back(ms_between(t2, t3));
            regular.push_back(ms_between(t3, t4));
        }
    }
    std::printf("capture of every display: median %.1f ms\n", median(capture));
    std::printf("encode per display: transfer PNG %.1f ms (%.2f MB), regular PNG %.1f ms (medians)\n", median(encode),
                median(transfer_bytes), median(regular));
}

void ours() {
    Screen screen;
    auto points = probes();
    std::vector<double> totals;
    std::map<std::string, std::vector<double>> phases;
    for (int run = 0; run < runs; ++run) {
        std::vector<unsigned long> before;
        for (auto p : points)
            before.push_back(screen.pixel(p));
        // Both clocks are read back to back, so they mark the same moment: the epoch value places
        // the page's marks, the steady one times the probes.
        double t0_epoch = epoch_ms();
        auto t0 = Clock::now();
        actions::run(*g_app, actions::Action::CaptureArea);
        auto when = screen.wait_changed(points, before, t0);
        // The slowest monitor decides: 180 and 240 ms count as 240.
        totals.push_back(*std::ranges::max_element(when));
        // Where the time went, from the page's own clock (its marks; requests to our scheme leave
        // no resource timing): window built and page started, page script run, info answered,
        // image fetched, decoded and the window asked to show; the rest is mapping and painting.
        for (const auto& label : overlay_labels()) {
            std::string r = eval(label, R"(
                const m = Object.fromEntries(performance.getEntriesByType("mark").map(e => [e.name, e.startTime]));
                const n = performance.getEntriesByType("navigation")[0];
                return { origin: performance.timeOrigin, script: n ? n.domContentLoadedEventEnd : null,
                         info: m["overlay-info"], fetched: m["shot-fetched"], decoded: m["overlay-decoded"],
                         ready: m["overlay-ready"] };)");
            // With exceptions off, a bad answer becomes a discarded value, which the is_object
            // test below turns away.
            auto j = nlohmann::json::parse(r, nullptr, false);
            // Indexing a missing key of this non-const object yields null, so a page that has not
            // set its ready mark is skipped.
            if (!j.is_object() || !j["ready"].is_number() || !j["script"].is_number())
                continue;
            // Moves the page's zero point onto the action's time line. With the page started 60 ms
            // after the action and its script done at 45 on its own clock, at("script") is 105 and
            // phase 2 is 45.
            double origin = j["origin"].get<double>() - t0_epoch;
            auto at = [&](const char* k) { return origin + j[k].get<double>(); };
            // The leading digits keep the phases in order when printed, as the map sorts by key.
            // Each display's page adds a sample of its own.
            phases["1 window built, page started"].push_back(origin);
            phases["2 page script run"].push_back(at("script") - origin);
            phases["3 info answered"].push_back(at("info") - at("script"));
            phases["4 image transfer"].push_back(at("fetched") - at("info"));
            phases["5 image decode"].push_back(at("decoded") - at("fetched"));
            // Unlike phases 1 to 5, this is the whole time since the action and not a step to add
            // to them.
            phases["6 ready asked (from the action)"].push_back(at("ready"));
            phases["7 shown and painted after ready"].push_back(totals.back() - at("ready"));
        }
        // Cancelling goes through one label only; wait_closed then watches for all the overlays to
        // be gone.
        if (auto labels = overlay_labels(); !labels.empty())
            actions::finish_overlay(*g_app, labels.front(), actions::Selection{actions::Selection::Cancel{}});
        wait_closed();
    }
    // A run whose overlay did not paint within the probe's 10 s counts as 10 s, not as nothing.
    for (double& t : totals)
        if (t < 0)
            t = 10000;
    std::printf("pixmora: action to every overlay painted: median %.0f ms (min %.0f, max %.0f; %d monitors)\n",
                median(totals), *std::ranges::min_element(totals), *std::ranges::max_element(totals), int(points.size()));
    for (auto& [name, values] : phases)
        std::printf("  %s: median %.0f ms\n", name.c_str(), median(values));

    actions::run(*g_app, actions::Action::CaptureArea);
    screen.wait_changed(points, std::vector<unsigned long>(points.size(), ~0ul), Clock::now());
    std::this_thread::sleep_for(1500ms);
    // Taken once, so the total and the breakdown per process cover the same processes, this one
    // included.
    const auto tree = process_tree(getpid());
    print_pss("pixmora", pss(tree));
    for (int pid : tree) {
        std::string parts;
        for (auto& [kind, mb] : pss_kinds(pid))
            parts += " " + kind + " " + std::to_string(int(mb + 0.5));
        std::printf("  %s:%s\n", process_name(pid).c_str(), parts.c_str());
    }
    if (auto labels = overlay_labels(); !labels.empty())
        actions::finish_overlay(*g_app, labels.front(), actions::Selection{actions::Selection::Cancel{}});
    wait_closed();
}

void flameshot() {
    Screen screen;
    auto points = probes();
    std::vector<double> totals;
    std::map<std::string, double> memory;
    // One run more than is counted: run 0 is printed apart, which leaves 15 for the median.
    for (int run = 0; run < runs + 1; ++run) {
        std::vector<unsigned long> before;
        for (auto p : points)
            before.push_back(screen.pixel(p));
        // Taken before the fork, so creating the process and loading the program are part of the
        // time, as they are for a user's command.
        auto t0 = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            execlp("flameshot", "flameshot", "gui", static_cast<char*>(nullptr));
            // Reached only if the exec fails. _exit leaves the output buffers and exit handlers
            // copied from the parent alone.
            _exit(127);
        }
        auto when = screen.wait_changed(points, before, t0);
        // The first run also starts its daemon; it is reported apart.
        if (run == 0)
            std::printf("flameshot gui, first run with its daemon starting: %.0f ms\n", *std::ranges::max_element(when));
        else
            totals.push_back(*std::ranges::max_element(when));
        // Memory is read in the last run, after its time is recorded and before Escape closes the
        // overlay.
        if (run == runs) {
            std::this_thread::sleep_for(1500ms);
            std::vector<int> all;
            for (auto& entry : std::filesystem::directory_iterator("/proc")) {
                std::ifstream comm(entry.path() / "comm");
                std::string name;
                // Entries without a comm file fail the read first, so stoi is not given names such
                // as "sys". Every process of this name counts, whoever started it.
                if (std::getline(comm, name) && name == "flameshot")
                    all.push_back(std::stoi(entry.path().filename()));
            }
            memory = pss(all);
        }
        std::system("xdotool key Escape");
        std::this_thread::sleep_for(800ms);
        // Ends a process that outlived Escape. Until waitpid collects it, an exited child keeps
        // its pid, so the signal cannot reach a stranger; hence this order.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::printf("flameshot gui: to its overlay painted: median %.0f ms (min %.0f, max %.0f)\n", median(totals),
                *std::ranges::min_element(totals), *std::ranges::max_element(totals));
    print_pss("flameshot", memory);
}

} // namespace

int main() {
    // The process id keeps runs side by side apart, and the settings file in here keeps the user's
    // own out of the measurement.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pixmora-overlay-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto app = pixmora_lib::assemble({
        .left_out = {pixmora_lib::Part::Tray, pixmora_lib::Part::Hotkeys, pixmora_lib::Part::Welcome},
        .settings_file = dir / "settings.json",
    });
    if (!app) {
        std::fprintf(stderr, "cannot start: %s\n", app.error().c_str());
        return 1;
    }
    g_app = &*app;
    // A thread of its own, because the main thread stays in app->run while the benchmark sleeps
    // and waits for pages to answer.
    std::thread([dir] {
        // A desktop with something on it: a photograph-like area, text and flat areas, as screens
        // have (a plain colour would make the frozen image unrealistically cheap to carry).
        std::string backdrop = (dir / "backdrop.png").string();
        std::string text;
        {
            std::ifstream source(__FILE__);
            std::string line;
            for (int n = 0; n < 160 && std::getline(source, line); ++n) {
                // The text goes between single quotes in a shell command, which a quote would end;
                // the other three have a special meaning in ImageMagick's annotate text.
                std::erase_if(line, [](char c) { return c == '\'' || c == '\\' || c == '@' || c == '%'; });
                text += line + "\n";
            }
        }
        std::string command = "convert -size 3840x2160 xc:'#e8e4dc' \\( -size 1400x900 plasma:fractal \\) -geometry +150+150 "
                              "-composite -fill '#202020' -font DejaVu-Sans -pointsize 13 -annotate +1700+60 '" + text +
                              "' -annotate +2800+60 '" + text + "' " + backdrop;
        // The viewer stays for the run: the root keeps its picture only while it lives.
        command += " && (display -window root " + backdrop + " >/dev/null 2>&1 &) && sleep 3";
        // The viewer runs in the background, so its failure does not show here; a failed convert
        // does, and a flat colour then takes the picture's place.
        if (std::system(command.c_str()) != 0)
            std::system("xsetroot -solid '#c08040'");
        std::this_thread::sleep_for(1s);
        // Ours first: the phases below leave freed frames in this process's heap.
        ours();
        native_phases();
        flameshot();
        // Comes before the exit, since this detached thread may be cut off once the main thread
        // leaves app->run.
        std::filesystem::remove_all(dir);
        g_app->exit(0);
    }).detach();
    app->run([](framework::App&, framework::RunEvent& event) {
        // Refuses an exit request that carries no code, so that closing the overlay windows
        // between runs does not end the program.
        if (event.kind == framework::RunEvent::Kind::ExitRequested && !event.exit_code)
            event.prevent_exit();
    });
}

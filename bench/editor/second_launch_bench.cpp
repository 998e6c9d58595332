// A second launch with a 16000 × 16000 PNG, timed from outside: from the moment the second process
// is started until the running program's editor window is mapped (the editor's page is what shows
// that the image is loading), and until the second process has exited (its hand-over). Each run
// starts the program afresh and lets its start settle, so the editor is shown for the first time,
// and waits for the decode to finish before the program is ended.
// Run inside scripts/xvfb-run.sh, e.g.
//   scripts/xvfb-run.sh -- build/bench/editor/second_launch_bench build/src/pixmora [RUNS]

#include "imaging/codec.h"

#include "../support/child.h"
#include "../support/figures.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The decoded picture takes 16000 × 16000 × 4 = 1,024,000,000 bytes. The same number is written
// out in decoded_line below, so the two have to change together.
constexpr std::uint32_t side = 16000;
constexpr const char* editor_title = "Pixmora";
// Searched for as plain text in the program's log, so it must match the wording the program
// prints.
constexpr const char* decoded_line = "Bild geöffnet: 16000 × 16000";

using bench::load;
using bench::median;
using bench::ms;

// The condition is tried before the first sleep, so one that already holds returns at once. The
// deadline is looked at only between tries: a slow condition can run past the limit, and a limit
// of zero returns false without trying.
bool until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Flat tiles with a thin grid: the file stays small, the decoded image is 1 GB.
bool write_picture(const fs::path& path) {
    imaging::Image image;
    image.width = image.height = side;
    image.pixels.resize(std::size_t(side) * side * 4);
    for (std::uint32_t y = 0; y < side; ++y)
        for (std::uint32_t x = 0; x < side; ++x) {
            std::uint8_t* p = &image.pixels[(std::size_t(y) * side + x) * 4];
            const bool grid = x % 500 == 0 || y % 500 == 0;
            // The tile number x / 500 runs from 0 to 31, so the largest shade is 31 × 8 = 248 and
            // still fits a byte. At x = 1250 the tile is 2 and red is 16.
            p[0] = grid ? 0 : std::uint8_t(x / 500 * 8);
            p[1] = grid ? 0 : std::uint8_t(y / 500 * 8);
            p[2] = grid ? 0 : 160;
            p[3] = 255;
        }
    auto png = imaging::codec::encode(image, imaging::codec::Format::Png);
    if (!png)
        return false;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any launch opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    return true;
}

// Reads the whole log from the start on each call. A log that does not exist yet gives 0, and a
// line holding the text twice counts once.
int lines_with(const fs::path& log, const std::string& text) {
    std::ifstream in(log);
    int count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(text) != std::string::npos;
    return count;
}

// Watches the display as a client of its own, so the moment of mapping is taken without help from
// the program. The connection is opened and closed with the object; a null d means there is no
// display, and the other methods must not be called then.
class X {
public:
    X() : d(XOpenDisplay(nullptr)) {
        if (d) {
            root = DefaultRootWindow(d);
            // Asks for events about direct children of the root, which is where a top-level window
            // sits as long as no window manager reparents it.
            XSelectInput(d, root, SubstructureNotifyMask);
        }
    }
    ~X() {
        if (d)
            XCloseDisplay(d);
    }
    // The editor's top-level window: its title, and larger than the tray icon that carries it too.
    bool is_editor(::Window w) {
        XWindowAttributes a;
        // Only a window that is small both ways is turned away: 48 × 48 is refused, 49 × 48 goes
        // on to the title check.
        if (!XGetWindowAttributes(d, w, &a) || (a.width <= 48 && a.height <= 48))
            return false;
        char* name = nullptr;
        bool match = false;
        // Xlib allocates the name, so it is copied for the comparison and then given back with
        // XFree.
        if (XFetchName(d, w, &name) && name) {
            match = std::string(name) == editor_title;
            XFree(name);
        }
        return match;
    }
    void drain() {
        // The round trip brings in the events of everything the server has handled so far, so the
        // loop below discards them too and not just those already queued.
        XSync(d, False);
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
        }
    }
    // When the editor is next mapped, within the limit.
    std::optional<Clock::time_point> next_map(std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            // Xlib may have read events from the socket into its own queue already, and poll would
            // not report those. The queue is therefore emptied before each wait.
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                // Taken before is_editor, whose questions to the server would otherwise be counted
                // in the result.
                auto at = Clock::now();
                if (e.type == MapNotify && is_editor(e.xmap.window))
                    return at;
            }
            // Wakes as soon as the server sends something; the 50 ms only make sure that the
            // deadline is looked at on a quiet display.
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 50);
        }
        return std::nullopt;
    }
    Display* d;
    ::Window root = 0;
};

// Both are milliseconds since the second process was started. -1 stands for not measured, and
// one_run tests for it by the sign.
struct Run {
    double mapped = -1, handed_over = -1;
};

// The log grows over all runs, so opened carries the number of decoded lines it held before this
// launch. With two lines from earlier runs, the decode is over once a third appears.
std::optional<Run> one_run(X& x, const std::string& binary, const fs::path& file, const fs::path& log, int opened) {
    // Throws away windows mapped during the program's start, which next_map would otherwise look
    // at first.
    x.drain();
    auto t0 = Clock::now();
    pid_t second = bench::spawn({binary, file.string()});
    auto mapped = x.next_map(60s);
    Run run;
    int status = 0;
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
        // With WNOHANG this returns 0 while the process runs and its pid once it has ended, which
        // also reaps it.
        if (::waitpid(second, &status, WNOHANG) == second) {
            run.handed_over = ms(Clock::now() - t0);
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (run.handed_over < 0) {
        bench::stop(second);
        std::fprintf(stderr, "the second launch did not end\n");
        return std::nullopt;
    }
    if (!mapped) {
        std::fprintf(stderr, "the editor was not shown (second launch status %d)\n", status);
        return std::nullopt;
    }
    run.mapped = ms(*mapped - t0);
    // Both times are already taken here, so a decode that is too slow is only reported and the run
    // still counts.
    if (!until([&] { return lines_with(log, decoded_line) > opened; }, 120s))
        std::fprintf(stderr, "the image was not decoded within two minutes\n");
    return run;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH/TO/pixmora [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string binary = fs::absolute(argv[1]).string();
    // Text that is no number becomes 0 in atoi and is raised to one run.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    X x;
    if (!x.d) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    // The process id keeps two benchmarks running side by side out of each other's folder.
    const fs::path work = fs::temp_directory_path() / ("second-launch-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    // Written before the first start, so the program finds the welcome marked as shown.
    if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
        fs::create_directories(fs::path(config) / "org.pixmora.Pixmora");
        std::ofstream(fs::path(config) / "org.pixmora.Pixmora" / "settings.json") << R"({"welcomeShown": true})";
    }
    const fs::path file = work / "big.png", log = work / "pixmora.log";
    std::printf("making a %u × %u PNG …\n", side, side);
    std::fflush(stdout);
    if (!write_picture(file)) {
        std::fprintf(stderr, "cannot encode the picture\n");
        return 1;
    }

    std::vector<double> mapped, handed_over;
    for (int i = 1; i <= runs; ++i) {
        pid_t program = ::fork();
        if (program == 0) {
            // Appending keeps the lines of earlier runs, which is why one_run compares counts and
            // does not just look for the text.
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The program's start settles first; a launch during it would be timed with it.
        std::this_thread::sleep_for(8s);
        // The log is counted while the arguments are evaluated, so before the second launch
        // starts.
        auto run = one_run(x, binary, file, log, lines_with(log, decoded_line));
        // Comes before the result is checked, so a failed run does not leave the program running
        // either.
        bench::stop(program);
        if (!run)
            break;
        mapped.push_back(run->mapped);
        handed_over.push_back(run->handed_over);
        std::printf("run %2d: editor mapped %.0f ms, second launch ended %.0f ms (load %s)\n", i, run->mapped,
                    run->handed_over, load().c_str());
        std::fflush(stdout);
    }
    std::printf("\n`pixmora big.png` (%u × %u) → editor window mapped: median %.0f ms; second launch ended: median "
                "%.0f ms (%zu runs, load %s)\n",
                side, side, median(mapped), median(handed_over), mapped.size(), load().c_str());
    // A failed run ends the loop early and leaves fewer values than runs asked for. The work
    // folder with its log is then kept for a look, and the exit status is 1.
    const bool complete = mapped.size() == std::size_t(runs);
    if (complete)
        fs::remove_all(work);
    else
        std::fprintf(stderr, "the program's log: %s\n", log.c_str());
    return complete ? 0 : 1;
}

// Start-up and window costs of the web-view windows, and the memory of all the program's processes.
//
// startup_bench            runs every measurement and prints medians
// startup_bench --first    (internal) one process: start to the first page loaded, in ms

#include "context.h"
#include "framework/app.h"
#include "../../tests/support/own_path.h"
#include "../../tests/support/process_tree.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Set in main before the measuring thread starts; the functions below reach the app through it
// from that thread.
framework::App* g_app = nullptr;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 1, 2, 4, 9 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Turns the callback into a blocking call of at most 30 seconds. The callback shares ownership of
// the promise, because it may still run after a timeout has ended this function.
std::string eval(const framework::Window& w, std::string body) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto f = done->get_future();
    w.evaluate_script(std::move(body), [done](framework::Result<std::string> r) { done->set_value(r ? *r : "error"); });
    return f.wait_for(30s) == std::future_status::ready ? f.get() : "timeout";
}

// Built, its page routed (data-view set), and two frames painted.
double open_and_paint(const std::string& label) {
    // The clock starts before the window is built, so creation counts as well as loading and
    // painting.
    auto start = Clock::now();
    framework::WindowOptions options;
    options.label = label;
    options.width = 900;
    options.height = 600;
    auto w = g_app->build_window(options);
    if (!w)
        return -1;
    // The script answers false until the page carries this window's label and has data-view set,
    // and the loop then asks again after 1 ms. Comparing the label keeps a page that still belongs
    // to another label from ending the wait.
    for (int i = 0; i < 2000; ++i) {
        std::string r = eval(*w, "if (!window.__PIXMORA__ || window.__PIXMORA__.label !== " + nlohmann::json(label).dump() +
                                     " || !document.documentElement.dataset.view) return false;"
                                     "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                                     "return true;");
        if (r == "true")
            break;
        std::this_thread::sleep_for(1ms);
    }
    return ms_since(start);
}

struct Memory {
    double rss_mb = 0, pss_mb = 0;
    int processes = 0;
};

// Sums over this process and its descendants. RSS counts a shared page once in every process that
// maps it, while PSS splits it among them, so the PSS total is the fairer figure for the whole
// tree.
Memory memory() {
    Memory m;
    for (int pid : process_tree(getpid())) {
        // A process that has ended or can't be read leaves the stream failed, so it adds no memory
        // and isn't counted.
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string key;
        double kb;
        std::string unit;
        bool any = false;
        // Reads one key per line. The address-range header and the unused fields fall to the last
        // branch, which drops the rest of their line. Values are in kB, so 2048 adds 2 MB.
        while (in >> key) {
            if (key == "Rss:" && in >> kb >> unit) {
                m.rss_mb += kb / 1024;
                any = true;
            } else if (key == "Pss:" && in >> kb >> unit) {
                m.pss_mb += kb / 1024;
            } else {
                in.ignore(1 << 20, '\n');
            }
        }
        m.processes += any;
    }
    return m;
}

void settle() { std::this_thread::sleep_for(1500ms); }

void destroy_all() {
    for (auto& label : g_app->window_labels())
        (void)g_app->get_window(label)->destroy();
    // Waits up to 2 seconds (200 times 10 ms) for the labels to disappear, since a window may stay
    // listed for a while after destroy().
    for (int i = 0; i < 200 && !g_app->window_labels().empty(); ++i)
        std::this_thread::sleep_for(10ms);
}

// Start to first page, in fresh processes; run before this process takes the single-instance name.
void first_page_runs() {
    std::vector<double> first;
    const std::string self = own_path();
    for (int i = 0; i < 5; ++i) {
        std::string cmd = self + " --first";
        FILE* p = popen(cmd.c_str(), "r");
        double ms = -1;
        // Only a run that printed a number becomes a sample; the count printed at the end shows
        // how many did.
        if (p && std::fscanf(p, "%lf", &ms) == 1)
            first.push_back(ms);
        // pclose waits for the child to end, so runs don't overlap and slow each other.
        if (p)
            pclose(p);
    }
    std::printf("process start to first page loaded: median %.0f ms (%zu runs)\n", median(first), first.size());

}

// The order matters: idle memory is read before any window exists, and the cold time must come
// from the first window, which starts the web process that later ones share.
int bench_main() {
    Memory idle = memory();
    std::printf("idle, no window: %d processes, RSS %.0f MB, PSS %.0f MB\n", idle.processes, idle.rss_mb, idle.pss_mb);

    double cold = open_and_paint("editor");
    settle();
    Memory one = memory();
    std::printf("first window (new web process): %.0f ms\n", cold);
    std::printf("one window: %d processes, RSS %.0f MB, PSS %.0f MB\n", one.processes, one.rss_mb, one.pss_mb);
    open_and_paint("thumbnail");
    open_and_paint("settings");
    settle();
    Memory three = memory();
    std::printf("three windows: %d processes, RSS %.0f MB, PSS %.0f MB\n", three.processes, three.rss_mb, three.pss_mb);

    for (bool warm : {true, false}) {
        g_app->keep_spare_view(warm);
        std::vector<double> times;
        for (int i = 0; i < 9; ++i) {
            // This pause lies outside the timed span, so it doesn't raise the warm figures.
            if (warm)
                std::this_thread::sleep_for(600ms); // the spare loads in the background
            std::string label = "pin-" + std::to_string(100 + i);
            times.push_back(open_and_paint(label));
            (void)g_app->get_window(label)->destroy();
        }
        std::printf("new window painted, %s: median %.0f ms (min %.0f, max %.0f)\n",
                    warm ? "warm spare view" : "no spare view", median(times),
                    *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()));
    }
    destroy_all();
    return 0;
}

// Age is the uptime minus the start time, which the kernel gives in clock ticks since boot. With
// 100 ticks a second, an uptime of 500.25 s and a start at tick 50000 give 250 ms.
double process_age_ms() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    // The second field is the program name in parentheses and may itself hold spaces or brackets,
    // so counting starts after the last closing one.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 19; ++i)
        rest >> field; // fields 3..21
    unsigned long long start_ticks;
    rest >> start_ticks;
    std::ifstream uptime("/proc/uptime");
    double up;
    uptime >> up;
    return (up - double(start_ticks) / sysconf(_SC_CLK_TCK)) * 1000;
}

} // namespace

int main(int argc, char** argv) {
    bool first_only = argc > 1 && std::string(argv[1]) == "--first";
    if (!first_only) {
        std::printf("startup bench (software rendering under Xvfb; one web process for all views)\n");
        first_page_runs();
    }
    framework::Builder builder;
    auto app = builder.build(pixmora_lib::build_context(pixmora_lib::embedded_assets));
    if (!app) {
        std::fprintf(stderr, "cannot start: %s\n", app.error().c_str());
        return 1;
    }
    g_app = &*app;
    // The measurements block on script results, so they run beside the main thread, which has to
    // keep the event loop going.
    std::thread([first_only] {
        int rc = 0;
        if (first_only) {
            // Read before the window's own clock starts, so the two spans add up without overlap:
            // 120 ms and 300 ms print as 420.0.
            double before = process_age_ms();
            double ms = open_and_paint("editor");
            std::printf("%.1f\n", before + ms);
            // Output to a pipe is buffered, so it is pushed out before exit() for the parent,
            // which reads this number in first_page_runs.
            std::fflush(stdout);
        } else {
            rc = bench_main();
        }
        g_app->exit(rc);
    }).detach();
    // Exit requests without a code are refused, which keeps the loop alive while the bench has no
    // window open. A request that carries a code goes through.
    app->run([](framework::App&, framework::RunEvent& e) {
        if (e.kind == framework::RunEvent::Kind::ExitRequested && !e.exit_code)
            e.prevent_exit();
    });
}

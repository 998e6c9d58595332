// Inside the running program: a full-screen capture saved as PNG (from the action to the file
// closed) and a 1000 x 800 area from finishing the overlay to the PNG on the clipboard.
//   pixmora_workflow_bench [RUNS]
// Prints the medians in milliseconds; run.sh sets the peers beside them.

#include "actions/actions.h"
#include "capture/x11.h"
#include "lib.h"
#include "settings/settings.h"
#include "shots.h"

#include "framework/main_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int bench(framework::App& app, int runs) {
    auto store = app.state<settings::Store>();
    auto shots = app.state<shots::Shots>();
    fs::path folder = fs::temp_directory_path() / ("pixmora-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    settings::Settings s = store->get();
    s.custom_save_folder = folder;
    s.save_format = settings::SaveFormat::Png;
    s.capture_cursor = settings::CursorCapture::Exclude;
    s.after_capture = {false, false, true};
    if (!store->set(s)) {
        std::fprintf(stderr, "settings not stored\n");
        return 1;
    }

    std::vector<double> full;
    for (int i = 0; i < runs + 2; ++i) {
        auto start = Clock::now();
        auto done = actions::capture_fullscreen(app);
        double took = ms_since(start);
        if (!done) {
            std::fprintf(stderr, "capture failed: %s\n", done.error().c_str());
            return 1;
        }
        if (i >= 2) // two warm-up runs, as the peers get
            full.push_back(took);
    }
    std::uintmax_t bytes = 0;
    for (const auto& f : fs::directory_iterator(folder))
        bytes = f.file_size();

    s.after_capture = {false, true, false};
    (void)store->set(s);
    std::vector<double> area;
    for (int i = 0; i < runs + 2; ++i) {
        if (auto started = actions::start_overlay(app, actions::OverlayMode::Area); !started) {
            std::fprintf(stderr, "overlay failed: %s\n", started.error().c_str());
            return 1;
        }
        auto overlay = app.state<actions::Session>()->overlay.get();
        if (!overlay)
            return 1;
        // A user's drag takes a while: the pages have loaded and painted the frozen screen by the
        // time it ends, so their loading does not count against the finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        auto before = shots->current();
        std::string label = overlay->displays.front().label;
        auto start = Clock::now();
        (void)framework::run_on_main_and_wait([&] {
            actions::finish_overlay(app, label, actions::Selection{actions::Selection::Area{{100, 100, 1000, 800}}});
        });
        // The shot becomes current only after the clipboard holds the PNG.
        while (true) {
            auto now = shots->current();
            if (now && (!before || now->id != before->id))
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        double took = ms_since(start);
        if (i >= 2)
            area.push_back(took);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("full screen to PNG file (in the program): median %.1f ms, %ju bytes\n", median(full), bytes);
    std::printf("area 1000x800 finish to PNG on the clipboard: median %.1f ms\n", median(area));
    fs::remove_all(folder);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    auto app = pixmora_lib::assemble({
        .left_out = {pixmora_lib::Part::Tray, pixmora_lib::Part::Hotkeys, pixmora_lib::Part::Welcome},
        .after_setup = [runs](framework::App& app) -> framework::Result<void> {
            std::thread([app, runs]() mutable { app.exit(bench(app, runs)); }).detach();
            return framework::Result<void>{};
        },
    });
    if (!app) {
        std::fprintf(stderr, "cannot start: %s\n", app.error().c_str());
        return 1;
    }
    app->run([](framework::App&, framework::RunEvent& event) {
        if (event.kind == framework::RunEvent::Kind::ExitRequested && !event.exit_code)
            event.prevent_exit();
    });
}

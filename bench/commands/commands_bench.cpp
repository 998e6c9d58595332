// Images through the command bridge, timed from the page's call to its reply: a 4K PNG exported
// to the clipboard and fetched with shot_png, and the longest stall of the main loop while a 4K
// export and a dropped 20 MB file are handled. The peer is xclip putting the same PNG on the
// clipboard as a whole command.

#include "commands.h"
#include "lib.h"
#include "framework/app.h"
#include "framework/main_thread.h"
#include "imaging/codec.h"

#include "../../tests/support/page_eval.h"

#include <nlohmann/json.hpp>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace commands_bench {
// Runs the assembled program with its own page assets and measures image traffic between page and
// native code from a second thread, while the main loop keeps serving the page. run_benchmark
// sends scripts into the editor page, which times each call itself and returns the milliseconds.
// Meanwhile tick records the main loop's gaps in two atomics, which the benchmark thread clears
// with reset_stall before a call and reads after it. The benchmark's return value is passed to the
// app's exit.
extern const framework::AssetTable bridge_assets;
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

framework::App* g_app = nullptr;
std::atomic<long long> g_last_tick{0};
std::atomic<long long> g_worst_gap{0};

long long now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Ticks on the main loop every millisecond; the longest gap between ticks is the longest stall.
gboolean tick(gpointer) {
    long long t = now_us();
    // Before the first reset g_last_tick is 0, so the first gap is the clock's whole reading and
    // means nothing until reset_stall clears it. Gaps include the timer's own interval, so an idle
    // loop shows about 1 ms.
    long long gap = t - g_last_tick.exchange(t);
    long long worst = g_worst_gap.load();
    // A failed exchange reloads worst, so the loop tries again only while this gap is still the
    // larger, even if the other thread has reset the value meanwhile.
    while (gap > worst && !g_worst_gap.compare_exchange_weak(worst, gap)) {
    }
    return G_SOURCE_CONTINUE;
}

void reset_stall() {
    // The tick time is renewed first: a tick landing between the two stores then measures from
    // now, and its gap is cleared by the second store.
    g_last_tick = now_us();
    g_worst_gap = 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

imaging::ImagePtr screen_like_4k() {
    auto image = std::make_shared<imaging::Image>();
    image->width = 3840;
    image->height = 2160;
    image->pixels.resize(std::size_t(3840) * 2160 * 4);
    std::mt19937 random(3);
    for (std::size_t y = 0; y < 2160; ++y)
        for (std::size_t x = 0; x < 3840; ++x) {
            std::uint8_t* p = &image->pixels[(y * 3840 + x) * 4];
            // Blocks of 7 by 13 pixels qualify when their column and row numbers add up to a
            // multiple of five, and about a third of their pixels turn dark. x = 35, y = 0 gives 5
            // and qualifies; x = 7 gives 1, and random is not called.
            bool text = (x / 7 + y / 13) % 5 == 0 && random() % 3 == 0;
            p[0] = text ? 20 : static_cast<std::uint8_t>(200 + x % 40);
            p[1] = text ? 20 : static_cast<std::uint8_t>(210 + y % 30);
            p[2] = text ? 30 : 230;
            p[3] = 255;
        }
    return image;
}

int run_benchmark() {
    framework::WindowOptions options;
    options.label = "editor";
    options.width = 400;
    options.height = 300;
    auto window = g_app->build_window(options);
    if (!window)
        return 1;
    (void)wait_for_page(*window, "document.documentElement.dataset.ready === 'true'");
    auto image = screen_like_4k();
    auto png = imaging::codec::encode(*image, imaging::codec::Format::Png);
    if (!png)
        return 1;
    auto shots = g_app->state<shots::Shots>();
    auto info = shots->insert(*png, image, "image/png", 1);
    std::printf("4K PNG: %zu bytes\n", png->size());

    std::string id = std::to_string(info.id);
    std::vector<double> fetch_ms, copy_ms, copy_stall_ms;
    for (int round = 0; round < 7; ++round) {
        // Reading arrayBuffer is inside the timing, so the whole body has reached the page when
        // the clock stops. A failed round adds no sample.
        auto fetched = eval_in_page(*window, "const t0 = performance.now(); const b = await NativeBridge.shotPng(" + id +
                                                 "); await b.arrayBuffer(); return performance.now() - t0;",
                                    60s);
        if (fetched)
            fetch_ms.push_back(fetched->get<double>());
        reset_stall();
        auto copied = eval_in_page(*window, "window.body = window.body || new Uint8Array(await (await NativeBridge.shotPng(" + id +
                                                ")).arrayBuffer()); const t0 = performance.now();"
                                                " await NativeBridge.exportImage(window.body, 1, { kind: 'copy' });"
                                                " return performance.now() - t0;",
                                   60s);
        // Pushed whether or not the call succeeded, so the list is not empty when its largest
        // value is read for the report.
        copy_stall_ms.push_back(g_worst_gap / 1000.0);
        if (copied)
            copy_ms.push_back(copied->get<double>());
    }

    // A 20 MB file dropped on the editor: read and decoded off the main loop.
    auto dropped = std::filesystem::temp_directory_path() / "pixmora-bench-drop.png";
    {
        // Random colour bytes hardly compress. 2600 × 2000 × 4 is 20.8 million bytes decoded; the
        // size of the encoded file is printed below. The block frees the picture before the
        // timings start.
        std::vector<std::uint8_t> noise(std::size_t(2600) * 2000 * 4);
        std::mt19937 random(5);
        for (std::size_t i = 0; i < noise.size(); ++i)
            noise[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random());
        imaging::Image big{2600, 2000, std::move(noise)};
        auto bytes = imaging::codec::encode(big, imaging::codec::Format::Png);
        // The temporary stream closes at the end of the statement, so the file is closed before
        // the page is asked to open it.
        std::ofstream(dropped, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                       static_cast<std::streamsize>(bytes->size()));
        std::printf("dropped file: %zu bytes\n", bytes->size());
    }
    std::vector<double> drop_ms, drop_stall_ms;
    for (int round = 0; round < 3; ++round) {
        reset_stall();
        auto opened = eval_in_page(*window, "const t0 = performance.now(); try { await NativeBridge.openImages([" +
                                                nlohmann::json(dropped.string()).dump() +
                                                "]); } catch (e) {} return performance.now() - t0;",
                                   60s);
        drop_stall_ms.push_back(g_worst_gap / 1000.0);
        if (opened)
            drop_ms.push_back(opened->get<double>());
    }
    std::filesystem::remove(dropped);

    // The peer: the same PNG onto the clipboard through xclip, as a whole command.
    auto file = std::filesystem::temp_directory_path() / "pixmora-bench-4k.png";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                static_cast<std::streamsize>(png->size()));
    std::vector<double> xclip_ms;
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        // A nonzero status, as when xclip is not installed, ends the series; with no samples the
        // median prints as 0.
        if (std::system(("xclip -selection clipboard -t image/png -i " + file.string()).c_str()) != 0)
            break;
        xclip_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::filesystem::remove(file);

    std::printf("shot_png 4K into the page:        median %.1f ms\n", median(fetch_ms));
    std::printf("export_image copy 4K:             median %.1f ms (longest main-loop stall %.1f ms)\n",
                median(copy_ms), *std::max_element(copy_stall_ms.begin(), copy_stall_ms.end()));
    std::printf("open_images 20 MB file:           median %.1f ms (longest main-loop stall %.1f ms)\n",
                median(drop_ms), *std::max_element(drop_stall_ms.begin(), drop_stall_ms.end()));
    std::printf("peer xclip -i 4K PNG (whole cmd): median %.1f ms\n", median(xclip_ms));
    return 0;
}

} // namespace

int main() {
    auto app = pixmora_lib::assemble({
        .assets = &commands_bench::bridge_assets,
        .log_level = framework::log::Level::Warn,
        .left_out = {pixmora_lib::Part::Tray, pixmora_lib::Part::Hotkeys, pixmora_lib::Part::Welcome},
        .after_setup = [](framework::App&) -> framework::Result<void> {
            // run_benchmark blocks on replies from the page, so it needs its own thread; on the
            // main loop it would hold up the very work it waits for.
            std::thread([] { g_app->exit(run_benchmark()); }).detach();
            return {};
        },
    });
    if (!app)
        return 1;
    std::filesystem::create_directories(app->config_dir());
    g_app = &*app;
    g_timeout_add(1, tick, nullptr);
    app->run([](framework::App&, framework::RunEvent& event) {
        // An exit request without a code is refused, so that it does not end the run before the
        // benchmark calls exit with its result.
        if (event.kind == framework::RunEvent::Kind::ExitRequested && !event.exit_code)
            event.prevent_exit();
    });
}

// The editor in WebKitGTK on a 3840 × 2160 shot: the time from a pointer move during a drag to the
// next painted frame with 200 marks of every kind on the shot, and the time from a shot's PNG to
// the editor painted. The page takes the timings; this program hosts it and prints them.

#include "context.h"
#include "framework/app.h"

#include "support/page_eval.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace editor_bench {
extern const framework::AssetTable bench_assets;
}

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

framework::App* g_app = nullptr;

json run(const framework::Window& window, const std::string& body) {
    auto r = eval_in_page(window, "return (async () => {\n" + body + "\n})();", 600s);
    if (!r)
        throw std::runtime_error(r.error());
    return *r;
}

framework::Window bench_window() {
    framework::WindowOptions options;
    options.label = "bench";
    options.width = 1600;
    options.height = 1000;
    auto w = g_app->build_window(options);
    if (!w)
        throw std::runtime_error(w.error());
    if (!wait_for_page(*w, "window.harness !== undefined && document.readyState === 'complete'"))
        throw std::runtime_error("the harness page did not load");
    return *w;
}

void print(const char* what, const json& stats, const char* target) {
    std::printf("%-52s median %7.1f ms   p95 %7.1f ms   (%d runs; target %s)\n", what, stats.at("median").get<double>(),
                stats.at("p95").get<double>(), stats.at("count").get<int>(), target);
}

int measure() {
    try {
        auto window = bench_window();
        print("open: shot PNG to editor painted, 3840x2160", run(window, "return window.harness.bench.open(3840, 2160, 7);"),
              "<= 150 ms");
        auto drag = run(window, "return window.harness.bench.drag(3840, 2160, 200, 120);");
        print("drag: pointer move to painted frame, 200 marks", drag, "median <= 16 ms");
        print("  the pointer event handled (React and drawing)", drag.at("handled"), "-");
        print("  of which the canvas drawing", drag.at("drawing"), "-");
        print("  a frame with nothing to draw, for comparison", drag.at("idle"), "-");
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "editor_bench: %s\n", error.what());
        return 1;
    }
}

} // namespace

int main() {
    framework::Builder builder;
    auto app = builder.build(pixmora_lib::build_context(editor_bench::bench_assets));
    if (!app) {
        std::fprintf(stderr, "cannot start: %s\n", app.error().c_str());
        return 1;
    }
    g_app = &*app;
    std::thread([] { g_app->exit(measure()); }).detach();
    app->run([](framework::App&, framework::RunEvent&) {});
}

// The editor with a 16000 × 16000 shot in the program itself: how soon the page shows it, and what
// the web process holds (resident and proportional set) before, while the shot is shown, and after
// a small shot replaced it. The picture is made here; no file of that size is kept anywhere.

#include "actions/actions.h"
#include "commands.h"
#include "context.h"
#include "imaging/codec.h"
#include "settings/settings.h"
#include "shots.h"
#include "transfer_png.h"
#include "windows.h"

#include "support/page_eval.h"

#include "../support/in_program.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Shows a small shot, then a 16000 × 16000 one, then the small one again in the program's editor,
// and prints load times and the web process's memory along the way. measure keeps that order
// because the first small shot brings up the editor and gives the baseline. Each shot goes through
// show, and the page reports back in window.benchLarge, set up by a script before the large shot
// is sent. The memory figures are read from /proc. Failures are thrown and end in measure's catch
// as exit code 1.
framework::App* g_app = nullptr;
// The script in measure and the printed lines carry 16000 as plain text, so a change here has to
// be made there too.
constexpr std::uint32_t side = 16000;

// Wall-clock time, because the page's timeOrigin + now() also counts from the epoch and the two
// are subtracted from each other; a steady clock has no such common zero.
double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

json eval(const framework::Window& window, const std::string& body) {
    auto r = eval_in_page(window, body, 120s);
    if (!r)
        throw std::runtime_error(r.error());
    return *r;
}

// Flat tiles of many colours with a thin grid: the PNG stays small, the decoded image is 1 GB.
imaging::ImagePtr picture(std::uint32_t width, std::uint32_t height) {
    auto image = std::make_shared<imaging::Image>();
    image->width = width;
    image->height = height;
    image->pixels.resize(std::size_t(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &image->pixels[(std::size_t(y) * width + x) * 4];
            const bool grid = x % 500 == 0 || y % 500 == 0;
            // The tile number times 8 has to fit a byte: the last column, x = 15999, gives 31 × 8
            // = 248.
            p[0] = grid ? 0 : std::uint8_t(x / 500 * 8);
            p[1] = grid ? 0 : std::uint8_t(y / 500 * 8);
            p[2] = grid ? 0 : 160;
            p[3] = 255;
        }
    return image;
}

// The web process this program started, found by its parent.
std::optional<int> web_process() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The command name stands in parentheses and can itself hold spaces or a ')', so the last
        // ')' marks its end. The state and the parent's id follow it.
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos)
            continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        // The kernel keeps 15 characters of a command name, so WebKitWebProcess appears without
        // its last letter.
        if (parent == getpid() && comm.starts_with("WebKitWebProces"))
            return std::stoi(name);
    }
    return std::nullopt;
}

struct Memory {
    double rss_mb = 0;
    double pss_mb = 0;
};

Memory memory_of(int pid) {
    // If this file cannot be opened, the loop does not run and both figures stay 0.
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory m;
    std::string line;
    // The first line names the range rolled up; then "Rss:   123 kB" and so on.
    while (std::getline(rollup, line)) {
        std::istringstream fields(line);
        std::string key;
        long kb = 0;
        // The header line drops out here, since its second word is not a number.
        if (!(fields >> key >> kb))
            continue;
        if (key == "Rss:")
            m.rss_mb = kb / 1024.0;
        else if (key == "Pss:")
            m.pss_mb = kb / 1024.0;
    }
    return m;
}

void print(const char* when, const Memory& m) {
    std::printf("  web process %-44s RSS %7.0f MB   PSS %7.0f MB\n", when, m.rss_mb, m.pss_mb);
}

// Shows the shot as a capture does and waits for the page's canvas of that shot.
void show(const shots::ShotInfo& info) {
    auto store = g_app->state<shots::Shots>();
    // The shot is made current before the window is shown, so that a page still loading can ask
    // for it; a page already loaded learns of it from the event.
    store->make_current(info.id);
    auto shown = windows::show_editor(*g_app, false);
    if (!shown)
        throw std::runtime_error(shown.error());
    g_app->emit("editor", "shot-ready", shots::to_json(info));
}

int measure() {
    try {
        auto store = g_app->state<shots::Shots>();
        auto small = picture(800, 600);
        auto small_png = transfer_png::encode(*small);
        if (!small_png)
            throw std::runtime_error("no PNG");
        show(store->insert(*small_png, small, "image/png", 1));
        auto window = g_app->get_window("editor");
        if (!window || !wait_for_page(*window, "document.querySelector('canvas.canvas')"))
            throw std::runtime_error("the editor did not show the small shot");
        auto pid = web_process();
        if (!pid)
            throw std::runtime_error("no web process found");
        std::this_thread::sleep_for(2s);
        print("with an 800x600 shot", memory_of(*pid));

        auto large = picture(side, side);
        auto png = transfer_png::encode(*large);
        if (!png)
            throw std::runtime_error("no PNG");
        std::printf("16000x16000 shot: PNG %.1f MB, decoded %.0f MB\n", double(png->size()) / 1e6,
                    double(large->pixels.size()) / 1e6);
        {
            // What opening such a file costs the program before the page hears of it: the file
            // decoded, then encoded again as the stored PNG.
            double start = epoch_ms();
            // This work is done for its timing alone: the decoded copy is freed at the end of the
            // block, before the large shot is shown.
            auto decoded = imaging::codec::decode(*png);
            double between = epoch_ms();
            if (decoded && !imaging::codec::encode(**decoded, imaging::codec::Format::Png))
                throw std::runtime_error("the large shot could not be encoded");
            std::printf("native, before the shot is announced: decoding %.0f ms, encoding the stored PNG %.0f ms\n",
                        between - start, epoch_ms() - between);
        }
        // Installed before the shot is sent, so that its arrival is not missed. The old canvas is
        // marked, and watch looks once a frame for one that has a width and no mark. The wrapped
        // decode records only an image 16000 wide, so smaller copies do not count. The timeout
        // lets the page handle the decoded image before the next frame is timed as full.
        eval(*window, R"(
          window.benchLarge = {};
          const now = () => performance.timeOrigin + performance.now();
          const watch = () => {
            const c = document.querySelector('canvas.canvas');
            const wrap = document.querySelector('.canvas-wrap');
            if (c && c.width > 0 && window.benchLarge.seen === undefined && c.dataset.benchOld !== '1') {
              window.benchLarge.seen = now();
            }
            if (window.benchLarge.seen === undefined) requestAnimationFrame(watch);
          };
          document.querySelector('canvas.canvas').dataset.benchOld = '1';
          requestAnimationFrame(watch);
          const decode = HTMLImageElement.prototype.decode;
          HTMLImageElement.prototype.decode = async function () {
            const start = now();
            await decode.call(this);
            if (this.naturalWidth !== 16000) return;
            window.benchLarge.decodeStart = start;
            window.benchLarge.decodeEnd = now();
            setTimeout(() => requestAnimationFrame(() => { window.benchLarge.full = now(); }), 0);
          };
          return true;)");
        // Taken before the shot is stored and the window shown, so both steps count in the times
        // below.
        const double t0 = epoch_ms();
        show(store->insert(std::move(*png), large, "image/png", 1));
        // The largest resident size while the shot loads, sampled beside it.
        std::atomic<bool> sampling = true;
        // Only the sampler writes this, and it is read after the join, so it needs no lock. The
        // two maxima are kept apart and can come from different samples.
        Memory peak;
        std::thread sampler([&] {
            while (sampling) {
                Memory m = memory_of(*pid);
                peak.rss_mb = std::max(peak.rss_mb, m.rss_mb);
                peak.pss_mb = std::max(peak.pss_mb, m.pss_mb);
                std::this_thread::sleep_for(50ms);
            }
        });
        json times;
        // Gives up after 6000 pauses of 20 ms, at least 120 s. A key the page has not set yet
        // reads as null, so is_number is false and the wait goes on.
        for (int i = 0; i < 6000; ++i) {
            times = eval(*window, "return window.benchLarge;");
            if (times["full"].is_number())
                break;
            std::this_thread::sleep_for(20ms);
        }
        sampling = false;
        sampler.join();
        if (!times["seen"].is_number() || !times["full"].is_number())
            throw std::runtime_error("the large shot was not shown");
        std::printf("shot-ready to the 16000x16000 shot seen: %.0f ms; to the whole image shown: %.0f ms "
                    "(its decoding %.0f to %.0f ms)\n",
                    times["seen"].get<double>() - t0, times["full"].get<double>() - t0,
                    times.value("decodeStart", t0) - t0, times.value("decodeEnd", t0) - t0);
        print("at its largest while the large shot loaded", peak);
        std::this_thread::sleep_for(2s);
        print("showing the 16000x16000 shot", memory_of(*pid));

        show(store->insert(*small_png, small, "image/png", 1));
        for (int s = 1; s <= 10; ++s) {
            std::this_thread::sleep_for(1s);
            // The web process may give memory back late, so three readings show how the figures
            // move over ten seconds.
            if (s == 1 || s == 5 || s == 10) {
                const std::string when = "after an 800x600 shot replaced it, " + std::to_string(s) + " s";
                print(when.c_str(), memory_of(*pid));
            }
        }
        print_load();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "editor_memory_bench: %s\n", error.what());
        return 1;
    }
}

} // namespace

// measure uses g_app from its first statement, so the pointer must be set before measure runs.
int main() { return run_in_program(g_app, measure); }

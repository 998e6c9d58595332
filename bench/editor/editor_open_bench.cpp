// Opening the editor with a 3840 × 2160 shot in the program itself: the shot stored, the editor
// window shown and "shot-ready" sent as a capture does, until the page has painted the shot (its
// copy at the window's size), and until the whole image has been swapped in. The page's own clock
// says where the time goes: the event's arrival, the transfers, decoding and the first drawing.
// The capture's own PNG encoding comes before and is not counted. A second series refuses the
// small copy in the page, so the page takes the whole image first, as it did before the copy.

#include "actions/actions.h"
#include "commands.h"
#include "context.h"
#include "settings/settings.h"
#include "shots.h"
#include "windows.h"

#include "imaging/codec.h"
#include "support/page_eval.h"

#include "../support/in_program.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

framework::App* g_app = nullptr;
constexpr int runs = 15;
constexpr int width = 3840;
constexpr int height = 2160;

double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

json eval(const framework::Window& window, const std::string& body) {
    auto r = eval_in_page(window, body, 60s);
    if (!r)
        throw std::runtime_error(r.error());
    return *r;
}

// A screen-like picture: text-like detail on soft colour and a photograph, so the PNG is of a
// realistic size.
imaging::ImagePtr picture() {
    auto image = std::make_shared<imaging::Image>();
    image->width = width;
    image->height = height;
    image->pixels.resize(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &image->pixels[(std::size_t(y) * width + x) * 4];
            bool ink = (x / 7 + y / 11) % 9 == 0 && (y % 40) < 24;
            // A photograph in one quarter: noise that does not compress.
            std::uint32_t noise = (std::uint32_t(x) * 2654435761u) ^ (std::uint32_t(y) * 40503u);
            noise ^= noise >> 13;
            bool photo = x > width / 2 && y > height / 2;
            p[0] = photo ? std::uint8_t(noise) : ink ? 20 : std::uint8_t(200 + (x * 40) / width);
            p[1] = photo ? std::uint8_t(noise >> 8) : ink ? 20 : std::uint8_t(210 + (y * 30) / height);
            p[2] = photo ? std::uint8_t(noise >> 16) : ink ? 30 : 235;
            p[3] = 255;
        }
    return image;
}

// Set before the shot is sent: notes when the new canvas is in the page and when the frame after
// it has been painted, on the page's clock in epoch milliseconds.
const char* watch_script = R"(
  window.benchSeen = null; window.benchPainted = null;
  const before = document.querySelector('canvas.canvas');
  const now = () => performance.timeOrigin + performance.now();
  const watch = () => {
    const c = document.querySelector('canvas.canvas');
    if (c && c !== before) {
      window.benchSeen = now();
      requestAnimationFrame(() => { window.benchPainted = now(); });
    } else requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
  window.benchTimes = {};
  if (!window.benchWrapped) {
    window.benchWrapped = true;
    const fetched = window.fetch;
    window.fetch = async (...args) => {
      const url = String(args[0]);
      const preview = url.endsWith('/ipc/shot_preview');
      if (preview && window.benchNoPreview) return new Response('"refused"', { status: 500 });
      const key = preview ? 'preview' : url.endsWith('/ipc/shot_png') ? 'png' : null;
      if (key) window.benchTimes[key + 'Start'] = now();
      const response = await fetched(...args);
      if (!key) return response;
      const bytes = await response.arrayBuffer();
      window.benchTimes[key + 'End'] = now();
      return new Response(bytes, { status: response.status, headers: response.headers });
    };
    const decode = HTMLImageElement.prototype.decode;
    HTMLImageElement.prototype.decode = async function () {
      const start = now();
      await decode.call(this);
      const key = this.naturalWidth === )" "3840" R"( ? 'full' : 'small';
      window.benchTimes[key + 'DecodeStart'] = start;
      window.benchTimes[key + 'DecodeEnd'] = now();
      // The frame after the whole image arrived shows it.
      if (key === 'full') setTimeout(() => requestAnimationFrame(() => { window.benchTimes.fullPainted = now(); }), 0);
    };
  }
  return true;)";

const char* phases_script = R"(
  return { ...window.benchTimes, seen: window.benchSeen, painted: window.benchPainted };)";

struct Series {
    const char* name;
    bool preview;
    std::vector<double> painted;
    std::vector<double> whole;
    std::map<std::string, std::vector<double>> phases;
};

int measure() {
    try {
        auto store = g_app->state<shots::Shots>();
        auto image = picture();
        auto png = imaging::codec::encode(*image, imaging::codec::Format::Png);
        if (!png)
            throw std::runtime_error("no PNG");
        std::printf("shot PNG: %.1f MB\n", double(png->size()) / 1e6);
        Series series[] = {{"small copy first", true, {}, {}, {}}, {"whole image only", false, {}, {}, {}}};
        // The series take turns, so that both see the same load.
        for (int run = 0; run <= 2 * runs; ++run) {
            Series& now = series[run % 2];
            // The first run builds the window and loads its page; the others show the kept one.
            if (auto w = g_app->get_window("editor")) {
                eval(*w, watch_script);
                eval(*w, std::string("window.benchNoPreview = ") + (now.preview ? "false" : "true") + "; return true;");
            }
            double t0 = epoch_ms();
            shots::ShotInfo info = store->insert(*png, image, "image/png", 1);
            store->make_current(info.id);
            auto shown = windows::show_editor(*g_app, false);
            if (!shown)
                throw std::runtime_error(shown.error());
            g_app->emit("editor", "shot-ready", shots::to_json(info));
            if (run == 0) {
                // The new page asks for the current shot itself; it is the one just stored.
                for (int i = 0; i < 600; ++i) {
                    if (eval(*shown, "return !!document.querySelector('canvas.canvas');") == true)
                        break;
                    std::this_thread::sleep_for(5ms);
                }
                std::printf("first open, window built and page loaded: %.0f ms\n", epoch_ms() - t0);
            } else {
                json j;
                for (int i = 0; i < 4000; ++i) {
                    j = eval(*shown, phases_script);
                    if (j["painted"].is_number() && j["fullPainted"].is_number())
                        break;
                    std::this_thread::sleep_for(2ms);
                }
                if (!j["painted"].is_number() || !j["fullPainted"].is_number())
                    throw std::runtime_error("the shot was not painted");
                now.painted.push_back(j["painted"].get<double>() - t0);
                now.whole.push_back(j["fullPainted"].get<double>() - t0);
                auto at = [&](const char* key) { return j[key].is_number() ? j[key].get<double>() : t0; };
                if (now.preview) {
                    now.phases["1 shot-ready to shot_preview asked"].push_back(at("previewStart") - t0);
                    now.phases["2 shot_preview transfer"].push_back(at("previewEnd") - at("previewStart"));
                    now.phases["3 small copy decoding"].push_back(at("smallDecodeEnd") - at("smallDecodeStart"));
                    now.phases["4 to the copy painted"].push_back(at("painted") - at("smallDecodeEnd"));
                    now.phases["5 shot_png transfer, after"].push_back(at("pngEnd") - at("pngStart"));
                    now.phases["6 whole image decoding, after"].push_back(at("fullDecodeEnd") - at("fullDecodeStart"));
                } else {
                    now.phases["1 shot-ready to shot_png asked"].push_back(at("pngStart") - t0);
                    now.phases["2 shot_png transfer"].push_back(at("pngEnd") - at("pngStart"));
                    now.phases["3 decoding"].push_back(at("fullDecodeEnd") - at("fullDecodeStart"));
                    now.phases["4 to the frame painted"].push_back(at("painted") - at("fullDecodeEnd"));
                }
            }
            if (auto hidden = shown->hide(); !hidden)
                throw std::runtime_error(hidden.error());
            std::this_thread::sleep_for(300ms);
        }
        for (Series& one : series) {
            std::printf("open (%s): shot-ready to the 3840x2160 shot painted, kept window: median %.0f ms "
                        "(min %.0f, max %.0f; %d runs; target <= 150 ms); whole image shown: median %.0f ms\n",
                        one.name, median(one.painted), *std::min_element(one.painted.begin(), one.painted.end()),
                        *std::max_element(one.painted.begin(), one.painted.end()), int(one.painted.size()),
                        median(one.whole));
            for (auto& [name, values] : one.phases)
                std::printf("  %s: median %.0f ms\n", name.c_str() + 2, median(values));
        }
        // The native side of the small copy alone, for the box the page asked.
        if (auto w = g_app->get_window("editor")) {
            json box = eval(*w, "return [Math.ceil(innerWidth * devicePixelRatio), Math.ceil(innerHeight * devicePixelRatio)];");
            shots::ShotInfo info = store->insert(*png, image, "image/png", 1);
            std::vector<double> made;
            std::size_t bytes = 0;
            for (int i = 0; i < runs; ++i) {
                double start = epoch_ms();
                auto small = commands::shot_preview(info.id, box[0].get<std::uint32_t>(), box[1].get<std::uint32_t>(), *store);
                made.push_back(epoch_ms() - start);
                bytes = small ? (*small)->size() : 0;
            }
            std::printf("shot_preview itself for a %dx%d box: median %.0f ms, %.1f MB\n", box[0].get<int>(),
                        box[1].get<int>(), median(made), double(bytes) / 1e6);
        }
        print_load();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "editor_open_bench: %s\n", error.what());
        return 1;
    }
}

} // namespace

int main() { return run_in_program(g_app, measure); }

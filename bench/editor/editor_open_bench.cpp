// Opening the editor with a 3840 × 2160 shot in the program itself: the shot stored, the editor
// window shown and "shot-ready" sent as a capture does, until the page has painted the shot. The
// page's own clock says where the time goes: the event's arrival, the PNG's transfer, decoding and
// the first drawing. The capture's own PNG encoding comes before and is not counted.

#include "actions.h"
#include "commands.h"
#include "context.h"
#include "settings.h"
#include "shots.h"
#include "windows.h"

#include "imaging/codec.h"
#include "support/page_eval.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
constexpr int runs = 9;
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
      const shot = String(args[0]).endsWith('/ipc/shot_png');
      if (shot) window.benchTimes.pngStart = now();
      const response = await fetched(...args);
      if (!shot) return response;
      const bytes = await response.arrayBuffer();
      window.benchTimes.pngEnd = now();
      return new Response(bytes, { status: response.status, headers: response.headers });
    };
    const decode = HTMLImageElement.prototype.decode;
    HTMLImageElement.prototype.decode = async function () {
      window.benchTimes.decodeStart = now();
      await decode.call(this);
      window.benchTimes.decodeEnd = now();
    };
  }
  return true;)";

const char* phases_script = R"(
  return { ...window.benchTimes, seen: window.benchSeen, painted: window.benchPainted };)";

int measure() {
    try {
        auto store = g_app->state<shots::Shots>();
        auto image = picture();
        auto png = imaging::codec::encode(*image, imaging::codec::Format::Png);
        if (!png)
            throw std::runtime_error("no PNG");
        std::printf("shot PNG: %.1f MB\n", double(png->size()) / 1e6);
        std::vector<double> totals;
        std::map<std::string, std::vector<double>> phases;
        for (int run = 0; run <= runs; ++run) {
            // The first run builds the window and loads its page; the others show the kept one.
            if (auto w = g_app->get_window("editor"))
                eval(*w, watch_script);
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
                for (int i = 0; i < 2000; ++i) {
                    j = eval(*shown, phases_script);
                    if (j["painted"].is_number())
                        break;
                    std::this_thread::sleep_for(2ms);
                }
                if (!j["painted"].is_number())
                    throw std::runtime_error("the shot was not painted");
                totals.push_back(j["painted"].get<double>() - t0);
                auto at = [&](const char* key) { return j[key].is_number() ? j[key].get<double>() : t0; };
                phases["1 shot-ready to shot_png asked"].push_back(at("pngStart") - t0);
                phases["2 shot_png transfer"].push_back(at("pngEnd") - at("pngStart"));
                phases["3 to decoding started"].push_back(at("decodeStart") - at("pngEnd"));
                phases["4 decoding"].push_back(at("decodeEnd") - at("decodeStart"));
                phases["5 view and first drawing"].push_back(at("seen") - at("decodeEnd"));
                phases["6 to the frame painted"].push_back(at("painted") - at("seen"));
            }
            if (auto hidden = shown->hide(); !hidden)
                throw std::runtime_error(hidden.error());
            std::this_thread::sleep_for(300ms);
        }
        std::printf("open: shot-ready to the 3840x2160 shot painted, kept window: median %.0f ms (min %.0f, max %.0f; "
                    "%d runs; target <= 150 ms)\n",
                    median(totals), *std::min_element(totals.begin(), totals.end()),
                    *std::max_element(totals.begin(), totals.end()), int(totals.size()));
        for (auto& [name, values] : phases)
            std::printf("  %s: median %.0f ms\n", name.c_str() + 2, median(values));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "editor_open_bench: %s\n", error.what());
        return 1;
    }
}

} // namespace

int main() {
    framework::Builder builder;
    builder.plugin(framework::log_plugin(framework::log::Level::Warn));
    builder.plugin(framework::dialog_plugin());
    builder.manage(std::make_shared<shots::Shots>());
    builder.manage(std::make_shared<actions::Session>());
    builder.setup([](framework::App& app) -> framework::Result<void> {
        app.manage(std::make_shared<settings::Store>(
            settings::Store::load(std::filesystem::path(app.config_dir()) / "settings.json")));
        std::thread([] { g_app->exit(measure()); }).detach();
        return framework::Result<void>{};
    });
    builder.invoke_handler(commands::command_handler);
    auto app = builder.build(pixmora_lib::build_context(pixmora_lib::embedded_assets));
    if (!app) {
        std::fprintf(stderr, "cannot start: %s\n", app.error().c_str());
        return 1;
    }
    g_app = &*app;
    app->run([](framework::App&, framework::RunEvent& event) {
        if (event.kind == framework::RunEvent::Kind::ExitRequested && !event.exit_code)
            event.prevent_exit();
    });
}

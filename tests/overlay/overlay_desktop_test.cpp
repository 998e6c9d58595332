// The capture overlay as a user meets it on two monitors: the frozen screens under the shade, a
// real drag delivering exactly its rectangle to the clipboard, the size label and the loupe, and
// the ways to cancel.

#include "actions.h"
#include "commands.h"
#include "context.h"
#include "framework/app.h"
#include "imaging/codec.h"
#include "lib.h"
#include "settings.h"
#include "shots.h"

#include "capture/x11.h"

#include "../support/page_eval.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

framework::App* g_app = nullptr;
TempDir* g_dir = nullptr;

std::string shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

imaging::ImagePtr decode(const std::string& bytes) {
    auto image = imaging::codec::decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return image ? *image : nullptr;
}

imaging::ImagePtr screen() { return decode(shell("import -window root png:-")); }

std::array<int, 3> pixel(const imaging::Image& image, int x, int y) {
    const std::uint8_t* p = image.pixels.data() + (std::size_t(y) * image.width + x) * 4;
    return {p[0], p[1], p[2]};
}

// A pattern in which every pixel of the screen differs from its neighbours, shown by a window of
// another program so that it is captured.
struct PatternWindow {
    PatternWindow() {
        imaging::Image image{900, 700, std::vector<std::uint8_t>(900 * 700 * 4)};
        for (std::uint32_t y = 0; y < image.height; ++y)
            for (std::uint32_t x = 0; x < image.width; ++x) {
                std::uint8_t* p = image.pixels.data() + (std::size_t(y) * image.width + x) * 4;
                p[0] = std::uint8_t(x * 3 + y);
                p[1] = std::uint8_t(y * 5 + x / 2);
                p[2] = std::uint8_t(x ^ y);
                p[3] = 255;
            }
        auto png = imaging::codec::encode(image, imaging::codec::Format::Png);
        std::ofstream(g_dir->path / "pattern.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
        shell("display -title Muster -geometry +2000+150 " + (g_dir->path / "pattern.png").string() +
              " >/dev/null 2>&1 & echo $! > " + (g_dir->path / "display.pid").string());
        for (int i = 0; i < 200 && shell("xdotool search --onlyvisible --name Muster").empty(); ++i)
            std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(500ms);
    }
    ~PatternWindow() {
        std::ifstream pid(g_dir->path / "display.pid");
        int id = 0;
        if (pid >> id && id > 0)
            shell("kill " + std::to_string(id));
    }
};

std::shared_ptr<actions::Session> session() { return g_app->state<actions::Session>(); }

// The labels of the open overlay's windows, left monitor first.
std::vector<std::string> overlay_labels() {
    std::vector<std::pair<double, std::string>> found;
    session()->overlay.with([&](const std::optional<actions::Overlay>& overlay) {
        if (overlay)
            for (const auto& d : overlay->displays)
                found.emplace_back(d.frame.x, d.label);
    });
    std::sort(found.begin(), found.end());
    std::vector<std::string> labels;
    for (auto& [x, label] : found)
        labels.push_back(label);
    return labels;
}

std::vector<std::string> g_last_labels;

json eval(const std::string& label, const std::string& body) {
    auto window = g_app->get_window(label);
    if (!window)
        return nullptr;
    auto r = eval_in_page(*window, body, 10s);
    return r ? *r : json();
}

// Starts the action as the shortcut does and waits until both overlays are shown with their image.
std::vector<std::string> open_overlay(actions::Action action) {
    actions::run(*g_app, action);
    std::vector<std::string> labels;
    for (int i = 0; i < 400; ++i) {
        labels = overlay_labels();
        bool shown = labels.size() == 2;
        for (const auto& label : labels)
            shown = shown && eval(label, "return document.querySelector('.overlay') !== null;") == true;
        if (shown)
            break;
        std::this_thread::sleep_for(25ms);
    }
    // The window is mapped on the reply to overlay_ready; give the compositor its frame.
    std::this_thread::sleep_for(400ms);
    g_last_labels = labels;
    return labels;
}

// The page follows the pointer a few frames behind it.
json eval_until(const std::string& label, const std::string& body, const json& expected) {
    json seen;
    for (int i = 0; i < 100; ++i) {
        seen = eval(label, body);
        if (seen == expected)
            break;
        std::this_thread::sleep_for(30ms);
    }
    return seen;
}

bool wait_closed() {
    for (int i = 0; i < 200; ++i) {
        bool gone = overlay_labels().empty();
        for (const auto& label : g_last_labels)
            gone = gone && !g_app->get_window(label);
        if (gone)
            return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

std::string clipboard_png() { return shell("xclip -selection clipboard -t image/png -o 2>/dev/null"); }

void xdotool(const std::string& args) { shell("xdotool " + args); }

} // namespace

TEST(OverlayDesktop, ADragOnTheRightMonitorCopiesExactlyItsRectangle) {
    PatternWindow pattern;
    auto before = screen();
    ASSERT_TRUE(before);
    shell("printf x | xclip -selection clipboard >/dev/null 2>&1");

    auto labels = open_overlay(actions::Action::CaptureArea);
    ASSERT_EQ(labels.size(), 2u);
    auto shown = screen();
    ASSERT_TRUE(shown);
    // Both monitors show their frozen image under the shade (the pointer is parked off the pattern).
    for (auto [x, y] : {std::pair{100, 100}, {1500, 900}, {2100, 200}, {2400, 600}, {2850, 800}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        auto a = pixel(*before, x, y);
        auto b = pixel(*shown, x, y);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(b[c], a[c] * (1 - 0x47 / 255.0), 2.5);
    }

    const std::string right = labels[1];
    xdotool("mousemove 2200 300");
    // Guides in mode "area"; the loupe shows the pixel under the pointer in its centre cell.
    EXPECT_EQ(eval_until(right, "return document.querySelector('.loupe-position')?.textContent;", "280, 300"),
              "280, 300");
    EXPECT_EQ(eval(right, "return document.querySelectorAll('.guide').length;"), 2);
    json centre = eval(right, "const c = document.querySelector('.loupe canvas').getContext('2d');"
                              "return [...c.getImageData(60, 60, 1, 1).data].slice(0, 3);");
    auto expected = pixel(*before, 2200, 300);
    EXPECT_EQ(centre, json(std::vector<int>(expected.begin(), expected.end())));

    xdotool("mousedown 1");
    for (int step = 1; step <= 10; ++step) {
        xdotool("mousemove " + std::to_string(2200 + step * 64) + " " + std::to_string(300 + step * 48));
        std::this_thread::sleep_for(15ms);
    }
    EXPECT_EQ(eval_until(right, "return document.querySelector('.selection-size')?.textContent;", "640 × 480"),
              "640 × 480");
    EXPECT_EQ(eval(right, "return document.querySelectorAll('.guide').length;"), 0);
    xdotool("mouseup 1");
    ASSERT_TRUE(wait_closed());

    imaging::ImagePtr copied;
    for (int i = 0; i < 100 && !copied; ++i) {
        copied = decode(clipboard_png());
        if (!copied)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(copied);
    ASSERT_EQ(copied->width, 640u);
    ASSERT_EQ(copied->height, 480u);
    int wrong = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            wrong += pixel(*copied, x, y) != pixel(*before, 2200 + x, 300 + y);
    EXPECT_EQ(wrong, 0);
}

TEST(OverlayDesktop, RightClickAndEscapeCancelAndAPlainClickKeepsItOpen) {
    struct Case {
        const char* what;
        const char* input;
    } cases[] = {
        {"a right click", "mousemove 500 500 click 3"},
        {"Escape", "mousemove 2500 500 key Escape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shell("printf unchanged | xclip -selection clipboard >/dev/null 2>&1");
        auto current = g_app->state<shots::Shots>()->current();
        ASSERT_EQ(open_overlay(actions::Action::CaptureArea).size(), 2u);
        xdotool("mousemove 700 400 click 1");
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(overlay_labels().size(), 2u) << "a plain click ended the overlay";
        xdotool(c.input);
        EXPECT_TRUE(wait_closed());
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(shell("xclip -selection clipboard -o"), "unchanged");
        auto after = g_app->state<shots::Shots>()->current();
        EXPECT_EQ(after ? after->id : 0, current ? current->id : 0) << "a capture was delivered";
    }
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    TempDir dir("pixmora-overlay");
    g_dir = &dir;
    std::ofstream(dir.path / "settings.json") << R"({"afterCapture": {"show": false, "copy": true, "save": false}})";

    framework::Builder builder;
    builder.plugin(framework::log_plugin(framework::log::Level::Info));
    builder.plugin(framework::notification_plugin());
    builder.manage(std::make_shared<shots::Shots>());
    builder.manage(std::make_shared<actions::Session>());
    builder.manage(std::make_shared<settings::Store>(settings::Store::load(dir.path / "settings.json")));
    builder.setup([](framework::App& app) -> framework::Result<void> {
        capture::x11::set_own_window_ids([app] { return app.own_x11_window_ids(); });
        return {};
    });
    builder.on_window_event(pixmora_lib::on_window_event);
    builder.invoke_handler(commands::command_handler);
    auto app = builder.build(pixmora_lib::build_context(pixmora_lib::embedded_assets));
    if (!app) {
        std::fprintf(stderr, "cannot start: %s\n", app.error().c_str());
        return 1;
    }
    g_app = &*app;
    std::thread([] {
        int rc = RUN_ALL_TESTS();
        g_app->exit(rc);
    }).detach();
    app->run([](framework::App&, framework::RunEvent& event) {
        if (event.kind == framework::RunEvent::Kind::ExitRequested && !event.exit_code)
            event.prevent_exit();
    });
}

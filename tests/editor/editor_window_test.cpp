// The editor page as a user meets it: the embedded page in a real WebKitGTK window, real drags and
// key presses through xdotool, the drawn pixels read back from the page's canvas. The native side
// is a stand-in that answers the editor's commands and records what the page sends.

#include "context.h"
#include "framework/app.h"
#include "imaging/codec.h"

#include "../support/page_eval.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

framework::App* g_app = nullptr;

// The shot: 400 × 300 white pixels with a block of #3A86FF at 300..399 × 200..299.
constexpr int shot_width = 400;
constexpr int shot_height = 300;

std::vector<std::uint8_t> shot_png() {
    imaging::Image image;
    image.width = shot_width;
    image.height = shot_height;
    image.pixels.resize(std::size_t{shot_width} * shot_height * 4);
    for (int y = 0; y < shot_height; ++y)
        for (int x = 0; x < shot_width; ++x) {
            std::uint8_t* p = &image.pixels[(std::size_t(y) * shot_width + x) * 4];
            bool blue = x >= 300 && y >= 200;
            p[0] = blue ? 0x3a : 255;
            p[1] = blue ? 0x86 : 255;
            p[2] = 255;
            p[3] = 255;
        }
    auto png = imaging::codec::encode(image, imaging::codec::Format::Png);
    return png ? *png : std::vector<std::uint8_t>{};
}

struct Sent {
    std::string name;
    json args;
};

std::mutex g_mutex;
std::vector<Sent> g_sent;
json g_settings = {{"escCopies", true}, {"escSaves", false}, {"colorFormat", "hex"}};

bool handle_command(framework::Invocation& call) {
    const std::string& name = call.name();
    json args;
    if (call.is_raw()) {
        gchar* params = g_uri_unescape_string(call.header("x-params").value_or("").c_str(), nullptr);
        args = {{"params", json::parse(params ? params : "null", nullptr, false)}, {"bytes", call.body().size()}};
        g_free(params);
    } else {
        args = json::parse(call.json(), nullptr, false);
    }
    if (name == "current_shot") {
        call.reply_json(json{{"id", 1}, {"width", shot_width}, {"height", shot_height}, {"scale", 1}}.dump());
        return true;
    }
    if (name == "shot_png") {
        call.reply_bytes(shot_png());
        return true;
    }
    if (name == "get_settings") {
        std::lock_guard lock(g_mutex);
        call.reply_json(g_settings.dump());
        return true;
    }
    static const std::vector<std::string> recorded = {"export_image", "pin_image", "recognize_text", "copy_text",
                                                      "close_window", "run_action",  "open_images"};
    if (std::find(recorded.begin(), recorded.end(), name) == recorded.end())
        return false;
    {
        std::lock_guard lock(g_mutex);
        g_sent.push_back({name, args});
    }
    call.reply_json(name == "export_image" ? json("/tmp/Bilder/Pixmora 1.png").dump() : "null");
    return true;
}

std::vector<Sent> take_sent() {
    std::lock_guard lock(g_mutex);
    return std::exchange(g_sent, {});
}

std::vector<std::string> names(const std::vector<Sent>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent)
        out.push_back(s.name);
    return out;
}

json eval(const framework::Window& window, const std::string& body) {
    auto r = eval_in_page(window, body, 30s);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : json();
}

bool wait_for(const framework::Window& window, const std::string& condition) {
    for (int i = 0; i < 200; ++i) {
        auto r = eval_in_page(window, "return !!(" + condition + ");", 30s);
        if (r && *r == true)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A page round trip, so that what the last input did has been drawn.
void settle(const framework::Window& w) {
    eval(w, "return await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
}

struct Editor {
    framework::Window window;
    double left = 0, top = 0, k = 1; // the canvas on the screen and screen pixels per image pixel

    // Screen point of an image point.
    [[nodiscard]] std::string at(double x, double y) const {
        return std::to_string(int(left + (x + 0.5) * k)) + " " + std::to_string(int(top + (y + 0.5) * k));
    }
    void key(const std::string& keys) const {
        run("xdotool key --clearmodifiers " + keys);
        settle(window);
    }
    // Step by step, each step seen by the page before the next, as a hand would move.
    void drag(double x0, double y0, double x1, double y1) const {
        for (const std::string& step : {"mousemove " + at(x0, y0), std::string("mousedown 1"),
                                         "mousemove " + at((x0 + x1) / 2, (y0 + y1) / 2), "mousemove " + at(x1, y1),
                                         std::string("mouseup 1")}) {
            run("xdotool " + step);
            settle(window);
        }
    }
    void click(double x, double y) const {
        run("xdotool mousemove " + at(x, y) + " click 1");
        settle(window);
    }
    // RGB of a canvas pixel.
    [[nodiscard]] std::vector<int> pixel(int x, int y) const {
        auto r = eval(window, "const d = document.querySelector('canvas.canvas').getContext('2d').getImageData(" +
                                  std::to_string(x) + ", " + std::to_string(y) + ", 1, 1).data; return [d[0], d[1], d[2]];");
        return r.get<std::vector<int>>();
    }
    // How many pixels of a region are no longer the shot's white.
    [[nodiscard]] int changed(int x, int y, int w, int h) const {
        auto r = eval(window, "const d = document.querySelector('canvas.canvas').getContext('2d').getImageData(" +
                                  std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(w) + ", " +
                                  std::to_string(h) + ").data; let n = 0; for (let i = 0; i < d.length; i += 4) " +
                                  "if (d[i] < 240 || d[i + 1] < 240 || d[i + 2] < 240) n++; return n;");
        return r.get<int>();
    }
    [[nodiscard]] std::string text(const std::string& selector) const {
        auto r = eval(window, "const e = document.querySelector(" + json(selector).dump() +
                                  "); return e ? (e.value ?? e.textContent) : null;");
        return r.is_string() ? r.get<std::string>() : "";
    }
};

// A fresh editor page with the shot, at 100 %, its canvas found on the screen.
Editor open_editor() {
    if (auto old = g_app->get_window("editor"))
        old->destroy();
    std::this_thread::sleep_for(200ms);
    framework::WindowOptions options;
    options.label = "editor";
    options.x = 0;
    options.y = 0;
    options.width = 1100;
    options.height = 720;
    auto w = g_app->build_window(options);
    if (!w)
        throw std::runtime_error(w.error());
    EXPECT_TRUE(wait_for(*w, "document.querySelector('canvas.canvas') && document.querySelector('canvas.canvas').width === 400"));
    settle(*w);
    Editor e{*w};
    auto box = eval(*w, "const r = document.querySelector('canvas.canvas').getBoundingClientRect(); "
                        "return [r.left, r.top, r.width / 400];");
    e.left = box[0].get<double>();
    e.top = box[1].get<double>();
    e.k = box[2].get<double>();
    // The pointer rests on the page, so the keyboard focus (which follows it without a window
    // manager) is the page's.
    run("xdotool mousemove " + e.at(200, -10));
    take_sent();
    return e;
}

const std::vector<int> white{255, 255, 255};
const std::vector<int> red{0xe5, 0x38, 0x3b};

} // namespace

TEST(EditorWindow, RealDragsDrawEveryKindAndUndoRedoRestoreThem) {
    auto e = open_editor();
    // tool key, drag from, drag to, the region its mark must change
    struct Case {
        const char* key;
        int x0, y0, x1, y1;
    };
    const std::vector<Case> cases = {
        {"a", 10, 10, 80, 60},   {"r", 100, 10, 170, 60}, {"o", 190, 10, 260, 60},  {"l", 280, 10, 350, 60},
        {"d", 10, 90, 80, 140},  {"h", 100, 90, 170, 140}, {"b", 300, 200, 370, 260}, {"s", 190, 90, 260, 140},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        e.key(c.key);
        e.drag(c.x0, c.y0, c.x1, c.y1);
    }
    e.key("c");
    e.click(40, 200);
    e.key("t");
    e.click(120, 200);
    ASSERT_TRUE(wait_for(e.window, "document.activeElement && document.activeElement.matches('textarea.text-editor')"));
    run("xdotool type --delay 30 'Grüße'");
    EXPECT_EQ(e.text("textarea.text-editor"), "Grüße");
    e.key("Escape");
    EXPECT_TRUE(wait_for(e.window, "!document.querySelector('textarea.text-editor')"));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_GT(e.changed(std::min(c.x0, c.x1), std::min(c.y0, c.y1), std::abs(c.x1 - c.x0) + 1,
                            std::abs(c.y1 - c.y0) + 1),
                  20);
    }
    EXPECT_GT(e.changed(20, 180, 40, 40), 100) << "counter";
    EXPECT_GT(e.changed(120, 200, 80, 30), 20) << "text";
    // The conceal reads the shot: over the blue block its blocks stay blue (darkened by the
    // spotlight's shade), never the white around it.
    auto concealed = e.pixel(340, 240);
    EXPECT_GT(concealed[2], 2 * concealed[0]) << concealed[0] << ", " << concealed[1] << ", " << concealed[2];

    // Ten marks, ten history steps: undoing them all leaves the bare shot, redoing brings them back.
    e.key("Escape");
    for (int i = 0; i < 10; ++i)
        e.key("ctrl+z");
    EXPECT_EQ(e.changed(0, 0, 300, 200), 0);
    for (int i = 0; i < 10; ++i)
        e.key("ctrl+shift+z");
    EXPECT_GT(e.changed(100, 10, 71, 51), 20);
    EXPECT_GT(e.changed(120, 200, 80, 30), 20);
    EXPECT_TRUE(take_sent().empty());
}

TEST(EditorWindow, SelectMoveResizeAndMarqueeWithRealDrags) {
    auto e = open_editor();
    e.key("r");
    e.drag(100, 50, 200, 150);
    e.key("v");
    // A press on the edge selects and moves: the left edge goes from x 100 to 130.
    e.drag(100, 80, 130, 80);
    EXPECT_EQ(e.pixel(130, 70), red);
    EXPECT_EQ(e.pixel(100, 70), white);
    // The selected rect's right handle (at 230, 100) resizes it to x 260.
    e.drag(230, 100, 260, 100);
    EXPECT_EQ(e.pixel(260, 70), red);
    EXPECT_EQ(e.pixel(230, 70), white);
    // A marquee in the empty corner: the size readout measures it.
    e.drag(10, 200, 60, 240);
    EXPECT_TRUE(wait_for(e.window, "[...document.querySelectorAll('.info-item')].some(b => b.getAttribute('aria-label') === 'Auswahl 50×40 pt')"));
    e.key("Return");
    EXPECT_TRUE(wait_for(e.window, "[...document.querySelectorAll('.info-item')].some(b => b.getAttribute('aria-label') === 'Bildgröße 50×40 pt')"));
}

TEST(EditorWindow, KeysSaveCopyTheColourAndCloseWithTheirCommands) {
    auto e = open_editor();
    e.key("ctrl+s");
    EXPECT_TRUE(wait_for(e.window, "document.querySelector('.toast')?.textContent === 'Gespeichert: Pixmora 1.png'"));
    auto sent = take_sent();
    ASSERT_EQ(names(sent), std::vector<std::string>{"export_image"});
    EXPECT_EQ(sent[0].args["params"], json::parse(R"({"scale": 1, "target": {"kind": "save"}})"));

    run("xdotool mousemove " + e.at(350, 250));
    e.key("Tab");
    EXPECT_TRUE(wait_for(e.window, "document.querySelector('.toast')?.textContent === '#3A86FF kopiert'"));
    sent = take_sent();
    ASSERT_EQ(names(sent), std::vector<std::string>{"copy_text"});
    EXPECT_EQ(sent[0].args, json::parse(R"({"text": "#3A86FF"})"));

    // Ctrl+C outside a text field is the copy event: copy the image, then close.
    e.key("ctrl+c");
    EXPECT_TRUE(wait_for(e.window, "true"));
    std::this_thread::sleep_for(300ms);
    sent = take_sent();
    EXPECT_EQ(names(sent), (std::vector<std::string>{"export_image", "close_window"}));
    if (!sent.empty())
        EXPECT_EQ(sent[0].args["params"]["target"], json::parse(R"({"kind": "copy"})"));

    for (const auto& [keys, action] : std::vector<std::pair<std::string, std::string>>{
             {"ctrl+o", "open-file"}, {"ctrl+shift+v", "load-clipboard"}, {"ctrl+comma", "settings"}}) {
        SCOPED_TRACE(keys);
        e.key(keys);
        std::this_thread::sleep_for(200ms);
        sent = take_sent();
        ASSERT_EQ(names(sent), std::vector<std::string>{"run_action"});
        EXPECT_EQ(sent[0].args, json({{"id", action}}));
    }
    e.key("ctrl+w");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(names(take_sent()), std::vector<std::string>{"close_window"});

    // Escape with escCopies: copy, then close.
    e.key("Escape");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(names(take_sent()), (std::vector<std::string>{"export_image", "close_window"}));
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    framework::Builder builder;
    builder.invoke_handler(handle_command);
    auto app = builder.build(pixmora_lib::build_context(pixmora_lib::embedded_assets));
    if (!app) {
        std::fprintf(stderr, "cannot start: %s\n", app.error().c_str());
        return 1;
    }
    g_app = &*app;
    std::thread([] { g_app->exit(RUN_ALL_TESTS()); }).detach();
    app->run([](framework::App&, framework::RunEvent& event) {
        if (event.kind == framework::RunEvent::Kind::ExitRequested && !event.exit_code)
            event.prevent_exit();
    });
}

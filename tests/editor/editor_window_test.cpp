// The editor page as a user meets it: the program's editor window with its real commands, shots
// and windows, real drags and key presses through xdotool, the drawn pixels read back from the
// page's canvas, the clipboard read back with xclip, saved files from disk, and a file dropped on
// the window over XDND by a drag source of the test's own.

#include "actions/actions.h"
#include "commands.h"
#include "context.h"
#include "lib.h"
#include "settings/settings.h"
#include "shots.h"
#include "windows.h"

#include "framework/app.h"
#include "imaging/codec.h"

#include "../ocr/canvas.h"
#include "../support/command_output.h"
#include "../support/eventually.h"
#include "../support/finished_files.h"
#include "../support/in_program.h"
#include "../support/page_eval.h"
#include "../support/page_events.h"
#include "../support/send_until.h"
#include "../support/xclip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <glib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

framework::App* g_app = nullptr;

fs::path work_dir() {
    const char* work = std::getenv("PIXMORA_TEST_WORK");
    return work ? fs::path(work) : fs::temp_directory_path();
}
fs::path save_dir() { return work_dir() / "Bilder"; }

// The shot: 400 × 300 white pixels with a block of #3A86FF at 300..399 × 200..299.
constexpr int shot_width = 400;
constexpr int shot_height = 300;

imaging::Image plain_shot(int width = shot_width, int height = shot_height) {
    imaging::Image image;
    image.width = width;
    image.height = height;
    image.pixels.resize(std::size_t(width) * std::size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &image.pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
            bool blue = x >= 300 && y >= 200;
            p[0] = blue ? 0x3a : 255;
            p[1] = blue ? 0x86 : 255;
            p[2] = 255;
            p[3] = 255;
        }
    return image;
}

fs::path write_png(const imaging::Image& image, const std::string& name) {
    auto png = imaging::codec::encode(image, imaging::codec::Format::Png);
    EXPECT_TRUE(png);
    fs::path path = work_dir() / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    return path;
}

std::string clipboard_as(const std::string& target) {
    return output_of("xclip -selection clipboard -t " + target + " -o 2>/dev/null");
}
void clipboard_holds_text(const std::string& text) { ASSERT_TRUE(xclip_holds_text(text)); }

imaging::ImagePtr decoded(const std::string& bytes) {
    auto image = imaging::codec::decode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return image ? *image : nullptr;
}
imaging::ImagePtr decoded(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return decoded(std::string(std::istreambuf_iterator<char>(in), {}));
}

std::vector<int> rgb_at(const imaging::Image& image, int x, int y) {
    const std::uint8_t* p = &image.pixels[(std::size_t(y) * std::size_t(image.width) + std::size_t(x)) * 4];
    return {p[0], p[1], p[2]};
}

std::shared_ptr<shots::Shots> store() { return g_app->state<shots::Shots>(); }

void set_settings(const std::function<void(settings::Settings&)>& change) {
    auto s = g_app->state<settings::Store>();
    settings::Settings value = s->get();
    change(value);
    ASSERT_TRUE(s->set(value));
}

std::vector<fs::path> saved_files() { return finished_files(save_dir()); }

bool visible(const std::string& label) {
    auto w = g_app->get_window(label);
    if (!w)
        return false;
    auto shown = w->is_visible();
    return shown && *shown;
}

// The commands the pages sent, in order, for the checks of what a key or click asked for.
std::mutex g_mutex;
std::vector<std::string> g_sent;

std::atomic<int> g_settings_reads{0};

bool recording_handler(framework::Invocation& call) {
    {
        std::lock_guard lock(g_mutex);
        g_sent.push_back(call.name());
    }
    if (call.name() == "get_settings")
        ++g_settings_reads;
    return commands::command_handler(call);
}

std::vector<std::string> take_sent() {
    std::lock_guard lock(g_mutex);
    return std::exchange(g_sent, {});
}

json eval(const framework::Window& window, const std::string& body) {
    auto r = eval_in_page(window, body, 30s);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : json();
}

void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A page round trip, so that what the last input did has been drawn. A hidden page draws no frames.
void settle(const framework::Window& w) {
    eval(w, "return await new Promise(r => { requestAnimationFrame(() => requestAnimationFrame(() => r(true))); "
            "setTimeout(() => r(false), 1000); });");
}

struct Editor {
    framework::Window window;
    double left = 0, top = 0, k = 1; // the canvas on the screen and screen pixels per image pixel

    // Screen point of an image point.
    [[nodiscard]] std::string at(double x, double y) const {
        return std::to_string(int(left + (x + 0.5) * k)) + " " + std::to_string(int(top + (y + 0.5) * k));
    }
    // Keys go where the X focus is; a focus request is queued, so wait until the window has it.
    void focus() const {
        ASSERT_TRUE(window.set_focus());
        ASSERT_TRUE(eventually([&] { return window.is_focused().value_or(false); })) << "the editor got no focus";
    }
    // Sent again until the page has seen a press for each of the keys (a combination counts once).
    void key(const std::string& keys) const {
        ASSERT_EQ(eval(window, keep_received_events), true);
        auto pressed = [&] {
            json n = eval(window, count_received_events("keydown", -1));
            return n.is_number() ? n.get<int>() : -1;
        };
        const int before = pressed();
        const int count = int(std::ranges::count(keys, ' ')) + 1;
        EXPECT_TRUE(send_until([&] { run("xdotool key --clearmodifiers " + keys); },
                               [&] { return pressed() >= before + count; }))
            << "the page never saw " << keys;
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
    // Sent again until the page has seen the button's release.
    void click(double x, double y) const {
        ASSERT_EQ(eval(window, keep_received_events), true);
        auto released = [&] {
            json n = eval(window, count_received_events("mouseup", 0));
            return n.is_number() ? n.get<int>() : -1;
        };
        const int before = released();
        EXPECT_TRUE(send_until([&] { run("xdotool mousemove " + at(x, y) + " click 1"); },
                               [&] { return released() > before; }))
            << "the page never saw the click at " << x << ", " << y;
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
    [[nodiscard]] bool toast(const std::string& expected) const {
        return wait_for_page(window, "document.querySelector('.toast')?.textContent === " + json(expected).dump());
    }
};

// The image opened as the program opens a file: a new shot, the editor shown with it. The page's
// canvas is then found on the screen from where the page sees the pointer.
Editor open_editor(const imaging::Image& image = plain_shot()) {
    static int opened = 0;
    fs::path file = write_png(image, "shot-" + std::to_string(++opened) + ".png");
    if (auto old = g_app->get_window("editor"))
        eval(*old, "window.shownBefore = document.querySelector('canvas.canvas'); return true;");
    auto result = actions::open_file(*g_app, file.string());
    if (!result)
        throw std::runtime_error(result.error());
    auto w = g_app->get_window("editor");
    if (!w)
        throw std::runtime_error("no editor window");
    EXPECT_TRUE(wait_for_page(*w, "document.querySelector('canvas.canvas') && document.querySelector('canvas.canvas') !== "
                             "window.shownBefore && document.querySelector('canvas.canvas').width === " +
                                 std::to_string(image.width)));
    settle(*w);
    Editor e{*w};
    auto box = eval(*w, "const r = document.querySelector('canvas.canvas').getBoundingClientRect(); "
                        "return [r.left, r.top, r.width / " + std::to_string(image.width) + "];");
    auto origin = w->outer_position();
    EXPECT_TRUE(origin);
    int gx = int(origin ? origin->x : 0) + 200;
    int gy = int(origin ? origin->y : 0) + 200;
    eval(*w, "if (!window.pointerKept) { window.pointerKept = true; "
             "addEventListener('pointermove', e => window.pointerSeen = [e.clientX, e.clientY]); } return true;");
    run("xdotool mousemove " + std::to_string(gx - 3) + " " + std::to_string(gy - 3));
    settle(*w);
    eval(*w, "window.pointerSeen = null; return true;");
    run("xdotool mousemove " + std::to_string(gx) + " " + std::to_string(gy));
    EXPECT_TRUE(wait_for_page(*w, "window.pointerSeen !== null"));
    auto seen = eval(*w, "return window.pointerSeen;");
    e.left = box[0].get<double>() + gx - seen[0].get<double>();
    e.top = box[1].get<double>() + gy - seen[1].get<double>();
    e.k = box[2].get<double>();
    // The pointer rests on the page above the canvas.
    run("xdotool mousemove " + e.at(200, -10));
    // A pin closed in an earlier step took the focus with it; the keys that follow need it here.
    e.focus();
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
    ASSERT_TRUE(wait_for_page(e.window, "document.activeElement && document.activeElement.matches('textarea.text-editor')"));
    run("xdotool type --delay 30 'Grüße'");
    // The page reads the keys on its own time: wait for the last one before reading the text.
    wait_for_page(e.window, "document.querySelector('textarea.text-editor').value.length >= 5");
    EXPECT_EQ(e.text("textarea.text-editor"), "Grüße");
    e.key("Escape");
    EXPECT_TRUE(wait_for_page(e.window, "!document.querySelector('textarea.text-editor')"));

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
    auto sent = take_sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "export_image"), 0);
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
    EXPECT_TRUE(wait_for_page(e.window, "[...document.querySelectorAll('.info-item')].some(b => b.getAttribute('aria-label') === 'Auswahl 50×40 pt')"));
    e.key("Return");
    EXPECT_TRUE(wait_for_page(e.window, "[...document.querySelectorAll('.info-item')].some(b => b.getAttribute('aria-label') === 'Bildgröße 50×40 pt')"));
}

// The system takes the pointer from a move in the middle: the canvas loses its capture with the
// button still held, the button goes up beside the canvas, and the pointer comes back over it with
// no button held. The move ends where it was and the hover moves nothing. No other client can take
// a pointer whose button is held (X's implicit grab refuses it), and what this program's own GTK
// grabs do (the menu bar's F10, a modal dialog) reaches the page as a release; so the page gives
// the capture up itself, and WebKit tells the canvas as it would for any capture lost.
TEST(EditorWindow, AMoveWhosePointerCaptureIsLostEndsWhereItWas) {
    auto e = open_editor(plain_shot(200, 150));
    e.key("r");
    e.drag(20, 20, 60, 60);
    e.key("v");
    ASSERT_EQ(eval(e.window, R"(
        window.held = { id: null, lost: 0, ups: [], moves: 0, over: null };
        addEventListener('pointerdown', (p) => { window.held.id = p.pointerId; }, true);
        addEventListener('lostpointercapture', () => window.held.lost++, true);
        addEventListener('pointerup', (p) => window.held.ups.push(p.target.matches('canvas.canvas')), true);
        addEventListener('pointermove', (p) => {
            window.held.moves++;
            window.held.over = [p.target.matches('canvas.canvas'), p.buttons];
        }, true);
        return true;)"),
              true);
    // Sent again until the page has seen a move that ends on the canvas or beside it, with those
    // buttons held.
    auto move_to = [&](double x, double y, bool on_canvas, int buttons) {
        const json before = eval(e.window, "return window.held.moves;");
        const json want = json::array({on_canvas, buttons});
        return send_until([&] { run("xdotool mousemove " + e.at(x, y)); },
                          [&] {
                              return eval(e.window, "return window.held.moves > " + before.dump() +
                                                        " ? window.held.over : null;") == want;
                          });
    };
    ASSERT_TRUE(move_to(20, 40, true, 0));
    run("xdotool mousedown 1");
    ASSERT_TRUE(wait_for_page(e.window, "window.held.id !== null && "
                                        "document.querySelector('canvas.canvas').hasPointerCapture(window.held.id)"));
    ASSERT_TRUE(move_to(40, 40, true, 1));
    ASSERT_TRUE(move_to(60, 40, true, 1));
    settle(e.window);
    // The rect's right edge, 40 further on.
    EXPECT_EQ(e.pixel(99, 30), red);

    ASSERT_EQ(eval(e.window, "document.querySelector('canvas.canvas').releasePointerCapture(window.held.id); "
                             "return true;"),
              true);
    ASSERT_TRUE(move_to(250, 75, false, 1));
    ASSERT_TRUE(wait_for_page(e.window, "window.held.lost === 1"));
    EXPECT_TRUE(send_until([&] { run("xdotool mouseup 1"); },
                           [&] { return eval(e.window, "return window.held.ups;") == json::array({false}); }));
    ASSERT_TRUE(move_to(100, 70, true, 0));
    ASSERT_TRUE(move_to(120, 70, true, 0));
    settle(e.window);
    // Still where the move left it, not 60 right and 30 down where the hover would have carried it.
    EXPECT_EQ(e.pixel(99, 30), red);
    EXPECT_EQ(e.pixel(159, 70), white);
    // The move was one step of its own, over before the undo.
    e.key("ctrl+z");
    EXPECT_EQ(e.pixel(20, 30), red);
    EXPECT_EQ(e.pixel(99, 30), white);
}

// A red outline at 100..200 × 50..150 of the shot: its left edge at x 100, white inside.
void draw_rect(const Editor& e) {
    e.key("r");
    e.drag(100, 50, 200, 150);
    e.key("Escape");
}

// The rendered image holds the rect drawn by draw_rect and the shot's blue block.
void expect_marked(const imaging::ImagePtr& image) {
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, shot_width);
    ASSERT_EQ(image->height, shot_height);
    EXPECT_EQ(rgb_at(*image, 100, 100), red);
    EXPECT_EQ(rgb_at(*image, 150, 100), white);
    EXPECT_EQ(rgb_at(*image, 350, 250), (std::vector<int>{0x3a, 0x86, 0xff}));
}

TEST(EditorWindow, SaveWritesTheFileAndTabCopiesTheColour) {
    auto e = open_editor();
    draw_rect(e);
    auto before = saved_files();
    e.key("ctrl+s");
    ASSERT_TRUE(eventually([&] { return saved_files().size() == before.size() + 1; }));
    auto files = saved_files();
    fs::path file = *std::find_if(files.begin(), files.end(),
                                  [&](const fs::path& f) { return std::find(before.begin(), before.end(), f) == before.end(); });
    EXPECT_TRUE(e.toast("Gespeichert: " + file.filename().string()));
    expect_marked(decoded(file));

    run("xdotool mousemove " + e.at(350, 250));
    // The readout follows the pointer; Tab copies what it shows.
    EXPECT_TRUE(wait_for_page(e.window, "[...document.querySelectorAll('.info-item')].some(b => "
                                   "b.getAttribute('aria-label') === 'Farbe #3A86FF')"));
    e.key("Tab");
    EXPECT_TRUE(e.toast("#3A86FF kopiert"));
    EXPECT_EQ(clipboard_as("UTF8_STRING"), "#3A86FF");
}

TEST(EditorWindow, CopyPutsTheMarkedImageOnTheClipboardAndCloses) {
    auto e = open_editor();
    draw_rect(e);
    clipboard_holds_text("vorher");
    // Ctrl+C outside a text field is the copy event.
    e.key("ctrl+c");
    ASSERT_TRUE(eventually([] { return !visible("editor"); }));
    EXPECT_EQ(take_sent(), (std::vector<std::string>{"export_image", "close_window"}));
    expect_marked(decoded(clipboard_as("image/png")));

    // Inside the text editor Ctrl+C copies the selected text and the window stays.
    e = open_editor();
    e.key("t");
    e.click(120, 200);
    ASSERT_TRUE(wait_for_page(e.window, "document.activeElement && document.activeElement.matches('textarea.text-editor')"));
    run("xdotool type --delay 30 'Straße'");
    e.key("ctrl+a");
    e.key("ctrl+c");
    EXPECT_TRUE(eventually([] { return clipboard_as("UTF8_STRING") == "Straße"; }));
    EXPECT_TRUE(visible("editor"));
    e.key("Escape");
}

TEST(EditorWindow, WindowsKeysRunTheProgramsActions) {
    auto e = open_editor();
    // Ctrl+Shift+V loads the image on the clipboard as a new shot.
    imaging::Image other = plain_shot(240, 160);
    fs::path file = write_png(other, "clipboard.png");
    std::system(("xclip -selection clipboard -t image/png -i < '" + file.string() + "'").c_str());
    ASSERT_TRUE(xclip_owns_clipboard("image/png"));
    eval(e.window, "window.shownBefore = document.querySelector('canvas.canvas'); return true;");
    e.key("ctrl+shift+v");
    EXPECT_TRUE(wait_for_page(e.window, "document.querySelector('canvas.canvas') !== window.shownBefore && "
                                   "document.querySelector('canvas.canvas').width === 240"));
    EXPECT_EQ(store()->current()->width, 240u);

    // Ctrl+O asks for a file with the open dialog; Escape there leaves the shot as it is.
    e = open_editor();
    auto shot = store()->current();
    e.key("ctrl+o");
    std::string dialog;
    ASSERT_TRUE(eventually([&] {
        dialog = output_of("xdotool search --onlyvisible --name '^Bild öffnen$' 2>/dev/null");
        return !dialog.empty();
    }));
    dialog = dialog.substr(0, dialog.find('\n'));
    run("xdotool windowfocus --sync " + dialog + " key Escape");
    EXPECT_TRUE(eventually([] { return output_of("xdotool search --onlyvisible --name '^Bild öffnen$'").empty(); }));
    EXPECT_EQ(store()->current()->id, shot->id);

    // Ctrl+, shows the settings window.
    if (auto settings_window = g_app->get_window("settings")) {
        ASSERT_TRUE(settings_window->hide());
    }
    ASSERT_TRUE(eventually([] { return !visible("settings"); }));
    e.focus();
    e.key("ctrl+comma");
    EXPECT_TRUE(eventually([] { return visible("settings"); }));
    ASSERT_TRUE(g_app->get_window("settings")->hide());
    ASSERT_TRUE(eventually([] { return !visible("settings"); }));

    // Ctrl+W closes the editor, which is hidden and kept. Sent while the settings window still
    // had the focus, it would close that one instead.
    e.focus();
    e.key("ctrl+w");
    EXPECT_TRUE(eventually([] { return !visible("editor"); }));
    EXPECT_TRUE(g_app->get_window("editor"));
}

TEST(EditorWindow, EscapeCopiesAndSavesAsTheSettingsSay) {
    struct Case {
        bool copies, saves;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::string("escCopies ") + (c.copies ? "on" : "off") + ", escSaves " + (c.saves ? "on" : "off"));
        set_settings([&](settings::Settings& s) {
            s.esc_copies = c.copies;
            s.esc_saves = c.saves;
        });
        // The page reads its settings again when its window gains the focus.
        if (auto shown = g_app->get_window("editor")) {
            ASSERT_TRUE(shown->hide());
        }
        int reads = g_settings_reads;
        auto e = open_editor();
        ASSERT_TRUE(eventually([&] { return g_settings_reads > reads; }));
        std::this_thread::sleep_for(200ms);
        draw_rect(e);
        clipboard_holds_text("vorher");
        auto before = saved_files();
        take_sent();
        e.key("Escape");
        ASSERT_TRUE(eventually([] { return !visible("editor"); }));
        auto sent = take_sent();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "export_image"), int(c.copies) + int(c.saves));
        EXPECT_EQ(sent.back(), "close_window");
        if (c.copies)
            expect_marked(decoded(clipboard_as("image/png")));
        else
            EXPECT_EQ(clipboard_as("UTF8_STRING"), "vorher");
        auto after = saved_files();
        ASSERT_EQ(after.size(), before.size() + (c.saves ? 1 : 0));
        if (c.saves)
            for (const fs::path& f : after)
                if (std::find(before.begin(), before.end(), f) == before.end())
                    expect_marked(decoded(f));
    }
    set_settings([](settings::Settings& s) {
        s.esc_copies = true;
        s.esc_saves = false;
    });
}

// The ids of the file dialogs on the screen, one a line.
std::string file_dialogs() {
    return output_of("for w in $(xdotool search --onlyvisible --name '.*' 2>/dev/null); do "
                     "xprop -id $w WM_WINDOW_ROLE 2>/dev/null | grep -q '\"GtkFileChooserDialog\"' && echo $w; done");
}

TEST(EditorWindow, SaveAsWritesWhereTheNativeDialogSays) {
    auto e = open_editor();
    draw_rect(e);
    e.key("ctrl+shift+s");
    std::string dialog;
    ASSERT_TRUE(eventually([&] {
        dialog = file_dialogs();
        return !dialog.empty();
    }));
    dialog = dialog.substr(0, dialog.find('\n'));
    fs::path target = work_dir() / "Ablage" / "Markiert.png";
    fs::create_directories(target.parent_path());
    // The name field has the focus, its proposal selected; a whole path typed there is taken.
    run("xdotool windowfocus --sync " + dialog + " key --clearmodifiers ctrl+a");
    run("xdotool type --delay 20 '" + target.string() + "'");
    run("xdotool key --clearmodifiers Return");
    ASSERT_TRUE(eventually([&] { return fs::exists(target); }));
    EXPECT_TRUE(e.toast("Gespeichert: Markiert.png"));
    expect_marked(decoded(target));
    e.focus();

    // A cancelled dialog writes nothing.
    e.key("ctrl+shift+s");
    ASSERT_TRUE(eventually([&] {
        dialog = file_dialogs();
        return !dialog.empty();
    }));
    dialog = dialog.substr(0, dialog.find('\n'));
    run("xdotool windowfocus --sync " + dialog + " key --clearmodifiers Escape");
    EXPECT_TRUE(eventually([] { return file_dialogs().empty(); }));
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(EditorWindow, PinOpensAWindowWithTheMarkedImage) {
    auto e = open_editor();
    draw_rect(e);
    auto before = g_app->window_labels();
    e.key("ctrl+p");
    std::string pin;
    ASSERT_TRUE(eventually([&] {
        for (const std::string& label : g_app->window_labels())
            if (label.starts_with("pin-") && std::find(before.begin(), before.end(), label) == before.end())
                pin = label;
        return !pin.empty() && visible(pin);
    }));
    auto id = pixmora_lib::pin_shot_id(pin);
    ASSERT_TRUE(id);
    auto pinned = store()->image(*id);
    ASSERT_TRUE(pinned);
    expect_marked(pinned->image);
    // The pin stands where the pointer is, at the shot's size in points.
    auto size = g_app->get_window(pin)->inner_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, shot_width);
    EXPECT_EQ(size->height, shot_height);
    ASSERT_TRUE(g_app->get_window(pin)->destroy());
}

TEST(EditorWindow, TextRecognitionPutsTheShotsWordsOnTheClipboard) {
    ocr_test::Canvas canvas(shot_width, shot_height);
    canvas.fill(0, 0, shot_width, shot_height, 255);
    canvas.text(20, 40, "Rechnung Nummer 4711", 28, 0);
    canvas.text(20, 200, "Ganz unten", 28, 0);
    auto e = open_editor(canvas.image());
    clipboard_holds_text("vorher");
    // A marquee around the first line: only its words are recognised.
    e.key("v");
    e.drag(10, 30, 390, 90);
    e.key("ctrl+shift+t");
    ASSERT_TRUE(eventually([] { return clipboard_as("UTF8_STRING") != "vorher"; }));
    EXPECT_EQ(clipboard_as("UTF8_STRING"), "Rechnung Nummer 4711");
    // Without a marquee the whole shot.
    e.key("Escape");
    clipboard_holds_text("vorher");
    e.key("ctrl+shift+t");
    ASSERT_TRUE(eventually([] { return clipboard_as("UTF8_STRING") != "vorher"; }));
    std::string all = clipboard_as("UTF8_STRING");
    EXPECT_NE(all.find("Rechnung Nummer 4711"), std::string::npos) << all;
    EXPECT_NE(all.find("Ganz unten"), std::string::npos) << all;
}

// A drag source of the test's own on its own X connection: it offers one file as text/uri-list
// and drops it on a window, as a file manager does.
class XdndSource {
public:
    XdndSource() : m_c(xcb_connect(nullptr, nullptr)) {
        m_window = xcb_generate_id(m_c);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_c);
    }
    ~XdndSource() { xcb_disconnect(m_c); }
    XdndSource(const XdndSource&) = delete;
    XdndSource& operator=(const XdndSource&) = delete;

    // Enter, position and drop at the root point; true once the target reports the drop taken.
    bool drop(xcb_window_t target, int root_x, int root_y, const std::string& uri_list) {
        xcb_timestamp_t time = server_time();
        xcb_set_selection_owner(m_c, m_window, atom("XdndSelection"), time);
        const xcb_atom_t uri_type = atom("text/uri-list");
        send(target, "XdndEnter", {m_window, 5u << 24, uri_type, 0, 0});
        send(target, "XdndPosition", {m_window, 0, std::uint32_t(root_x << 16 | root_y), time, atom("XdndActionCopy")});
        auto status = wait_for_message("XdndStatus");
        if (!status || !(status->data.data32[1] & 1))
            return false;
        send(target, "XdndDrop", {m_window, 0, time, 0, 0});
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            xcb_generic_event_t* event = xcb_poll_for_event(m_c);
            if (!event) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
            const auto type = event->response_type & 0x7f;
            if (type == XCB_SELECTION_REQUEST)
                answer(*reinterpret_cast<xcb_selection_request_event_t*>(event), uri_type, uri_list);
            else if (type == XCB_CLIENT_MESSAGE) {
                auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->type == atom("XdndFinished"))
                    return message->data.data32[1] & 1;
            }
        }
        return false;
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }
    // A timestamp from the server, taken from a property change of the source window.
    xcb_timestamp_t server_time() {
        xcb_change_property(m_c, XCB_PROP_MODE_APPEND, m_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(m_c);
        while (xcb_generic_event_t* event = xcb_wait_for_event(m_c)) {
            std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY)
                return reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
        }
        return XCB_CURRENT_TIME;
    }
    void send(xcb_window_t target, const char* type, std::array<std::uint32_t, 5> data) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = target;
        event.type = atom(type);
        std::copy(data.begin(), data.end(), event.data.data32);
        xcb_send_event(m_c, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(m_c);
    }
    std::optional<xcb_client_message_event_t> wait_for_message(const char* type) {
        const xcb_atom_t wanted = atom(type);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            xcb_generic_event_t* event = xcb_poll_for_event(m_c);
            if (!event) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
            if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
                continue;
            auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            if (message->type == wanted)
                return *message;
        }
        return std::nullopt;
    }
    void answer(const xcb_selection_request_event_t& request, xcb_atom_t uri_type, const std::string& uri_list) {
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = XCB_ATOM_NONE;
        xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
        if (request.target == uri_type) {
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, request.requestor, property, uri_type, 8,
                                std::uint32_t(uri_list.size()), uri_list.data());
            notify.property = property;
        } else if (request.target == atom("TARGETS")) {
            std::uint32_t targets[] = {atom("TARGETS"), uri_type};
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32, 2, targets);
            notify.property = property;
        }
        xcb_send_event(m_c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(m_c);
    }

    xcb_connection_t* m_c;
    xcb_window_t m_window = 0;
};

TEST(EditorWindow, AFileDroppedOnTheWindowOpensAsTheNewShot) {
    auto e = open_editor();
    draw_rect(e);
    imaging::Image dropped = plain_shot(320, 200);
    fs::path file = write_png(dropped, "Abgelegt über.png");
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    ASSERT_TRUE(uri);
    std::string uri_list = std::string(uri) + "\r\n";
    g_free(uri);
    auto xid = e.window.x11_window_id();
    ASSERT_TRUE(xid);
    eval(e.window, "window.shownBefore = document.querySelector('canvas.canvas'); return true;");
    XdndSource source;
    // Over the canvas, where a user lets go of a file.
    int x = int(e.left + 150 * e.k), y = int(e.top + 150 * e.k);
    EXPECT_TRUE(source.drop(*xid, x, y, uri_list));
    EXPECT_TRUE(wait_for_page(e.window, "document.querySelector('canvas.canvas') !== window.shownBefore && "
                                   "document.querySelector('canvas.canvas').width === 320"));
    auto current = store()->current();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->width, 320u);
    EXPECT_EQ(current->height, 200u);
    // The new shot carries none of the old marks.
    EXPECT_EQ(e.changed(0, 0, 300, 200), 0);
    auto sent = take_sent();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "open_images"), sent.end());
}

// A hidden editor's page is let go after the quiet while; shown again, it loads anew and takes up
// the same shot with its marks and their history.
TEST(EditorWindow, APageLetGoWhileHiddenComesBackWithTheSameShotAndMarks) {
    set_settings([](settings::Settings& s) {
        s.esc_copies = false;
        s.esc_saves = false;
    });
    auto e = open_editor();
    draw_rect(e);
    auto shot = store()->current();
    ASSERT_TRUE(shot);
    const std::size_t web_processes = children_of(getpid(), "WebKitWebProces").size();
    g_app->release_hidden_pages_after(0ms);
    // Not e.key: its round trip through the page would wait on a page that is let go meanwhile.
    run("xdotool key --clearmodifiers Escape");
    ASSERT_TRUE(eventually([] { return !visible("editor"); }));
    EXPECT_TRUE(page_let_go(e.window, web_processes)) << "the page was not let go";
    g_app->release_hidden_pages_after(5min);

    ASSERT_TRUE(windows::show_editor(*g_app, false));
    ASSERT_TRUE(wait_for_page(e.window, "document.querySelector('canvas.canvas') && "
                                        "document.querySelector('canvas.canvas').width === " + std::to_string(shot_width)));
    settle(e.window);
    EXPECT_EQ(store()->current()->id, shot->id);
    EXPECT_EQ(e.pixel(100, 100), red);
    EXPECT_EQ(e.pixel(150, 100), white);
    EXPECT_EQ(e.pixel(350, 250), (std::vector<int>{0x3a, 0x86, 0xff}));
    // The history came back with the marks: undo takes the rect away, redo brings it back.
    e.focus();
    e.key("ctrl+z");
    EXPECT_EQ(e.pixel(100, 100), white);
    e.key("ctrl+shift+z");
    EXPECT_EQ(e.pixel(100, 100), red);
    set_settings([](settings::Settings& s) { s.esc_copies = true; });
}

// RGB of a colour written as "#rrggbb".
std::vector<int> rgb_of(const std::string& hex) {
    return {std::stoi(hex.substr(1, 2), nullptr, 16), std::stoi(hex.substr(3, 2), nullptr, 16),
            std::stoi(hex.substr(5, 2), nullptr, 16)};
}

// The custom colour's chooser is the GTK dialog WebKitGTK opens, driven with real keys: each colour
// chosen there reaches the page as it is chosen, and a cancelled chooser reports the first colour
// again. A visit that takes a colour is one undo step, a cancelled one none.
TEST(EditorWindow, AVisitToTheColourChooserIsOneUndoStepAndACancelledOneNone) {
    struct Case {
        const char* name;
        const char* last_key; // Space on the chosen swatch takes it, Escape cancels
        bool taken;
    };
    for (const Case c : {Case{"cancelled", "Escape", false}, Case{"taken", "space", true}}) {
        SCOPED_TRACE(c.name);
        auto e = open_editor();
        // Drawn and still selected: the chooser's colour goes to this rect.
        e.key("r");
        e.drag(100, 50, 200, 150);
        const std::string input = "document.querySelector('.swatch.custom input')";
        auto box = eval(e.window, "const c = document.querySelector('canvas.canvas').getBoundingClientRect(); const b = " +
                                      input + ".getBoundingClientRect(); "
                                      "return [b.left + b.width / 2 - c.left, b.top + b.height / 2 - c.top];");
        run("xdotool mousemove " + std::to_string(int(e.left + box[0].get<double>())) + " " +
            std::to_string(int(e.top + box[1].get<double>())) + " click 1");
        std::string dialog;
        ASSERT_TRUE(eventually([&] {
            dialog = output_of("xdotool search --onlyvisible --name '^Select Colou?r$' 2>/dev/null");
            return !dialog.empty();
        })) << "no colour chooser";
        dialog = dialog.substr(0, dialog.find('\n'));
        // A window manager gives the modal chooser the focus; here the test does.
        run("xdotool windowfocus --sync " + dialog);
        ASSERT_TRUE(wait_for_page(e.window, "!document.hasFocus()"));
        std::string shown = e.text(".swatch.custom input");
        const std::string first = shown;
        // Three colours, each the next swatch selected with Space, each seen by the page.
        for (int i = 0; i < 3; ++i) {
            run("xdotool key --clearmodifiers Right space");
            ASSERT_TRUE(wait_for_page(e.window, input + ".value !== " + json(shown).dump())) << "colour " << i;
            shown = e.text(".swatch.custom input");
        }
        run("xdotool key --clearmodifiers " + std::string(c.last_key));
        ASSERT_TRUE(eventually([] { return output_of("xdotool search --onlyvisible --name '^Select Colou?r$'").empty(); }));
        // The focus comes back to the editor, as the window manager gives it back.
        e.focus();
        ASSERT_TRUE(wait_for_page(e.window, "document.hasFocus()"));
        settle(e.window);
        EXPECT_EQ(e.text(".swatch.custom input"), c.taken ? shown : first);
        // On the rect's left edge, between its handles.
        EXPECT_EQ(e.pixel(100, 75), c.taken ? rgb_of(shown) : red);
        e.key("ctrl+z");
        if (c.taken) {
            EXPECT_EQ(e.pixel(100, 75), red) << "the colour taken is one step";
            e.key("ctrl+z");
        }
        EXPECT_EQ(e.pixel(100, 75), white) << "the chooser left steps of its own";
    }
}

// On Linux the Windows key is Super: Super with Enter ends the typing as the Windows key does
// there, while a plain Enter breaks the line.
TEST(EditorWindow, SuperWithEnterEndsTheTypingAndAPlainEnterBreaksTheLine) {
    auto e = open_editor();
    e.key("t");
    e.click(120, 200);
    ASSERT_TRUE(wait_for_page(e.window, "document.activeElement && document.activeElement.matches('textarea.text-editor')"));
    const std::string area = "document.querySelector('textarea.text-editor')";
    run("xdotool type --delay 30 'Zeile'");
    ASSERT_TRUE(wait_for_page(e.window, area + ".value === 'Zeile'"));
    e.key("Return");
    ASSERT_TRUE(wait_for_page(e.window, area + ".value === 'Zeile\\n'"));
    run("xdotool type --delay 30 'zwei'");
    ASSERT_TRUE(wait_for_page(e.window, area + ".value === 'Zeile\\nzwei'"));
    e.key("super+Return");
    // Either the typing ended or the key went into the text.
    ASSERT_TRUE(wait_for_page(e.window, "!" + area + " || " + area + ".value !== 'Zeile\\nzwei'"));
    EXPECT_EQ(eval(e.window, "return " + area + " ? " + area + ".value : null;"), json()) << "Super+Enter went into the text";
    // Both lines are drawn on the canvas.
    EXPECT_GT(e.changed(120, 200, 80, 25), 20);
    EXPECT_GT(e.changed(120, 225, 80, 25), 20);
    if (eval(e.window, "return !!" + area + ";") == true)
        e.key("Escape");
}

// The page of an editor hidden while a text is typed is let go; the page that comes back ends the
// typing as losing the focus would have, with the text as typed, and does not leave it open.
TEST(EditorWindow, APageLetGoWhileATextIsTypedComesBackWithTheTextTyped) {
    auto e = open_editor();
    e.key("t");
    e.click(120, 200);
    ASSERT_TRUE(wait_for_page(e.window, "document.activeElement && document.activeElement.matches('textarea.text-editor')"));
    run("xdotool type --delay 30 'halb'");
    ASSERT_TRUE(wait_for_page(e.window, "document.querySelector('textarea.text-editor').value === 'halb'"));
    g_app->release_hidden_pages_after(0ms);
    ASSERT_TRUE(e.window.hide());
    ASSERT_TRUE(eventually([] { return !visible("editor"); }));
    EXPECT_TRUE(wait_for_page(e.window, "!document.getElementById('root')")) << "the page was not let go";
    g_app->release_hidden_pages_after(5min);

    ASSERT_TRUE(windows::show_editor(*g_app, false));
    ASSERT_TRUE(wait_for_page(e.window, "document.querySelector('canvas.canvas') && "
                                        "document.querySelector('canvas.canvas').width === " + std::to_string(shot_width)));
    settle(e.window);
    EXPECT_EQ(eval(e.window, "return !!document.querySelector('textarea.text-editor');"), false);
    // The letters in the text's red, not only the frame of a selected empty text.
    auto red_pixels = [&] {
        return eval(e.window, "const d = document.querySelector('canvas.canvas').getContext('2d').getImageData(110, 190, 100, 50).data; "
                              "let n = 0; for (let i = 0; i < d.length; i += 4) if (d[i] > 150 && d[i + 1] < 120 && d[i + 2] < 120) n++; "
                              "return n;").get<int>();
    };
    EXPECT_GT(red_pixels(), 20);
    // The text is one step: undo takes it away.
    e.focus();
    e.key("ctrl+z");
    EXPECT_EQ(red_pixels(), 0);
    EXPECT_EQ(e.changed(110, 190, 100, 50), 0);
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    fs::create_directories(save_dir());
    // Umlauts and ß on keys of their own, as on a German keyboard, before the program reads the
    // keymap. Otherwise xdotool maps a spare key for each such letter as it types, and a letter that
    // comes before the program has read that change is lost.
    if (std::system("xmodmap -e 'keycode 248 = udiaeresis Udiaeresis' -e 'keycode 249 = ssharp'") != 0)
        std::fprintf(stderr, "xmodmap failed: umlauts are typed through a remapped key\n");
    return run_tests_in_program(
        {
            .left_out = {pixmora_lib::Part::Tray, pixmora_lib::Part::Hotkeys, pixmora_lib::Part::Welcome},
            .invoke_handler = recording_handler,
            .after_setup = [](framework::App& app) -> framework::Result<void> {
                auto store = app.state<settings::Store>();
                settings::Settings value = store->get();
                value.custom_save_folder = save_dir();
                value.welcome_shown = true;
                if (auto written = store->set(value); !written)
                    return std::unexpected(written.error().text);
                return framework::Result<void>{};
            },
        },
        g_app);
}

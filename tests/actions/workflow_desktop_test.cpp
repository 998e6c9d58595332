// The capture workflow on a real desktop: two monitors, a window manager, the clipboard read back
// with xclip, notifications read back from dunst, saved files on disk and the pages' events.

#include "actions/actions.h"
#include "capture/x11.h"
#include "clipboard/gtk.h"
#include "context.h"
#include "lib.h"
#include "settings/settings.h"
#include "shots.h"
#include "windows.h"

#include "../support/command_output.h"
#include "../support/eventually.h"
#include "../support/in_program.h"
#include "../support/send_until.h"
#include "../support/finished_files.h"
#include "../support/page_eval.h"
#include "../support/page_events.h"
#include "../support/process_tree.h"
#include "../support/main_loop_tick.h"
#include "../support/overlay_windows.h"
#include "../support/xclip.h"
#include "../capture/desktop.h"
#include "framework/main_thread.h"
#include "framework/notify.h"
#include "imaging/codec.h"
#include "../ocr/canvas.h"

#include <gtest/gtest.h>
// After gtest: Xlib, which GDK's X11 header brings, defines None.
#include "../support/file_dialogs.h"
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

framework::App* g_app = nullptr;

fs::path work_dir() {
    const char* work = std::getenv("PIXMORA_TEST_WORK");
    return work ? fs::path(work) : fs::temp_directory_path();
}
fs::path save_dir() { return work_dir() / "saved"; }

std::shared_ptr<shots::Shots> store() { return g_app->state<shots::Shots>(); }
std::shared_ptr<actions::Session> session() { return g_app->state<actions::Session>(); }

void set_settings(const std::function<void(settings::Settings&)>& change) {
    auto s = g_app->state<settings::Store>();
    settings::Settings value = s->get();
    value.custom_save_folder = save_dir();
    change(value);
    ASSERT_TRUE(s->set(value));
}

struct Shown {
    std::string title, body;
    bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Shown& s) { return os << s.title << " / " << s.body; }

// Whether no capture job of the program is running: each runs on a thread of its own, which ends
// once its outcome has been delivered or reported.
bool capture_jobs_ended() {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "capture-job")
            return false;
    }
    return true;
}

// The notifications shown since the last call, oldest first, once `count` have arrived. With none
// expected, all that the program's capture jobs sent before they ended: the client sends its
// notifications in the order they were queued and the service numbers them so, so one sent after
// theirs marks the end of what they could show.
std::vector<Shown> notifications(std::size_t count) {
    static std::int64_t last_seen = 0;
    static int fences = 0;
    const std::string fence = "fence " + std::to_string(++fences);
    if (count == 0) {
        EXPECT_TRUE(eventually(capture_jobs_ended, 60s)) << "a capture job is still running";
        EXPECT_TRUE(framework::notify::send(fence, fence));
    }
    std::vector<std::pair<std::int64_t, Shown>> fresh;
    bool fenced = false;
    for (int i = 0; i < 600 && !fenced; ++i) {
        std::this_thread::sleep_for(50ms);
        fresh.clear();
        auto history = json::parse(output_of("dunstctl history"), nullptr, false);
        if (!history.is_discarded() && history.contains("data"))
            for (const auto& group : history["data"])
                for (const auto& n : group) {
                    std::int64_t id = n["id"]["data"].get<std::int64_t>();
                    if (id > last_seen)
                        fresh.push_back({id, {n["summary"]["data"].get<std::string>(), n["body"]["data"].get<std::string>()}});
                }
        // Shown ones reach the history once closed.
        std::system("dunstctl close-all");
        if (count > 0 && fresh.size() >= count)
            break;
        fenced = count == 0 && std::any_of(fresh.begin(), fresh.end(), [&](const auto& n) { return n.second.title == fence; });
    }
    EXPECT_TRUE(count > 0 || fenced) << "the notification that ends the wait never showed";
    std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Shown> shown;
    for (auto& [id, n] : fresh) {
        last_seen = std::max(last_seen, id);
        if (n.title != fence)
            shown.push_back(std::move(n));
    }
    return shown;
}

std::string clipboard_as(const std::string& target) {
    return output_of("xclip -selection clipboard -t " + target + " -o 2>/dev/null");
}
// Another program takes the clipboard with a text, so a later image on it is ours.
void clipboard_holds_text(const std::string& text) { ASSERT_TRUE(xclip_holds_text(text)); }

std::vector<fs::path> saved_files() { return finished_files(save_dir()); }
void clear_saved() {
    fs::remove_all(save_dir());
    fs::create_directories(save_dir());
}

imaging::ImagePtr gradient_image(std::uint32_t width, std::uint32_t height) {
    auto image = std::make_shared<imaging::Image>();
    image->width = width;
    image->height = height;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            auto rgb = capture_test::gradient(x, y);
            image->pixels.insert(image->pixels.end(), {rgb[0], rgb[1], rgb[2], 255});
        }
    return image;
}

capture_test::Rgb wallpaper(std::int32_t x, std::int32_t y) { return capture_test::gradient(x, y); }

std::vector<capture::x11::Display> displays() {
    auto content = capture::x11::shareable_content();
    EXPECT_TRUE(content);
    return content ? content->displays : std::vector<capture::x11::Display>{};
}
double screen_scale() {
    auto content = capture::x11::shareable_content();
    return content ? content->scale : 1;
}

// Waits until the store has a current shot other than `before`.
std::optional<shots::ShotInfo> next_current(std::optional<shots::ShotInfo> before, std::chrono::seconds limit = 20s) {
    std::optional<shots::ShotInfo> now;
    if (eventually([&] { return (now = store()->current()) && (!before || now->id != before->id); }, limit))
        return now;
    return std::nullopt;
}

bool visible(const std::string& label) {
    auto w = g_app->get_window(label);
    return w && w->is_visible().value_or(false);
}
void hide(const std::string& label) {
    if (auto w = g_app->get_window(label))
        (void)framework::call_on_main([w] { return w->hide(); });
}

const std::string record_events = record_dispatched_events + R"(
  if (!window.__listening) {
    window.__listening = true;
    await fetch('/ipc/' + encodeURIComponent('plugin:event|listen'), { method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ event: 'shot-ready', target: null }) });
  }
  return true;
)";

// A hidden window under the label whose page records every "shot-ready" it receives.
framework::Window recording_window(const std::string& label) {
    auto w = g_app->get_window(label);
    if (!w && label == "thumbnail") {
        // The program's own card, borderless as a delivery builds it: a framed stand-in would be
        // kept on the screen by the window manager and land higher.
        EXPECT_TRUE(windows::show_thumbnail(*g_app, capture::Rect{0, 0, 1920, 1080}, 1));
        w = g_app->get_window(label);
        // Hidden before the window manager has mapped it, it would be mapped all the same and
        // stay there while GTK takes it for hidden: wait until it stands where it was placed.
        auto id = w ? w->x11_window_id() : framework::Result<std::uint32_t>(0);
        EXPECT_TRUE(id && eventually([&] {
            return output_of("xprop -id " + std::to_string(*id) + " WM_STATE 2>/dev/null").find("Normal") !=
                   std::string::npos;
        }));
        hide(label);
    }
    if (!w) {
        framework::WindowOptions options;
        options.label = label;
        options.visible = false;
        options.width = 300;
        options.height = 200;
        auto built = g_app->build_window(options);
        EXPECT_TRUE(built) << (built ? "" : built.error());
        w = *built;
    }
    EXPECT_TRUE(wait_for_page(*w, page_listening(label)));
    auto r = eval_in_page(*w, record_events, 10s);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return *w;
}

json shot_ready_events(const framework::Window& w) {
    auto r = eval_in_page(w, "return window.got.filter(e => e.event === 'shot-ready');", 10s);
    return r ? *r : json::array();
}

} // namespace

TEST(Delivery, FollowsTheAfterCaptureSettings) {
    auto editor = recording_window("editor");
    auto thumbnail = recording_window("thumbnail");
    const capture::Rect right_display{1920, 0, 1920, 1080};
    struct Case {
        const char* what;
        settings::AfterCapture after;
        bool thumbnail_setting;
        actions::CaptureKind kind;
        bool copied;
        bool saved;
        std::vector<std::string> titles; // notifications, in order
        const char* shown;               // the window sent "shot-ready", or null
    } cases[] = {
        {"show, copy and save an area, thumbnail", {true, true, true}, true, actions::CaptureKind::Area, true, true, {}, "thumbnail"},
        {"copy only", {false, true, false}, false, actions::CaptureKind::Fullscreen, true, false, {"Kopiert"}, nullptr},
        {"save only", {false, false, true}, false, actions::CaptureKind::Fullscreen, false, true, {"Gespeichert"}, nullptr},
        {"save and copy", {false, true, true}, false, actions::CaptureKind::Area, true, true, {"Gespeichert", "Kopiert"}, nullptr},
        {"nothing", {false, false, false}, false, actions::CaptureKind::Fullscreen, false, false, {}, nullptr},
        {"imported is shown and never copied or saved", {false, true, true}, true, actions::CaptureKind::Imported, false, false, {}, "editor"},
        {"a window capture opens the editor", {true, false, false}, true, actions::CaptureKind::Window, false, false, {}, "editor"},
    };
    auto image = gradient_image(400, 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_settings([&](settings::Settings& s) {
            s.after_capture = c.after;
            s.area_opens = c.thumbnail_setting ? settings::AreaOpens::Thumbnail : settings::AreaOpens::Editor;
        });
        clear_saved();
        clipboard_holds_text("before");
        hide("editor");
        hide("thumbnail");
        (void)eval_in_page(editor, record_events, 10s);
        (void)eval_in_page(thumbnail, record_events, 10s);
        (void)notifications(0);

        auto before = store()->current();
        auto delivered = actions::deliver(*g_app, image, c.kind, right_display, 2);
        ASSERT_TRUE(delivered) << delivered.error();

        // The shot is stored and current in every case.
        auto current = store()->current();
        ASSERT_TRUE(current);
        EXPECT_NE(before ? before->id : 0, current->id);
        EXPECT_EQ(current->width, 400u);
        EXPECT_EQ(current->scale, 2);

        std::string png = clipboard_as("image/png");
        if (c.copied) {
            auto decoded = imaging::codec::decode(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
            ASSERT_TRUE(decoded);
            EXPECT_EQ((*decoded)->pixels, image->pixels);
            // The TIFF copy is offered once it is made, a moment after the PNG.
            std::string tiff;
            EXPECT_TRUE(eventually([&] { return !(tiff = clipboard_as("image/tiff")).empty(); }));
            auto from_tiff = imaging::codec::decode(std::span(reinterpret_cast<const std::uint8_t*>(tiff.data()), tiff.size()));
            ASSERT_TRUE(from_tiff);
            EXPECT_EQ((*from_tiff)->pixels, image->pixels);
        } else {
            EXPECT_EQ(clipboard_as("TARGETS").find("image/png"), std::string::npos);
            EXPECT_EQ(clipboard_as("UTF8_STRING"), "before");
        }

        auto files = saved_files();
        EXPECT_EQ(files.size(), c.saved ? 1u : 0u);

        auto shown = notifications(c.titles.size());
        std::vector<std::string> titles;
        for (const auto& n : shown)
            titles.push_back(n.title);
        EXPECT_EQ(titles, c.titles);
        for (const auto& n : shown) {
            if (n.title == "Gespeichert") {
                ASSERT_EQ(files.size(), 1u);
                EXPECT_EQ(n.body, files[0].string());
            }
            if (n.title == "Kopiert") {
                EXPECT_EQ(n.body, "Die Aufnahme liegt in der Zwischenablage.");
            }
        }

        for (const char* label : {"editor", "thumbnail"}) {
            bool expected = c.shown && std::string(c.shown) == label;
            EXPECT_EQ(visible(label), expected) << label;
            auto& w = std::string(label) == "editor" ? editor : thumbnail;
            json events;
            if (expected)
                eventually([&] { return !(events = shot_ready_events(w)).empty(); });
            else
                events = shot_ready_events(w);
            // The editor also hears what was addressed to the thumbnail.
            json addressed = json::array();
            for (const auto& e : events)
                if (e["target"] == label)
                    addressed.push_back(e);
            ASSERT_EQ(addressed.size(), expected ? 1u : 0u) << label << events.dump();
            if (expected) {
                EXPECT_EQ(addressed[0]["payload"], json::parse(shots::to_json(*current)));
            }
        }
        if (c.shown && std::string(c.shown) == "thumbnail") {
            // Bottom-right of the display that was captured: 260 x (260 / (4/3) + 40).
            const framework::Position expected{1920 + 1920 - 260 - 20, 1080 - 235 - 20};
            framework::Result<framework::Position> position;
            framework::Result<framework::Size> size;
            // The window manager maps it on its own time; once mapped it stands exactly there.
            eventually([&] {
                position = thumbnail.outer_position();
                size = thumbnail.inner_size();
                return position && size && position->x == expected.x && position->y == expected.y &&
                       size->width == 260 && size->height == 235;
            });
            ASSERT_TRUE(position && size);
            EXPECT_EQ(position->x, expected.x);
            EXPECT_EQ(position->y, expected.y);
            EXPECT_EQ(size->width, 260);
            EXPECT_EQ(size->height, 235);
        }
    }
    hide("editor");
    hide("thumbnail");
}

TEST(Capture, FullscreenTakesTheDisplayUnderThePointer) {
    set_settings([](settings::Settings& s) {
        s.after_capture = {false, false, true};
        s.capture_cursor = settings::CursorCapture::Exclude;
    });
    const double scale = screen_scale();
    for (const auto& display : displays()) {
        SCOPED_TRACE(display.id);
        clear_saved();
        (void)notifications(0);
        capture_test::move_pointer(int((display.frame.x + 100) * scale), int((display.frame.y + 100) * scale));
        auto before = store()->current();
        actions::run(*g_app, actions::Action::CaptureFullscreen);
        auto shot = next_current(before);
        ASSERT_TRUE(shot);
        auto image = store()->image(shot->id);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->image->width, std::uint32_t(display.frame.width * scale));
        EXPECT_TRUE(capture_test::pixels_match(*image->image, int(display.frame.x * scale), int(display.frame.y * scale),
                                               7, wallpaper));
        ASSERT_EQ(notifications(1).size(), 1u);
        EXPECT_EQ(saved_files().size(), 1u);
    }
}

TEST(Capture, TwoQuickFullscreenRunsGiveTwoFiles) {
    set_settings([](settings::Settings& s) { s.after_capture = {false, false, true}; });
    clear_saved();
    (void)notifications(0);
    actions::run(*g_app, actions::Action::CaptureFullscreen);
    actions::run(*g_app, actions::Action::CaptureFullscreen);
    auto shown = notifications(2);
    ASSERT_EQ(shown.size(), 2u);
    auto files = saved_files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(shown[0].body, shown[1].body);
    for (const auto& f : files)
        EXPECT_GT(fs::file_size(f), 1000u);
}

// Two captures delivered at once before the editor ever opened: each finds or builds the editor
// in one step, so neither is refused as a second window under its label.
TEST(Delivery, TwoAtOnceOnAFreshStartBothShowTheEditor) {
    set_settings([](settings::Settings& s) {
        s.after_capture = {true, false, false};
        s.area_opens = settings::AreaOpens::Editor;
    });
    const capture::Rect display{0, 0, 1920, 1080};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (auto editor = g_app->get_window("editor")) {
            ASSERT_TRUE(editor->destroy());
        }
        ASSERT_TRUE(eventually([] { return !g_app->get_window("editor"); }));
        MainLoopTick tick;
        std::array<framework::Result<void>, 2> results;
        std::atomic<int> waiting{2};
        std::array<std::thread, 2> workers;
        for (int i = 0; i < 2; ++i)
            workers[i] = std::thread([&, i] {
                auto image = gradient_image(200 + 10 * i, 100);
                --waiting;
                while (waiting > 0)
                    std::this_thread::yield();
                results[i] = actions::deliver(*g_app, image, actions::CaptureKind::Fullscreen, display, 1);
            });
        for (auto& w : workers)
            w.join();
        std::printf("[ figure ] two deliveries building the editor: main loop's largest gap %.1f ms\n", tick.stop());
        for (const auto& r : results)
            EXPECT_TRUE(r) << r.error();
        EXPECT_TRUE(visible("editor"));
        auto current = store()->current();
        ASSERT_TRUE(current);
        EXPECT_TRUE(current->width == 200 || current->width == 210);
    }
    hide("editor");
}

// The welcome page never listens: what is sent to it is held only up to a bound, the latest kept,
// and a late listener still gets those in order.
TEST(Events, APageThatNeverListensKeepsOnlyTheLatest) {
    framework::WindowOptions options;
    options.label = "welcome";
    options.visible = false;
    options.width = 300;
    options.height = 200;
    auto window = g_app->build_window(options);
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(wait_for_page(*window, "document.readyState === 'complete' && !!window.__PIXMORA__"));
    constexpr int sent = 5000;
    MainLoopTick tick;
    for (int n = 0; n < sent; ++n)
        window->emit("probe", "{\"n\":" + std::to_string(n) + "}");
    // Emits are queued to the main loop in order: once this has run, all of them have been handled.
    ASSERT_TRUE(framework::run_on_main_and_wait([] {}));
    std::printf("[ figure ] %d events to a page that does not listen: main loop's largest gap %.1f ms\n", sent,
                tick.stop());
    auto listened = eval_in_page(*window, R"(
      window.probes = [];
      let page = window.__PIXMORA_DISPATCH__;
      const mine = e => { if (e.event === 'probe') window.probes.push(e.payload.n); if (page) page(e); };
      Object.defineProperty(window, '__PIXMORA_DISPATCH__', { configurable: true, get: () => mine,
                                                              set: v => { if (v !== mine) page = v; } });
      await fetch('/ipc/' + encodeURIComponent('plugin:event|listen'), { method: 'POST',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ event: 'probe', target: null }) });
      return true;
    )", 10s);
    ASSERT_TRUE(listened) << listened.error();
    json got;
    ASSERT_TRUE(eventually([&] {
        auto r = eval_in_page(*window, "return window.probes;", 10s);
        got = r ? *r : json::array();
        return !got.empty() && got.back() == sent - 1;
    }));
    EXPECT_LE(got.size(), 64u);
    for (std::size_t i = 1; i < got.size(); ++i)
        ASSERT_EQ(got[i].get<int>(), got[i - 1].get<int>() + 1) << got.dump();
    ASSERT_TRUE(window->destroy());
    EXPECT_TRUE(eventually([] { return !g_app->get_window("welcome"); }));
}

TEST(Capture, AFailureGivesOneRecordAndOneNotification) {
    (void)notifications(0);
    fs::path log = fs::path(std::getenv("XDG_STATE_HOME")) / "org.pixmora.Pixmora" / "Pixmora.log";
    auto count_records = [&] {
        std::ifstream in(log);
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            n += line.find("[pixmora_lib::actions][ERROR] Kein passendes Fenster gefunden") != std::string::npos;
        return n;
    };
    int before = count_records();
    // No window of another program is open, so there is no active window to capture.
    actions::run(*g_app, actions::Action::CaptureActiveWindow);
    auto shown = notifications(1);
    EXPECT_EQ(shown, (std::vector<Shown>{{"Aufnahme fehlgeschlagen", "Kein passendes Fenster gefunden"}}));
    // Once the job has ended (which this waits for) it has written all it ever will.
    EXPECT_EQ(notifications(0).size(), 0u);
    EXPECT_EQ(count_records() - before, 1);
}

namespace {

// Starts an overlay as the action's worker would and returns its record.
actions::Overlay open_overlay(actions::OverlayMode mode) {
    auto started = actions::start_overlay(*g_app, mode);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    auto overlay = session()->overlay.get();
    EXPECT_TRUE(overlay);
    return overlay.value_or(actions::Overlay{});
}

void finish(const std::string& label, actions::Selection selection) {
    ASSERT_TRUE(framework::run_on_main_and_wait([&] { actions::finish_overlay(*g_app, label, selection); }));
}

bool overlay_windows_gone() { return no_overlay_on_screen(*g_app); }

bool shots_gone(const actions::Overlay& overlay) {
    return std::all_of(overlay.displays.begin(), overlay.displays.end(),
                       [](const actions::OverlayDisplay& d) { return !store()->info(d.shot_id); });
}

bool keyboard_free() {
    auto* c = capture_test::connection();
    auto* reply = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, capture_test::root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr);
    bool free = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_flush(c);
    return free;
}

} // namespace

TEST(Overlay, AnAreaIsCutFromTheFrozenImageAndRepeatedAfresh) {
    set_settings([](settings::Settings& s) {
        s.after_capture = {false, false, false};
        s.capture_cursor = settings::CursorCapture::Include; // never drawn into the frozen images
    });
    const double scale = screen_scale();
    capture_test::move_pointer(5, 5);
    auto overlay = open_overlay(actions::OverlayMode::Area);
    ASSERT_EQ(overlay.displays.size(), 2u);
    EXPECT_EQ(overlay.displays[1].shot_id, overlay.displays[0].shot_id + 1);
    for (const auto& d : overlay.displays) {
        EXPECT_TRUE(g_app->get_window(d.label)) << d.label;
        auto info = actions::overlay_info(*session(), d.label);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->display.display_id, d.display_id);
        EXPECT_EQ(info->display.scale, scale);
    }
    const auto& right = overlay.displays[1];
    // Past the right display's right and bottom edges: cut at the edge, not moved.
    const capture::Rect rect{right.frame.width - 50.25, right.frame.height - 30.5, 200, 100};
    auto before = store()->current();
    finish(right.label, actions::Selection{actions::Selection::Area{rect}});
    auto shot = next_current(before);
    ASSERT_TRUE(shot);
    auto pixel = actions::crop_rect(rect, scale, std::uint32_t(right.frame.width * scale),
                                    std::uint32_t(right.frame.height * scale));
    EXPECT_EQ(shot->width, pixel.width);
    EXPECT_EQ(shot->height, pixel.height);
    EXPECT_LT(pixel.width, 200 * scale);
    auto image = store()->image(shot->id);
    ASSERT_TRUE(image);
    EXPECT_TRUE(capture_test::pixels_match(*image->image, int(right.frame.x * scale) + int(pixel.x),
                                           int(right.frame.y * scale) + int(pixel.y), 1, wallpaper));
    EXPECT_TRUE(eventually(overlay_windows_gone));
    EXPECT_TRUE(eventually([&] { return shots_gone(overlay); }));
    auto last = session()->last_area.get();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->display_id, right.display_id);
    EXPECT_EQ(last->rect, rect);

    // The same rectangle of the same display, captured afresh.
    before = store()->current();
    ASSERT_TRUE(actions::repeat_area(*g_app));
    auto repeated = store()->current();
    ASSERT_TRUE(repeated && repeated->id != before->id);
    EXPECT_EQ(repeated->width, pixel.width);
    auto again = store()->image(repeated->id);
    EXPECT_TRUE(capture_test::pixels_match(*again->image, int(right.frame.x * scale) + int(pixel.x),
                                           int(right.frame.y * scale) + int(pixel.y), 1, wallpaper));

    // That monitor gone: the rectangle comes from the display under the pointer.
    capture_test::run("xrandr --delmonitor RIGHT");
    ASSERT_TRUE(eventually([] { return displays().size() == 1; })) << "the monitor is still listed";
    const capture::Rect inside{10, 20, 30, 40};
    capture_test::move_pointer(int(right.frame.x * scale) + 500, 500); // on no display now
    session()->last_area.set(actions::LastArea{right.display_id, inside});
    before = store()->current();
    ASSERT_TRUE(actions::repeat_area(*g_app));
    auto fallback = store()->current();
    ASSERT_TRUE(fallback && fallback->id != before->id);
    auto fallback_image = store()->image(fallback->id);
    EXPECT_EQ(fallback->width, std::uint32_t(30 * scale));
    EXPECT_TRUE(capture_test::pixels_match(*fallback_image->image, int(10 * scale), int(20 * scale), 1, wallpaper));
    const int half = int(right.frame.x * scale);
    capture_test::run("xrandr --setmonitor RIGHT " + std::to_string(half) + "/508x" +
                      std::to_string(int(right.frame.height * scale)) + "/286+" + std::to_string(half) + "+0 none");
    // The tests after this one capture and place overlays on both monitors, as the program lists them.
    EXPECT_TRUE(eventually([&] {
        auto now = displays();
        return now.size() == 2 && now[1].frame == right.frame;
    })) << "the monitor did not come back";
}

TEST(Overlay, ASmallAreaOrAStrangeWindowEndsSilently) {
    set_settings([](settings::Settings& s) { s.after_capture = {false, true, false}; });
    (void)notifications(0);
    auto overlay = open_overlay(actions::OverlayMode::Area);
    auto before = store()->current();
    // A label that is not one of the overlay's windows cannot end it.
    finish("editor", actions::Selection{actions::Selection::Cancel{}});
    EXPECT_TRUE(session()->overlay.get());
    finish(overlay.displays[0].label, actions::Selection{actions::Selection::Area{{10, 10, 0.9, 50}}});
    EXPECT_TRUE(eventually([&] { return shots_gone(overlay); }));
    EXPECT_TRUE(eventually(overlay_windows_gone));
    EXPECT_EQ(store()->current(), before);
    EXPECT_TRUE(notifications(0).empty());
}

TEST(Overlay, WindowModeCapturesAListedWindowLiveAndRefusesOthers) {
    set_settings([](settings::Settings& s) {
        s.after_capture = {false, false, false};
        s.capture_cursor = settings::CursorCapture::Exclude;
    });
    // The window's helper ends when its input closes; a web process started after it would
    // inherit that pipe and keep it open, so the pages' process is started first.
    (void)recording_window("editor");
    capture_test::WindowSpec spec;
    spec.x = 200;
    spec.y = 150;
    spec.width = 320;
    spec.height = 240;
    spec.fill = capture_test::Fill::parse("gradient");
    spec.title = "Ziel";
    capture_test::ChildWindow target(spec);

    auto overlay = open_overlay(actions::OverlayMode::Window);
    ASSERT_FALSE(overlay.windows.empty());
    auto listed = std::find_if(overlay.windows.begin(), overlay.windows.end(),
                               [](const capture::WindowInfo& w) { return w.title == "Ziel"; });
    ASSERT_NE(listed, overlay.windows.end());
    auto info = actions::overlay_info(*session(), overlay.displays[0].label);
    ASSERT_TRUE(info);
    EXPECT_TRUE(std::any_of(info->windows.begin(), info->windows.end(),
                            [&](const capture::WindowInfo& w) { return w.id == listed->id; }));
    auto before = store()->current();
    finish(overlay.displays[0].label, actions::Selection{actions::Selection::Window{listed->id}});
    auto shot = next_current(before);
    ASSERT_TRUE(shot);
    // Decorations included: the frame is larger than the inside.
    EXPECT_GT(shot->width, spec.width * screen_scale());
    EXPECT_GT(shot->height, spec.height * screen_scale());
    EXPECT_TRUE(eventually([&] { return shots_gone(overlay); }));

    // An id that the overlay did not list is refused.
    (void)notifications(0);
    overlay = open_overlay(actions::OverlayMode::Window);
    before = store()->current();
    finish(overlay.displays[0].label, actions::Selection{actions::Selection::Window{capture_test::root()}});
    EXPECT_EQ(notifications(1), (std::vector<Shown>{{"Aufnahme fehlgeschlagen", "Kein passendes Fenster gefunden"}}));
    EXPECT_EQ(store()->current(), before);
}

TEST(Overlay, AWindowSelectionCountsOnlyInWindowModeAndForAWindowTheOverlayListed) {
    set_settings([](settings::Settings& s) { s.after_capture = {false, false, false}; });
    (void)recording_window("editor");
    capture_test::WindowSpec spec;
    spec.x = 260;
    spec.y = 180;
    spec.width = 200;
    spec.height = 150;
    spec.fill = capture_test::Fill::parse("gradient");
    spec.title = "Nachzügler";
    auto id_of = [](const std::string& title) -> std::optional<std::uint32_t> {
        auto listed = capture::x11::windows();
        if (listed)
            for (const auto& w : *listed)
                if (w.title == title)
                    return w.id;
        return std::nullopt;
    };
    // In an area or text overlay a window selection is no capture.
    for (auto mode : {actions::OverlayMode::Ocr, actions::OverlayMode::Area}) {
        SCOPED_TRACE(std::string(actions::mode_name(mode)));
        capture_test::ChildWindow target(spec);
        std::optional<std::uint32_t> id;
        ASSERT_TRUE(eventually([&] { return (id = id_of(spec.title)).has_value(); }));
        (void)notifications(0);
        auto overlay = open_overlay(mode);
        auto before = store()->current();
        finish(overlay.displays[0].label, actions::Selection{actions::Selection::Window{*id}});
        EXPECT_TRUE(eventually([&] { return shots_gone(overlay); }));
        EXPECT_EQ(store()->current(), before);
        EXPECT_TRUE(notifications(0).empty());
    }
    // A window that opened after the overlay listed its windows was not offered.
    auto overlay = open_overlay(actions::OverlayMode::Window);
    capture_test::ChildWindow late(spec);
    std::optional<std::uint32_t> id;
    ASSERT_TRUE(eventually([&] { return (id = id_of(spec.title)).has_value(); }));
    auto before = store()->current();
    (void)notifications(0);
    finish(overlay.displays[0].label, actions::Selection{actions::Selection::Window{*id}});
    EXPECT_EQ(notifications(1), (std::vector<Shown>{{"Aufnahme fehlgeschlagen", "Kein passendes Fenster gefunden"}}));
    EXPECT_TRUE(eventually([&] { return shots_gone(overlay); }));
    EXPECT_EQ(store()->current(), before);
}

TEST(Overlay, EscapeEndsItAsCancelAndGivesTheKeyboardBack) {
    auto overlay = open_overlay(actions::OverlayMode::Area);
    ASSERT_EQ(overlay.displays.size(), 2u);
    // Shown as the page does once it has painted.
    for (const auto& d : overlay.displays)
        ASSERT_TRUE(g_app->get_window(d.label)->show());
    ASSERT_TRUE(eventually([] { return !keyboard_free(); })) << "the overlay never took the keyboard";
    auto before = store()->current();
    capture_test::run("xdotool key Escape");
    EXPECT_TRUE(eventually([] { return !session()->overlay.get(); }));
    EXPECT_TRUE(eventually(overlay_windows_gone));
    EXPECT_TRUE(eventually([&] { return shots_gone(overlay); }));
    EXPECT_TRUE(eventually(keyboard_free));
    EXPECT_EQ(store()->current(), before);
}

namespace {

// The web processes this test's program started.
std::vector<pid_t> web_processes() { return children_of(::getpid(), "WebKitWebProces"); }

} // namespace

TEST(Overlay, AKilledWebProcessEndsItAsCancel) {
    auto overlay = open_overlay(actions::OverlayMode::Area);
    for (const auto& d : overlay.displays)
        ASSERT_TRUE(g_app->get_window(d.label)->show());
    ASSERT_TRUE(eventually([] { return !keyboard_free(); }));
    auto pages = web_processes();
    ASSERT_FALSE(pages.empty());
    for (pid_t pid : pages)
        ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([] { return !session()->overlay.get(); }));
    EXPECT_TRUE(eventually(overlay_windows_gone));
    EXPECT_TRUE(eventually([&] { return shots_gone(overlay); }));
    EXPECT_TRUE(eventually(keyboard_free));
}

TEST(Overlay, AStartThatFailsHalfWayLeavesNothing) {
    auto all = displays();
    ASSERT_EQ(all.size(), 2u);
    // The second display's label is taken, so its window cannot be built (the windows kept from
    // earlier overlays go first, so that this start has to build them).
    windows::close_overlays(*g_app);
    ASSERT_TRUE(eventually([] {
        auto labels = g_app->window_labels();
        return std::none_of(labels.begin(), labels.end(), [](const std::string& l) { return l.starts_with("overlay-"); });
    }));
    framework::WindowOptions options;
    options.label = "overlay-" + std::to_string(all[1].id);
    options.visible = false;
    auto blocker = g_app->build_window(options);
    ASSERT_TRUE(blocker);
    auto before = store()->current();
    auto first_free = store()->insert({}, gradient_image(1, 1), "image/png", 1).id;
    store()->remove(first_free);
    auto started = actions::start_overlay(*g_app, actions::OverlayMode::Area);
    EXPECT_FALSE(started);
    EXPECT_FALSE(session()->overlay.get());
    EXPECT_TRUE(eventually([&] { return !g_app->get_window("overlay-" + std::to_string(all[0].id)); }));
    EXPECT_FALSE(store()->info(first_free + 1));
    EXPECT_FALSE(store()->info(first_free + 2));
    EXPECT_EQ(store()->current(), before);
    ASSERT_TRUE(blocker->destroy());
    EXPECT_TRUE(eventually(overlay_windows_gone));
}

TEST(Recognition, OnlyTheQrPayloadReachesTheClipboard) {
    const fs::path qr = work_dir() / "qr.png";
    capture_test::run("qrencode -s 4 -m 2 -o '" + qr.string() + "' 'https://example.org/qr-7'");
    ocr_test::Canvas canvas(900, 300);
    canvas.fill(0, 0, 900, 300, 255);
    canvas.text(20, 20, "Rechnung Nummer 4711 vom Dienstag", 22, 0);
    canvas.paste_png(qr, 600, 80);
    auto frozen = std::make_shared<imaging::Image>(canvas.image());
    auto info = store()->insert({}, frozen, "image/png", 1);
    actions::OverlayDisplay display{"overlay-9", 9, info.id, {0, 0, 900, 300}, 1};
    clipboard_holds_text("before");
    (void)notifications(0);
    auto last = session()->last_area.get();
    ASSERT_TRUE(actions::select_area(*g_app, actions::OverlayMode::Ocr, display, {0, 0, 900, 300}));
    EXPECT_EQ(clipboard_as("UTF8_STRING"), "https://example.org/qr-7");
    EXPECT_EQ(notifications(1), (std::vector<Shown>{{"QR-Code kopiert", "https://example.org/qr-7"}}));
    // Recognition does not count as an area to repeat.
    EXPECT_EQ(session()->last_area.get().has_value(), last.has_value());
    store()->remove(info.id);
}

TEST(Loading, TheClipboardsImageOrItsAbsence) {
    set_settings([](settings::Settings& s) { s.after_capture = {false, false, false}; });
    auto image = gradient_image(64, 48);
    auto png = imaging::codec::encode(*image, imaging::codec::Format::Png);
    auto tiff = imaging::codec::encode_tiff(*image);
    ASSERT_TRUE(png && tiff);
    for (auto [target, bytes] : {std::pair{"image/png", *png}, std::pair{"image/tiff", *tiff}}) {
        SCOPED_TRACE(target);
        fs::path file = work_dir() / "clip.bin";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        capture_test::run(std::string("xclip -selection clipboard -t ") + target + " -i '" + file.string() + "'");
        ASSERT_TRUE(xclip_owns_clipboard(target));
        hide("editor");
        auto before = store()->current();
        auto loaded = actions::load_clipboard(*g_app);
        ASSERT_TRUE(loaded) << loaded.error();
        auto shot = store()->current();
        ASSERT_TRUE(shot && shot->id != before->id);
        EXPECT_EQ(store()->image(shot->id)->image->pixels, image->pixels);
        EXPECT_EQ(shot->scale, 1);
        EXPECT_TRUE(eventually([] { return visible("editor"); }));
    }
    // xclip would answer an image request with its text, so the text comes from a GTK owner.
    ASSERT_TRUE(clipboard::gtk::write_text("nur Text"));
    (void)notifications(0);
    auto before = store()->current();
    ASSERT_TRUE(actions::load_clipboard(*g_app));
    EXPECT_EQ(notifications(1), (std::vector<Shown>{{"Kein Bild", "Die Zwischenablage enthält kein Bild."}}));
    EXPECT_EQ(store()->current(), before);
    hide("editor");
}

TEST(Loading, OpenFileTakesImagesAndRefusesTheRestWithoutHanging) {
    auto image = gradient_image(30, 20);
    auto png = imaging::codec::encode(*image, imaging::codec::Format::Png);
    fs::path good = work_dir() / "bild.png";
    std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
    auto before = store()->current();
    ASSERT_TRUE(actions::open_file(*g_app, good.string()));
    auto shot = store()->current();
    ASSERT_TRUE(shot && shot->id != before->id);
    EXPECT_EQ(store()->image(shot->id)->image->pixels, image->pixels);

    fs::path text = work_dir() / "notiz.png";
    std::ofstream(text) << "kein Bild";
    fs::path fifo = work_dir() / "fifo.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {text.string(), "Datei ist kein lesbares Bild"},
        {fifo.string(), "Datei ist kein lesbares Bild"},
        {"/dev/zero", "Datei ist kein lesbares Bild"},
        {(work_dir() / "fehlt.png").string(), "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto opened = actions::open_file(*g_app, c.path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.error);
    }
    EXPECT_EQ(store()->current(), shot);
    hide("editor");
}

// The open dialog as a user meets it: cancelled with Escape it changes nothing; a path typed into
// it opens that image.
TEST(Loading, TheOpenDialogOpensTheChosenImageAndACancelChangesNothing) {
    auto image = gradient_image(24, 16);
    auto png = imaging::codec::encode(*image, imaging::codec::Format::Png);
    fs::path chosen = work_dir() / "chosen.png";
    std::ofstream(chosen, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
    const std::string title = "Bild öffnen";
    auto dialog_shown = [&] { return shown_file_dialog(title).has_value(); };
    hide("editor");
    (void)notifications(0);
    auto before = store()->current();

    actions::run(*g_app, actions::Action::OpenFile);
    ASSERT_TRUE(eventually(dialog_shown, 60s)) << "the open dialog did not show";
    ASSERT_TRUE(send_until([&] { (void)send_to_file_dialog("key Escape", title); }, [&] { return !dialog_shown(); }))
        << "the open dialog did not close";
    // The job ends once it has dealt with the cancel: what it left then is all it ever will.
    EXPECT_TRUE(eventually(capture_jobs_ended, 60s)) << "the job did not end with the cancel";
    EXPECT_EQ(store()->current(), before);
    EXPECT_FALSE(visible("editor"));
    EXPECT_TRUE(notifications(0).empty());

    actions::run(*g_app, actions::Action::OpenFile);
    ASSERT_TRUE(eventually(dialog_shown, 60s)) << "the open dialog did not show";
    // The dialog holds the keyboard and its focused field is shown (and reads the text, if one is given).
    auto field_reads = [&](const std::optional<std::string>& text) {
        auto d = shown_file_dialog(title);
        return d && d->active && d->entry_text && (!text || *d->entry_text == *text);
    };
    // Ctrl+L opens the location field; the path is typed as a user would, over whatever the field
    // already holds.
    ASSERT_TRUE(send_until([&] { (void)send_to_file_dialog("key ctrl+l", title); },
                           [&] { return field_reads(std::nullopt); }, 4, 5s))
        << "the location field did not open";
    ASSERT_TRUE(send_until([&] { (void)send_to_file_dialog("key ctrl+a type --delay 20 '" + chosen.string() + "'", title); },
                           [&] { return field_reads(chosen.string()); }, 4, 10s))
        << "the path did not arrive in the location field";
    // The first Return may only close the field's completion list; one sent again finds the dialog
    // still open, or is not sent.
    ASSERT_TRUE(send_until([&] { (void)send_to_file_dialog("key Return", title); }, [&] { return !dialog_shown(); }, 4, 5s))
        << "the open dialog did not take the path";
    auto opened = next_current(before);
    ASSERT_TRUE(opened);
    EXPECT_EQ(store()->image(opened->id)->image->pixels, image->pixels);
    EXPECT_TRUE(eventually([] { return visible("editor"); }));
    hide("editor");
}

namespace {

// Asks the window manager to close the window, as its close button does.
void close_from_window_manager(const framework::Window& window) {
    auto xid = window.x11_window_id();
    ASSERT_TRUE(xid);
    auto* c = capture_test::connection();
    auto atom = [c](const char* name) {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
        xcb_atom_t a = reply ? reply->atom : 0;
        std::free(reply);
        return a;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = *xid;
    event.type = atom("_NET_CLOSE_WINDOW");
    event.data.data32[0] = XCB_CURRENT_TIME;
    event.data.data32[1] = 2;
    xcb_send_event(c, 0, capture_test::root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

} // namespace

TEST(WindowEvents, ClosingARegularWindowHidesItAndTheDockFollows) {
    using P = framework::ActivationPolicy;
    auto editor = windows::show_editor(*g_app, false);
    ASSERT_TRUE(editor);
    ASSERT_TRUE(windows::show_settings(*g_app));
    ASSERT_TRUE(eventually([] { return visible("editor") && visible("settings"); }));
    EXPECT_EQ(g_app->activation_policy(), P::Regular);

    close_from_window_manager(*editor);
    EXPECT_TRUE(eventually([] { return !visible("editor"); }));
    EXPECT_TRUE(g_app->get_window("editor")); // hidden, not destroyed
    EXPECT_EQ(g_app->activation_policy(), P::Regular);

    close_from_window_manager(*g_app->get_window("settings"));
    EXPECT_TRUE(eventually([] { return !visible("settings"); }));
    EXPECT_TRUE(g_app->get_window("settings"));
    EXPECT_TRUE(eventually([] { return g_app->activation_policy() == P::Accessory; }));
}

// What the window manager was told about a window, as xprop prints it.
std::string window_property(const framework::Window& w, const std::string& property) {
    auto id = w.x11_window_id();
    return id ? output_of("xprop -id " + std::to_string(*id) + " " + property + " 2>/dev/null") : "";
}

// Whether the Motif hints, as xprop prints them, leave minimize and maximize to the window.
std::pair<bool, bool> motif_functions(const std::string& printed) {
    auto at = printed.find('=');
    if (at == std::string::npos)
        return {true, true}; // no hints: everything is offered
    std::vector<unsigned long> words;
    std::stringstream in(printed.substr(at + 1));
    for (std::string word; std::getline(in, word, ',');)
        words.push_back(std::stoul(word, nullptr, 16));
    constexpr unsigned long functions_given = 1, all = 1, minimize = 8, maximize = 16;
    if (words.size() < 2 || !(words[0] & functions_given))
        return {true, true};
    if (words[1] & all) // all but the ones listed
        return {!(words[1] & minimize), !(words[1] & maximize)};
    return {bool(words[1] & minimize), bool(words[1] & maximize)};
}

// The fixed-size windows offer no minimize (the welcome no maximize either); the regular windows are
// in the taskbar and pager while the program is a regular one and leave them when it is not.
TEST(WindowEvents, RegularWindowsFollowTheDockPolicyAndTheFixedOnesOfferNoMinimize) {
    using P = framework::ActivationPolicy;
    ASSERT_TRUE(windows::show_editor(*g_app, false));
    ASSERT_TRUE(windows::show_welcome(*g_app));
    ASSERT_TRUE(windows::show_settings(*g_app));
    ASSERT_TRUE(windows::show_permission(*g_app));
    struct Case {
        const char* label;
        bool minimize, maximize;
    } cases[] = {{"editor", true, true}, {"welcome", false, false}, {"settings", false, true}, {"permission", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto w = g_app->get_window(c.label);
        ASSERT_TRUE(w);
        std::string actions;
        // The window manager writes the allowed actions once it manages the window.
        ASSERT_TRUE(eventually([&] {
            actions = window_property(*w, "_NET_WM_ALLOWED_ACTIONS");
            return actions.find("_NET_WM_ACTION_CLOSE") != std::string::npos;
        })) << actions;
        // The Motif hints name the functions a window manager offers (and their title-bar
        // buttons); openbox leaves its minimize in place, so they are read, not its actions.
        auto [minimize, maximize] = motif_functions(window_property(*w, "_MOTIF_WM_HINTS"));
        EXPECT_EQ(minimize, c.minimize);
        EXPECT_EQ(maximize, c.maximize);
        EXPECT_EQ(window_property(*w, "_NET_WM_STATE").find("SKIP_TASKBAR"), std::string::npos);
    }
    auto editor = *g_app->get_window("editor");
    auto skips = [&](bool expected) {
        return eventually([&] {
            std::string state = window_property(editor, "_NET_WM_STATE");
            return (state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
                    state.find("_NET_WM_STATE_SKIP_PAGER") != std::string::npos) == expected;
        });
    };
    g_app->set_activation_policy(P::Accessory);
    EXPECT_TRUE(skips(true));
    g_app->set_activation_policy(P::Regular);
    EXPECT_TRUE(skips(false));

    for (const char* label : {"editor", "settings", "permission"})
        hide(label);
    if (auto welcome = g_app->get_window("welcome")) {
        ASSERT_TRUE(welcome->destroy());
    }
    EXPECT_TRUE(eventually([] { return !g_app->get_window("welcome"); }));
}

TEST(WindowEvents, DestroyingAPinRemovesItsShotUnlessCurrent) {
    auto pinned = store()->insert({}, gradient_image(2, 2), "image/png", 1);
    auto current = store()->insert({}, gradient_image(2, 2), "image/png", 1);
    store()->make_current(current.id);
    for (auto id : {pinned.id, current.id}) {
        ASSERT_TRUE(windows::open_pin(*g_app, id, {100, 100, 50, 50}));
        ASSERT_TRUE(g_app->get_window("pin-" + std::to_string(id))->destroy());
    }
    EXPECT_TRUE(eventually([&] { return !store()->info(pinned.id); }));
    EXPECT_TRUE(store()->info(current.id));
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    fs::create_directories(save_dir());
    return run_tests_in_program(
        {.left_out = {pixmora_lib::Part::Tray, pixmora_lib::Part::Hotkeys, pixmora_lib::Part::Welcome}},
        g_app, {.before_run = [](framework::App&) { capture_test::set_gradient_wallpaper(); }});
}

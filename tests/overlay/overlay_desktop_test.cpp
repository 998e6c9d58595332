// The capture overlay as a user meets it on two monitors: the frozen screens under the shade, a
// real drag delivering exactly its rectangle to the clipboard, the size label and the loupe, and
// the ways to cancel.

#include "actions/actions.h"
#include "commands.h"
#include "context.h"
#include "framework/app.h"
#include "framework/main_thread.h"
#include "framework/shortcuts.h"
#include "hotkeys.h"
#include "imaging/codec.h"
#include "lib.h"
#include "settings/settings.h"
#include "shots.h"
#include "windows.h"

#include "capture/x11.h"

#include "../support/keyboard_held.h"
#include "../support/page_eval.h"
#include "../support/page_events.h"
#include "../support/send_until.h"
#include "../support/temp_dir.h"
#include "../support/command_output.h"
#include "../support/eventually.h"
#include "../support/in_program.h"
#include "../support/overlay_windows.h"
#include "../support/x_resources.h"
#include "../support/xclip.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

framework::App* g_app = nullptr;
TempDir* g_dir = nullptr;

imaging::ImagePtr decode(const std::string& bytes) {
    auto image = imaging::codec::decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return image ? *image : nullptr;
}

imaging::ImagePtr screen() { return decode(output_of("import -window root png:-")); }

std::array<int, 3> pixel(const imaging::Image& image, int x, int y) {
    const std::uint8_t* p = image.pixels.data() + (std::size_t(y) * image.width + x) * 4;
    return {p[0], p[1], p[2]};
}

// A pattern in which every pixel of the screen differs from its neighbours, shown by a window of
// another program so that it is captured.
struct PatternWindow {
    explicit PatternWindow(std::string title = "Muster", int x = 2000, int y = 150, int width = 900, int height = 700)
        : m_title(std::move(title)) {
        imaging::Image image{std::uint32_t(width), std::uint32_t(height),
                             std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
        for (std::uint32_t y = 0; y < image.height; ++y)
            for (std::uint32_t x = 0; x < image.width; ++x) {
                std::uint8_t* p = image.pixels.data() + (std::size_t(y) * image.width + x) * 4;
                auto colour = at(int(x), int(y));
                p[0] = std::uint8_t(colour[0]);
                p[1] = std::uint8_t(colour[1]);
                p[2] = std::uint8_t(colour[2]);
                p[3] = 255;
            }
        auto png = imaging::codec::encode(image, imaging::codec::Format::Png);
        auto file = g_dir->path / (m_title + ".png");
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
        auto pid_file = g_dir->path / (m_title + ".pid");
        output_of("display -title " + m_title + " -geometry +" + std::to_string(x) + "+" + std::to_string(y) + " " +
              file.string() + " >/dev/null 2>&1 & echo $! > " + pid_file.string());
        EXPECT_TRUE(eventually([&] { return on_screen(); }, std::chrono::seconds(60))) << m_title << " never showed";
    }
    ~PatternWindow() {
        std::ifstream pid(g_dir->path / (m_title + ".pid"));
        int id = 0;
        if (pid >> id && id > 0)
            output_of("kill " + std::to_string(id));
        (void)eventually([&] { return output_of("xdotool search --onlyvisible --name " + m_title).empty(); });
    }

  private:
    // The pattern's colour at a point of the window.
    [[nodiscard]] std::array<int, 3> at(int x, int y) const {
        const int seed = int(m_title.size());
        return {std::uint8_t(x * 3 + y + seed * 40), std::uint8_t(y * 5 + x / 2), std::uint8_t(x ^ y)};
    }

    // Whether the window has painted its pattern: a few of its pixels stand on the screen.
    [[nodiscard]] bool on_screen() const {
        std::istringstream info(output_of("xwininfo -name " + m_title + " 2>/dev/null"));
        int left = -1, top = -1;
        for (std::string line; std::getline(info, line);) {
            if (auto at_x = line.find("Absolute upper-left X:"); at_x != std::string::npos)
                left = std::atoi(line.c_str() + at_x + 22);
            if (auto at_y = line.find("Absolute upper-left Y:"); at_y != std::string::npos)
                top = std::atoi(line.c_str() + at_y + 22);
        }
        if (left < 0 || top < 0)
            return false;
        auto shot = screen();
        if (!shot)
            return false;
        for (auto [x, y] : {std::pair{3, 2}, {120, 80}, {250, 300}})
            if (int(shot->width) <= left + x || int(shot->height) <= top + y ||
                pixel(*shot, left + x, top + y) != at(x, y))
                return false;
        return true;
    }

  private:
    std::string m_title;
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

bool wait_closed();

// One pixel in the middle of each monitor, as the screen shows it.
std::array<std::string, 2> probes() {
    return {output_of("import -window root -crop 1x1+960+540 txt:- 2>/dev/null"),
            output_of("import -window root -crop 1x1+2880+540 txt:- 2>/dev/null")};
}

// What an earlier test left open would take this one's input.
void close_left_overlay() {
    if (auto left = overlay_labels(); !left.empty()) {
        g_last_labels = left;
        actions::finish_overlay(*g_app, left.front(), actions::Selection{actions::Selection::Cancel{}});
        wait_closed();
    }
}

// Waits until both overlays are shown with their image over a screen that showed `unshaded`.
std::vector<std::string> overlay_shown(const std::array<std::string, 2>& unshaded) {
    std::vector<std::string> labels;
    // A loaded machine running the sanitized build can take well over ten seconds to load the pages.
    bool shown = eventually(
        [&] {
            labels = overlay_labels();
            bool all = labels.size() == 2;
            for (const auto& label : labels)
                all = all && eval(label, "return document.querySelector('.overlay[class*=mode-]') !== null;") == true;
            return all;
        },
        120s);
    if (!shown)
        return {};
    // The windows are mapped on the reply to overlay_ready and painted after; on a busy machine
    // that takes a while. Input sent before would reach what lies beneath.
    eventually(
        [&] {
            auto now = probes();
            return now[0] != unshaded[0] && now[1] != unshaded[1];
        },
        30s);
    // The keyboard is taken once the window is viewable; a key pressed before goes elsewhere.
    if (!eventually(keyboard_held, 30s))
        return {};
    g_last_labels = labels;
    return labels;
}

// Starts the action as the shortcut does and waits until both overlays are shown with their image.
std::vector<std::string> open_overlay(actions::Action action) {
    close_left_overlay();
    const auto unshaded = probes();
    actions::run(*g_app, action);
    return overlay_shown(unshaded);
}

// The page follows the pointer a few frames behind it.
json eval_until(const std::string& label, const std::string& body, const json& expected) {
    json seen;
    (void)eventually([&] { return (seen = eval(label, body)) == expected; });
    return seen;
}

// Until the overlay is over and its windows are gone. A click's finish travels from the page
// through a command and the main loop, which a loaded machine can hold back for many seconds.
bool wait_closed() {
    return eventually(
        [] {
            bool gone = overlay_labels().empty();
            for (const auto& label : g_last_labels)
                gone = gone && !on_screen(*g_app, label);
            return gone;
        },
        60s);
}

std::string clipboard_png() { return output_of("xclip -selection clipboard -t image/png -o 2>/dev/null"); }

void xdotool(const std::string& args) { output_of("xdotool " + args); }

imaging::ImagePtr clipboard_image() {
    imaging::ImagePtr copied;
    // The crop and the delivery run on a worker after the overlay has closed.
    eventually([&] { return (copied = decode(clipboard_png())) != nullptr; }, 30s);
    return copied;
}

void set_settings(const std::function<void(settings::Settings&)>& change) {
    auto store = g_app->state<settings::Store>();
    settings::Settings s = store->get();
    change(s);
    ASSERT_TRUE(store->set(s).has_value());
}

// Pixels of `image` that differ from the screen shot `screen` at (x, y) on, within the inset.
int differing(const imaging::Image& image, const imaging::Image& screen, int x, int y, int inset_top = 0,
              int inset = 0) {
    int wrong = 0;
    for (int row = inset_top; row < int(image.height) - inset; ++row)
        for (int col = inset; col < int(image.width) - inset; ++col)
            wrong += pixel(image, col, row) != pixel(screen, x + col, y + row);
    return wrong;
}

// The centre of the first element matching the selector, in screen points: where a user clicks.
std::optional<std::pair<int, int>> on_screen(const std::string& label, const std::string& selector) {
    auto window = g_app->get_window(label);
    if (!window)
        return std::nullopt;
    auto origin = window->outer_position();
    json centre = eval(label, "const e = document.querySelector(" + json(selector).dump() +
                                  "); if (!e) return null; const b = e.getBoundingClientRect();"
                                  "return [b.left + b.width / 2, b.top + b.height / 2];");
    if (!origin || !centre.is_array())
        return std::nullopt;
    return std::pair{int(origin->x + centre[0].get<double>()), int(origin->y + centre[1].get<double>())};
}

// Waits until the page is laid out to its window's size as it is now: the viewport, #root and each
// of `filling` as large as the window, and a press at the window's centre landing in `centre`. A
// page sized by viewport units could keep its earlier height after a resize, now and then; the
// sizes seen last are in `seen`.
bool laid_out_to_window(const std::string& label, const std::vector<std::string>& filling,
                        const std::string& centre, json& seen) {
    auto window = g_app->get_window(label);
    if (!window)
        return false;
    return eventually([&] {
        auto size = window->inner_size();
        if (!size)
            return false;
        seen = eval(label, "const box = (e) => { if (!e) return null; const b = e.getBoundingClientRect();"
                           "  return [b.left, b.top, b.width, b.height]; };"
                           "const hit = document.elementFromPoint(innerWidth / 2, innerHeight / 2);"
                           "return { window: [innerWidth, innerHeight], root: box(document.getElementById('root')),"
                           "  filling: " + json(filling).dump() + ".map((s) => box(document.querySelector(s))),"
                           "  centre: !!hit && !!hit.closest(" + json(centre).dump() + ") };");
        seen["expected"] = {size->width, size->height};
        const json whole = {0, 0, size->width, size->height};
        return seen.is_object() && seen["window"] == json{size->width, size->height} && seen["root"] == whole &&
               seen["filling"] == json(std::vector<json>(filling.size(), whole)) && seen["centre"] == true;
    });
}

bool click(const std::string& label, const std::string& selector, int button = 1) {
    auto at = on_screen(label, selector);
    if (!at)
        return false;
    xdotool("mousemove " + std::to_string(at->first) + " " + std::to_string(at->second) + " click " +
            std::to_string(button));
    return true;
}

bool visible(const std::string& label) {
    auto window = g_app->get_window(label);
    return window && window->is_visible().value_or(false);
}

// A left click on the element, sent again until the page has received its release there, or the
// window has gone or hidden as the click may make it.
bool click_received(const std::string& label, const std::string& selector) {
    if (eval(label, keep_received_events) != true)
        return false;
    const std::string element = "document.querySelector(" + json(selector).dump() + ")";
    auto released = [&] {
        json n = eval(label, count_received_events_in("mouseup", 0, element));
        return n.is_number() ? n.get<int>() : -1;
    };
    const int before = released();
    return before >= 0 && send_until([&] { click(label, selector); },
                                     [&] { return !visible(label) || released() > before; });
}

// A left click at a screen point, sent again until the page of `label` has received its release,
// or the overlay has ended as the click may end it. For clicks that a second copy does no harm. The
// page's release handler asks for any finish before it answers the count, and the finish runs on
// the main thread as it arrives: an overlay still open once the release is counted was not ended.
bool click_at_received(const std::string& label, int x, int y) {
    if (eval(label, keep_received_events) != true)
        return false;
    auto released = [&] {
        json n = eval(label, count_received_events("mouseup", 0));
        return n.is_number() ? n.get<int>() : -1;
    };
    const int before = released();
    return before >= 0 &&
           send_until([&] { xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1"); },
                      [&] { return overlay_labels().empty() || released() > before; });
}

// The ids of the open overlay's frozen shots, which go once its selection has been finished.
std::vector<std::uint32_t> frozen_shots() {
    std::vector<std::uint32_t> ids;
    session()->overlay.with([&](const std::optional<actions::Overlay>& overlay) {
        if (overlay)
            for (const auto& d : overlay->displays)
                ids.push_back(d.shot_id);
    });
    return ids;
}

// Once everything the X server sent the program up to now has been handled: its connection is
// synced on the main thread, and a later turn runs after the events that brought.
void program_caught_up() {
    (void)framework::run_on_main_and_wait([] { gdk_display_sync(gdk_display_get_default()); });
    (void)framework::run_on_main_and_wait([] {});
}

// A drag of a window by its bar, which the window manager carries: goes on from each step once
// the window stands where that step puts it, and the button stays down. A step that came before
// the manager took the move is sent again a pixel off and back: a move to where the pointer
// already is makes no motion.
bool drag_window(const framework::Window& window, int x0, int y0, int dx, int dy) {
    auto from = window.outer_position();
    if (!from)
        return false;
    xdotool("mousemove " + std::to_string(x0) + " " + std::to_string(y0) + " mousedown 1");
    for (int step = 1; step <= 10; ++step) {
        const int ox = dx * step / 10, oy = dy * step / 10;
        const std::string x = std::to_string(x0 + ox), y = std::to_string(y0 + oy);
        bool again = false;
        auto there = [&] {
            auto at = window.outer_position();
            return at && std::abs(at->x - (from->x + ox)) <= 2 && std::abs(at->y - (from->y + oy)) <= 2;
        };
        auto move = [&] {
            xdotool((again ? "mousemove " + std::to_string(x0 + ox + 1) + " " + y + " " : std::string()) +
                    "mousemove " + x + " " + y);
            again = true;
        };
        if (!send_until(move, there, 4, 10s))
            return false;
    }
    return true;
}

// Presses at (x0, y0) and moves to (x1, y1) in ten steps as a hand drags, going on from each step
// only once the page of `label` shows that step's size; the button stays down.
bool press_and_drag(const std::string& label, int x0, int y0, int x1, int y1) {
    xdotool("mousemove " + std::to_string(x0) + " " + std::to_string(y0) + " mousedown 1");
    for (int step = 1; step <= 10; ++step) {
        const int x = x0 + (x1 - x0) * step / 10, y = y0 + (y1 - y0) * step / 10;
        xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y));
        const std::string size = std::to_string(std::abs(x - x0)) + " × " + std::to_string(std::abs(y - y0));
        if (eval_until(label, "return document.querySelector('.selection-size')?.textContent;", size) != size)
            return false;
    }
    return true;
}

} // namespace

TEST(OverlayDesktop, ADragOnTheRightMonitorCopiesExactlyItsRectangle) {
    PatternWindow pattern;
    auto before = screen();
    ASSERT_TRUE(before);
    ASSERT_TRUE(xclip_holds_text("x"));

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
    // The loupe's pixels come from the program after the move; until they do it shows black.
    auto expected = pixel(*before, 2200, 300);
    const json centre_colour(std::vector<int>(expected.begin(), expected.end()));
    EXPECT_EQ(eval_until(right,
                         "const c = document.querySelector('.loupe canvas').getContext('2d');"
                         "return [...c.getImageData(60, 60, 1, 1).data].slice(0, 3);",
                         centre_colour),
              centre_colour);

    ASSERT_TRUE(press_and_drag(right, 2200, 300, 2840, 780));
    EXPECT_EQ(eval_until(right, "return document.querySelector('.selection-size')?.textContent;", "640 × 480"),
              "640 × 480");
    EXPECT_EQ(eval(right, "return document.querySelectorAll('.guide').length;"), 0);
    xdotool("mouseup 1");
    ASSERT_TRUE(wait_closed());

    auto copied = clipboard_image();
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
        ASSERT_TRUE(xclip_holds_text("unchanged"));
        auto shots = g_app->state<shots::Shots>();
        auto current = shots->current();
        auto labels = open_overlay(actions::Action::CaptureArea);
        ASSERT_EQ(labels.size(), 2u);
        ASSERT_TRUE(click_at_received(labels[0], 700, 400)) << "the plain click never reached the page";
        EXPECT_EQ(overlay_labels().size(), 2u) << "a plain click ended the overlay";
        const auto frozen = frozen_shots();
        xdotool(c.input);
        EXPECT_TRUE(wait_closed());
        // Whatever the end delivers is delivered before its frozen shots go.
        EXPECT_TRUE(eventually(
            [&] { return std::ranges::none_of(frozen, [&](std::uint32_t id) { return shots->info(id).has_value(); }); },
            30s));
        EXPECT_EQ(output_of("xclip -selection clipboard -o"), "unchanged");
        auto after = shots->current();
        EXPECT_EQ(after ? after->id : 0, current ? current->id : 0) << "a capture was delivered";
    }
}

namespace {

// With the overlay shown over `before`, the pattern window goes from beneath it: the screen goes
// on showing `before`, shaded around a drag's hole, until the overlay closes.
void frozen_through_a_change(std::optional<PatternWindow>& pattern, const imaging::Image& before,
                             const std::vector<std::string>& labels) {
    // The pattern window goes from beneath the overlay.
    pattern.reset();
    ASSERT_TRUE(eventually([] { return output_of("xdotool search --onlyvisible --name Muster").empty(); }));
    // A drag repaints the page above the frozen image: a hole over the pattern's old place.
    xdotool("mousemove 2100 250 mousedown 1 mousemove 2300 350 mousemove 2500 450");
    ASSERT_EQ(eval_until(labels[1], "return document.querySelector('.selection-size')?.textContent;", "400 × 200"),
              "400 × 200");
    struct Probe {
        int x, y;
        bool shaded;
    } probes[] = {{100, 100, true},  {1500, 900, true}, {2050, 600, true}, {2850, 800, true},
                  {3700, 1000, true}, {2200, 300, false}, {2400, 400, false}};
    auto frozen = [&](const imaging::Image& shown, const Probe& p) {
        auto was = pixel(before, p.x, p.y);
        auto now = pixel(shown, p.x, p.y);
        for (int c = 0; c < 3; ++c)
            if (std::abs(now[c] - (p.shaded ? was[c] * (1 - 0x47 / 255.0) : was[c])) > 2.5)
                return false;
        return true;
    };
    // Once the hole is on the screen, every probe shows the screen as it was at the key press.
    imaging::ImagePtr shown;
    EXPECT_TRUE(eventually([&] {
        shown = screen();
        return shown && frozen(*shown, probes[5]) && frozen(*shown, probes[6]);
    }));
    ASSERT_TRUE(shown);
    for (const auto& p : probes)
        EXPECT_TRUE(frozen(*shown, p)) << p.x << "," << p.y;
    xdotool("key Escape mouseup 1");
    ASSERT_TRUE(wait_closed());
    // Closed, the screen shows the desktop as it is now.
    EXPECT_TRUE(eventually([&] {
        auto now = screen();
        return now && pixel(*now, 2850, 800) != pixel(before, 2850, 800);
    }));
}

// The area shortcut, bound as the program binds it, counting the presses that reach it.
class AreaShortcut {
public:
    AreaShortcut() {
        auto combination = framework::parse_accelerator("CmdOrCtrl+Shift+2");
        EXPECT_TRUE(combination);
        m_bound = combination &&
                  framework::register_shortcut(
                      *g_app, *combination,
                      [presses = m_presses](framework::App& app, const framework::KeyCombination& keys,
                                            const framework::ShortcutEvent& event) {
                          if (event.state == framework::ShortcutState::Pressed)
                              ++*presses;
                          hotkeys::shortcut_handler{actions::Action::CaptureArea}(app, keys, event);
                      })
                      .has_value();
    }
    ~AreaShortcut() { (void)framework::unregister_all_shortcuts(*g_app); }
    AreaShortcut(const AreaShortcut&) = delete;
    AreaShortcut& operator=(const AreaShortcut&) = delete;

    [[nodiscard]] bool bound() const { return m_bound; }

    // Two presses `gap` apart, as a hurried hand presses twice, sent again when neither arrived.
    // Returns how many reached the shortcut: a second press that comes once the overlay holds the
    // keyboard goes to the overlay instead.
    int press_twice(std::chrono::milliseconds gap) {
        for (int round = 0; round < 3; ++round) {
            *m_presses = 0;
            xdotool("key --delay " + std::to_string(gap.count()) + " ctrl+shift+2 ctrl+shift+2");
            if (eventually([&] { return *m_presses >= 1; }, 10s))
                return *m_presses;
        }
        return 0;
    }

private:
    std::shared_ptr<std::atomic<int>> m_presses = std::make_shared<std::atomic<int>>(0);
    bool m_bound = false;
};

} // namespace

// What the overlay shows is the screen as it was at the key press, whatever happens beneath it,
// also when a hurried hand pressed the shortcut twice and two starts ran side by side.
TEST(OverlayDesktop, TheFrozenImageStaysWhileTheDesktopBeneathChanges) {
    struct Case {
        const char* what;
        std::optional<std::chrono::milliseconds> gap; // none: started once, as the shortcut does
    } cases[] = {
        {"one start", std::nullopt},
        {"two presses at once", 0ms},
        {"two presses 40 ms apart", 40ms},
        {"two presses 80 ms apart", 80ms},
    };
    AreaShortcut shortcut;
    ASSERT_TRUE(shortcut.bound());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pattern = std::make_optional<PatternWindow>();
        xdotool("mousemove 1000 950");
        auto before = screen();
        ASSERT_TRUE(before);
        std::vector<std::string> labels;
        if (c.gap) {
            close_left_overlay();
            const auto unshaded = probes();
            int presses = shortcut.press_twice(*c.gap);
            ASSERT_GE(presses, 1) << "no press of the shortcut arrived";
            std::printf("[ figure ] %s: %d of 2 presses reached the shortcut\n", c.what, presses);
            labels = overlay_shown(unshaded);
        } else {
            labels = open_overlay(actions::Action::CaptureArea);
        }
        ASSERT_EQ(labels.size(), 2u);
        frozen_through_a_change(pattern, *before, labels);
        if (HasFatalFailure())
            return;
    }
}

// A drag repaints only what each of its steps changed: wherever the hole, the guides, the size
// label and the loupe were on the way, the screen ends up as the drawing of the last step alone.
TEST(OverlayDesktop, ADragLeavesNothingOfItsEarlierStepsOnEitherMonitor) {
    // Each drag ends with its area taken, and nothing of that shows over the next overlay.
    set_settings([](settings::Settings& s) { s.after_capture = {false, false, false}; });
    PatternWindow pattern;
    // A notification of an earlier capture would stand over the overlay.
    output_of("dunstctl close-all 2>/dev/null");
    // An overlay ended by Escape in the middle of a drag: its button comes up after the overlay
    // let the pointer go, and must not turn the next overlay's first press into none.
    ASSERT_EQ(open_overlay(actions::Action::CaptureArea).size(), 2u);
    xdotool("mousemove 600 600 mousedown 1 mousemove 700 650 mousemove 800 700 key Escape");
    ASSERT_TRUE(wait_closed());
    xdotool("mouseup 1 mousemove 1000 1050");
    auto before = screen();
    ASSERT_TRUE(before);
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> path; // the press, the steps, the last step held
    } cases[] = {
        {"turning over its start", {{3000, 500}, {3600, 900}, {2400, 130}, {2700, 300}}},
        {"growing and shrinking on the left", {{200, 150}, {900, 700}, {1300, 900}, {500, 400}, {700, 500}}},
        {"across the pattern on the right", {{2100, 200}, {2900, 800}, {3500, 1000}, {2300, 300}, {2600, 650}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        xdotool("mousemove 1000 1050");
        auto labels = open_overlay(actions::Action::CaptureArea);
        ASSERT_EQ(labels.size(), 2u);
        const std::string label = c.path.front().first < 1920 ? labels[0] : labels[1];
        const int origin_x = c.path.front().first < 1920 ? 0 : 1920;
        // The guides and the loupe of the hover before the press stand on the screen too.
        const int hover_x = c.path.front().first - 150, hover_y = c.path.front().second + 120;
        xdotool("mousemove " + std::to_string(hover_x) + " " + std::to_string(hover_y));
        const std::string hover_text = std::to_string(hover_x - origin_x) + ", " + std::to_string(hover_y);
        ASSERT_EQ(eval_until(label, "return document.querySelector('.loupe-position')?.textContent;", hover_text),
                  hover_text);
        xdotool("mousemove " + std::to_string(c.path.front().first) + " " + std::to_string(c.path.front().second) +
                " mousedown 1");
        const auto [sx, sy] = c.path.front();
        // Each corner of the path drawn before the next is taken, so every one leaves its marks.
        auto size_text = [&](int x, int y) { return std::to_string(std::abs(x - sx)) + " × " + std::to_string(std::abs(y - sy)); };
        for (std::size_t i = 1; i < c.path.size(); ++i) {
            const auto [x0, y0] = c.path[i - 1];
            const auto [x1, y1] = c.path[i];
            for (int step = 1; step <= 6; ++step)
                xdotool("mousemove " + std::to_string(x0 + (x1 - x0) * step / 6) + " " +
                        std::to_string(y0 + (y1 - y0) * step / 6));
            ASSERT_EQ(eval_until(label, "return document.querySelector('.selection-size')?.textContent;",
                                 size_text(x1, y1)),
                      size_text(x1, y1));
        }
        const auto [ex, ey] = c.path.back();
        const int hx = std::min(sx, ex), hy = std::min(sy, ey), hw = std::abs(ex - sx), hh = std::abs(ey - sy);
        // The boxes that float over the shade, in screen pixels, with their shadows.
        json boxes = eval(label, "return [...document.querySelectorAll('.selection-size, .loupe')].map((e) => {"
                                 "const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; });");
        ASSERT_TRUE(boxes.is_array());
        auto expected_at = [&](int x, int y) -> std::optional<std::array<double, 3>> {
            for (const auto& b : boxes)
                if (x >= origin_x + b[0].get<double>() - 16 && x <= origin_x + b[2].get<double>() + 16 &&
                    y >= b[1].get<double>() - 16 && y <= b[3].get<double>() + 16)
                    return std::nullopt;
            const bool near_edge = x >= hx - 3 && x <= hx + hw + 3 && y >= hy - 3 && y <= hy + hh + 3 &&
                                   !(x > hx + 3 && x < hx + hw - 3 && y > hy + 3 && y < hy + hh - 3);
            if (near_edge)
                return std::nullopt;
            const bool inside = x >= hx && x < hx + hw && y >= hy && y < hy + hh;
            auto was = pixel(*before, x, y);
            std::array<double, 3> want{};
            for (int k = 0; k < 3; ++k)
                want[k] = inside ? was[k] : was[k] * (1 - 0x47 / 255.0);
            return want;
        };
        // Every fifth pixel of both monitors, and every pixel of the rows and columns the guides and
        // the hole's edges crossed.
        std::vector<std::pair<int, int>> points;
        for (int y = 2; y < 1080; y += 5)
            for (int x = 2; x < 3840; x += 5)
                points.emplace_back(x, y);
        for (const auto& [px, py] : c.path) {
            for (int x = 0; x < 3840; ++x)
                points.emplace_back(x, py);
            for (int y = 0; y < 1080; ++y)
                points.emplace_back(px, y);
        }
        int wrong = 0;
        std::string first;
        const bool drawn = eventually(
            [&] {
                auto shown = screen();
                if (!shown)
                    return false;
                wrong = 0;
                first.clear();
                for (const auto& [x, y] : points) {
                    auto want = expected_at(x, y);
                    if (!want)
                        continue;
                    auto got = pixel(*shown, x, y);
                    bool ok = true;
                    for (int k = 0; k < 3; ++k)
                        ok = ok && std::abs(got[k] - (*want)[k]) <= 2.5;
                    if (!ok && wrong++ == 0)
                        first = std::to_string(x) + "," + std::to_string(y);
                }
                return wrong == 0;
            },
            30s);
        EXPECT_TRUE(drawn) << wrong << " pixels differ from the drawing of the last step, the first at " << first;
        xdotool("mouseup 1");
        ASSERT_TRUE(wait_closed());
    }
}

// Each overlay reuses the windows, backdrops and page of the one before: many in a row leave no
// window, X pixmap or frozen shot behind.
TEST(OverlayDesktop, ManyOverlaysInARowLeaveNoWindowPixmapOrShotBehind) {
    auto shots = g_app->state<shots::Shots>();
    struct Held {
        std::size_t windows = 0;
        long pixmaps = 0;
        std::size_t shots = 0;
    };
    auto held = [&] {
        Held h;
        h.windows = g_app->window_labels().size();
        h.pixmaps = x_resources()["pixmaps"];
        auto newest = shots->insert({}, nullptr, "image/png", 1).id;
        shots->remove(newest);
        for (std::uint32_t id = 1; id < newest; ++id)
            h.shots += shots->info(id).has_value();
        return h;
    };
    Held after_five;
    for (int i = 1; i <= 30; ++i) {
        SCOPED_TRACE("overlay " + std::to_string(i));
        ASSERT_EQ(open_overlay(i % 2 ? actions::Action::CaptureArea : actions::Action::CaptureAnyWindow).size(), 2u);
        xdotool("mousemove " + std::to_string(300 + i * 100) + " 500 key Escape");
        ASSERT_TRUE(wait_closed());
        if (i == 5)
            after_five = held();
    }
    Held now = held();
    EXPECT_EQ(now.windows, after_five.windows);
    EXPECT_LE(now.pixmaps, after_five.pixmaps);
    EXPECT_EQ(now.shots, after_five.shots);
}

// After a quiet while the waiting windows give their big buffers back and keep their pages; the
// next press still shows the frozen screens under the shade, and a drag copies exactly its rectangle.
TEST(OverlayDesktop, ViewsThatLetTheirBuffersGoOpenWithTheFrozenImageAndADragStillSelects) {
    // The drag's area is read back from the clipboard, whatever an earlier test left set.
    set_settings([](settings::Settings& s) { s.after_capture = {false, true, false}; });
    PatternWindow pattern;
    ASSERT_EQ(open_overlay(actions::Action::CaptureArea).size(), 2u);
    xdotool("key Escape");
    ASSERT_TRUE(wait_closed());
    auto let_go = [] {
        int small = 0;
        for (const std::string& label : g_last_labels)
            if (auto window = g_app->get_window(label))
                if (auto size = window->outer_size(); size && size->width <= 1 && size->height <= 1)
                    ++small;
        return small == int(g_last_labels.size());
    };
    EXPECT_FALSE(let_go()) << "the views let their buffers go before any quiet while";
    actions::let_overlay_views_go_after(*g_app, 300ms);
    EXPECT_TRUE(eventually(let_go, 30s)) << "the views kept their buffers";
    actions::let_overlay_views_go_after(*g_app, 10min);

    xdotool("mousemove 1000 950");
    auto before = screen();
    ASSERT_TRUE(before);
    ASSERT_TRUE(xclip_holds_text("x"));
    auto labels = open_overlay(actions::Action::CaptureArea);
    ASSERT_EQ(labels.size(), 2u);
    // Both monitors show the frozen screen under the shade, all of them.
    const std::pair<int, int> points[] = {{100, 100}, {1500, 900}, {1900, 1060}, {2100, 200}, {2850, 800}, {3820, 1060}};
    auto shaded = [&](const imaging::Image& shown, int x, int y) {
        auto was = pixel(*before, x, y);
        auto now = pixel(shown, x, y);
        for (int c = 0; c < 3; ++c)
            if (std::abs(now[c] - was[c] * (1 - 0x47 / 255.0)) > 2.5)
                return false;
        return true;
    };
    imaging::ImagePtr shown;
    EXPECT_TRUE(eventually([&] {
        shown = screen();
        return shown && std::ranges::all_of(points, [&](auto p) { return shaded(*shown, p.first, p.second); });
    }));
    ASSERT_TRUE(shown);
    for (auto [x, y] : points)
        EXPECT_TRUE(shaded(*shown, x, y)) << x << "," << y;

    // The drag, confirmed by the size the page shows before the release.
    EXPECT_TRUE(press_and_drag(labels[1], 2100, 200, 2740, 680));
    xdotool("mouseup 1");
    ASSERT_TRUE(wait_closed());
    auto copied = clipboard_image();
    ASSERT_TRUE(copied);
    ASSERT_EQ(copied->width, 640u);
    ASSERT_EQ(copied->height, 480u);
    int wrong = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            wrong += pixel(*copied, x, y) != pixel(*before, 2100 + x, 200 + y);
    EXPECT_EQ(wrong, 0);
}

TEST(OverlayDesktop, WindowModeFramesTheWindowUnderThePointerOnEitherMonitorAndAClickCapturesIt) {
    set_settings([](settings::Settings& s) {
        s.after_capture = {false, true, false};
        s.capture_cursor = settings::CursorCapture::Exclude;
    });
    PatternWindow left("Links", 300, 200, 500, 400);
    PatternWindow right("Muster", 2000, 150, 900, 700);
    ASSERT_TRUE(xclip_holds_text("x"));
    xdotool("mousemove 1000 950");

    auto labels = open_overlay(actions::Action::CaptureAnyWindow);
    ASSERT_EQ(labels.size(), 2u);
    std::vector<capture::WindowInfo> listed;
    session()->overlay.with([&](const std::optional<actions::Overlay>& o) {
        if (o)
            listed = o->windows;
    });
    auto find = [&](const std::string& title) {
        auto it = std::ranges::find_if(listed, [&](const capture::WindowInfo& w) { return w.title == title; });
        return it == listed.end() ? std::optional<capture::WindowInfo>() : std::optional(*it);
    };
    auto a = find("Links");
    auto b = find("Muster");
    ASSERT_TRUE(a && b);
    ASSERT_FALSE(a->app.empty());

    struct Case {
        std::string label;
        capture::WindowInfo window;
        double origin;
    } cases[] = {{labels[0], *a, 0}, {labels[1], *b, 1920}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window.title);
        const capture::Rect& f = c.window.frame;
        xdotool("mousemove " + std::to_string(int(f.x + f.width / 2)) + " " + std::to_string(int(f.y + f.height / 2)));
        std::string text = c.window.app + " – " + c.window.title;
        EXPECT_EQ(eval_until(c.label, "return document.querySelector('.selection-size')?.textContent ?? null;", text),
                  text);
        EXPECT_EQ(eval(c.label, "const r = document.querySelector('.outline');"
                                "return r && ['x', 'y', 'width', 'height'].map(k => Number(r.getAttribute(k)));"),
                  json({f.x - c.origin, f.y, f.width, f.height}));
        EXPECT_EQ(eval(c.label, "return document.querySelectorAll('.guide, .loupe').length;"), 0);
    }

    // Where no window is, a click sends nothing.
    ASSERT_TRUE(click_at_received(labels[1], 3500, 1000)) << "the click never reached the page";
    EXPECT_EQ(overlay_labels().size(), 2u) << "a click on the bare desktop ended the overlay";

    xdotool("mousemove " + std::to_string(int(b->frame.x + 100)) + " " + std::to_string(int(b->frame.y + 300)) +
            " click 1");
    ASSERT_TRUE(wait_closed());
    auto copied = clipboard_image();
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->width, std::uint32_t(b->frame.width));
    EXPECT_EQ(copied->height, std::uint32_t(b->frame.height));
    // The window as it stands on the screen, its decorations aside (their colours follow the focus).
    auto now = screen();
    ASSERT_TRUE(now);
    EXPECT_EQ(differing(*copied, *now, int(b->frame.x), int(b->frame.y), 40, 6), 0);
}

// A page that cannot show its frozen display (its shot gone before the page asks for it) ends the
// overlay as a cancel, and the next capture opens an overlay again.
TEST(OverlayDesktop, AnOverlayWhosePageFailsEndsAsCancelAndTheNextCaptureOpensOneAgain) {
    ASSERT_TRUE(xclip_holds_text("unchanged"));
    auto shots = g_app->state<shots::Shots>();
    auto current = shots->current();
    actions::run(*g_app, actions::Action::CaptureArea);
    std::vector<std::uint32_t> frozen;
    std::vector<std::string> labels;
    // Recorded before its windows open, so the shots are gone long before a page loads.
    ASSERT_TRUE(eventually(
        [&] {
            session()->overlay.with([&](const std::optional<actions::Overlay>& overlay) {
                if (overlay)
                    for (const auto& d : overlay->displays) {
                        frozen.push_back(d.shot_id);
                        labels.push_back(d.label);
                    }
            });
            return !frozen.empty();
        },
        60s));
    for (auto id : frozen)
        shots->remove(id);
    g_last_labels = labels;
    EXPECT_TRUE(wait_closed());
    EXPECT_EQ(output_of("xclip -selection clipboard -o"), "unchanged");
    auto after = shots->current();
    EXPECT_EQ(after ? after->id : 0, current ? current->id : 0) << "a capture was delivered";

    ASSERT_EQ(open_overlay(actions::Action::CaptureArea).size(), 2u);
    xdotool("mousemove 700 400 key Escape");
    EXPECT_TRUE(wait_closed());
}

// A page that asked for its display and never became ready: the overlay ends as a cancel by itself
// and its frozen shots go with it.
TEST(OverlayDesktop, AnOverlayThatNeverBecomesReadyEndsAsCancelWithItsShotsRemoved) {
    auto shots = g_app->state<shots::Shots>();
    auto image = std::make_shared<imaging::Image>(
        imaging::Image{4, 4, std::vector<std::uint8_t>(4 * 4 * 4, 255)});
    auto shot = shots->insert({1, 2, 3}, image, "image/png", 1);
    const std::string label = "overlay-hangs";
    session()->overlay.with([&](std::optional<actions::Overlay>& overlay) {
        ASSERT_FALSE(overlay.has_value());
        actions::Overlay hanging;
        hanging.serial = 0xfeed;
        hanging.displays.push_back({label, 77, shot.id, {0, 0, 1920, 1080}, 1});
        overlay = std::move(hanging);
    });
    framework::post_to_main([] { actions::watch_overlay(*g_app, "overlay-hangs"); });
    EXPECT_TRUE(eventually([&] { return overlay_labels().empty(); }, 60s));
    EXPECT_TRUE(eventually([&] { return !shots->bytes(shot.id).has_value(); }, 30s));
}

TEST(OverlayDesktop, TheThumbnailSitsOnTheCapturedMonitorAndItsButtonsWork) {
    auto folder = g_dir->path / "Aufnahmen";
    std::filesystem::create_directories(folder);
    set_settings([&](settings::Settings& s) {
        s.after_capture = {true, false, false};
        s.area_opens = settings::AreaOpens::Thumbnail;
        s.thumbnail_closing = settings::ThumbnailClosing::Manual;
        s.custom_save_folder = folder;
        s.save_format = settings::SaveFormat::Png;
    });
    PatternWindow pattern;
    auto before = screen();
    ASSERT_TRUE(before);
    // An area of 640 × 480 on the right monitor; the card is 260 wide and 260 / (4/3) + 40 high.
    const std::string shown_image = "const i = document.querySelector('.thumbnail img');"
                                    "return i && i.complete && i.naturalWidth === 640 ? i.src : null;";
    // An area from (2200, 300) to that bottom edge.
    auto capture = [&](int bottom = 780) {
        json earlier = g_app->get_window("thumbnail") ? eval("thumbnail", shown_image) : json();
        auto labels = open_overlay(actions::Action::CaptureArea);
        ASSERT_EQ(labels.size(), 2u);
        ASSERT_TRUE(press_and_drag(labels[1], 2200, 300, 2840, bottom));
        xdotool("mouseup 1");
        ASSERT_TRUE(wait_closed());
        // A reused page shows the new shot in a new card.
        ASSERT_TRUE(eventually([&] {
            if (!visible("thumbnail"))
                return false;
            json now = eval("thumbnail", shown_image);
            return now.is_string() && now != earlier;
        }));
    };
    auto shows_the_area = [&](const imaging::Image& image, std::uint32_t height = 480) {
        return image.width == 640 && image.height == height && differing(image, *before, 2200, 300) == 0;
    };
    // The card fills its window, the image above the bar, at every size the window is given.
    auto fills_the_window = [&] {
        json seen;
        EXPECT_TRUE(laid_out_to_window("thumbnail", {".thumbnail"}, ".thumbnail-image", seen)) << seen.dump();
    };

    capture();
    auto window = g_app->get_window("thumbnail");
    ASSERT_TRUE(window);
    auto position = window->outer_position();
    auto size = window->inner_size();
    ASSERT_TRUE(position && size);
    EXPECT_EQ(position->x, 3840 - 260 - 20);
    EXPECT_EQ(position->y, 1080 - 235 - 20);
    EXPECT_EQ(size->width, 260);
    EXPECT_EQ(size->height, 235);
    EXPECT_EQ(window->is_focused(), framework::Result<bool>(false)) << "the thumbnail took the focus";
    fills_the_window();

    // Save, twice: two files and the status line.
    for (int n = 1; n <= 2; ++n) {
        ASSERT_TRUE(click_received("thumbnail", ".thumbnail-bar button[title='Speichern']"));
        EXPECT_EQ(eval_until("thumbnail", "return document.querySelector('.thumbnail-status').textContent;",
                             "Gespeichert"),
                  "Gespeichert");
        ASSERT_TRUE(eventually([&] {
            return std::distance(std::filesystem::directory_iterator(folder), {}) == n;
        }));
    }
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(file.path(), std::ios::binary);
        auto saved = decode(std::string(std::istreambuf_iterator<char>(in), {}));
        ASSERT_TRUE(saved);
        EXPECT_TRUE(shows_the_area(*saved)) << file.path();
    }

    // Edit: the thumbnail goes, the editor shows.
    ASSERT_TRUE(click_received("thumbnail", ".thumbnail-bar button[title='Bearbeiten']"));
    EXPECT_TRUE(eventually([] { return !visible("thumbnail") && visible("editor"); }));
    if (auto editor = g_app->get_window("editor"))
        (void)editor->hide();

    // The next capture, of 640 × 320, reuses the hidden window, resized to 260 × (260 / 2 + 40),
    // with its status line empty again; Copy puts the area on the clipboard and closes the window.
    ASSERT_TRUE(xclip_holds_text("x"));
    capture(620);
    EXPECT_TRUE(eventually([&] {
        auto resized = window->inner_size();
        return resized && resized->width == 260 && resized->height == 170;
    }));
    fills_the_window();
    EXPECT_EQ(eval("thumbnail", "return document.querySelector('.thumbnail-status').textContent;"), "");
    ASSERT_TRUE(click_received("thumbnail", ".thumbnail-bar button[title='Kopieren']"));
    auto copied = clipboard_image();
    ASSERT_TRUE(copied);
    EXPECT_TRUE(shows_the_area(*copied, 320));
    EXPECT_TRUE(eventually([] { return !g_app->get_window("thumbnail"); }));

    capture();
    ASSERT_TRUE(click_received("thumbnail", ".thumbnail-bar button[title='Schließen']"));
    EXPECT_TRUE(eventually([] { return !g_app->get_window("thumbnail"); }));

    // "automatic": a card that never had the focus stays; once it had it, losing it closes it.
    set_settings([](settings::Settings& s) { s.thumbnail_closing = settings::ThumbnailClosing::Automatic; });
    capture();
    // The click gives the pattern window the focus, which the thumbnail never had.
    const std::string pattern_window = output_of("xdotool search --onlyvisible --name Muster | head -1");
    ASSERT_FALSE(pattern_window.empty());
    ASSERT_TRUE(send_until([] { xdotool("mousemove 2500 500 click 1"); },
                           [&] { return output_of("xdotool getactivewindow") == pattern_window; }))
        << "the click never gave the pattern window the focus";
    // What the focus change made the program tell the page reaches it before this script, and a
    // close the page asks for runs on the main thread before its answer comes back.
    program_caught_up();
    ASSERT_EQ(eval("thumbnail", "return true;"), true);
    EXPECT_TRUE(visible("thumbnail")) << "closed without ever having the focus";
    // A drag on the bar gives the card the focus and moves it; the window manager holding the
    // keyboard during the move is no loss of focus, so the card stays.
    auto card = g_app->get_window("thumbnail");
    ASSERT_TRUE(card);
    auto start = on_screen("thumbnail", ".thumbnail-status");
    auto from = card->outer_position();
    ASSERT_TRUE(start && from);
    EXPECT_TRUE(drag_window(*card, start->first, start->second, -300, -200)) << "the bar did not carry the card";
    xdotool("mouseup 1");
    EXPECT_TRUE(eventually([&] {
        auto moved = card->outer_position();
        return moved && std::abs(moved->x - (from->x - 300)) <= 2 && std::abs(moved->y - (from->y - 200)) <= 2;
    })) << "the bar did not move the card";
    EXPECT_TRUE(eventually([&] { return card->is_focused().value_or(false); }));
    EXPECT_TRUE(visible("thumbnail")) << "a drag on the bar closed the card";
    xdotool("mousemove 2500 500 click 1");
    EXPECT_TRUE(eventually([] { return !g_app->get_window("thumbnail"); }));
}

TEST(OverlayDesktop, APinShowsTheImageAtItsSizeZoomsFadesMovesCopiesAndCloses) {
    set_settings([](settings::Settings& s) { s.after_capture = {false, false, false}; });
    // The image to pin: a pattern of its own, posted as the editor posts it.
    imaging::Image image{300, 200, std::vector<std::uint8_t>(300 * 200 * 4)};
    for (std::uint32_t y = 0; y < 200; ++y)
        for (std::uint32_t x = 0; x < 300; ++x) {
            std::uint8_t* p = image.pixels.data() + (std::size_t(y) * 300 + x) * 4;
            p[0] = std::uint8_t(255 - x);
            p[1] = std::uint8_t(y * 7);
            p[2] = std::uint8_t(x * y);
            p[3] = 255;
        }
    auto png = imaging::codec::encode(image, imaging::codec::Format::Png);
    ASSERT_TRUE(png);
    std::string bytes = "[" ;
    for (std::size_t i = 0; i < png->size(); ++i)
        bytes += (i ? "," : "") + std::to_string((*png)[i]);
    bytes += "]";
    auto editor = windows::show_editor(*g_app, false);
    ASSERT_TRUE(editor);
    // The image is posted from the editor's page, so that page must be there to post it.
    ASSERT_TRUE(wait_for_page(*editor, page_listening("editor")));

    // Two pins, one closed with Escape and one with its menu's "Schließen".
    for (const char* closing : {"Escape", "Schließen"}) {
        SCOPED_TRACE(closing);
        xdotool("mousemove 2400 500");
        auto before = g_app->window_labels();
        json posted = eval("editor", "const r = await fetch('/ipc/pin_image', { method: 'POST', headers: {"
                                     "'Content-Type': 'application/octet-stream', 'x-params': "
                                     "encodeURIComponent(JSON.stringify({ scale: 1 })) }, body: new Uint8Array(" +
                                         bytes + ") }); return r.ok;");
        ASSERT_EQ(posted, true);
        std::string pin;
        for (const auto& label : g_app->window_labels())
            if (label.starts_with("pin-") && std::ranges::count(before, label) == 0)
                pin = label;
        ASSERT_FALSE(pin.empty());
        ASSERT_TRUE(eventually([&] {
            return eval(pin, "const i = document.querySelector('.pin img'); return !!i && i.complete;") == true;
        }));
        auto window = *g_app->get_window(pin);
        auto place = window.outer_position();
        ASSERT_TRUE(place);
        EXPECT_EQ(place->x, 2250);
        EXPECT_EQ(place->y, 400);
        // At 100 %, pixel for pixel the image, once its first frame is on the screen.
        int differ = 0;
        EXPECT_TRUE(eventually([&] {
            auto shown = screen();
            differ = shown ? differing(image, *shown, 2250, 400) : -1;
            return differ == 0;
        })) << differ << " pixels differ";

        auto size_is = [&](double w, double h) {
            return eventually([&] {
                auto size = window.inner_size();
                return size && size->width == w && size->height == h;
            });
        };
        // The menu opens at the pointer and is cut off at the window's edge, so it is opened near
        // the top-left corner, where all of it fits. The right click and the click on the item are
        // each sent until the page has received them.
        auto received = [&](const std::string& type, int button, const std::string& text = "") {
            json n;
            (void)eventually([&] { return (n = eval(pin, count_received_events(type, button, text))).is_number(); },
                             10s);
            return n.is_number() ? n.get<int>() : -1;
        };
        auto choose = [&](const std::string& item) {
            if (eval(pin, keep_received_events) != true)
                return false;
            int opened = received("contextmenu", 2);
            bool menu = send_until(
                [&] {
                    if (auto corner = window.outer_position())
                        xdotool("mousemove " + std::to_string(int(corner->x) + 10) + " " +
                                std::to_string(int(corner->y) + 10) + " click 3");
                },
                [&] {
                    return received("contextmenu", 2) > opened &&
                           eval(pin, "return !!document.querySelector('.context-menu');") == true;
                });
            if (!menu)
                return false;
            std::string selector = "return [...document.querySelectorAll('.context-menu button')].findIndex(b => "
                                   "b.textContent === " + json(item).dump() + ") + 1;";
            json index = eval(pin, selector);
            if (!index.is_number() || index.get<int>() <= 0)
                return false;
            int clicked = received("click", 0, item);
            return send_until([&] { click(pin, ".context-menu button:nth-of-type(" + std::to_string(index.get<int>()) + ")"); },
                              // "Schließen" takes the page with it.
                              [&] { return !g_app->get_window(pin) || received("click", 0, item) > clicked; });
        };
        // After each size the image fills the window, and a press at its centre lands on the pin.
        auto fills_the_window = [&] {
            json seen;
            EXPECT_TRUE(laid_out_to_window(pin, {".pin", ".pin-surface", ".pin img"}, ".pin-surface", seen))
                << seen.dump();
        };
        fills_the_window();
        ASSERT_TRUE(choose("200 %"));
        EXPECT_TRUE(size_is(600, 400));
        fills_the_window();
        ASSERT_TRUE(choose("50 %"));
        EXPECT_TRUE(size_is(150, 100));
        fills_the_window();
        ASSERT_TRUE(choose("100 %"));
        EXPECT_TRUE(size_is(300, 200));
        fills_the_window();

        // Half transparent, the menu closed and the desktop showing through the image; opaque
        // again, the image is back pixel for pixel.
        ASSERT_TRUE(choose("Halbtransparent"));
        EXPECT_TRUE(eventually([&] {
            auto now = screen();
            return eval(pin, "return !!document.querySelector('.context-menu');") == false && now &&
                   differing(image, *now, 2250, 400) > 300 * 200 / 2;
        }));
        ASSERT_TRUE(choose("Deckend"));
        xdotool("mousemove 2600 700");
        EXPECT_TRUE(eventually([&] {
            auto now = screen();
            return now && differing(image, *now, 2250, 400) == 0;
        }));

        // A real drag moves the window by as much as the pointer moved. The window manager moves
        // it only on a motion after the page has asked for the move, which on a loaded machine comes
        // well after the press, so the first step is sent again, each time farther than the check's
        // slack, until the window has followed it; a press the page never saw is sent again too.
        auto at = [&](int x, int y) {
            auto moved = window.outer_position();
            return moved && std::abs(moved->x - x) <= 2 && std::abs(moved->y - y) <= 2;
        };
        int pressed = received("mousedown", 0);
        EXPECT_TRUE(send_until([&] { xdotool("mousemove 2400 500 mousedown 1"); },
                               [&] { return received("mousedown", 0) > pressed; }));
        int step = 0;
        EXPECT_TRUE(send_until([&] { step += 10; xdotool("mousemove " + std::to_string(2400 + step) + " 500"); },
                               [&] { return at(2250 + step, 400); }, 10, 3s));
        for (int s = 1; s <= 10; ++s)
            xdotool("mousemove " + std::to_string(2400 + step + (150 - step) * s / 10) + " " + std::to_string(500 + 10 * s));
        EXPECT_TRUE(eventually([&] { return at(2400, 500); }));
        xdotool("mouseup 1");
        EXPECT_TRUE(eventually([&] { return at(2400, 500); }));
        // A click that is no drag leaves the pin where it is: the page asks for the move only after
        // the button is up, and a move begun then would carry the pin with the pointer.
        pressed = received("mouseup", 0);
        EXPECT_TRUE(send_until([&] { xdotool("mousemove 2500 600 click 1"); },
                               [&] { return received("mouseup", 0) > pressed; }));
        xdotool("mousemove 2700 650");

        ASSERT_TRUE(xclip_holds_text("x"));
        ASSERT_TRUE(choose("Kopieren"));
        EXPECT_TRUE(at(2400, 500)) << "the pin followed the pointer after a click";
        auto copied = clipboard_image();
        ASSERT_TRUE(copied);
        EXPECT_TRUE(copied->pixels == image.pixels);

        if (std::string(closing) == "Escape") {
            ASSERT_TRUE(eventually([&] { return window.is_focused().value_or(false); }));
            xdotool("key Escape");
        } else {
            ASSERT_TRUE(choose("Schließen"));
        }
        EXPECT_TRUE(eventually([&] { return !g_app->get_window(pin); }));
    }
    (void)editor->hide();
}

// A second button pressed while the left one is held reaches the page as a move with more buttons
// held, not as a press: it ends the overlay at once, and the left release after it delivers nothing.
TEST(OverlayDesktop, ARightOrMiddlePressInTheMiddleOfADragCancels) {
    struct Case {
        const char* what;
        int button; // X's number
        int held;   // its bit in a pointer event's buttons
    } cases[] = {
        {"right", 3, 2},
        {"middle", 2, 4},
    };
    auto shots = g_app->state<shots::Shots>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(xclip_holds_text("unchanged"));
        auto current = shots->current();
        auto labels = open_overlay(actions::Action::CaptureArea);
        ASSERT_EQ(labels.size(), 2u);
        std::vector<std::uint32_t> frozen;
        session()->overlay.with([&](const std::optional<actions::Overlay>& overlay) {
            if (overlay)
                for (const auto& d : overlay->displays)
                    frozen.push_back(d.shot_id);
        });
        const std::string left = labels[0];
        // Every pointer event's buttons, as the page sees them.
        ASSERT_EQ(eval(left, "window.heldButtons = [];"
                             "for (const type of ['pointerdown', 'pointermove', 'pointerup'])"
                             "  addEventListener(type, (e) => window.heldButtons.push(e.buttons), true);"
                             "return true;"),
                  true);

        ASSERT_TRUE(press_and_drag(left, 400, 400, 620, 580));

        // Sent again if the page never saw the button held.
        const std::string press = std::to_string(c.button);
        const std::string seen = "return window.heldButtons.some((b) => (b & " + std::to_string(c.held) + ") !== 0);";
        bool arrived = false;
        for (int attempt = 0; attempt < 3 && !arrived; ++attempt) {
            xdotool("mousedown " + press);
            arrived = eventually([&] { return overlay_labels().empty() || eval(left, seen) == true; }, 10s);
            xdotool("mouseup " + press);
        }
        ASSERT_TRUE(arrived) << "the page never saw the button held";
        EXPECT_TRUE(eventually([] { return overlay_labels().empty(); })) << "the press did not end the overlay";
        xdotool("mousemove 700 650 mouseup 1");
        ASSERT_TRUE(wait_closed());

        // The frozen shots go once whatever the finish started is done.
        ASSERT_TRUE(eventually(
            [&] {
                return std::none_of(frozen.begin(), frozen.end(), [&](auto id) { return shots->info(id).has_value(); });
            },
            30s));
        EXPECT_EQ(output_of("xclip -selection clipboard -o"), "unchanged");
        auto after = shots->current();
        EXPECT_EQ(after ? after->id : 0, current ? current->id : 0) << "a capture was delivered";
    }
}

// Each test ends with no overlay: one left open, or a finish still on its way, would take the
// next test's input and end its overlay.
class CloseLeftOverlays : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& test) override {
        if (auto left = overlay_labels(); !left.empty()) {
            g_last_labels = left;
            actions::finish_overlay(*g_app, left.front(), actions::Selection{actions::Selection::Cancel{}});
        }
        if (!wait_closed())
            std::fprintf(stderr, "%s left an overlay that did not close\n", test.name());
    }
};

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new CloseLeftOverlays);
    TempDir dir("pixmora-overlay");
    g_dir = &dir;
    std::ofstream(dir.path / "settings.json") << R"({"afterCapture": {"show": false, "copy": true, "save": false}})";

    return run_tests_in_program(
        {
            .left_out = {pixmora_lib::Part::Tray, pixmora_lib::Part::Hotkeys, pixmora_lib::Part::Welcome},
            .settings_file = dir.path / "settings.json",
        },
        g_app);
}

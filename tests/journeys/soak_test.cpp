// 500 captures in a row in one running program: the full screen, an area dragged on the overlay and
// a window picked on it, with the deliveries taking turns (editor, thumbnail, clipboard, file).
// After the last the process has grown no more than a tenth over its size after the 50th, holds no
// more file descriptors or X resources, has no window left open but its own hidden ones, and keeps
// only the current shot.

#include "actions/actions.h"
#include "capture/x11.h"
#include "commands.h"
#include "context.h"
#include "lib.h"
#include "settings/settings.h"
#include "shots.h"

#include "../capture/desktop.h"
#include "framework/main_thread.h"
#include "session.h"
#include "../support/in_program.h"
#include "../support/overlay_windows.h"
#include "../support/page_eval.h"
#include "../support/send_until.h"
#include "../support/x_resources.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

framework::App* g_app = nullptr;

int captures() {
    const char* n = std::getenv("PIXMORA_SOAK_CAPTURES");
    return n ? std::max(60, std::atoi(n)) : 500;
}

std::shared_ptr<shots::Shots> store() { return g_app->state<shots::Shots>(); }

bool visible(const std::string& label) {
    auto w = g_app->get_window(label);
    return w && w->is_visible().value_or(false);
}

// The overlay windows the user sees; between overlays they wait outside the screen.
std::vector<std::string> overlay_labels() {
    std::vector<std::string> labels;
    for (const auto& label : g_app->window_labels())
        if (label.starts_with("overlay-") && on_screen(*g_app, label))
            labels.push_back(label);
    return labels;
}

struct Usage {
    long rss_kib = 0;
    std::size_t fds = 0;
    // Resources of the program's X connections, by kind, as xrestop counts them.
    std::map<std::string, long> x;
};

std::ostream& operator<<(std::ostream& os, const Usage& u) {
    os << "RSS " << u.rss_kib << " KiB, " << u.fds << " fds, X:";
    for (const auto& [kind, count] : u.x)
        os << " " << kind << " " << count;
    return os;
}

long rss_kib() {
    std::istringstream status(journey::read_text("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::atol(line.c_str() + 6);
    return 0;
}

Usage usage() {
    Usage u;
    u.rss_kib = rss_kib();
    for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd"))
        ++u.fds;
    u.x = x_resources();
    return u;
}

void set_delivery(int turn) {
    auto s = g_app->state<settings::Store>();
    settings::Settings value = s->get();
    value.custom_save_folder = journey::work_dir() / "saved";
    value.area_opens = settings::AreaOpens::Editor;
    switch (turn % 4) {
    case 0: value.after_capture = {true, true, false}; break;
    case 1:
        value.after_capture = {true, false, false};
        value.area_opens = settings::AreaOpens::Thumbnail;
        break;
    case 2: value.after_capture = {false, true, false}; break;
    default: value.after_capture = {false, false, true}; break;
    }
    ASSERT_TRUE(s->set(value));
}

// The shots issued so far that the store still holds.
std::vector<std::uint32_t> held_shots() {
    std::vector<std::uint32_t> held;
    auto current = store()->current();
    for (std::uint32_t id = 1; current && id <= current->id + 8; ++id)
        if (store()->info(id))
            held.push_back(id);
    return held;
}

void hide_shown_windows() {
    for (const char* label : {"editor", "thumbnail"})
        if (auto w = g_app->get_window(label))
            (void)framework::call_on_main([w] { return w->hide(); });
    eventually([] { return !visible("editor") && !visible("thumbnail"); });
}

// Opens the overlay as the shortcut does and waits until both monitors show it shaded: input sent
// before the compositor shows it reaches what lies beneath.
bool open_overlay(actions::Action action) {
    const std::array<std::pair<int, int>, 2> middles = {std::pair{960, 540}, std::pair{2880, 540}};
    std::array<std::array<int, 3>, 2> unshaded{};
    for (std::size_t i = 0; i < middles.size(); ++i)
        unshaded[i] = journey::screen_pixel(middles[i].first, middles[i].second);
    actions::run(*g_app, action);
    return eventually([&] {
        if (overlay_labels().size() != 2)
            return false;
        for (std::size_t i = 0; i < middles.size(); ++i)
            if (journey::screen_pixel(middles[i].first, middles[i].second) == unshaded[i])
                return false;
        return true;
    });
}

// The overlay's page on the monitor that holds x, or nothing.
std::optional<framework::Window> overlay_at(int x) {
    for (const auto& label : overlay_labels()) {
        auto window = g_app->get_window(label);
        if (!window)
            continue;
        auto at = window->outer_position();
        auto size = window->outer_size();
        if (at && size && x >= at->x && x < at->x + int(size->width))
            return window;
    }
    return std::nullopt;
}

// What the page of the overlay under x shows as the size of the selection or the picked window.
std::string size_shown(int x) {
    auto window = overlay_at(x);
    if (!window)
        return {};
    auto text = eval_in_page(*window, "return document.querySelector('.selection-size')?.textContent ?? '';", 10s);
    return text && text->is_string() ? text->get<std::string>() : std::string();
}

TEST(Soak, FiveHundredCapturesLeaveNothingBehind) {
    const int total = captures();
    fs::create_directories(journey::work_dir() / "saved");
    journey::PictureWindow picture(journey::pattern(500, 400), "Muster", 2300, 300);
    const journey::Geometry place = picture.place();
    ASSERT_GT(place.width, 0);
    journey::xdotool("mousemove 600 500");

    Usage at_50;
    for (int i = 0; i < total; ++i) {
        SCOPED_TRACE("capture " + std::to_string(i + 1));
        set_delivery(i / 3);
        // The user closes what the last capture showed before the next, so it never covers the
        // picture.
        hide_shown_windows();
        auto before = store()->current();
        switch (i % 3) {
        case 0:
            journey::xdotool("mousemove " + std::to_string(300 + i % 200) + " 500");
            actions::run(*g_app, actions::Action::CaptureFullscreen);
            break;
        case 1: {
            ASSERT_TRUE(open_overlay(actions::Action::CaptureArea));
            const int x = place.x + 20 + i % 50, y = place.y + 20 + i % 40;
            const int width = 200 + i % 90, height = 150 + i % 70;
            const std::string size = std::to_string(width) + " × " + std::to_string(height);
            ASSERT_TRUE(journey::drag(x, y, x + width, y + height, [&] { return size_shown(x) == size; }))
                << "the overlay never showed " << size << " but " << size_shown(x);
            break;
        }
        default:
            ASSERT_TRUE(open_overlay(actions::Action::CaptureAnyWindow));
            // The page picks the window it last saw the pointer over.
            // A click the page never saw is sent again while the overlay stays open; a late first
            // one leaves the second on the picture, which does no harm.
            ASSERT_TRUE(send_until(
                [&] {
                    journey::click(place.x + place.width / 2, place.y + place.height / 2,
                                   [&] { return !size_shown(place.x).empty(); });
                },
                [] { return overlay_labels().empty(); }, 4, 5s))
                << "the window pick never took a click";
            break;
        }
        ASSERT_TRUE(eventually([&] {
            auto now = store()->current();
            return now && (!before || now->id != before->id) && overlay_labels().empty();
        })) << "no capture arrived";
        if (i % 12 == 11)
            for (const auto& file : journey::files_in(journey::work_dir() / "saved"))
                fs::remove(file);
        if (i + 1 == 50 || i + 1 == total) {
            hide_shown_windows();
            // What a hide lets go (buffers, pixmaps) goes without a sign that could be waited for:
            // both measurements get the same time for it.
            std::this_thread::sleep_for(1s);
            Usage now = usage();
            std::printf("after capture %d: ", i + 1);
            std::cout << now << std::endl;
            if (i + 1 == 50) {
                at_50 = now;
                continue;
            }
            EXPECT_LE(now.rss_kib, at_50.rss_kib * 11 / 10) << "after 50: " << at_50 << "\nafter " << total << ": " << now;
            EXPECT_LE(now.fds, at_50.fds) << "after 50: " << at_50 << "\nafter " << total << ": " << now;
            for (const auto& [kind, count] : now.x)
                EXPECT_LE(count, at_50.x[kind]) << kind;
        }
    }
    // Only the regular windows remain, hidden, and the overlay windows waiting out of sight; no
    // thumbnail or pin is left open.
    for (const auto& label : g_app->window_labels()) {
        EXPECT_FALSE(label.starts_with("pin-")) << label;
        EXPECT_FALSE(label.starts_with("overlay-") ? on_screen(*g_app, label) : visible(label)) << label;
    }
    auto current = store()->current();
    ASSERT_TRUE(current);
    EXPECT_EQ(held_shots(), std::vector<std::uint32_t>{current->id});
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return run_tests_in_program(
        {.left_out = {pixmora_lib::Part::Tray, pixmora_lib::Part::Hotkeys, pixmora_lib::Part::Welcome}},
        g_app, {.before_run = [](framework::App&) { capture_test::set_gradient_wallpaper(); }});
}

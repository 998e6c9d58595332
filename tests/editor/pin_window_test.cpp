// A pinned image as it reaches the screen: its context menu opened with a real right click,
// "Halbtransparent" and "Deckend" chosen with real clicks, and the screen's pixels read back over the
// whole pin. Run with and without a compositing manager: with one the desktop shows through at
// half; without one nothing can show through and the pin stays its opaque image. Either way no
// frame of the menu stays behind.

#include "commands.h"
#include "context.h"
#include "lib.h"
#include "settings/settings.h"
#include "shots.h"
#include "windows.h"

#include "framework/app.h"
#include "framework/main_thread.h"
#include "imaging/codec.h"

#include "../capture/desktop.h"
#include "../support/command_output.h"
#include "../support/eventually.h"
#include "../support/in_program.h"
#include "../support/page_eval.h"
#include "../support/page_events.h"
#include "../support/send_until.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

framework::App* g_app = nullptr;

constexpr int pin_x = 300, pin_y = 200, pin_width = 240, pin_height = 180;
constexpr capture_test::Rgb ink{220, 40, 40};

bool composited() {
    return framework::call_on_main([] { return bool(gdk_screen_is_composited(gdk_screen_get_default())); }).value_or(false);
}

// The pin's area of the screen as it is shown.
imaging::ImagePtr pin_on_screen() {
    std::string png = output_of("import -window root -crop " + std::to_string(pin_width) + "x" + std::to_string(pin_height) + "+" +
                                std::to_string(pin_x) + "+" + std::to_string(pin_y) + " png:- 2>/dev/null");
    auto decoded = imaging::codec::decode(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    return decoded ? *decoded : nullptr;
}

// Whether every pixel of the pin shows `expected(x, y)` (root coordinates) within a rounding step,
// with the first that does not in `why`.
bool pin_shows(const std::function<capture_test::Rgb(int, int)>& expected, std::string& why) {
    auto image = pin_on_screen();
    if (!image || int(image->width) != pin_width || int(image->height) != pin_height) {
        why = "no screenshot of the pin";
        return false;
    }
    for (int y = 0; y < pin_height; ++y)
        for (int x = 0; x < pin_width; ++x) {
            const std::uint8_t* p = &image->pixels[(std::size_t(y) * pin_width + x) * 4];
            capture_test::Rgb want = expected(pin_x + x, pin_y + y);
            for (int c = 0; c < 3; ++c)
                if (std::abs(int(p[c]) - int(want[c])) > 3) {
                    why = "at " + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(p[0]) + "," +
                          std::to_string(p[1]) + "," + std::to_string(p[2]) + " instead of " + std::to_string(want[0]) + "," +
                          std::to_string(want[1]) + "," + std::to_string(want[2]);
                    return false;
                }
        }
    return true;
}

void expect_pin_shows(const std::function<capture_test::Rgb(int, int)>& expected) {
    std::string why;
    EXPECT_TRUE(eventually([&] { return pin_shows(expected, why); }, 60s)) << why;
}

void xdotool(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

// How many events of that type and button the page has received on an element of that text.
// -1 when the page does not answer.
int received(const framework::Window& pin, const std::string& type, int button, const std::string& text = "") {
    int count = -1;
    (void)eventually([&] {
        auto n = eval_in_page(pin, count_received_events(type, button, text), 10s);
        count = n && n->is_number() ? n->get<int>() : -1;
        return count >= 0;
    });
    return count;
}

bool menus_shown(const framework::Window& pin, int count) {
    return eventually(
        [&] {
            auto n = eval_in_page(pin, "return document.querySelectorAll('.context-menu').length;", 10s);
            return n && *n == count;
        },
        60s);
}

// A right click at that point of the pin, sent until the page has received it.
bool right_click(const framework::Window& pin, int x, int y) {
    int before = received(pin, "contextmenu", 2);
    return send_until(
        [&] { xdotool("mousemove " + std::to_string(pin_x + x) + " " + std::to_string(pin_y + y) + " click 3"); },
        [&] { return received(pin, "contextmenu", 2) > before; });
}

// Clicks the menu item of that text where the page shows it, until the page has received the click.
bool choose(const framework::Window& pin, const std::string& item) {
    int before = received(pin, "click", 0, item);
    return send_until(
        [&] {
            auto rect = eval_in_page(pin,
                                     "const b = [...document.querySelectorAll('.context-menu button')].find(b => "
                                     "b.textContent === " + json(item).dump() + "); if (!b) return null;"
                                     "const r = b.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];",
                                     10s);
            if (!rect || !rect->is_array())
                return;
            int x = pin_x + int((*rect)[0].get<double>()), y = pin_y + int((*rect)[1].get<double>());
            xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
        },
        [&] { return received(pin, "click", 0, item) > before; });
}

} // namespace

TEST(Pin, HalfTransparentAndBackLeaveNoMenuBehind) {
    const bool see_through = composited();
    std::printf("[ figure ] compositing manager: %s\n", see_through ? "yes" : "no");

    auto image = std::make_shared<imaging::Image>();
    image->width = pin_width;
    image->height = pin_height;
    for (int i = 0; i < pin_width * pin_height; ++i)
        image->pixels.insert(image->pixels.end(), {ink[0], ink[1], ink[2], 255});
    auto png = imaging::codec::encode(*image, imaging::codec::Format::Png);
    ASSERT_TRUE(png);
    auto store = g_app->state<shots::Shots>();
    shots::ShotInfo info = store->insert(std::move(*png), image, "image/png", 1);
    ASSERT_TRUE(windows::open_pin(*g_app, info.id, capture::Rect{pin_x, pin_y, pin_width, pin_height}));
    auto pin = g_app->get_window("pin-" + std::to_string(info.id));
    ASSERT_TRUE(pin);

    auto opaque = [](int, int) { return ink; };
    auto half = [&](int x, int y) {
        if (!see_through)
            return ink;
        capture_test::Rgb under = capture_test::gradient(x, y);
        capture_test::Rgb mixed{};
        for (int c = 0; c < 3; ++c)
            mixed[c] = static_cast<std::uint8_t>(std::lround((ink[c] + under[c]) / 2.0));
        return mixed;
    };
    // A loaded machine can take a while to start the page.
    ASSERT_TRUE(wait_for_page(*pin, "!!document.querySelector('.pin img') && document.querySelector('.pin img').complete"));
    expect_pin_shows(opaque);
    ASSERT_EQ(eval_in_page(*pin, keep_received_events, 10s), framework::Result<json>(true));

    // Twice round: the second time the menu is opened by two right clicks, the second on the menu
    // itself; one menu shows, and the page still gets that button's release.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(right_click(*pin, 20, 20));
        if (round == 1) {
            ASSERT_TRUE(menus_shown(*pin, 1));
            int released = received(*pin, "mouseup", 2);
            ASSERT_TRUE(right_click(*pin, 30, 25));
            EXPECT_TRUE(eventually([&] { return received(*pin, "mouseup", 2) > released; }, 30s))
                << "the right button's release on the menu never reached the page";
        }
        ASSERT_TRUE(menus_shown(*pin, 1));
        ASSERT_TRUE(choose(*pin, "Halbtransparent"));
        ASSERT_TRUE(menus_shown(*pin, 0));
        expect_pin_shows(half);

        ASSERT_TRUE(right_click(*pin, 20, 20));
        ASSERT_TRUE(menus_shown(*pin, 1));
        ASSERT_TRUE(choose(*pin, "Deckend"));
        ASSERT_TRUE(menus_shown(*pin, 0));
        expect_pin_shows(opaque);
    }
    ASSERT_TRUE(pin->destroy());
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return run_tests_in_program(
        {.left_out = {pixmora_lib::Part::Tray, pixmora_lib::Part::Hotkeys, pixmora_lib::Part::Welcome}},
        g_app, {.before_run = [](framework::App&) { capture_test::set_gradient_wallpaper(); }});
}

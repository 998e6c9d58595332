// Key press to the action's start: a key pressed through XTest on a connection of its own, timed
// until the shortcut's handler runs on the program's main thread, through the program's own
// hotkeys module and the X root-window grab.

#include "hotkeys.h"

#include "framework/shortcuts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Set in main before the measuring thread starts, so run() can use it without a lock. It points at
// main's local app, which main keeps in scope while the event loop runs.
framework::App* g_app = nullptr;
// Written by the shortcut handler and polled by run() on another thread, hence atomic. Zero means
// that no press has arrived since the last reset.
std::atomic<std::int64_t> g_pressed_at{0};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int run() {
    // Bound as the settings bind it; the handler stands where actions::run would start.
    auto id = framework::register_shortcut(*g_app, *framework::parse_accelerator("CmdOrCtrl+Shift+F12"),
                                           [](framework::App&, const framework::KeyCombination&,
                                              const framework::ShortcutEvent& event) {
                                               // Other states, such as the key's release, must not
                                               // overwrite the time of the press.
                                               if (event.state == framework::ShortcutState::Pressed)
                                                   g_pressed_at = now_ns();
                                           });
    if (!id) {
        std::fprintf(stderr, "cannot bind: %s\n", id.error().c_str());
        return 1;
    }
    Display* d = XOpenDisplay(nullptr);
    KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), shift = XKeysymToKeycode(d, XK_Shift_L),
            key = XKeysymToKeycode(d, XK_F12);
    std::vector<double> ms;
    for (int i = 0; i < 300; ++i) {
        // The modifiers go down and are synced before the clock starts, so the timed span holds
        // only the F12 press.
        XTestFakeKeyEvent(d, ctrl, True, 0);
        XTestFakeKeyEvent(d, shift, True, 0);
        XSync(d, False);
        g_pressed_at = 0;
        std::int64_t start = now_ns();
        XTestFakeKeyEvent(d, key, True, 0);
        // Sends the press without waiting for the server's answer; an XSync here would put a round
        // trip into the span before polling starts.
        XFlush(d);
        // Gives up after one second, and a press that never reached the handler then adds no
        // sample.
        while (g_pressed_at == 0 && now_ns() - start < 1'000'000'000)
            std::this_thread::yield();
        if (g_pressed_at != 0)
            ms.push_back((g_pressed_at - start) / 1e6);
        // Everything is released before the next round, so that each round begins with a fresh
        // press of the whole combination.
        XTestFakeKeyEvent(d, key, False, 0);
        XTestFakeKeyEvent(d, shift, False, 0);
        XTestFakeKeyEvent(d, ctrl, False, 0);
        XSync(d, False);
        std::this_thread::sleep_for(5ms);
    }
    XCloseDisplay(d);
    std::sort(ms.begin(), ms.end());
    if (ms.empty())
        return 1;
    // The index is cut to a whole number and capped at the last sample: with 300 samples, 0.5
    // gives index 150.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("key press to handler: %zu presses, median %.3f ms, p95 %.3f ms, max %.3f ms\n", ms.size(), at(0.5),
                at(0.95), ms.back());
    return 0;
}

} // namespace

int main() {
    framework::Context context;
    context.product_name = "HotkeyBench";
    context.identifier = "org.example.HotkeyBench";
    context.scheme = "hotkeybench";
    framework::Builder builder;
    builder.plugin(framework::global_shortcut_plugin());
    auto app = builder.build(std::move(context));
    if (!app)
        return 1;
    g_app = &*app;
    // run() blocks while it polls, so it needs its own thread; the main thread stays free for the
    // loop that delivers the shortcut.
    std::thread([] { g_app->exit(run()); }).detach();
    app->run([](framework::App&, framework::RunEvent&) {});
}

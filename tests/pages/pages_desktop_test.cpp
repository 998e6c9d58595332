// The settings, welcome and permission pages as a user meets them in the running program: the
// program's own builder, its real windows on a desktop with a window manager and a tray, controls
// found by what the page shows and used with real clicks and key presses (xdotool), and what they
// did read back from settings.json, the autostart folder and the X server's key grabs.
//
// pages_desktop_test            every page test, in this process's own instance of the program
// pages_desktop_test --restart  the restart button, with the program in a process of its own

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "context.h"
#include "framework/app.h"
#include "framework/main_thread.h"
#include "lib.h"
#include "settings/settings.h"
#include "windows.h"

#include "../shell/desktop.h"
#include "../support/in_program.h"
#include "../support/menus.h"
#include "../support/own_path.h"
#include "../support/overlay_windows.h"
#include "../support/keyboard_held.h"
#include "../support/page_eval.h"
#include "../support/page_events.h"
#include "../support/process.h"
#include "../support/scoped_env.h"
#include "../support/send_until.h"
#include "../support/tray_icons.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <X11/keysym.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

framework::App* g_app = nullptr;
// A set_settings call kept back while a test readies the desktop for it.
std::atomic<bool> g_hold_set_settings{false};
std::mutex g_held_mutex;
std::optional<framework::Invocation> g_held;
// Set in the process that plays the program for the restart test.
constexpr const char* program_role = "PAGES_TEST_PROGRAM";

fs::path config_dir() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "org.pixmora.Pixmora"; }
fs::path autostart_file() {
    return fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "org.pixmora.Pixmora.desktop";
}

json stored() {
    std::ifstream in(config_dir() / "settings.json");
    return json::parse(in, nullptr, false);
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Finding controls by what the page shows: a button, label or list by its text or accessible
// name, and the parts of the shortcut row with a given label.
const char* page_helpers = R"(
  const byText = t => [...document.querySelectorAll('button, label, select')]
    .find(e => e.textContent.trim() === t || e.getAttribute('aria-label') === t);
  const row = t => [...document.querySelectorAll('.row')].find(r => r.querySelector('.row-label').textContent === t);
  const recorder = t => row(t).querySelector('.recorder button');
  const clearOf = t => row(t).querySelector('.recorder .clear');
)";

json eval(const framework::Window& w, const std::string& body) {
    auto r = eval_in_page(w, std::string(page_helpers) + body, 30s);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : json();
}

bool page_shows(const framework::Window& w, const std::string& condition, std::chrono::milliseconds limit = 30s) {
    return eventually(
        [&] {
            auto r = eval_in_page(w, std::string(page_helpers) + "try { return !!(" + condition + "); } catch { return false; }", 10s);
            return r && *r == true;
        },
        limit);
}

bool visible(const std::string& label) {
    auto w = g_app->get_window(label);
    return w && w->is_visible() == framework::Result<bool>(true);
}

// The window once it is shown with its page drawn (the settings page draws after its first read).
framework::Window shown(const std::string& label, const std::string& ready) {
    EXPECT_TRUE(eventually([&] { return visible(label); })) << label;
    auto w = g_app->get_window(label);
    if (!w)
        throw std::runtime_error(label + " is not there");
    EXPECT_TRUE(page_shows(*w, ready)) << label;
    return *w;
}

// A click at the middle of what the expression finds, through the pointer as a hand would, sent
// again until the page has received it there (or what was clicked has gone, as "×" does).
void click(const framework::Window& w, const std::string& element) {
    ASSERT_TRUE(page_shows(w, element)) << element;
    ASSERT_EQ(eval(w, keep_received_events), true);
    // -1 once the page is gone, as a click on "Fertig" takes it.
    auto clicks = [&] {
        auto n = eval_in_page(w, std::string(page_helpers) + "try { " + count_received_events_in("click", 0, element) +
                                     " } catch { return 0; }",
                              30s);
        return n && n->is_number() ? n->get<int>() : -1;
    };
    const int before = clicks();
    auto id = w.x11_window_id();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(send_until(
        [&] {
            json box = eval(w, "const e = (" + element + "); if (!e) return null; const r = e.getBoundingClientRect();"
                               "return [r.left + r.width / 2, r.top + r.height / 2];");
            if (box.is_array())
                run("xdotool mousemove --window " + std::to_string(*id) + " " + std::to_string(int(box[0].get<double>())) +
                    " " + std::to_string(int(box[1].get<double>())) + " click 1");
        },
        [&] {
            int now = clicks();
            return now < 0 || now > before || !page_shows(w, element, 0ms);
        }))
        << "the page never received the click on " << element;
}

std::string text_of(const framework::Window& w, const std::string& element) {
    json r = eval(w, "const e = " + element + "; return e ? e.textContent.trim() : null;");
    return r.is_string() ? r.get<std::string>() : "(none)";
}

std::vector<std::string> problems(const framework::Window& w) {
    return eval(w, "return [...document.querySelectorAll('.problems p')].map(p => p.textContent);")
        .get<std::vector<std::string>>();
}

class Pages : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x.ok()); }

    // The settings window, opened through "Einstellungen …" in the tray menu when it is not shown.
    framework::Window settings() {
        if (!visible("settings")) {
            std::vector<::Window> icons;
            EXPECT_TRUE(eventually([&] { return !(icons = embedded_icons(x.display())).empty(); }));
            // The click on the icon is sent until its menu shows, and the keys go only to a menu
            // that is there; the whole is sent again until the window shows.
            if (!icons.empty()) {
                EXPECT_TRUE(send_until(
                    [&] {
                        if (!send_until([&] { run("xdotool mousemove --window " + std::to_string(icons.front()) + " 8 8 click 1"); },
                                        [] { return menu_shown_with("Vollbild aufnehmen"); }, 3, 10s))
                            return;
                        // From the bottom: "Pixmora beenden", a separator, "Einstellungen …".
                        run("xdotool key Up Up Return");
                    },
                    [] { return visible("settings"); }, 3, 20s));
            }
        }
        return shown("settings", "document.querySelector('.settings .tabs')");
    }
    void tab(const framework::Window& w, const std::string& name) {
        click(w, "byText('" + name + "')");
        EXPECT_TRUE(page_shows(w, "byText('" + name + "').classList.contains('active')"));
    }
    // Real keys pressed while another client's window has the focus.
    void press_elsewhere(const std::string& keys) {
        x.focus();
        ASSERT_EQ(press_keys(keys), 0);
    }
    bool defaults_bound() {
        return eventually([&] { return !can_grab(x.display(), XK_1, ControlMask | ShiftMask); });
    }
    void hide_editor() {
        if (auto editor = g_app->get_window("editor"))
            (void)editor->hide();
        ASSERT_TRUE(eventually([] { return !visible("editor"); }));
    }

    OtherClient x;
};

TEST_F(Pages, WelcomeOnTheFirstRunListsTheShortcutsAndItsButtonsDoWhatTheySay) {
    auto welcome = shown("welcome", "document.querySelector('.welcome-keys dt')");
    EXPECT_EQ(stored()["welcomeShown"], true);
    const std::string terms = "[...document.querySelectorAll('.welcome-keys dt')].map(e => e.textContent)";
    EXPECT_TRUE(page_shows(welcome, terms + ".join('|') === 'Strg+Umschalt+2|Strg+Umschalt+1|Strg+Alt+O'"))
        << eval(welcome, "return " + terms + ";");

    // A shortcut set to nothing shows a dash once the window has the focus again.
    auto store = g_app->state<settings::Store>();
    settings::Settings changed = store->get();
    changed.hotkeys.area.reset();
    ASSERT_TRUE(store->set(changed));
    x.focus();
    click(welcome, "document.querySelector('h1')");
    EXPECT_TRUE(page_shows(welcome, terms + ".join('|') === '–|Strg+Umschalt+1|Strg+Alt+O'"))
        << eval(welcome, "return " + terms + ";");
    changed.hotkeys.area = "CmdOrCtrl+Shift+2";
    ASSERT_TRUE(store->set(changed));

    // "Fertig" only closes it.
    click(welcome, "byText('Fertig')");
    EXPECT_TRUE(eventually([] { return !g_app->get_window("welcome"); }));
    EXPECT_FALSE(visible("settings"));

    // "Bereich aufnehmen" opens the capture overlay and closes it; Escape ends the overlay.
    ASSERT_TRUE(windows::show_welcome(*g_app));
    welcome = shown("welcome", "byText('Bereich aufnehmen')");
    click(welcome, "byText('Bereich aufnehmen')");
    auto overlays = [] {
        auto labels = g_app->window_labels();
        std::erase_if(labels, [](const std::string& l) { return !l.starts_with("overlay-") || !on_screen(*g_app, l); });
        return labels;
    };
    // Shown once its page has painted the frozen screen; then it has the keyboard.
    EXPECT_TRUE(eventually([&] {
        auto open = overlays();
        return !open.empty() && visible(open.front());
    }));
    EXPECT_TRUE(eventually([] { return !g_app->get_window("welcome"); }));
    run("xdotool key Escape");
    EXPECT_TRUE(eventually([&] { return overlays().empty(); }));

    // "Einstellungen" opens the settings and closes it.
    ASSERT_TRUE(windows::show_welcome(*g_app));
    welcome = shown("welcome", "byText('Einstellungen')");
    click(welcome, "byText('Einstellungen')");
    shown("settings", "document.querySelector('.settings .tabs')");
    EXPECT_TRUE(eventually([] { return !g_app->get_window("welcome"); }));
    (void)g_app->get_window("settings")->hide();
}

TEST_F(Pages, EveryControlChangesExactlyItsKeyInTheFile) {
    auto w = settings();
    struct Row {
        std::string tab;
        std::string control; // a page expression
        std::string keys;    // pressed after the click (a list opens as a menu)
        json::json_pointer key;
        json value; // null: the opposite of what was stored
    };
    const std::vector<Row> rows = {
        {"Allgemein", "byText('PNG')", "", "/saveFormat"_json_pointer, "png"},
        {"Allgemein", "byText('Automatisch (PNG oder JPEG)')", "", "/saveFormat"_json_pointer, "auto"},
        {"Allgemein", "byText('Beim Speichern auf 1× verkleinern')", "", "/downscaleOnSave"_json_pointer, nullptr},
        {"Allgemein", "byText('Zeigen')", "", "/afterCapture/show"_json_pointer, nullptr},
        {"Allgemein", "byText('Kopieren')", "", "/afterCapture/copy"_json_pointer, nullptr},
        {"Allgemein", "byText('Speichern')", "", "/afterCapture/save"_json_pointer, nullptr},
        {"Allgemein", "byText('Bereich öffnet')", "Down Return", "/areaOpens"_json_pointer, "thumbnail"},
        {"Allgemein", "byText('Vorschau schließen')", "Down Return", "/thumbnailClosing"_json_pointer, "automatic"},
        {"Erweitert", "byText('Mauszeiger')", "Down Return", "/captureCursor"_json_pointer, "include"},
        {"Erweitert", "byText('Zeilenumbrüche entfernen')", "", "/ocrRemoveLineBreaks"_json_pointer, nullptr},
        {"Erweitert", "byText('Bild kopieren')", "", "/escCopies"_json_pointer, nullptr},
        {"Erweitert", "byText('Bild speichern')", "", "/escSaves"_json_pointer, nullptr},
        {"Erweitert", "byText('Immer im Vordergrund')", "", "/alwaysOnTop"_json_pointer, nullptr},
        {"Erweitert", "byText('100 % bevorzugen, wenn das Bild passt')", "", "/preferActualSize"_json_pointer, nullptr},
        {"Erweitert", "byText('Farbformat')", "Down Down Return", "/colorFormat"_json_pointer, "cssRgba"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.control);
        tab(w, row.tab);
        json before = stored();
        json expected = before;
        expected[row.key] = row.value.is_null() ? json(!before[row.key].get<bool>()) : row.value;
        ASSERT_NE(before, expected) << "the row must change something";
        click(w, row.control);
        if (!row.keys.empty()) {
            // The keys pick from the list's menu, which holds the keyboard once it shows.
            ASSERT_TRUE(eventually(keyboard_held, 10s)) << "the list's menu never showed";
            run("xdotool key " + row.keys);
        }
        EXPECT_TRUE(eventually([&] { return stored() == expected; }, 10s)) << json::diff(expected, stored()).dump();
    }
    EXPECT_TRUE(problems(w).empty());
}

TEST_F(Pages, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
    auto w = settings();
    tab(w, "Allgemein");
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        click(w, "byText('Beim Anmelden starten')");
        EXPECT_TRUE(eventually([&] { return fs::exists(autostart_file()) == on; }));
        EXPECT_TRUE(eventually([&] { return stored()["launchAtLogin"] == on; }));
    }
}

TEST_F(Pages, RecordedShortcutsAreStoredAndBoundAtOnce) {
    hide_editor();
    auto w = settings();
    tab(w, "Tastenkürzel");
    struct Case {
        std::string row, keys, accelerator, shown;
    };
    const std::vector<Case> cases = {
        {"Editor zeigen", "ctrl+alt+shift+k", "Control+Alt+Shift+KeyK", "Strg+Alt+Umschalt+K"},
        {"Editor zeigen", "super+a", "Super+KeyA", "Super+A"},
        {"Bereich wiederholen", "F5", "F5", "F5"},
    };
    // What the page saw of the keys, for a failure's message.
    eval(w, "window.seen = []; window.addEventListener('keydown', e => window.seen.push([e.code, e.key, e.metaKey]), true); return 1;");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        click(w, "recorder('" + c.row + "')");
        EXPECT_TRUE(page_shows(w, "recorder('" + c.row + "').textContent === 'Kürzel drücken …'"));
        ASSERT_EQ(press_keys(c.keys), 0);
        EXPECT_TRUE(eventually([&] { return stored()["hotkeys"][c.row == "Editor zeigen" ? "showApp" : "repeatArea"] == c.accelerator; }, 10s))
            << stored()["hotkeys"].dump() << eval(w, "return window.seen;").dump();
        EXPECT_TRUE(page_shows(w, "recorder('" + c.row + "').textContent === '" + c.shown + "'"))
            << text_of(w, "recorder('" + c.row + "')");
    }
    EXPECT_TRUE(problems(w).empty()) << problems(w).front();

    // The new combination runs its action at once; the one it replaced reaches the focused window.
    press_elsewhere("ctrl+alt+shift+k");
    // A press goes to one client only: once the other client has it, no grab of the program's took it.
    int reached = 0;
    EXPECT_TRUE(eventually([&] { return (reached += x.pending_key_events()) > 0; }, 10s));
    EXPECT_FALSE(visible("editor"));
    press_elsewhere("super+a");
    EXPECT_TRUE(eventually([] { return visible("editor"); }));
    EXPECT_EQ(x.pending_key_events(), 0);
    hide_editor();

    // Clearing through the row's "×" stores nothing for it.
    w.set_focus();
    click(w, "clearOf('Editor zeigen')");
    EXPECT_TRUE(eventually([&] { return stored()["hotkeys"]["showApp"].is_null(); }));
    EXPECT_TRUE(page_shows(w, "recorder('Editor zeigen').textContent === 'Aufnehmen' && !clearOf('Editor zeigen')"));
    click(w, "clearOf('Bereich wiederholen')");
    EXPECT_TRUE(eventually([&] { return stored()["hotkeys"]["repeatArea"].is_null(); }));
}

TEST_F(Pages, WhileRecordingNoShortcutFiresAndEscapeCancels) {
    hide_editor();
    auto w = settings();
    tab(w, "Tastenkürzel");
    ASSERT_TRUE(defaults_bound());
    json before = stored();

    click(w, "recorder('Aktives Fenster')");
    EXPECT_TRUE(page_shows(w, "recorder('Aktives Fenster').textContent === 'Kürzel drücken …'"));
    EXPECT_TRUE(eventually([&] { return can_grab(x.display(), XK_1, ControlMask | ShiftMask); })) << "still bound";
    // A key without a modifier (Backspace too) is swallowed and the recording goes on; Escape ends it.
    // Once the page has the last of the keys it has handled the ones before; sent again, they are
    // swallowed all the same.
    ASSERT_EQ(eval(w, keep_received_events), true);
    auto last_keys = [&] {
        json n = eval(w, count_received_events("keydown", -1, "a"));
        return n.is_number() ? n.get<int>() : -1;
    };
    const int before_keys = last_keys();
    ASSERT_TRUE(send_until([] { (void)press_keys("BackSpace Delete a"); }, [&] { return last_keys() > before_keys; }))
        << "the page never received the keys";
    EXPECT_EQ(text_of(w, "recorder('Aktives Fenster')"), "Kürzel drücken …");
    ASSERT_EQ(press_keys("ctrl+Escape"), 0);
    EXPECT_TRUE(page_shows(w, "recorder('Aktives Fenster').textContent === 'Aufnehmen'"));
    EXPECT_TRUE(defaults_bound());
    EXPECT_EQ(stored(), before);

    // The full-screen combination while recording is recorded, not run. Bound a second time, it
    // is listed as unavailable.
    click(w, "recorder('Aktives Fenster')");
    EXPECT_TRUE(page_shows(w, "recorder('Aktives Fenster').textContent === 'Kürzel drücken …'"));
    ASSERT_EQ(press_keys("ctrl+shift+1"), 0);
    EXPECT_TRUE(eventually([&] { return stored()["hotkeys"]["activeWindow"] == "Control+Shift+Digit1"; }, 10s));
    EXPECT_TRUE(page_shows(w, "document.querySelector('.problems')"));
    auto listed = problems(w);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].starts_with("Kürzel nicht verfügbar: Control+Shift+Digit1: ")) << listed[0];
    // The page recorded the press, so no grab of the program's had it first: nothing ran on it.
    EXPECT_FALSE(visible("editor"));
    EXPECT_FALSE(on_screen(*g_app, "overlay-0"));

    // An empty answer to the next change clears the list.
    click(w, "clearOf('Aktives Fenster')");
    EXPECT_TRUE(eventually([&] { return stored()["hotkeys"]["activeWindow"].is_null(); }));
    EXPECT_TRUE(page_shows(w, "!document.querySelector('.problems')"));
}

TEST_F(Pages, ACombinationHeldByAnotherClientIsListedAndTheOthersStayBound) {
    auto w = settings();
    tab(w, "Tastenkürzel");
    // A client grabbing the key first would keep its press from the page, so the other client takes
    // it between the recording and the change reaching the native side.
    g_hold_set_settings = true;
    click(w, "recorder('Fenster wählen')");
    EXPECT_TRUE(page_shows(w, "recorder('Fenster wählen').textContent === 'Kürzel drücken …'"));
    ASSERT_EQ(press_keys("F6"), 0);
    ASSERT_TRUE(eventually([] {
        std::lock_guard lock(g_held_mutex);
        return g_held.has_value();
    }));
    Display* d = x.display();
    XGrabKey(d, XKeysymToKeycode(d, XK_F6), 0, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    g_hold_set_settings = false;
    framework::post_to_main([] {
        std::optional<framework::Invocation> call;
        {
            std::lock_guard lock(g_held_mutex);
            call.swap(g_held);
        }
        commands::command_handler(*call);
    });
    EXPECT_TRUE(page_shows(w, "document.querySelector('.problems')"));
    EXPECT_EQ(problems(w),
              std::vector<std::string>{"Kürzel nicht verfügbar: F6: Eine andere Anwendung verwendet diese Kombination bereits"});
    // Stored all the same, and shown as set.
    EXPECT_EQ(stored()["hotkeys"]["anyWindow"], "F6");
    EXPECT_EQ(text_of(w, "recorder('Fenster wählen')"), "F6");
    EXPECT_TRUE(defaults_bound());
    XUngrabKey(d, XKeysymToKeycode(d, XK_F6), 0, DefaultRootWindow(d));
    XSync(d, False);
    click(w, "clearOf('Fenster wählen')");
    EXPECT_TRUE(eventually([&] { return stored()["hotkeys"]["anyWindow"].is_null(); }));
}

TEST_F(Pages, HidingTheSettingsWindowResumesTheShortcuts) {
    struct Case {
        std::string name;
        std::string suspend; // a page expression that suspends the shortcuts
        std::string close;   // "title bar", or a page expression that hides the window
    };
    const std::string page_suspends = "fetch('/ipc/suspend_hotkeys', { method: 'POST', body: '{}' })";
    const std::vector<Case> cases = {
        {"recording, closed from the title bar", "", "title bar"},
        {"suspended, closed from the title bar", page_suspends, "title bar"},
        {"suspended, closed by close_window", page_suspends, "fetch('/ipc/close_window', { method: 'POST', body: '{}' })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = settings();
        tab(w, "Tastenkürzel");
        ASSERT_TRUE(defaults_bound());
        if (c.suspend.empty()) {
            click(w, "recorder('Aktives Fenster')");
            EXPECT_TRUE(page_shows(w, "recorder('Aktives Fenster').textContent === 'Kürzel drücken …'"));
        } else {
            eval(w, "await " + c.suspend + "; return true;");
        }
        ASSERT_TRUE(eventually([&] { return can_grab(x.display(), XK_1, ControlMask | ShiftMask); }));
        if (c.close == "title bar") {
            // Not sent again: a second alt+F4 after a late first one would close what has the focus then.
            (void)w.set_focus();
            ASSERT_TRUE(eventually([&] { return w.is_focused().value_or(false); }));
            ASSERT_EQ(press_keys("alt+F4"), 0);
        } else {
            eval(w, c.close + "; return true;");
        }
        EXPECT_TRUE(eventually([] { return !visible("settings"); }));
        EXPECT_TRUE(defaults_bound());
        // The page keeps its state: it comes back as it went, without a recording under way.
        w = settings();
        EXPECT_TRUE(page_shows(w, "recorder('Aktives Fenster').textContent === 'Aufnehmen'"));
    }
}

// A hidden settings page is let go after the quiet while; shown again, it shows the settings as
// they are by then, also a change made while it was gone.
TEST_F(Pages, ASettingsPageLetGoWhileHiddenComesBackWithTheCurrentSettings) {
    auto w = settings();
    tab(w, "Erweitert");
    const std::string on_top = "byText('Immer im Vordergrund').querySelector('input').checked";
    auto store = g_app->state<settings::Store>();
    settings::Settings changed = store->get();
    ASSERT_TRUE(page_shows(w, std::string(changed.always_on_top ? "" : "!") + on_top));
    const std::size_t web_processes = children_of(getpid(), "WebKitWebProces").size();
    g_app->release_hidden_pages_after(0ms);
    (void)w.set_focus();
    ASSERT_TRUE(eventually([&] { return w.is_focused().value_or(false); }));
    ASSERT_EQ(press_keys("alt+F4"), 0);
    ASSERT_TRUE(eventually([] { return !visible("settings"); }));
    EXPECT_TRUE(page_let_go(w, web_processes)) << "the page was not let go";
    g_app->release_hidden_pages_after(5min);

    changed.always_on_top = !changed.always_on_top;
    ASSERT_TRUE(store->set(changed));
    w = settings();
    tab(w, "Erweitert");
    EXPECT_TRUE(page_shows(w, std::string(changed.always_on_top ? "" : "!") + on_top));
    changed.always_on_top = !changed.always_on_top;
    ASSERT_TRUE(store->set(changed));
    (void)w.hide();
}

// screen_access requests as the native side saw them, and when the first is answered.
struct Polls {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> asked;
    std::vector<std::chrono::steady_clock::time_point> answered;
};
Polls g_polls;
std::atomic<bool> g_slow_first_poll{false};

TEST_F(Pages, PermissionPagePollsOneAtATimeAndSeesTheAccess) {
    g_slow_first_poll = true;
    ASSERT_TRUE(windows::show_permission(*g_app));
    auto w = shown("permission", "byText('Neu starten')");
    EXPECT_FALSE(page_shows(w, "document.querySelector('.status')", 2s));
    // The first answer takes five seconds; no second request goes out in the meantime.
    ASSERT_TRUE(page_shows(w, "document.querySelector('.status')", 20s));
    EXPECT_EQ(text_of(w, "document.querySelector('.status')"), "Freigabe erkannt. Bitte jetzt neu starten.");
    EXPECT_TRUE(eventually([] {
        std::lock_guard lock(g_polls.mutex);
        return g_polls.asked.size() >= 3;
    }));
    std::lock_guard lock(g_polls.mutex);
    ASSERT_FALSE(g_polls.answered.empty());
    ASSERT_GE(g_polls.asked.size(), 2u);
    EXPECT_GT(g_polls.asked[1], g_polls.answered[0]);
    EXPECT_GE(g_polls.answered[0] - g_polls.asked[0], 5s);
}

// The program in a process of its own, with the permission window open, as a capture without
// screen access leaves it.
TEST(Restart, TheRestartButtonStartsANewInstanceThatHoldsTheId) {
    fs::create_directories(config_dir());
    std::ofstream(config_dir() / "settings.json") << R"({"welcomeShown": true})";
    Process trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"});
    const std::string self = own_path();
    ASSERT_FALSE(self.empty());
    Process program = [&] {
        ScopedEnv role(program_role, "1");
        return Process({self});
    }();

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    auto owner_pid = [&]() -> pid_t {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
            g_variant_new("(s)", "org.pixmora.Pixmora"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
            nullptr);
        guint32 pid = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &pid);
            g_variant_unref(reply);
        }
        return static_cast<pid_t>(pid);
    };
    ASSERT_TRUE(eventually([&] { return owner_pid() == program.pid(); }));
    // From a click on its heading the keyboard reaches the second button, "Neu starten". The page
    // may still be loading when the window shows, so the user tries again until the program goes.
    const std::string window = "xdotool search --onlyvisible --name '^Bildschirmaufnahme erlauben$'";
    ASSERT_TRUE(eventually([&] { return std::system((window + " >/dev/null").c_str()) == 0; }));
    std::optional<int> code;
    // A new instance may take the framework's whole ten seconds to start on a loaded machine.
    for (int attempt = 0; attempt < 8 && !code; ++attempt) {
        // Keys chained after a window search would be sent to that window as synthetic events,
        // which GTK ignores; these go through the keyboard.
        // The click and the keys reach the one window in the order they were sent.
        (void)std::system((window + " windowactivate --sync mousemove --window %1 40 30 click 1").c_str());
        (void)press_keys("Tab Tab Return");
        code = program.wait_exit(15s);
    }
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    pid_t successor = owner_pid();
    EXPECT_NE(successor, 0);
    EXPECT_NE(successor, program.pid());
    if (successor > 0) {
        kill(successor, SIGTERM);
        EXPECT_TRUE(eventually([&] { return owner_pid() == 0; }));
    }
    g_object_unref(bus);
}

} // namespace

namespace {

// screen_access goes to the program's own handler; the first one, held back for five seconds
// when a test asks, stands for a display that is slow to answer.
bool counting_handler(framework::Invocation& call) {
    if (call.name() == "set_settings" && g_hold_set_settings) {
        std::lock_guard lock(g_held_mutex);
        g_held = call;
        return true;
    }
    if (call.name() != "screen_access")
        return commands::command_handler(call);
    bool slow = false;
    {
        std::lock_guard lock(g_polls.mutex);
        g_polls.asked.push_back(std::chrono::steady_clock::now());
        slow = g_slow_first_poll && g_polls.asked.size() == 1;
    }
    auto answer = [call]() mutable {
        {
            std::lock_guard lock(g_polls.mutex);
            g_polls.answered.push_back(std::chrono::steady_clock::now());
        }
        commands::command_handler(call);
    };
    if (!slow)
        return answer(), true;
    std::thread([answer]() mutable {
        // The slow display itself, not a wait of the test's.
        std::this_thread::sleep_for(5s);
        framework::post_to_main(answer);
    }).detach();
    return true;
}

// The program, showing its permission window once it has started.
int play_program() {
    auto app = pixmora_lib::assemble({.after_setup = windows::show_permission});
    if (!app)
        return 1;
    app->run(pixmora_lib::on_run_event);
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv(program_role))
        return play_program();
    testing::InitGoogleTest(&argc, argv);
    // Windows of other clients may go while the tests walk the window tree.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (argc > 1 && std::string(argv[1]) == "--restart") {
        testing::GTEST_FLAG(filter) = "Restart.*";
        return RUN_ALL_TESTS();
    }
    if (testing::GTEST_FLAG(filter) == "*")
        testing::GTEST_FLAG(filter) = "Pages.*";

    Process trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"});
    OtherClient probe;
    Atom tray = XInternAtom(probe.display(), "_NET_SYSTEM_TRAY_S0", False);
    if (!eventually([&] { return XGetSelectionOwner(probe.display(), tray) != 0; })) {
        std::fprintf(stderr, "no tray\n");
        return 1;
    }
    return run_tests_in(
        pixmora_lib::assemble({.invoke_handler = counting_handler}), g_app,
        {.on_run = pixmora_lib::on_run_event, .after_tests = [&trayer] { kill(trayer.pid(), SIGTERM); }});
}

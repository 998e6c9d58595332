// The program as a user starts it: the first and later launches, a broken or unwritable settings
// folder, the shortcuts grabbed from the X server, a real key press and quitting from the tray.

#include <gtest/gtest.h>

#include "desktop.h"
#include "../support/clipboard_manager.h"
#include "../support/command_output.h"
#include "../support/process.h"
#include "../support/scoped_env.h"
#include "../support/tray_icons.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path config_dir() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "org.pixmora.Pixmora"; }
fs::path settings_file() { return config_dir() / "settings.json"; }

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<::Window> visible_windows_of(Display* d, pid_t pid) {
    std::vector<::Window> found;
    Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable &&
                attributes.override_redirect == False)
                found.push_back(children[i]);
        }
        if (data)
            XFree(data);
    }
    if (children)
        XFree(children);
    return found;
}

class Launch : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok());
        std::error_code ec;
        fs::remove_all(config_dir(), ec);
        Atom tray = XInternAtom(x.display(), "_NET_SYSTEM_TRAY_S0", False);
        ASSERT_TRUE(eventually([&] { return XGetSelectionOwner(x.display(), tray) != 0; }));
    }

    std::unique_ptr<Process> start() {
        auto p = std::make_unique<Process>(std::vector<std::string>{PIXMORA_BINARY}, log);
        return p;
    }
    bool tray_icon_shown() {
        return eventually([&] { return !embedded_icons(x.display()).empty(); });
    }
    bool window_shown(pid_t pid) {
        return eventually([&] { return !visible_windows_of(x.display(), pid).empty(); });
    }
    bool defaults_grabbed() {
        Display* d = x.display();
        return eventually([&] {
            return !can_grab(d, XK_1, ControlMask | ShiftMask) && !can_grab(d, XK_2, ControlMask | ShiftMask) &&
                   !can_grab(d, XK_o, ControlMask | Mod1Mask);
        });
    }

    // Whether another client holds the pointer grabbed, as an open menu does.
    bool pointer_grabbed_elsewhere() {
        Display* d = x.display();
        int grabbed = XGrabPointer(d, DefaultRootWindow(d), False, 0, GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime);
        if (grabbed == GrabSuccess)
            XUngrabPointer(d, CurrentTime);
        XSync(d, False);
        return grabbed == AlreadyGrabbed;
    }
    // A click on the tray icon until its menu is open, then its last item, "Pixmora beenden", until
    // the program has ended; its status, if it ended.
    std::optional<int> quit_from_tray(Process& app) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            for (int click = 0; click < 3 && !pointer_grabbed_elsewhere(); ++click) {
                ::Window icon = embedded_icons(x.display()).front();
                XWindowAttributes attributes;
                XGetWindowAttributes(x.display(), icon, &attributes);
                int cx = 0, cy = 0;
                ::Window child = 0;
                XTranslateCoordinates(x.display(), icon, DefaultRootWindow(x.display()), attributes.width / 2,
                                      attributes.height / 2, &cx, &cy, &child);
                (void)std::system(
                    ("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1").c_str());
                eventually([&] { return pointer_grabbed_elsewhere(); }, 5s);
            }
            (void)press_keys("Up Return");
            if (auto code = app.wait_exit(30s))
                return code;
        }
        return std::nullopt;
    }

    OtherClient x;
    Process trayer{{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"}};
    fs::path log = fs::temp_directory_path() / ("pixmora-setup-" + std::to_string(getpid()) + ".log");
};

TEST_F(Launch, FirstLaunchWelcomesAndLaterLaunchesDoNot) {
    {
        auto app = start();
        ASSERT_TRUE(eventually([] { return read_file(settings_file()).find("\"welcomeShown\": true") != std::string::npos; }))
            << read_file(log);
        EXPECT_TRUE(window_shown(app->pid()));
        EXPECT_TRUE(tray_icon_shown());
        EXPECT_TRUE(defaults_grabbed()) << read_file(log);
    }
    // No start has GTK or GDK complain on standard error (the log holds both outputs).
    EXPECT_EQ(read_file(log).find("-CRITICAL"), std::string::npos) << read_file(log);
    ASSERT_TRUE(eventually([&] { return embedded_icons(x.display()).empty(); }));
    auto app = start();
    ASSERT_TRUE(tray_icon_shown());
    ASSERT_TRUE(defaults_grabbed()) << read_file(log);
    // The program in a process of its own leaves nothing later to wait behind: only a while shows
    // that it opened no window.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(visible_windows_of(x.display(), app->pid()).empty());
    app.reset();
    EXPECT_EQ(read_file(log).find("-CRITICAL"), std::string::npos) << read_file(log);
}

TEST_F(Launch, AnUnreadableSettingsFileIsKeptAndTheUserWelcomedAgain) {
    fs::create_directories(config_dir());
    std::ofstream(settings_file()) << "{\"welcomeShown\": true,";
    auto app = start();
    ASSERT_TRUE(window_shown(app->pid())) << read_file(log);
    EXPECT_EQ(read_file(config_dir() / "settings.json.bad"), "{\"welcomeShown\": true,");
    EXPECT_NE(read_file(settings_file()).find("\"welcomeShown\": true"), std::string::npos);
    EXPECT_NE(read_file(log).find("Einstellungen unlesbar, nutze Vorgaben: "), std::string::npos);
}

TEST_F(Launch, ASettingsFolderThatCannotBeMadeWarnsAndStillWelcomes) {
    std::ofstream(config_dir()) << "in the way";
    auto app = start();
    ASSERT_TRUE(window_shown(app->pid())) << read_file(log);
    EXPECT_TRUE(tray_icon_shown());
    EXPECT_TRUE(eventually([&] {
        return read_file(log).find("[pixmora_lib][WARN] Einstellungen nicht gespeichert: ") != std::string::npos;
    })) << read_file(log);
    app.reset();
    fs::remove(config_dir());
}

TEST_F(Launch, AStoredShortcutHeldElsewhereIsLoggedAndTheOthersBind) {
    fs::create_directories(config_dir());
    std::ofstream(settings_file()) << R"({"welcomeShown": true, "hotkeys": {"area": "CmdOrCtrl+Shift+", "ocr": "F9"}})";
    Display* d = x.display();
    XGrabKey(d, XKeysymToKeycode(d, XK_F9), 0, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    auto app = start();
    ASSERT_TRUE(tray_icon_shown());
    ASSERT_TRUE(eventually([&] { return !can_grab(d, XK_1, ControlMask | ShiftMask); }));
    std::string text;
    ASSERT_TRUE(eventually([&] {
        text = read_file(log);
        return text.find("F9: ") != std::string::npos;
    })) << text;
    auto first = text.find("[WARN] Kürzel nicht verfügbar: CmdOrCtrl+Shift+: ");
    auto second = text.find("[WARN] Kürzel nicht verfügbar: F9: Eine andere Anwendung verwendet diese Kombination bereits");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    XUngrabKey(d, XKeysymToKeycode(d, XK_F9), 0, DefaultRootWindow(d));
}

TEST_F(Launch, AShortcutPressedInAnotherWindowRunsItsAction) {
    fs::create_directories(config_dir());
    std::ofstream(settings_file()) << R"({"welcomeShown": true, "hotkeys": {"showApp": "Super+F5"}})";
    auto app = start();
    ASSERT_TRUE(tray_icon_shown());
    ASSERT_TRUE(eventually([&] { return !can_grab(x.display(), XK_F5, Mod4Mask); }));
    x.focus();
    ASSERT_EQ(press_keys("super+F5"), 0);
    // "Editor zeigen" shows the editor window.
    EXPECT_TRUE(window_shown(app->pid())) << read_file(log);
    EXPECT_EQ(x.pending_key_events(), 0);
}

TEST_F(Launch, QuittingFromTheTrayEndsWithStatusZeroAndReleasesTheKeys) {
    fs::create_directories(config_dir());
    std::ofstream(settings_file()) << R"({"welcomeShown": true})";
    auto app = start();
    ASSERT_TRUE(tray_icon_shown());
    ASSERT_TRUE(defaults_grabbed()) << read_file(log);
    auto code = quit_from_tray(*app);
    ASSERT_TRUE(code) << read_file(log);
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(can_grab(x.display(), XK_1, ControlMask | ShiftMask));
    EXPECT_TRUE(can_grab(x.display(), XK_o, ControlMask | Mod1Mask));
}

// The viewable window of the process with this title, if there is one.
std::optional<XWindowAttributes> shown_window(Display* d, pid_t pid, const std::string& title) {
    Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<XWindowAttributes> found;
    XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count && !found; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        char* name = nullptr;
        XWindowAttributes attributes;
        if (XGetWindowProperty(d, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
            XFetchName(d, children[i], &name) && name && title == name &&
            XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable &&
            attributes.x >= 0 && attributes.y >= 0)
            found = attributes;
        if (name)
            XFree(name);
        if (data)
            XFree(data);
    }
    if (children)
        XFree(children);
    return found;
}

// On a desktop without a compositing manager nothing shows through a window: the thumbnail's
// rounded corners are left out of its shape, so the desktop shows there instead of black.
TEST_F(Launch, TheThumbnailsRoundedCornersShowTheDesktopBeneath) {
    ASSERT_EQ(std::system("xsetroot -solid '#00c000'"), 0);
    const std::array<std::uint8_t, 3> desktop_colour{0x00, 0xc0, 0x00};
    fs::create_directories(config_dir());
    std::ofstream(settings_file()) << R"({"welcomeShown": true, "areaOpens": "thumbnail",
                                         "afterCapture": {"show": true, "copy": false, "save": false}})";
    auto app = start();
    ASSERT_TRUE(tray_icon_shown());
    ASSERT_TRUE(defaults_grabbed()) << read_file(log);
    Display* d = x.display();
    // An area picked on the overlay; the shortcut and the drag are sent again when they were lost.
    std::optional<XWindowAttributes> card;
    for (int attempt = 0; attempt < 3 && !card; ++attempt) {
        if (!shown_window(d, app->pid(), "Auswahl")) {
            ASSERT_EQ(press_keys("ctrl+shift+2"), 0);
            if (!eventually([&] { return shown_window(d, app->pid(), "Auswahl").has_value(); }, 20s))
                continue;
        }
        // Inside the other client's white window, so that the card shows no colour of the desktop.
        ASSERT_EQ(std::system("xdotool mousemove 130 130 mousedown 1 mousemove 250 200 mousemove 370 270 mouseup 1"), 0);
        eventually([&] { return (card = shown_window(d, app->pid(), "Vorschau")).has_value(); }, 20s);
    }
    ASSERT_TRUE(card) << read_file(log);

    constexpr int side = 12; // the page's corner radius
    const int right = card->x + card->width - side, bottom = card->y + card->height - side;
    struct Corner {
        const char* what;
        int x, y;             // the corner's 12 x 12 block, in root coordinates
        int inner_x, inner_y; // its pixel nearest the middle of the card, the page's own
    } corners[] = {
        {"top left", card->x, card->y, side - 1, side - 1},
        {"top right", right, card->y, 0, side - 1},
        {"bottom left", card->x, bottom, side - 1, 0},
        {"bottom right", right, bottom, 0, 0},
    };
    for (const Corner& c : corners) {
        SCOPED_TRACE(c.what);
        int desktop = 0, black = 0;
        bool painted = false;
        auto look = [&] {
            XImage* image = XGetImage(d, DefaultRootWindow(d), c.x, c.y, side, side, AllPlanes, ZPixmap);
            if (!image)
                return false;
            desktop = black = 0;
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) {
                    const unsigned long pixel = XGetPixel(image, x, y);
                    const std::array<std::uint8_t, 3> seen{static_cast<std::uint8_t>(pixel >> 16),
                                                           static_cast<std::uint8_t>(pixel >> 8),
                                                           static_cast<std::uint8_t>(pixel)};
                    desktop += seen == desktop_colour;
                    black += (pixel & 0xffffff) == 0;
                    if (x == c.inner_x && y == c.inner_y)
                        painted = seen != desktop_colour && (pixel & 0xffffff) != 0;
                }
            XDestroyImage(image);
            // Painted, and no corner pixel is black.
            return painted && black == 0 && desktop >= 25;
        };
        EXPECT_TRUE(eventually(look)) << desktop << " pixels of the desktop, " << black << " black, the card "
                                      << (painted ? "painted" : "not painted");
    }
}

// A capture copied alone ("copy" is the only thing done after a capture) stays on the clipboard
// once the program has quit, kept by the desktop's clipboard manager; without a manager, or with
// one that never answers, quitting still ends the program.
TEST_F(Launch, ACopiedCaptureOutlivesTheProgramThatQuit) {
    struct Case {
        const char* what;
        std::optional<ClipboardManager::Kind> manager;
    } cases[] = {
        {"a clipboard manager keeps it", ClipboardManager::Kind::Answering},
        {"no clipboard manager", std::nullopt},
        {"a clipboard manager that never answers", ClipboardManager::Kind::Silent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<ClipboardManager> manager;
        if (c.manager) {
            manager.emplace(*c.manager);
            ASSERT_TRUE(manager->ok());
        }
        fs::create_directories(config_dir());
        std::ofstream(settings_file())
            << R"({"welcomeShown": true, "afterCapture": {"show": false, "copy": true, "save": false}})";
        // What is kept is checked with time to spare, so that a loaded machine cannot make a slow
        // transfer look like a lost one; a manager that never answers meets the program's own limit.
        std::optional<ScopedEnv> store_limit;
        if (c.manager == ClipboardManager::Kind::Answering)
            store_limit.emplace("PIXMORA_CLIPBOARD_STORE_SECONDS", "30");
        auto app = start();
        store_limit.reset();
        ASSERT_TRUE(tray_icon_shown());
        ASSERT_TRUE(defaults_grabbed()) << read_file(log);
        auto offered_png = [] {
            std::string png = output_of("xclip -selection clipboard -o -t image/png 2>/dev/null");
            return png.starts_with("\x89PNG\r\n\x1a\n") ? png : std::string();
        };
        std::string png;
        for (int press = 0; press < 3 && png.empty(); ++press) {
            x.focus();
            ASSERT_EQ(press_keys("ctrl+shift+1"), 0);
            eventually([&] { return !(png = offered_png()).empty(); }, 20s);
        }
        ASSERT_FALSE(png.empty()) << read_file(log);

        auto code = quit_from_tray(*app);
        ASSERT_TRUE(code) << read_file(log);
        EXPECT_EQ(*code, 0);
        if (c.manager == ClipboardManager::Kind::Answering) {
            const std::string kept = offered_png();
            EXPECT_TRUE(kept == png) << kept.size() << " bytes kept of the capture's " << png.size();
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Windows of other clients may go while the tests walk the window tree.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return RUN_ALL_TESTS();
}

// The whole program as a user meets it: started as `make run` starts it with an empty HOME, in a
// tray, on two monitors with a window manager, a compositor and a notification service; driven
// with real keys and drags; what it does read back from the screen, the clipboard, the disk and
// the notifications. Each journey runs on a desktop of its own (see CMakeLists.txt).

#include "session.h"

#include "../capture/desktop.h"
#include "../ocr/canvas.h"
#include "../shell/desktop.h"

#include "files.h"
#include "ocr/engine.h"
#include "../support/scoped_env.h"
#include "../support/send_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <regex>
#include <thread>

#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using journey::Geometry;
using journey::Program;

namespace {

// The screen is 3840 × 1080: LEFT is 0..1919, RIGHT 1920..3839.
constexpr int right_monitor = 1920;
constexpr int screen_width = 3840;
constexpr int screen_height = 1080;

constexpr const char* editor_title = "^Pixmora$";
constexpr const char* overlay_title = "^Auswahl$";

// The arrow's colour when the editor starts.
constexpr std::array<int, 3> arrow_colour = {0xe5, 0x38, 0x3b};

bool near(std::array<int, 3> a, std::array<int, 3> b, int tolerance) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(a[c] - b[c]) > tolerance)
            return false;
    return true;
}

// An arrow dragged over the shot shown at `at`, from (x0, y0) to (x1, y1) of the shot, sent again
// should the drag have been lost; whether the screen shows it.
bool draw_arrow(std::pair<int, int> at, int x0 = 40, int y0 = 40, int x1 = 240, int y1 = 140) {
    const int mid_x = at.first + (x0 + x1) / 2, mid_y = at.second + (y0 + y1) / 2;
    for (int attempt = 0; attempt < 3; ++attempt) {
        press_keys("a");
        journey::drag(at.first + x0, at.second + y0, at.first + x1, at.second + y1);
        if (journey::eventually([&] { return near(journey::screen_pixel(mid_x, mid_y), arrow_colour, 40); }, 5s))
            return true;
    }
    return false;
}

json settings_on_disk() { return json::parse(journey::read_text(journey::settings_file()), nullptr, false); }

void write_settings(const json& settings) { journey::write_text(journey::settings_file(), settings.dump(2)); }

// Code points, not bytes: the notification shows the first 120 characters of the text.
std::string excerpt(const std::string& text, std::size_t limit = 120) {
    std::size_t count = 0, end = 0;
    while (end < text.size() && count < limit) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
            ++end;
        ++count;
    }
    return end < text.size() ? text.substr(0, end) + "\u2026" : text;
}

std::string collapse_spaces(const std::string& text) {
    return std::regex_replace(text, std::regex("\\s+"), " ");
}

// The saved file's name, as the program names captures.
const std::regex capture_name(R"(Pixmora \d{4}-\d\d-\d\d um \d\d\.\d\d\.\d\d\.png)");

bool has_capture_mark(const fs::path& file) {
    std::array<std::uint8_t, 64> value{};
    ssize_t size = ::getxattr(file.c_str(), files::screen_capture_attribute, value.data(), value.size());
    return size == ssize_t(files::screen_capture_value.size()) &&
           std::equal(files::screen_capture_value.begin(), files::screen_capture_value.end(), value.begin());
}

// Lines of the program's log that hold the text.
int log_lines_with(const std::string& log, const std::string& text) {
    std::istringstream in(log);
    int count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(text) != std::string::npos;
    return count;
}

void open_in_editor(const fs::path& file);

class Journey : public testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        fs::remove_all(journey::config_dir(), ec);
        for (const auto& file : journey::files_in(journey::desktop_dir()))
            fs::remove_all(file, ec);
        capture_test::set_gradient_wallpaper();
        // A tray of the panel kind on the left monitor's top edge, before the program looks for one.
        m_tray = std::make_unique<journey::Process>(
            std::vector<std::string>{"trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
                                     "--height", "24", "--monitor", "0"},
            journey::work_dir() / "trayer.log");
        ASSERT_TRUE(journey::eventually(journey::tray_ready));
        journey::xdotool("mousemove 300 600");
        journey::notifications(0);
    }

    void TearDown() override {
        // Loading a late page again is a last resort: a test that does not make a page late on
        // purpose fails when one was.
        if (m_program && !m_late_pages_expected) {
            EXPECT_EQ(log_lines_with(log(), "has not come"), 0) << log();
        }
        m_program.reset();
        m_tray.reset();
    }

    void expect_late_pages() { m_late_pages_expected = true; }

    Program& start(std::vector<std::string> arguments = {}) {
        m_program = std::make_unique<Program>(std::move(arguments));
        return *m_program;
    }
    Program& program() { return *m_program; }
    std::string log() const { return m_program ? m_program->log() : std::string(); }

    // The tray icon's menu, then its item `ups` places above the last one ("Pixmora beenden"), until
    // a window titled `opens` shows. The item only shows its window, so a second choice does no harm.
    void choose_from_tray(int ups, const std::string& opens) {
        ASSERT_TRUE(journey::tray_icon()) << log();
        std::string keys = "Up";
        for (int i = 0; i < ups; ++i)
            keys += " Up";
        const bool chosen = send_until(
            [&] {
                // A click on the icon while its menu is open would close the menu.
                if (!journey::menu_open()) {
                    if (auto icon = journey::tray_icon())
                        journey::click(icon->first, icon->second);
                    if (!journey::eventually(journey::menu_open, 10s))
                        return;
                }
                press_keys(keys + " Return");
            },
            [&] { return !journey::visible_windows(opens).empty(); }, 4, 20s);
        if (!chosen)
            keep_screen("tray-menu");
        ASSERT_TRUE(chosen) << "the tray's menu never opened " << opens << "\n" << log();
    }

    // Waits until the window's page is drawn and still: text on it, and two looks a moment apart
    // alike; with `active`, the window has the focus too.
    static bool painted(const std::string& title, bool active) {
        if (!journey::windows_shown(title))
            return false;
        std::optional<imaging::Image> last;
        return journey::eventually(
            [&] {
                auto ids = journey::visible_windows(title);
                if (ids.empty() ||
                    (active && journey::shell("xdotool getactivewindow 2>/dev/null") != std::to_string(ids.front()) + "\n"))
                    return false;
                Geometry g = journey::geometry(ids.front());
                auto now = journey::screen();
                if (!now)
                    return false;
                imaging::Image shown = journey::crop(*now, g.x, g.y, g.width, g.height);
                int ink = 0;
                for (int y = 0; y < g.height; y += 2)
                    for (int x = 0; x < g.width; x += 2) {
                        auto p = journey::pixel(shown, x, y);
                        ink += p[0] + p[1] + p[2] < 200;
                    }
                bool still = last && last->pixels == shown.pixels;
                last = std::move(shown);
                return ink > 50 && still;
            },
            30s);
    }

    // Waits until the window has the focus and its page is drawn and still, then gives the page the
    // keyboard.
    static bool page_ready(const std::string& title) {
        if (!painted(title, true)) {
            keep_screen("page-not-ready");
            return false;
        }
        // A click on the page's empty top-left corner gives it the keyboard and starts the Tab
        // order before its first control.
        const unsigned long window = journey::visible_windows(title).front();
        Geometry g = journey::geometry(window);
        journey::click(g.x + 3, g.y + 3);
        // The web process is handed a release only once it answered the press, while keys go to it
        // at once, so under load the release may come among them.
        // Where the page's Tab order starts shows nothing outside, so only a time lets it come first.
        std::this_thread::sleep_for(300ms);
        return journey::eventually([&] { return journey::focus_in(window); }, 30s);
    }

    // The shortcut opens one overlay on each monitor, each covering its monitor, and both shade
    // what the screen showed before.
    void open_overlays(const std::string& keys) {
        m_before_overlay = journey::screen();
        ASSERT_TRUE(m_before_overlay);
        press_keys(keys);
        ASSERT_TRUE(journey::windows_shown(overlay_title, 2, 60s)) << log();
        std::vector<Geometry> shown;
        for (auto id : journey::visible_windows(overlay_title))
            shown.push_back(journey::geometry(id));
        std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0], (Geometry{0, 0, right_monitor, screen_height}));
        EXPECT_EQ(shown[1], (Geometry{right_monitor, 0, screen_width - right_monitor, screen_height}));
        // Mapped once painted; the compositor shows it a frame later, and a press that comes before
        // reaches what lies beneath.
        const int middle_y = screen_height / 2;
        const std::array<int, 2> middles = {right_monitor / 2, (right_monitor + screen_width) / 2};
        ASSERT_TRUE(journey::eventually([&] {
            for (int x : middles)
                if (journey::screen_pixel(x, middle_y) == journey::pixel(*m_before_overlay, x, middle_y))
                    return false;
            return true;
        })) << "the overlays never shaded the screen\n" << log();
    }

    // An area dragged on the open overlays, let go once the screen shows its inside unshaded, and
    // dragged again while the press was lost and the overlays wait.
    bool select_area(int x0, int y0, int x1, int y1) {
        // Bright points near the middle, where the shade shows best; no label or loupe stands there.
        std::vector<std::pair<int, int>> probes;
        const int cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
        for (int dy = -12; dy <= 12; dy += 4)
            for (int dx = -12; dx <= 12; dx += 4) {
                auto p = journey::pixel(*m_before_overlay, cx + dx, cy + dy);
                if (p[0] + p[1] + p[2] > 150)
                    probes.emplace_back(cx + dx, cy + dy);
            }
        if (probes.empty())
            probes.emplace_back(cx, cy);
        const auto clear = [&] {
            auto now = journey::screen();
            if (!now)
                return false;
            for (auto [x, y] : probes)
                if (!near(journey::pixel(*now, x, y), journey::pixel(*m_before_overlay, x, y), 3))
                    return false;
            return true;
        };
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (journey::drag(x0, y0, x1, y1, clear))
                return true;
            if (journey::visible_windows(overlay_title).size() != 2)
                break;
        }
        keep_screen("area-not-shown");
        return false;
    }

    // Where the image stands in the editor at 100 %, once the editor shows it.
    std::optional<std::pair<int, int>> shown_in_editor(const imaging::Image& image) {
        std::optional<std::pair<int, int>> at;
        if (!journey::windows_shown(editor_title))
            return at;
        journey::eventually(
            [&] {
                auto now = journey::screen();
                at = now ? journey::find_on_screen(*now, image) : std::nullopt;
                return at.has_value();
            },
            // The editor's first showing, or one after its web process was killed, starts a web
            // process first: on a loaded machine that alone can take many seconds.
            60s);
        if (!at)
            keep_screen("not-in-editor");
        return at;
    }

    // The shot handed to the program by a second launch, as a file; where the editor shows it.
    std::optional<std::pair<int, int>> open_shot_in_editor(const imaging::Image& shot) {
        journey::write_png(journey::work_dir() / "shot.png", shot);
        open_in_editor(journey::work_dir() / "shot.png");
        return shown_in_editor(shot);
    }

    // With JOURNEY_SCREENSHOTS set, the screen of a failed step is kept there for a look.
    static void keep_screen(const std::string& what) {
        if (const char* dir = std::getenv("JOURNEY_SCREENSHOTS")) {
            fs::create_directories(dir);
            std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
            journey::shell("import -window root '" + (fs::path(dir) / (name.substr(0, 40) + "-" + what + ".png")).string() + "'");
        }
    }

    std::unique_ptr<journey::Process> m_tray;
    std::unique_ptr<Program> m_program;
    bool m_late_pages_expected = false;
    // The screen before the last overlays opened.
    imaging::ImagePtr m_before_overlay;
};

// An area on the right monitor over a window of another program, as the user drags it.
struct Area {
    int x, y, width, height;
};

TEST_F(Journey, FirstRunWelcomesThenAnAreaIsAnnotatedSavedAndTheEditorHidden) {
    start();
    ASSERT_TRUE(journey::windows_shown("^Willkommen bei Pixmora$")) << log();
    EXPECT_TRUE(journey::eventually([] { return journey::tray_icon().has_value(); })) << log();
    EXPECT_TRUE(journey::keys_taken({"ctrl+shift+1", "ctrl+shift+2", "ctrl+alt+o"})) << log();
    EXPECT_TRUE(settings_on_disk().value("welcomeShown", false));

    journey::PictureWindow picture(journey::pattern(700, 500), "Muster", 2100, 200);
    const Geometry place = picture.place();
    ASSERT_GT(place.width, 0) << "the picture never showed";
    const Area area{place.x + 100, place.y + 80, 400, 250};
    auto before = journey::screen();
    ASSERT_TRUE(before);
    const imaging::Image expected = journey::crop(*before, area.x, area.y, area.width, area.height);

    open_overlays("ctrl+shift+2");
    ASSERT_TRUE(select_area(area.x, area.y, area.x + area.width, area.y + area.height)) << log();
    ASSERT_TRUE(journey::windows_gone(overlay_title)) << log();
    // Out of the way, so that what the screen shows of the pattern is the editor's.
    picture.close();

    auto at = shown_in_editor(expected);
    ASSERT_TRUE(at) << "the editor does not show the dragged area\n" << log();

    // The arrow tool, and a real drag over the image from (60, 60) to (300, 180) of the shot.
    ASSERT_TRUE(draw_arrow(*at, 60, 60, 300, 180)) << log();
    auto before_save = journey::files_in(journey::desktop_dir());
    press_keys("ctrl+s");
    auto saved = journey::new_file(journey::desktop_dir(), before_save);
    ASSERT_TRUE(saved) << log();
    EXPECT_TRUE(std::regex_match(saved->filename().string(), capture_name)) << *saved;
    EXPECT_TRUE(has_capture_mark(*saved));

    auto image = journey::read_png(*saved);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, std::uint32_t(area.width));
    ASSERT_EQ(image->height, std::uint32_t(area.height));
    // The shaft's middle carries the arrow's colour; away from the arrow every pixel is the area's.
    for (double t : {0.2, 0.35, 0.5, 0.65}) {
        int x = int(std::lround(60 + t * 240)), y = int(std::lround(60 + t * 120));
        EXPECT_TRUE(near(journey::pixel(*image, x, y), arrow_colour, 40)) << "at " << x << "," << y;
    }
    int wrong = 0;
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) {
            bool by_arrow = x >= 40 && x <= 320 && y >= 35 && y <= 205;
            if (!by_arrow && journey::pixel(*image, x, y) != journey::pixel(expected, x, y))
                ++wrong;
        }
    EXPECT_EQ(wrong, 0);

    press_keys("ctrl+w");
    EXPECT_TRUE(journey::windows_gone(editor_title)) << log();
    EXPECT_TRUE(program().running());
}

TEST_F(Journey, FirstRunWithTheThumbnailShowsItInTheRightCornerAndItsEditButtonOpensTheEditor) {
    write_settings({{"areaOpens", "thumbnail"}});
    start();
    ASSERT_TRUE(journey::windows_shown("^Willkommen bei Pixmora$")) << log();
    ASSERT_TRUE(journey::keys_taken({"ctrl+shift+2"})) << log();

    journey::PictureWindow picture(journey::pattern(700, 500), "Muster", 2100, 200);
    const Geometry place = picture.place();
    ASSERT_GT(place.width, 0) << "the picture never showed";
    const Area area{place.x + 50, place.y + 40, 360, 240};
    auto before = journey::screen();
    ASSERT_TRUE(before);
    const imaging::Image expected = journey::crop(*before, area.x, area.y, area.width, area.height);

    open_overlays("ctrl+shift+2");
    ASSERT_TRUE(select_area(area.x, area.y, area.x + area.width, area.y + area.height)) << log();
    ASSERT_TRUE(journey::windows_shown("^Vorschau$")) << log();
    picture.close();
    EXPECT_TRUE(journey::visible_windows(editor_title).empty());

    Geometry thumbnail = journey::geometry(journey::visible_windows("^Vorschau$").front());
    // 20 points from the right monitor's right and bottom edges.
    EXPECT_GE(thumbnail.x, right_monitor);
    EXPECT_EQ(thumbnail.x + thumbnail.width, screen_width - 20) << thumbnail;
    EXPECT_EQ(thumbnail.y + thumbnail.height, screen_height - 20) << thumbnail;
    ASSERT_TRUE(painted("^Vorschau$", false)) << log();

    // "Bearbeiten", the third button of the bar along the bottom, clicked again only while the
    // thumbnail still stands.
    EXPECT_TRUE(send_until(
        [&] {
            if (!journey::visible_windows("^Vorschau$").empty())
                journey::click(thumbnail.x + 85, thumbnail.y + thumbnail.height - 20);
        },
        [] { return !journey::visible_windows(editor_title).empty(); }, 3, 20s))
        << log();
    EXPECT_TRUE(shown_in_editor(expected)) << "the editor does not show the shot\n" << log();
    EXPECT_TRUE(journey::windows_gone("^Vorschau$")) << log();
}

// Text on a white card, shown by an image viewer.
imaging::Image text_card(const std::vector<std::string>& lines) {
    ocr_test::Canvas canvas(1100, 60 + 44 * int(lines.size()));
    canvas.fill(0, 0, 1100, 60 + 44 * int(lines.size()), 255);
    for (std::size_t i = 0; i < lines.size(); ++i)
        canvas.text(30, 30 + 44 * int(i), lines[i], 26, 20);
    return canvas.image();
}

TEST_F(Journey, TextAndAQrCodeAreRecognisedIntoTheClipboard) {
    write_settings({{"welcomeShown", true}});
    start();
    ASSERT_TRUE(journey::keys_taken({"ctrl+alt+o"})) << log();

    const std::vector<std::string> lines = {
        "Größere Übungen für Jürgen: Straße, Käse und Öl.",
        "Die Bürgerinnen zählen fünfzig Äpfel am Fluss.",
        "Zwölf Boxkämpfer jagen Viktor quer über den Deich.",
    };
    {
        journey::PictureWindow card(text_card(lines), "Text", 2000, 200);
        const Geometry place = card.place();
        ASSERT_GT(place.width, 0) << "the card never showed";
        ASSERT_TRUE(journey::clipboard_take_text("vorher"));
        open_overlays("ctrl+alt+o");
        ASSERT_TRUE(select_area(place.x + 5, place.y + 5, place.x + place.width - 5, place.y + place.height - 5))
            << log();
        auto shown = journey::notifications(1);
        ASSERT_EQ(shown.size(), 1u) << log();
        std::string copied = journey::clipboard("UTF8_STRING");
        std::string expected = lines[0] + "\n" + lines[1] + "\n" + lines[2];
        EXPECT_LT(ocr_test::character_error_rate(collapse_spaces(expected), collapse_spaces(copied)), 0.03)
            << copied;
        EXPECT_EQ(shown[0], (journey::Notification{"Text kopiert", excerpt(copied)}));
        EXPECT_GT(copied.size(), 120u);
    }
    {
        const std::string payload = "https://pixmora.example/Grüße?nr=42";
        fs::path file = journey::work_dir() / "qr-source.png";
        ASSERT_EQ(std::system(("qrencode -s 8 -m 3 -o '" + file.string() + "' '" + payload + "'").c_str()), 0);
        auto code = journey::read_png(file);
        ASSERT_TRUE(code);
        journey::PictureWindow card(*code, "Code", 2400, 300);
        const Geometry place = card.place();
        ASSERT_GT(place.width, 0) << "the code never showed";
        open_overlays("ctrl+alt+o");
        ASSERT_TRUE(select_area(place.x - 20, place.y - 20, place.x + place.width + 20, place.y + place.height + 20))
            << log();
        auto shown = journey::notifications(1);
        ASSERT_EQ(shown.size(), 1u) << log();
        EXPECT_EQ(shown[0], (journey::Notification{"QR-Code kopiert", payload}));
        EXPECT_EQ(journey::clipboard("UTF8_STRING"), payload);
    }
}

// Whether the other client's window holds the keyboard: the focus is a window on which this
// client asked for key presses.
bool holds_focus(OtherClient& other) {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(other.display(), &focus, &revert);
    XWindowAttributes attributes;
    return focus != None && focus != PointerRoot && XGetWindowAttributes(other.display(), focus, &attributes) &&
           (attributes.your_event_mask & KeyPressMask);
}

// Windows of the program that the user can see (overlays have no window-manager frame but count).
std::vector<unsigned long> windows_of(pid_t pid) {
    std::istringstream out(journey::shell("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
    std::vector<unsigned long> ids;
    for (unsigned long id = 0; out >> id;)
        ids.push_back(id);
    return ids;
}

TEST_F(Journey, SettingsFromTheTraySaveOnlyAndARecordedShortcutTakesOverAtOnce) {
    write_settings({{"welcomeShown", true}});
    start();
    ASSERT_TRUE(journey::eventually([] { return journey::tray_icon().has_value(); })) << log();

    // "Einstellungen …" stands above the separator and "Pixmora beenden".
    choose_from_tray(1, "^Einstellungen$");
    ASSERT_TRUE(page_ready("^Einstellungen$")) << log();
    // Keyboard only, in the page's order: three tabs, the folder, the format, downscaling, then
    // "Zeigen", "Kopieren", "Speichern".
    const auto save_only = [] {
        json s = settings_on_disk();
        return s.is_object() && s["afterCapture"] == json{{"show", false}, {"copy", false}, {"save", true}};
    };
    const std::string untouched = journey::read_text(journey::settings_file());
    press_keys("Tab Tab Tab Tab Tab Tab Tab space Tab Tab space");
    bool stored = journey::eventually(save_only, 10s);
    // Once on CI the keys changed nothing at all, with the window active and painted: the sequence
    // is typed again only then, from the same untouched state, so a half-applied one still fails.
    if (!stored && journey::read_text(journey::settings_file()) == untouched) {
        keep_screen("keys-lost");
        journey::shell("xdotool search --onlyvisible --name '^Einstellungen$' windowactivate --sync 2>/dev/null");
        press_keys("Tab Tab Tab Tab Tab Tab Tab space Tab Tab space");
        stored = journey::eventually(save_only);
    }
    if (!stored)
        keep_screen("after-keys");
    ASSERT_TRUE(stored) << journey::read_text(journey::settings_file());
    // The window stays open: the capture opens none of its own.
    const auto open_before = windows_of(program().pid());
    auto before = journey::files_in(journey::desktop_dir());
    press_keys("ctrl+shift+1");
    auto saved = journey::new_file(journey::desktop_dir(), before);
    ASSERT_TRUE(saved) << log();
    auto shown = journey::notifications(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], (journey::Notification{"Gespeichert", saved->string()}));
    EXPECT_EQ(windows_of(program().pid()), open_before);
    auto image = journey::read_png(*saved);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, std::uint32_t(right_monitor));
    EXPECT_EQ(image->height, std::uint32_t(screen_height));

    // A new shortcut for the full screen, recorded with real keys on the second tab: back from
    // "Speichern" to "Tastenkürzel", then on to the first recorder.
    press_keys("shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab space Tab Tab space");
    // A recorder that listens has the program let go of its shortcuts, so that they reach the page.
    // The keys toggle, so they are not sent again.
    ASSERT_TRUE(journey::eventually([] { return journey::key_free("ctrl+shift+1"); }))
        << "the recorder never started listening\n" << log();
    press_keys("ctrl+alt+p");
    ASSERT_TRUE(journey::eventually([] {
        json s = settings_on_disk();
        return s.is_object() && s["hotkeys"]["fullscreen"] == "Control+Alt+KeyP";
    })) << journey::read_text(journey::settings_file());
    press_keys("alt+F4");
    ASSERT_TRUE(journey::windows_gone("^Einstellungen$")) << log();

    OtherClient other;
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(send_until([&] { other.focus(); }, [&] { return holds_focus(other); }, 3, 5s));
    before = journey::files_in(journey::desktop_dir());
    press_keys("ctrl+alt+p");
    saved = journey::new_file(journey::desktop_dir(), before);
    ASSERT_TRUE(saved) << log();
    EXPECT_EQ(journey::notifications(1).size(), 1u);
    EXPECT_EQ(other.pending_key_events(), 0);

    before = journey::files_in(journey::desktop_dir());
    ASSERT_TRUE(send_until([&] { other.focus(); }, [&] { return holds_focus(other); }, 3, 5s));
    press_keys("ctrl+shift+1");
    // A key reaches either the client that grabbed it or the focused window, never both: once the
    // window has it, the program has not seen it and started no capture.
    int received = 0;
    EXPECT_TRUE(journey::eventually([&] { return (received += other.pending_key_events()) >= 1; }))
        << "the old shortcut did not reach the focused window";
    EXPECT_EQ(received, 1);
    EXPECT_EQ(journey::files_in(journey::desktop_dir()), before);
    EXPECT_TRUE(journey::key_free("ctrl+shift+1"));
    EXPECT_FALSE(journey::key_free("ctrl+alt+p"));
}

TEST_F(Journey, ASecondLaunchOpensTheImageInTheRunningEditorAndExitsZero) {
    write_settings({{"welcomeShown", true}});
    start();
    ASSERT_TRUE(journey::eventually([] { return journey::tray_icon().has_value(); })) << log();
    const imaging::Image image = journey::pattern(320, 200);
    const fs::path file = journey::work_dir() / "some.png";
    journey::write_png(file, image);

    Program second({file.string()});
    auto code = second.wait_exit(20s);
    ASSERT_TRUE(code) << second.log();
    EXPECT_EQ(*code, 0) << second.log();
    EXPECT_TRUE(shown_in_editor(image)) << log();
    EXPECT_TRUE(program().running());
}

// The image of a second launch, shown in the running editor.
void open_in_editor(const fs::path& file) {
    Program opener({file.string()});
    EXPECT_EQ(opener.wait_exit(20s), 0) << opener.log();
}

// The log's words for a window whose label is or begins with `label`.
std::string reloaded(const std::string& label) { return "Loading the page of window \"" + label; }
std::string process_ended(const std::string& label) { return "The web process of window \"" + label; }

TEST_F(Journey, TheEditorWorksAgainAfterItsWebProcessWasKilled) {
    write_settings({{"welcomeShown", true}});
    start();
    ASSERT_TRUE(journey::eventually([] { return journey::tray_icon().has_value(); })) << log();
    const imaging::Image first = journey::pattern(300, 180);
    journey::write_png(journey::work_dir() / "first.png", first);
    open_in_editor(journey::work_dir() / "first.png");
    ASSERT_TRUE(shown_in_editor(first)) << log();

    auto web = program().web_processes();
    ASSERT_FALSE(web.empty());
    for (pid_t pid : web)
        ::kill(pid, SIGKILL);
    ASSERT_TRUE(journey::eventually([&] { return log_lines_with(log(), process_ended("editor")) >= 1; }, 60s))
        << log();
    ASSERT_TRUE(program().running()) << log();
    press_keys("alt+F4");
    ASSERT_TRUE(journey::windows_gone(editor_title)) << log();

    // Shown next with another image: the page is back and takes it, and saving it works.
    const imaging::Image second = journey::crop(journey::pattern(600, 400), 200, 100, 280, 220);
    journey::write_png(journey::work_dir() / "second.png", second);
    open_in_editor(journey::work_dir() / "second.png");
    ASSERT_TRUE(shown_in_editor(second)) << log();
    auto before = journey::files_in(journey::desktop_dir());
    press_keys("ctrl+s");
    auto saved = journey::new_file(journey::desktop_dir(), before);
    ASSERT_TRUE(saved) << log();
    auto image = journey::read_png(*saved);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, second.width);
    EXPECT_TRUE(program().running());
}

// Whether the screen shows the arrow of draw_arrow over the shot at `at`, or (when false) the shot's
// own pixel there.
bool shows_arrow(std::pair<int, int> at, const imaging::Image& shot, bool arrow) {
    const int x = 140, y = 90;
    auto now = journey::screen();
    if (!now)
        return false;
    auto shown = journey::pixel(*now, at.first + x, at.second + y);
    return arrow ? near(shown, arrow_colour, 40) : shown == journey::pixel(shot, x, y);
}

// A key that changes what the screen shows, pressed again should it have been lost.
bool press_until(const std::string& keys, const std::function<bool()>& shown) {
    return send_until([&] { press_keys(keys); }, shown, 3, 5s);
}

// The editor's and the settings' pages live in a web process apart from the overlay's; once they
// are let go that process ends, and the editor shown again comes back with its shot, its marks and
// their history.
TEST_F(Journey, TheEditorsWebProcessEndsOnceItsPagesAreLetGoAndTheEditorComesBackWithItsMarks) {
    write_settings({{"welcomeShown", true}});
    ScopedEnv quiet("PIXMORA_PAGE_RELEASE_SECONDS", "2");
    start();
    ASSERT_TRUE(journey::eventually([] { return journey::tray_icon().has_value(); })) << log();
    const imaging::Image shot = journey::pattern(300, 180);
    auto at = open_shot_in_editor(shot);
    ASSERT_TRUE(at) << log();
    ASSERT_TRUE(draw_arrow(*at)) << log();
    const std::size_t with_editor = program().web_processes().size();

    press_keys("alt+F4");
    ASSERT_TRUE(journey::windows_gone(editor_title)) << log();
    EXPECT_TRUE(journey::eventually([&] { return program().web_processes().size() == with_editor - 1; }, 60s))
        << "web processes: " << program().web_processes().size() << "\n" << log();
    EXPECT_EQ(log_lines_with(log(), "is let go while it is hidden"), 1) << log();

    // "Editor zeigen" from the tray.
    choose_from_tray(2, editor_title);
    ASSERT_TRUE(journey::windows_shown(editor_title)) << log();
    EXPECT_TRUE(journey::eventually([&] { return shows_arrow(*at, shot, true); }, 30s)) << log();
    EXPECT_TRUE(journey::eventually([&] { return program().web_processes().size() == with_editor; }))
        << "web processes: " << program().web_processes().size();
    EXPECT_TRUE(press_until("ctrl+z", [&] { return shows_arrow(*at, shot, false); })) << log();
    EXPECT_TRUE(press_until("ctrl+shift+z", [&] { return shows_arrow(*at, shot, true); })) << log();
    EXPECT_EQ(log_lines_with(log(), reloaded("editor")), 1) << log();
}

// Whether the web process composites its pages through Mesa's software rasteriser, whose threads
// it then runs: only the transparent pages' process does (the overlay's, the thumbnail, pins); the
// opaque pages paint without it. The order the two processes started in says nothing.
bool composites(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        if (journey::read_text(task.path() / "comm").starts_with("llvmpipe"))
            return true;
    return false;
}

// A web process killed while a pin is open: each page of that process comes back once, into the
// process of its own kind, and the program is left with one process for the overlay's kind of page
// and one for the editor's.
TEST_F(Journey, AKilledWebProcessBringsEachOfItsPagesBackOnceInItsOwnProcess) {
    struct Case {
        const char* killed;            // whose process is killed
        bool overlays_process;         // the one the overlay's views load into
        std::vector<std::string> gone; // the windows whose page went with it ("overlay-" for every overlay)
        std::vector<std::string> kept; // and those whose page stays
    };
    const std::vector<Case> cases = {
        {"overlay's", true, {"pin-", "overlay-"}, {"editor"}},
        {"editor's", false, {"editor"}, {"pin-", "overlay-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("the ") + c.killed + " web process killed");
        write_settings({{"welcomeShown", true}});
        start();
        ASSERT_TRUE(journey::eventually([] { return journey::tray_icon().has_value(); })) << log();
        const imaging::Image shot = journey::pattern(300, 180);
        ASSERT_TRUE(open_shot_in_editor(shot)) << log();
        ASSERT_TRUE(press_until("ctrl+p", [] { return !journey::visible_windows("^Pin$").empty(); })) << log();
        auto web = program().web_processes();
        ASSERT_FALSE(web.empty()) << log();
        EXPECT_EQ(web.size(), 2u) << log();
        auto killed = std::ranges::find_if(web, [&](pid_t pid) { return composites(pid) == c.overlays_process; });
        ASSERT_NE(killed, web.end()) << log();
        ::kill(*killed, SIGKILL);

        // Every page of the killed process is back: the pin and the editor show the shot again.
        EXPECT_TRUE(shown_in_editor(shot)) << log();
        EXPECT_TRUE(journey::eventually([&] {
            auto text = log();
            for (const std::string& label : c.gone)
                if (log_lines_with(text, reloaded(label)) == 0)
                    return false;
            return true;
        }, 60s)) << log();
        EXPECT_TRUE(journey::eventually([&] {
            auto now = journey::screen();
            auto pins = journey::visible_windows("^Pin$");
            return now && pins.size() == 1 && journey::find_on_screen(*now, journey::crop(shot, 100, 60, 100, 60));
        }, 30s)) << log();
        EXPECT_TRUE(journey::eventually([&] { return program().web_processes().size() == 2; }))
            << "web processes: " << program().web_processes().size() << "\n" << log();

        // An overlay opens over the screens and is cancelled: the overlay's pages work.
        press_keys("ctrl+shift+2");
        ASSERT_TRUE(journey::windows_shown(overlay_title, 2, 60s)) << log();
        ASSERT_TRUE(press_until("Escape", [] { return journey::visible_windows(overlay_title).empty(); })) << log();

        const std::string text = log();
        for (const std::string& label : c.gone) {
            EXPECT_GE(log_lines_with(text, process_ended(label)), 1) << label << "\n" << text;
            // Each overlay's window once, the others once each.
            int overlays = label == "overlay-" ? 2 : 1;
            EXPECT_EQ(log_lines_with(text, reloaded(label)), overlays) << label << "\n" << text;
        }
        for (const std::string& label : c.kept) {
            EXPECT_EQ(log_lines_with(text, process_ended(label)), 0) << label << "\n" << text;
            EXPECT_EQ(log_lines_with(text, reloaded(label)), 0) << label << "\n" << text;
        }
        EXPECT_EQ(program().web_processes().size(), 2u) << log();
        EXPECT_TRUE(program().running());
        m_program.reset();
        ASSERT_TRUE(journey::windows_gone("^Pin$|^Pixmora$")) << "the windows of the last case stay";
    }
}

// Whether the window shows text inside it, where a window whose page has not come shows none.
bool shows_text(const std::string& title) {
    auto ids = journey::visible_windows(title);
    auto now = journey::screen();
    if (ids.empty() || !now)
        return false;
    std::istringstream info(journey::shell("xwininfo -id " + std::to_string(ids.front())));
    int x = -1, y = -1, width = 0, height = 0;
    for (std::string line; std::getline(info, line);) {
        auto value = [&](const char* key, int& into) {
            if (auto at = line.find(key); at != std::string::npos)
                into = std::atoi(line.c_str() + at + std::strlen(key));
        };
        value("Absolute upper-left X:", x);
        value("Absolute upper-left Y:", y);
        value("Width:", width);
        value("Height:", height);
    }
    int ink = 0;
    for (int py = std::max(0, y + 8); py < std::min(screen_height, y + height - 8); py += 2)
        for (int px = std::max(0, x + 8); px < std::min(screen_width, x + width - 8); px += 2) {
            auto p = journey::pixel(*now, px, py);
            ink += p[0] + p[1] + p[2] < 200;
        }
    return x >= 0 && ink > 50;
}

// Processes stopped as a stalled machine's are. Whatever lives on is let go on again at the end at the
// latest, so that it can end with the program.
class Stopped {
public:
    explicit Stopped(std::vector<pid_t> pids) : m_pids(std::move(pids)) {
        for (pid_t pid : m_pids)
            m_all_stopped = ::kill(pid, SIGSTOP) == 0 && m_all_stopped;
    }
    ~Stopped() { resume(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

    [[nodiscard]] bool all_stopped() const { return m_all_stopped; }
    void resume() {
        for (pid_t pid : m_pids)
            ::kill(pid, SIGCONT);
    }

private:
    std::vector<pid_t> m_pids;
    bool m_all_stopped = true;
};

// The web processes hang while the editor is hidden, and the settings' page is then asked of the
// editor's: the settings window does not stay empty, its page comes in a fresh process, and the
// editor, whose page went with the hung process, comes back with its shot.
TEST_F(Journey, APageWhoseWebProcessHangsComesInAFreshOne) {
    write_settings({{"welcomeShown", true}});
    ScopedEnv arrival("PIXMORA_PAGE_ARRIVAL_SECONDS", "3");
    expect_late_pages();
    start();
    ASSERT_TRUE(journey::eventually([] { return journey::tray_icon().has_value(); })) << log();
    const imaging::Image shot = journey::pattern(300, 180);
    ASSERT_TRUE(open_shot_in_editor(shot)) << log();
    press_keys("alt+F4");
    ASSERT_TRUE(journey::windows_gone(editor_title)) << log();
    // Both kinds.
    ASSERT_EQ(program().web_processes().size(), 2u) << log();
    Stopped hung(program().web_processes());
    ASSERT_TRUE(hung.all_stopped());

    choose_from_tray(1, "^Einstellungen$");
    EXPECT_TRUE(journey::eventually([] { return shows_text("^Einstellungen$"); }, 60s)) << log();
    EXPECT_GE(log_lines_with(log(), "has not come"), 1) << log();
    press_keys("alt+F4");
    ASSERT_TRUE(journey::windows_gone("^Einstellungen$")) << log();

    choose_from_tray(2, editor_title);
    EXPECT_TRUE(shown_in_editor(shot)) << log();
    EXPECT_TRUE(program().running());
}

// The web processes stall for a while as a loaded machine's do, while the editor is on the screen
// with a mark drawn, and the settings' page is asked for then. The settings page comes late and is
// loaded again, but nothing ends the process the editor shares with it: the editor keeps its mark
// and its history.
TEST_F(Journey, ALatePageLeavesTheProcessOfAnEditorInUse) {
    write_settings({{"welcomeShown", true}});
    ScopedEnv arrival("PIXMORA_PAGE_ARRIVAL_SECONDS", "1");
    expect_late_pages();
    start();
    ASSERT_TRUE(journey::eventually([] { return journey::tray_icon().has_value(); })) << log();
    const imaging::Image shot = journey::pattern(300, 180);
    auto at = open_shot_in_editor(shot);
    ASSERT_TRUE(at) << log();
    ASSERT_TRUE(draw_arrow(*at)) << log();
    const std::vector<pid_t> web = program().web_processes();
    ASSERT_EQ(web.size(), 2u) << log();
    Stopped stalled(web);
    ASSERT_TRUE(stalled.all_stopped());

    choose_from_tray(1, "^Einstellungen$");
    ASSERT_TRUE(journey::eventually([&] { return log_lines_with(log(), "has not come") >= 1; }, 60s)) << log();
    stalled.resume();
    EXPECT_TRUE(journey::eventually([] { return shows_text("^Einstellungen$"); }, 60s)) << log();
    EXPECT_EQ(log_lines_with(log(), process_ended("")), 0) << log();
    EXPECT_EQ(log_lines_with(log(), "in a fresh web process"), 0) << log();
    EXPECT_EQ(program().web_processes(), web) << log();

    press_keys("alt+F4");
    ASSERT_TRUE(journey::windows_gone("^Einstellungen$")) << log();
    EXPECT_TRUE(journey::eventually([&] { return shows_arrow(*at, shot, true); }, 30s)) << log();
    EXPECT_TRUE(press_until("ctrl+z", [&] { return shows_arrow(*at, shot, false); })) << log();
    EXPECT_EQ(log_lines_with(log(), reloaded("editor")), 0) << log();
}

// A large image handed over by a second launch takes seconds to decode: the editor is on the
// screen before the image is decoded, and the image follows.
TEST_F(Journey, ALargeImageFromASecondLaunchShowsTheEditorBeforeItIsDecoded) {
    write_settings({{"welcomeShown", true}});
    start();
    ASSERT_TRUE(journey::eventually([] { return journey::tray_icon().has_value(); })) << log();
    const std::array<int, 3> colour = {0x2a, 0x9d, 0x8f};
    const fs::path file = journey::work_dir() / "large.png";
    {
        imaging::Image large;
        large.width = large.height = 8000;
        large.pixels.resize(std::size_t(large.width) * large.height * 4);
        for (std::size_t i = 0; i < large.pixels.size(); i += 4) {
            large.pixels[i] = std::uint8_t(colour[0]);
            large.pixels[i + 1] = std::uint8_t(colour[1]);
            large.pixels[i + 2] = std::uint8_t(colour[2]);
            large.pixels[i + 3] = 255;
        }
        journey::write_png(file, large);
    }
    const std::string decoded = "Bild geöffnet: 8000 × 8000";

    Program second({file.string()});
    ASSERT_TRUE(journey::windows_shown(editor_title, 1, 60s)) << log();
    EXPECT_EQ(log_lines_with(log(), decoded), 0) << "the editor showed only once the image was decoded\n" << log();
    EXPECT_EQ(second.wait_exit(20s), 0) << second.log();

    // The image then fills the middle of the editor's stage.
    EXPECT_TRUE(journey::eventually(
        [&] {
            auto ids = journey::visible_windows(editor_title);
            auto now = journey::screen();
            if (ids.empty() || !now)
                return false;
            Geometry g = journey::geometry(ids.front());
            return journey::pixel(*now, g.x + g.width / 2, g.y + g.height / 2) == colour;
        },
        60s))
        << log();
    EXPECT_EQ(log_lines_with(log(), decoded), 1) << log();
    EXPECT_TRUE(program().running());
}

// A small file system of its own, mounted for the test and filled to the last byte.
class FullDisk {
public:
    FullDisk() : m_path(journey::work_dir() / "full") {
        fs::create_directories(m_path);
        if (::mount("tmpfs", m_path.c_str(), "tmpfs", 0, "size=256k") != 0)
            return;
        m_mounted = true;
        std::ofstream filler(m_path / "filler", std::ios::binary);
        std::string block(4096, 'x');
        while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
        }
    }
    ~FullDisk() {
        if (m_mounted)
            ::umount2(m_path.c_str(), MNT_DETACH);
    }
    [[nodiscard]] bool mounted() const { return m_mounted; }
    [[nodiscard]] const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
    bool m_mounted = false;
};

TEST_F(Journey, AFullDiskReportsTheFailedSaveKeepsTheClipboardCopyAndLeavesNoPartialFile) {
    FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here (needs CAP_SYS_ADMIN): " << std::strerror(errno);
    write_settings({{"welcomeShown", true},
                    {"saveFolder", disk.path().string()},
                    {"afterCapture", {{"show", false}, {"copy", true}, {"save", true}}}});
    start();
    ASSERT_TRUE(journey::keys_taken({"ctrl+shift+1"})) << log();
    ASSERT_TRUE(journey::clipboard_take_text("vorher"));

    press_keys("ctrl+shift+1");
    auto shown = journey::notifications(1);
    ASSERT_EQ(shown.size(), 1u) << log();
    EXPECT_EQ(shown[0].summary, "Aufnahme fehlgeschlagen");
    EXPECT_TRUE(shown[0].body.starts_with("Speichern fehlgeschlagen: ")) << shown[0].body;
    auto copied = journey::decode(journey::clipboard("image/png"));
    ASSERT_TRUE(copied) << "the clipboard copy is gone";
    EXPECT_EQ(copied->width, std::uint32_t(right_monitor));
    EXPECT_EQ(journey::files_in(disk.path()), std::vector<fs::path>{disk.path() / "filler"});
    EXPECT_TRUE(program().running());
}

// The settings window's text, as the program's own recognition reads it off the screen.
std::string settings_text() {
    auto ids = journey::visible_windows("^Einstellungen$");
    auto now = journey::screen();
    if (ids.empty() || !now)
        return {};
    Geometry g = journey::geometry(ids.front());
    auto recognised = ocr::engine::recognize(journey::crop(*now, g.x, g.y, g.width, g.height));
    return recognised ? ocr::join_lines(recognised->lines, true) : std::string();
}

TEST_F(Journey, ASettingsFileThatCannotBeReadOrReplacedReportsTheNextChangeAndLosesNothing) {
    const json stored = {{"welcomeShown", true}, {"afterCapture", {{"show", false}, {"copy", false}, {"save", true}}}};
    write_settings(stored);
    start();
    ASSERT_TRUE(journey::eventually([] { return journey::tray_icon().has_value(); })) << log();
    choose_from_tray(1, "^Einstellungen$");
    ASSERT_TRUE(page_ready("^Einstellungen$")) << log();

    // In the file's place now stands something that can be neither read nor replaced.
    fs::remove(journey::settings_file());
    fs::create_directory(journey::settings_file());
    journey::write_text(journey::settings_file() / "keep", "");
    // "Kopieren" on.
    press_keys("Tab Tab Tab Tab Tab Tab Tab Tab space");
    std::string text;
    EXPECT_TRUE(journey::eventually(
        [&] {
            text = settings_text();
            return text.find(std::error_code(EISDIR, std::generic_category()).message()) != std::string::npos;
        },
        // Each look runs recognition over the whole window, which takes its time on a loaded machine.
        45s))
        << text;

    // What was stored still holds: a full-screen capture is saved and not copied.
    ASSERT_TRUE(journey::clipboard_take_text("vorher"));
    auto before = journey::files_in(journey::desktop_dir());
    press_keys("ctrl+shift+1");
    EXPECT_TRUE(journey::new_file(journey::desktop_dir(), before)) << log();
    auto shown = journey::notifications(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "Gespeichert");
    EXPECT_EQ(journey::clipboard("UTF8_STRING"), "vorher");

    // Once the file can be written again, the next change keeps everything else.
    fs::remove_all(journey::settings_file());
    // "Kopieren" off again.
    press_keys("space");
    ASSERT_TRUE(journey::eventually([] { return settings_on_disk().is_object(); })) << log();
    json now = settings_on_disk();
    EXPECT_EQ(now["welcomeShown"], true);
    EXPECT_EQ(now["afterCapture"]["save"], true);
    EXPECT_EQ(now["afterCapture"]["show"], false);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Windows of other clients may go while the tests walk the window tree.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return RUN_ALL_TESTS();
}

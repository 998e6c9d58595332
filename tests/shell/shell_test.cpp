// The shell's pieces that need no display: the tray picture and menu, the application menu, the
// autostart entry and the screen-access reply.

#include "autostart.h"
#include "menu.h"
#include "permission.h"
#include "tray.h"

#include "../support/eventually.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>

#include <cstdio>
#include <fstream>

namespace {

// Checks what the tray, menu, autostart and permission functions return, without opening a window.
// The icon is examined pixel by pixel, and both menus are built from a null app handle and
// compared row by row with fixed tables. The autostart test goes furthest: it writes each
// generated entry to disk, has it validated, launches it through GLib and reads back the path the
// started program recorded. The tests share no state, but within the autostart test the rounds
// reuse one entry file and one marker file, so the order of steps there matters.
TEST(TrayIcon, IsTheViewfinderInBlackAndClear) {
    framework::Icon icon = tray::icon();
    ASSERT_EQ(icon.width, 44);
    ASSERT_EQ(icon.height, 44);
    // 44 × 44 pixels at four bytes each make 7744. The three size checks are fatal because the
    // code below indexes the buffer without bounds checks.
    ASSERT_EQ(icon.rgba.size(), 7744u);
    int opaque = 0;
    // Rows are stored top to bottom with alpha as the fourth byte, so (6, 6) reads index (6 * 44 +
    // 6) * 4 + 3 = 1083.
    auto alpha = [&](int x, int y) { return icon.rgba[(y * 44 + x) * 4 + 3]; };
    for (int y = 0; y < 44; ++y)
        for (int x = 0; x < 44; ++x) {
            const std::uint8_t* px = &icon.rgba[(y * 44 + x) * 4];
            EXPECT_EQ(px[0] | px[1] | px[2], 0);
            EXPECT_TRUE(px[3] == 0 || px[3] == 255);
            opaque += px[3] == 255;
        }
    // The total catches stray or lost pixels at places the probes don't visit.
    EXPECT_EQ(opaque, 356);
    // Corners of the frame, its open sides, the disc's widest and narrowest rows.
    const std::tuple<int, int, bool> probes[] = {
        {6, 6, true},   {37, 37, true}, {18, 6, true},  {19, 6, false}, {24, 6, false}, {25, 6, true},
        {8, 18, true},  {9, 9, false},  {6, 19, false}, {17, 21, true}, {16, 21, false}, {26, 21, true},
        {27, 21, false}, {20, 17, true}, {19, 17, false}, {23, 26, true}, {24, 26, false}, {21, 27, false},
    };
    for (auto [x, y, set] : probes) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        EXPECT_EQ(alpha(x, y) == 255, set);
    }
}

TEST(TrayMenu, ShowsTheShortcutsOfItsCaptures) {
    settings::Hotkeys hotkeys = settings::Hotkeys::defaults();
    // Differs from the default on purpose of the comparison below: the "show-app" row must carry
    // this value, which proves the menu reads the hotkeys it is given.
    hotkeys.show_app = "Super+F5";
    framework::App none{nullptr};
    auto menu = tray::menu(none, hotkeys);
    ASSERT_TRUE(menu);
    // A null id stands for a separator, while an empty id is a real row, as in the last one.
    const std::tuple<const char*, const char*, const char*> expected[] = {
        {"capture-fullscreen", "Vollbild aufnehmen", "CmdOrCtrl+Shift+1"},
        {"capture-area", "Bereich aufnehmen", "CmdOrCtrl+Shift+2"},
        {"capture-repeat-area", "Bereich wiederholen", ""},
        {"capture-active-window", "Aktives Fenster aufnehmen", ""},
        {"capture-any-window", "Fenster wählen …", ""},
        {nullptr, nullptr, nullptr},
        {"recognize-text", "Text / QR-Code erkennen", "Control+Alt+CmdOrCtrl+O"},
        {"load-clipboard", "Bild aus Zwischenablage", ""},
        {"open-file", "Bild öffnen …", ""},
        {nullptr, nullptr, nullptr},
        {"show-app", "Editor zeigen", "Super+F5"},
        {"settings", "Einstellungen …", ""},
        {nullptr, nullptr, nullptr},
        {"", "Pixmora beenden", ""},
    };
    ASSERT_EQ(menu->items.size(), 14u);
    for (std::size_t i = 0; i < 14; ++i) {
        SCOPED_TRACE(i + 1);
        const auto& item = menu->items[i];
        auto [id, text, hint] = expected[i];
        EXPECT_EQ(item.separator, id == nullptr);
        // Must come before the text comparisons, since a separator's expected strings are null
        // pointers.
        if (!id)
            continue;
        EXPECT_EQ(item.id, id);
        EXPECT_EQ(item.text, text);
        EXPECT_EQ(item.accelerator, hint);
        EXPECT_TRUE(item.enabled);
        EXPECT_EQ(item.role, i == 13 ? framework::MenuRole::Quit : framework::MenuRole::Own);
    }
}

TEST(ApplicationMenu, HasTheFiveSubmenusWithTheirItemsInOrder) {
    framework::App none{nullptr};
    auto menu = menu::build(none);
    ASSERT_TRUE(menu);
    std::vector<std::string> seen;
    for (const auto& submenu : menu->items) {
        seen.push_back("# " + submenu.text);
        for (const auto& item : submenu.children) {
            // Separators and system items are flattened without an id, and a system item's
            // accelerator isn't compared either. Own items give id, text and, if present,
            // accelerator, such as "menu:save Sichern CmdOrCtrl+S".
            if (item.separator)
                seen.push_back("-");
            else if (item.role != framework::MenuRole::Own)
                seen.push_back("system " + item.text);
            else
                seen.push_back(item.id + " " + item.text + (item.accelerator.empty() ? "" : " " + item.accelerator));
        }
    }
    const std::vector<std::string> expected = {
        "# Pixmora",
        "system Über Pixmora",
        "-",
        "settings Einstellungen … CmdOrCtrl+,",
        "-",
        "system Pixmora ausblenden",
        "-",
        "system Pixmora beenden",
        "# Ablage",
        "menu:copy-image Bild kopieren CmdOrCtrl+Shift+C",
        "menu:save Sichern CmdOrCtrl+S",
        "menu:save-as Sichern unter … CmdOrCtrl+Shift+S",
        "menu:pin Anpinnen CmdOrCtrl+P",
        "menu:ocr Text erkennen CmdOrCtrl+Shift+T",
        "-",
        "open-file Öffnen … CmdOrCtrl+O",
        "load-clipboard Aus Zwischenablage CmdOrCtrl+Shift+V",
        "-",
        "system Schließen",
        "# Bearbeiten",
        "menu:undo Widerrufen CmdOrCtrl+Z",
        "menu:redo Wiederholen CmdOrCtrl+Shift+Z",
        "-",
        "system Ausschneiden",
        "system Kopieren",
        "system Einfügen",
        "system Alles auswählen",
        "-",
        "menu:duplicate Duplizieren CmdOrCtrl+D",
        "menu:crop Auf Auswahl zuschneiden",
        "menu:reset-crop Zuschnitt zurücksetzen",
        "# Darstellung",
        "menu:zoom-in Vergrößern CmdOrCtrl+=",
        "menu:zoom-out Verkleinern CmdOrCtrl+-",
        "menu:zoom-fit Einpassen CmdOrCtrl+1",
        "menu:zoom-actual Originalgröße CmdOrCtrl+0",
        "-",
        "system Vollbild",
        "# Fenster",
        "system Minimieren",
    };
    EXPECT_EQ(seen, expected);
}

// Each program records the path it was started under, so the launch shows what the session runs.
TEST(Autostart, TheEntryLoadsInGLibPassesTheValidatorAndStartsItsProgram) {
    TempDir dir;
    // These paths hold characters with a meaning in an Exec line: spaces, both kinds of quote,
    // dollar, backtick, backslash and percent. "%u" and "%f" would be taken as field codes if left
    // unescaped.
    const std::string programs[] = {
        "Pixmora Neu/bin/pixmora",
        "anna/\"Werkzeuge\"/pix'mora",
        "a$HOME`b`\\c/100%/pixmora",
        "50%25 off/%u%f/pixmora",
    };
    const std::string marker = (dir.path / "started").string();
    for (const std::string& relative : programs) {
        SCOPED_TRACE(relative);
        // A marker left by the previous round would end the wait below before the new program has
        // run.
        std::filesystem::remove(marker);
        std::string program = (dir.path / relative).string();
        std::filesystem::create_directories(std::filesystem::path(program).parent_path());
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it is launched. printf adds no newline, which lets the recorded path be compared
        // exactly.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$0\" > \"$PIXMORA_TEST_MARKER\"\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        std::string file = (dir.path / "org.pixmora.Pixmora.desktop").string();
        std::ofstream(file) << autostart::entry_text(program);

        // The validator the desktop's own tools use: no errors, no warnings.
        std::string validate = "desktop-file-validate '" + file + "' 2>&1";
        std::string said;
        FILE* pipe = ::popen(validate.c_str(), "r");
        ASSERT_TRUE(pipe);
        char chunk[512];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
            said.append(chunk, n);
        // pclose returns the wait status, so zero means a normal exit with code 0. The text is
        // searched as well, because a warning need not change the exit code.
        EXPECT_EQ(::pclose(pipe), 0) << said;
        EXPECT_EQ(said.find("error"), std::string::npos) << said;
        EXPECT_EQ(said.find("warning"), std::string::npos) << said;

        // GLib takes the entry only when it finds the program its Exec line names.
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
        ASSERT_TRUE(info);
        EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Pixmora");
        GAppLaunchContext* launch = g_app_launch_context_new();
        // Sets the variable for the launched program only; the test's own environment stays as it
        // is.
        g_app_launch_context_setenv(launch, "PIXMORA_TEST_MARKER", marker.c_str());
        EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, launch, nullptr));
        g_object_unref(launch);
        g_object_unref(info);
        // The launch returns without waiting for the program to finish. The shell creates the
        // marker empty before printf fills it, so existence alone would let the read come too
        // early.
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker) && std::filesystem::file_size(marker) > 0; }));
        std::ifstream in(marker);
        std::string started((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(started, program);
    }
}

TEST(ScreenAccessReply, IsTheQuotedWord) {
    EXPECT_EQ(permission::to_json(permission::ScreenAccess::Granted), "\"granted\"");
    // Seven letters plus two quotes give 9, and "denied" gives 6 + 2 = 8; the quotes belong to the
    // reply, making it a JSON string.
    EXPECT_EQ(permission::to_json(permission::ScreenAccess::Granted).size(), 9u);
    EXPECT_EQ(permission::to_json(permission::ScreenAccess::Denied), "\"denied\"");
    EXPECT_EQ(permission::to_json(permission::ScreenAccess::Denied).size(), 8u);
}

} // namespace

/*
 * Sends notifications to a running dunst over the session bus and reads them back from its
 * history, to check the text that really arrived. Delivery takes time, so both tests poll until
 * the entries appear or a limit is reached. The history is shared by the tests: the first expects
 * exactly its own two entries, so it has to run on an empty one, while the second searches for an
 * entry that the first cannot have left. Each test starts the notification service and shuts it
 * down again.
 */
#include "framework/log.h"
#include "framework/notify.h"
#include "output.h"

#include "../support/command_output.h"
#include "../support/eventually.h"

#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// The text a markup-reading service shows for a body.
std::string shown_text(std::string markup) {
    const std::pair<std::string, std::string> entities[] = {{"&lt;", "<"},  {"&gt;", ">"},   {"&quot;", "\""},
                                                            {"&#39;", "'"}, {"&apos;", "'"}, {"&amp;", "&"}};
    std::string out;
    // One pass from the left, and replaced text is not read again. "&amp;lt;" therefore becomes
    // "&lt;": the first five characters turn into "&", then "lt;" is copied as it stands.
    // Replacing entity by entity over the whole string could decode it twice.
    for (std::size_t i = 0; i < markup.size();) {
        bool replaced = false;
        for (const auto& [entity, text] : entities) {
            if (markup.compare(i, entity.size(), entity) == 0) {
                out += text;
                i += entity.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += markup[i++];
    }
    return out;
}

struct Shown {
    std::string summary;
    std::string body;
};

// dunst keeps a notification in its history once it is closed.
std::vector<Shown> history() {
    output_of("dunstctl close-all");
    std::vector<Shown> shown;
    // With exceptions off, empty or broken output gives a discarded value. The result is then an
    // empty list, which the polling callers take as "not there yet".
    auto json = nlohmann::json::parse(output_of("dunstctl history"), nullptr, false);
    if (json.is_discarded() || !json.contains("data"))
        return shown;
    for (const auto& group : json["data"])
        for (const auto& n : group)
            shown.push_back({n["summary"]["data"].get<std::string>(), n["body"]["data"].get<std::string>()});
    return shown;
}

TEST(NotifyDesktop, SaveNotificationArrivesWithTitleAndBody) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "needs scripts/xvfb-run.sh --notifications";
    ASSERT_TRUE(framework::notify::init("Pixmora"));
    const std::string body = "/home/anna/Desktop/Pixmora 2025-01-31 um 09.05.07 <b>&</b>.png";
    ASSERT_TRUE(framework::notify::send("Gespeichert", body));
    output::notify("Kopiert", "Die Aufnahme liegt in der Zwischenablage.");

    std::vector<Shown> shown;
    // At most 100 rounds with a pause of 100 ms, so about ten seconds plus the time the dunstctl
    // calls take.
    for (int attempt = 0; attempt < 100 && shown.size() < 2; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        shown = history();
    }
    ASSERT_EQ(shown.size(), 2u);
    bool saved = false, copied = false;
    for (const auto& n : shown) {
        if (n.summary == "Gespeichert") {
            saved = true;
            // dunst reads markup: the tag-like characters must reach it escaped, to show as text.
            EXPECT_EQ(n.body.find("<b>"), std::string::npos) << n.body;
            // Decoding must give back the exact body, so text that was escaped twice or had
            // characters dropped fails here.
            EXPECT_EQ(shown_text(n.body), body);
        }
        if (n.summary == "Kopiert") {
            copied = true;
            EXPECT_EQ(n.body, "Die Aufnahme liegt in der Zwischenablage.");
        }
    }
    EXPECT_TRUE(saved);
    EXPECT_TRUE(copied);
    framework::notify::shutdown();
}

// A save folder named in another encoding (user-dirs.dirs holds bytes): the capture is saved, and
// its notification leaves the path out, with a warning record, where GLib would refuse the message.
TEST(NotifyDesktop, ASavedPathThatIsNotUtf8IsLeftOutOfTheNotification) {
    // A GLib critical now aborts the process, so a bad path that reaches GLib ends the test
    // instead of only printing a message.
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL));
    auto scratch = std::filesystem::temp_directory_path() / ("notify-desktop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    ASSERT_TRUE(framework::log::init({.file = scratch / "test.log", .to_stdout = false}));
    ASSERT_TRUE(framework::notify::init("Pixmora"));

    settings::Settings settings;
    // The byte e4 opens a three-byte sequence in UTF-8, and nothing follows it, so the name is
    // invalid as text. Linux still accepts it as a file name.
    settings.custom_save_folder = scratch / "Bilder \xe4";
    // 4 x 4 pixels of four bytes each make the 64 bytes.
    imaging::Image image{4, 4, std::vector<std::uint8_t>(64, 255)};
    auto saved = output::save(image, settings, 1.0);
    ASSERT_TRUE(saved) << output::debug_text(saved.error());
    EXPECT_TRUE(std::filesystem::exists(*saved));
    output::notify("Gespeichert", saved->string());

    // The earlier test's notifications are in the history too.
    auto without_path = [] {
        // The empty body tells this entry from the first test's "Gespeichert", which carries a
        // path.
        for (const auto& n : history())
            if (n.summary == "Gespeichert" && n.body.empty())
                return true;
        return false;
    };
    EXPECT_TRUE(eventually(without_path, std::chrono::seconds(60)));
    framework::notify::shutdown();
    framework::log::shutdown();
    std::ifstream in(scratch / "test.log");
    std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(log.find("[pixmora_lib::output][WARN] Pfad ist kein gültiges UTF-8"), std::string::npos) << log;
    std::filesystem::remove_all(scratch);
}

} // namespace

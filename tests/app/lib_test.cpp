/*
 * Table-driven checks of four small library functions: choosing a local path from opened URLs,
 * reading a shot id from a pin label, answering exit requests and parsing a number of seconds.
 * Each result is computed from the arguments alone, apart from the exit handler, which answers by
 * setting a flag on the event passed to it. The parsers report refused input as an empty optional,
 * so the tables mix accepted values with near misses.
 */
#include "lib.h"

#include <gtest/gtest.h>

#include <glib.h>

TEST(Lib, FirstLocalPathOfAnOpenRequest) {
    // Read at run time because the table needs the machine's real name: a file URL with that host
    // gives no path, while localhost does.
    std::string host = g_get_host_name();
    struct Case {
        std::vector<std::string> urls;
        std::optional<std::string> path;
    } cases[] = {
        {{"file:///tmp/a%20b.png", "file:///tmp/c.png"}, "/tmp/a b.png"},
        {{"file://remote.example/x.png", "file:///tmp/c.png"}, "/tmp/c.png"},
        {{"file://localhost/tmp/l.png"}, "/tmp/l.png"},
        {{"file://" + host + "/tmp/h.png"}, std::nullopt},
        {{"mailto:someone@example.com", "https://example.com/x.png", "/tmp/plain path.png"}, "/tmp/plain path.png"},
        {{"x-other:///tmp/a.png"}, std::nullopt},
        {{"relative.png", "file:///tmp/a%2Fb.png"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        // front() on an empty list is undefined, so the case without URLs gets its own label.
        SCOPED_TRACE(c.urls.empty() ? std::string("(none)") : c.urls.front());
        EXPECT_EQ(pixmora_lib::first_local_path(c.urls), c.path);
    }
}

TEST(Lib, ShotIdOfAPinLabel) {
    struct Case {
        const char* label;
        std::optional<std::uint32_t> id;
    } cases[] = {{"pin-12", 12u},    {"pin-012", 12u},        {"pin-+12", 12u},         {"pin-", std::nullopt},
                 {"pin-abc", std::nullopt}, {"pin--1", std::nullopt}, {"pin-4294967295", 4294967295u},
                 {"pin-4294967296", std::nullopt}, {"pin-+", std::nullopt}, {"overlay-1", std::nullopt},
                 {"pin-1 ", std::nullopt}};
    for (auto c : cases)
        EXPECT_EQ(pixmora_lib::pin_shot_id(c.label), c.id) << c.label;
}

TEST(Lib, ExitWithoutCodeIsRefusedAndWithCodeLetThrough) {
    framework::App app(nullptr);
    // Each round uses a fresh event, so the second refusal cannot be a flag left by the first.
    for (int i = 0; i < 2; ++i) {
        framework::RunEvent event;
        event.kind = framework::RunEvent::Kind::ExitRequested;
        pixmora_lib::on_run_event(app, event);
        EXPECT_TRUE(event.exit_prevented);
    }
    // Code 0 shows that the presence of a code counts, not its being nonzero.
    for (int code : {0, 3}) {
        framework::RunEvent event;
        event.kind = framework::RunEvent::Kind::ExitRequested;
        event.exit_code = code;
        pixmora_lib::on_run_event(app, event);
        EXPECT_FALSE(event.exit_prevented);
    }
}

TEST(Lib, SecondsOfAKnob) {
    struct Case {
        const char* text;
        // The lowest value accepted: "0" passes with least 0 and is refused with least 1.
        long least;
        std::optional<long> seconds;
    } cases[] = {
        {"30", 1, 30},  {"0", 0, 0},           {"0", 1, std::nullopt},   {"86400", 1, 86400},
        {"86401", 1, std::nullopt}, {"", 1, std::nullopt}, {nullptr, 1, std::nullopt}, {"15s", 1, std::nullopt},
        {"-5", 0, std::nullopt},    {" 5", 1, std::nullopt}, {"99999999999999999999", 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        auto seconds = pixmora_lib::parse_seconds(c.text, c.least);
        // Presence is compared first, so that dereferencing c.seconds below is valid.
        ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
        if (seconds) {
            EXPECT_EQ(seconds->count(), *c.seconds);
        }
    }
}

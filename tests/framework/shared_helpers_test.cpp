// The small helpers the framework shares with the program: UTF-8, local file URIs, whole writes,
// quoting text, and what a drop hands to the page.

#include "framework/internal.h"
#include "framework/local_file.h"
#include "framework/page_script.h"
#include "framework/quoted.h"
#include "framework/utf8.h"
#include "framework/write_all.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// The table pairs each malformed byte form with a reason it must be refused. The case with a NUL
// inside is built with an explicit length, since a plain literal would stop after "a".
TEST(Utf8, ValidAndDecode) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"Bäume – 🌳", true},
        {std::string("a\0b", 3), true},
        {"\xC3", false},             // cut short
        {"\xC3\x28", false},         // no continuation byte
        {"\xC0\xAF", false},         // overlong "/"
        {"\xE0\x80\xAF", false},     // overlong, three bytes
        {"\xED\xA0\x80", false},     // a surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xFF", false},
        {"\x80", false},             // a lone continuation byte
        {"\xF0\x9F\x8C\xB3", true},  // U+1F333 at the upper sequence length
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(framework::utf8::valid(c.text), c.valid);
    }
    // Decoding starts at byte 1, behind the "x". The four bytes give 0x1F000 + 0x300 + 0x33 =
    // 0x1F333, and the length tells a caller how far to move on.
    auto tree = framework::utf8::decode("x\xF0\x9F\x8C\xB3", 1);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->value, U'\U0001F333');
    EXPECT_EQ(tree->length, 4u);
    // An offset equal to the size yields an empty result, not a read past the end.
    EXPECT_FALSE(framework::utf8::decode("x", 1));
    // The stray 0xFF and the cut-off 0xC3 at the end each become one U+FFFD (EF BF BD), while the
    // whole sequence C3 A4 between them stays as it is.
    EXPECT_EQ(framework::utf8::make_valid("a\xFF\xC3\xA4\xC3"), "a\xEF\xBF\xBD\xC3\xA4\xEF\xBF\xBD");
}

TEST(LocalFile, OnlyAnEmptyHostOrLocalhostIsThisMachine) {
    std::string own_host = g_get_host_name();
    // A NUL is refused both as %00 and as a raw byte, because a C path would end at it and name
    // another file. The raw one needs its length of 15 spelled out to get into the string at all.
    struct Case {
        std::string uri;
        std::optional<std::string> path;
    } cases[] = {
        {"file:///tmp/a%20b.png", "/tmp/a b.png"},
        {"file://localhost/tmp/l.png", "/tmp/l.png"},
        {"file://LOCALHOST/tmp/l.png", "/tmp/l.png"},
        {"file://" + own_host + "/tmp/h.png", std::nullopt},
        {"file://remote.example/x.png", std::nullopt},
        {"file:///tmp/%FF.png", "/tmp/\xFF.png"}, // a name need not be UTF-8
        {"file:///tmp/a%00b.png", std::nullopt},
        {std::string("file:///tmp/a\0b", 15), std::nullopt},
        {"https://example.com/x.png", std::nullopt},
        {"/tmp/plain.png", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(framework::local_file_path(c.uri), c.path);
    }
}

TEST(WriteAll, GoesOnAfterShortWritesAndReportsTheError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // More than a pipe holds at once, so the writes come back short until the reader catches up.
    std::string data(1 << 20, '\0');
    // The pattern repeats only after 256 bytes, as 7 and 256 share no factor, so most lost or
    // swapped pieces show in the comparison and a lost multiple of 256 shows in the size.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    std::string got;
    // The reader has to run before the write starts: with nobody emptying the pipe, a blocking
    // write of 1 MiB would never return.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            got.append(buffer, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(framework::write_all(fds[1], data));
    ::close(fds[1]);
    // Closing the write end is what lets read return 0 and the loop finish. Until the join, got
    // belongs to the reader thread.
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got, data);

    // Writing to a descriptor opened for reading only fails with EBADF, which gives a dependable
    // error without a broken device.
    int null = ::open("/dev/null", O_RDONLY);
    errno = 0;
    EXPECT_FALSE(framework::write_all(null, "x"));
    // Checked before the close below, which could set errno itself.
    EXPECT_EQ(errno, EBADF);
    ::close(null);
}

TEST(Quoted, EachStyleEscapesWhatItsReaderNeeds) {
    using framework::QuoteStyle;
    struct Case {
        std::string text;
        std::string debug;
        std::string script;
    } cases[] = {
        {"", R"("")", R"("")"},
        {"plain äöü 🌳", R"("plain äöü 🌳")", R"("plain äöü 🌳")"},
        {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
        {std::string("a\0b", 3), R"("a\0b")", R"("a\u0000b")"},
        {"\x1b[0m", R"("\u{1b}[0m")", R"("\u001b[0m")"},
        {"\x7f", R"("\u{7f}")", "\"\x7f\""},
        {"</script><!--&", R"("</script><!--&")", R"("\u003c/script\u003e\u003c!--\u0026")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(framework::quoted(c.text, QuoteStyle::Debug), c.debug);
        EXPECT_EQ(framework::quoted(c.text, QuoteStyle::Script), c.script);
        // A page reads the script form back as the very text.
        EXPECT_EQ(nlohmann::json::parse(c.script).get<std::string>(), c.text);
    }
}

TEST(PageScript, ALabelCannotLeaveItsStringLiteral) {
    const std::string script = framework::page_init_script("app", "x\"}); alert(1); ({\"</script>");
    EXPECT_EQ(script, R"(window.__APP__ = Object.freeze({ label: "x\"}); alert(1); ({\"\u003c/script\u003e" });)");
}

TEST(Drop, NamesThatAreNotUtf8AreLeftOutInsteadOfThrowing) {
    struct Case {
        std::vector<const char*> uris;
        std::optional<std::vector<std::string>> paths;
    } cases[] = {
        {{"file:///tmp/B%C3%A4ume.png"}, std::vector<std::string>{"/tmp/Bäume.png"}},
        {{"file:///tmp/%FF.png", "file:///tmp/ok.png"}, std::vector<std::string>{"/tmp/ok.png"}},
        {{"file:///tmp/%E4.png"}, std::nullopt}, // Latin-1 "ä": the only file, so nothing is dropped
        {{"https://example.com/a.png", "file://remote.example/b.png"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (Case& c : cases) {
        // Has to come before the null is appended: front() of an empty vector is undefined, and
        // afterwards the empty case would hand a null pointer to the trace.
        SCOPED_TRACE(c.uris.empty() ? "(none)" : c.uris.front());
        // drop_payload gets a bare pointer without a count, so the list needs a null pointer as
        // its end mark. This is why the loop variable is not const.
        c.uris.push_back(nullptr);
        std::optional<std::string> payload;
        ASSERT_NO_THROW(payload = framework::drop_payload(c.uris.data()));
        if (!c.paths) {
            EXPECT_FALSE(payload);
            continue;
        }
        ASSERT_TRUE(payload);
        EXPECT_EQ(nlohmann::json::parse(*payload)["paths"].get<std::vector<std::string>>(), *c.paths);
    }
}

} // namespace

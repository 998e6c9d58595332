/*
 * Pins down how a Settings value turns into JSON text and back. The tests compare the written text
 * byte for byte, feed the reader accepted and refused inputs, and then check each key in both
 * directions. Reading and writing both return a result that holds either a value or an error text,
 * so each test asserts success before it uses the value. Expected values start from a default
 * Settings and name only what differs, which means that every member left out of an input is also
 * checked to keep its default.
 */
#include "settings/settings.h"

#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using settings::Settings;

// The comparison is exact, so key order, the two-space indent, the nulls for unset optionals and
// the missing newline after the last brace are all part of the contract. A new setting must be
// added here in the place where the writer emits it.
constexpr std::string_view default_pretty_text = R"({
  "hotkeys": {
    "fullscreen": "CmdOrCtrl+Shift+1",
    "area": "CmdOrCtrl+Shift+2",
    "repeatArea": null,
    "anyWindow": null,
    "activeWindow": null,
    "ocr": "Control+Alt+CmdOrCtrl+O",
    "showApp": null
  },
  "saveFolder": null,
  "saveFormat": "auto",
  "downscaleOnSave": false,
  "afterCapture": {
    "show": true,
    "copy": false,
    "save": false
  },
  "areaOpens": "editor",
  "thumbnailClosing": "manual",
  "captureCursor": "auto",
  "ocrRemoveLineBreaks": false,
  "escCopies": true,
  "escSaves": false,
  "alwaysOnTop": false,
  "preferActualSize": true,
  "colorFormat": "hex",
  "launchAtLogin": false,
  "welcomeShown": false
})";

TEST(SettingsJson, DefaultPrettyTextIsTheFileLayout) {
    auto text = settings::to_pretty_text(Settings{});
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, default_pretty_text);
}

// Searching the whole text for blanks works because no default value contains a space or a
// newline; a default with a space in it would make this test fail without any layout whitespace.
TEST(SettingsJson, CompactTextHasNoWhitespace) {
    auto text = settings::to_compact_text(Settings{});
    ASSERT_TRUE(text) << text.error();
    // The expected prefix stops in the middle of a word because it is exactly 60 characters long:
    // 44 up to the end of the fullscreen value, 8 for the comma and the area key, 8 for the start
    // of its value.
    EXPECT_EQ(text->substr(0, 60), R"({"hotkeys":{"fullscreen":"CmdOrCtrl+Shift+1","area":"CmdOrCt)");
    EXPECT_EQ(text->find_first_of(" \n"), std::string::npos);
    EXPECT_NE(text->find(R"("saveFolder":null,"saveFormat":"auto")"), std::string::npos);
}

// Builds an expected value by applying the change to a fresh default, so a case stays correct when
// an unrelated default changes.
Settings with(const std::function<void(Settings&)>& change) {
    Settings s;
    change(s);
    return s;
}

// One reader input with its outcome. Whether value is set decides which half of the check runs.
struct ReadCase {
    const char* name;
    std::string text;
    // Either the value read, or a part of the error text that must appear.
    std::optional<Settings> value;
    // Left empty in the cases that succeed, where it is not looked at.
    std::string error_part;
};

// Objects and arrays are both accepted for a struct: an object sets members by name, an array sets
// them by position, and what is absent keeps its default. Null is fine for an optional member but
// an error for a struct, an enum or a bool.
TEST(SettingsJson, ReaderFollowsTheRules) {
    // The surrounding object counts as one level, so 127 arrays make a depth of 128, which is
    // accepted, and 128 arrays make 129, which is refused. The key x is unknown, which shows that
    // the limit also holds inside values the reader skips.
    std::string deep_ok = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    std::string deep_bad = R"({"x":)" + std::string(128, '[') + std::string(128, ']') + "}";
    const ReadCase cases[] = {
        {"empty object", "{}", Settings{}, ""},
        {"empty array", "[]", Settings{}, ""},
        {"fullscreen null only", R"({"hotkeys":{"fullscreen":null}})",
         with([](Settings& s) { s.hotkeys.fullscreen.reset(); }), ""},
        {"hotkeys empty object", R"({"hotkeys":{}})", Settings{}, ""},
        {"hotkeys null", R"({"hotkeys":null})", std::nullopt, "struct Hotkeys"},
        {"afterCapture array of one", R"({"afterCapture":[false]})",
         with([](Settings& s) { s.after_capture.show = false; }), ""},
        {"afterCapture array of four", R"({"afterCapture":[true,true,true,true]})", std::nullopt,
         "fewer elements in array"},
        {"enum is case-sensitive", R"({"saveFormat":"PNG"})", std::nullopt, "`PNG`"},
        {"enum error lists the values", R"({"saveFormat":"PNG"})", std::nullopt, "`png` or `auto`"},
        {"key is case-sensitive", R"({"SaveFormat":"png"})", Settings{}, ""},
        {"enum object form", R"({"saveFormat":{"png":null}})",
         with([](Settings& s) { s.save_format = settings::SaveFormat::Png; }), ""},
        {"enum object with a value", R"({"saveFormat":{"png":1}})", std::nullopt, "expected unit"},
        {"enum object with two members", R"({"saveFormat":{"png":null,"auto":null}})", std::nullopt,
         "single key"},
        {"enum object with an unknown key", R"({"saveFormat":{"jpg":null}})", std::nullopt,
         "variant identifier"},
        {"enum object empty", R"({"colorFormat":{}})", std::nullopt, "enum ColorFormat"},
        {"bool null", R"({"escCopies":null})", std::nullopt, "expected a boolean"},
        {"bool number", R"({"escCopies":1})", std::nullopt, "expected a boolean"},
        {"bool string", R"({"escCopies":"true"})", std::nullopt, "expected a boolean"},
        {"empty save folder", R"({"saveFolder":""})", with([](Settings& s) { s.custom_save_folder = ""; }),
         ""},
        {"null save folder", R"({"saveFolder":null})", Settings{}, ""},
        {"duplicate field", "{\"escSaves\":true,\n\"escSaves\":false}", std::nullopt,
         "duplicate field `escSaves` at line 2 column 10"},
        {"unknown key twice", R"({"zzz":1,"zzz":{"a":[1,{"b":2}]}})", Settings{}, ""},
        {"trailing comma", R"({"escSaves":true,})", std::nullopt, "at line 1 column"},
        {"comment", "{/* no */}", std::nullopt, "at line 1 column"},
        {"text after the value", "{} x", std::nullopt, "at line 1 column"},
        {"trailing whitespace", "{}  \r\n\t\n", Settings{}, ""},
        {"only an opening brace", "{", std::nullopt, "at line 1 column 1"},
        {"a number", "5", std::nullopt, "struct Settings"},
        {"wrong type in nested array", R"({"hotkeys":[true]})", std::nullopt, "expected a string"},
        {"array form of everything",
         R"([["a",null],"/x","png",true,{"save":true},"thumbnail","automatic","exclude",true,false,true,true,false,"oklch",true,true])",
         with([](Settings& s) {
             // The inner array gives only the first two hotkeys, so the other five keep their
             // defaults. The 16 outer elements follow the key order of the written file, and
             // moving a member would shift the meaning of each later one.
             s.hotkeys.fullscreen = "a";
             s.hotkeys.area.reset();
             s.custom_save_folder = "/x";
             s.save_format = settings::SaveFormat::Png;
             s.downscale_on_save = true;
             // This element is an object inside the array form: the two forms can be mixed, and
             // show and copy stay at their defaults because only save is named.
             s.after_capture.save = true;
             s.area_opens = settings::AreaOpens::Thumbnail;
             s.thumbnail_closing = settings::ThumbnailClosing::Automatic;
             s.capture_cursor = settings::CursorCapture::Exclude;
             s.ocr_remove_line_breaks = true;
             s.esc_copies = false;
             s.esc_saves = true;
             s.always_on_top = true;
             s.prefer_actual_size = false;
             s.color_format = settings::ColorFormat::Oklch;
             s.launch_at_login = true;
             s.welcome_shown = true;
         }),
         ""},
        {"null for a required element", "[{},null]", Settings{}, ""},
        {"null for a bool element", "[{},null,\"auto\",null]", std::nullopt, "expected a boolean"},
        {"depth 128 inside a skipped value", deep_ok, Settings{}, ""},
        {"depth 129 inside a skipped value", deep_bad, std::nullopt, "recursion limit"},
        {"invalid escape in a skipped string", R"({"x":"\q"})", std::nullopt, "at line 1 column"},
    };
    for (const auto& c : cases) {
        // Adds the case name to each failure message; without it a failing row could not be told
        // from its neighbours, since they share the same lines.
        SCOPED_TRACE(c.name);
        auto read = settings::from_text(c.text);
        if (c.value) {
            // An assertion here ends the whole test, so the rows after the first unexpected result
            // are not run. It has to be fatal because the next line dereferences the result.
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *c.value);
        } else {
            ASSERT_FALSE(read);
            // Only a fragment is compared, which leaves the rest of the wording free to change.
            EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
        }
    }
}

// The first 16 elements all have a type that fits their position, including the empty array for
// afterCapture, so the 17th is the only thing that can be refused. The error reports the full
// length found, not the index of the first surplus element.
TEST(SettingsJson, LongArrayIsAnInvalidLength) {
    std::string text =
        R"([{},null,"png",true,[],"editor","manual","auto",true,true,true,true,true,"hex",true,true,true])";
    auto read = settings::from_text(text);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("invalid length 17, expected fewer elements in array"), std::string::npos)
        << read.error();
}

// Covers input that has already been parsed into a JSON value, which takes the same null, enum
// object and unknown key rules as text does.
TEST(SettingsJson, ParsedValueFollowsTheSameRules) {
    auto value = nlohmann::json::parse(R"({"hotkeys":{"area":null},"escCopies":false,"unknown":[1,2],
                                          "captureCursor":{"include":null}})");
    auto read = settings::from_value(value);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, with([](Settings& s) {
        s.hotkeys.area.reset();
        s.esc_copies = false;
        s.capture_cursor = settings::CursorCapture::Include;
    }));

    auto bad = settings::from_value(nlohmann::json::parse(R"({"captureCursor":"sometimes"})"));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("`sometimes`"), std::string::npos) << bad.error();
    // A parsed value no longer knows where it stood in a text, so its errors must not claim a line
    // or a column.
    EXPECT_EQ(bad.error().find("line"), std::string::npos) << bad.error();
    // The call must take an ordered_json as well. Position 0 belongs to hotkeys, and a number is
    // neither of the two forms a struct accepts.
    EXPECT_FALSE(settings::from_value(nlohmann::ordered_json::parse("[1]")));
}

TEST(SettingsJson, StringsAreEscapedAsJsonRequires) {
    const struct {
        // The strings with control characters that could end a literal early are built with an
        // explicit length; a plain "\0" literal would arrive as an empty string.
        std::string in;
        std::string out;
    } cases[] = {
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"/a/b", R"("/a/b")"},
        {"Größe ✓ 😀", "\"Größe ✓ 😀\""},
        {"\x7f", "\"\x7f\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        Settings s;
        // A hotkey member serves as the carrier because the reader takes any text for it and does
        // not check that it names a key combination.
        s.hotkeys.show_app = c.in;
        auto text = settings::to_compact_text(s);
        ASSERT_TRUE(text) << text.error();
        // showApp is the last key of its object, so the closing brace comes right behind it.
        // Including the brace proves that nothing follows the expected text.
        EXPECT_NE(text->find("\"showApp\":" + c.out + "}"), std::string::npos) << *text;
        auto back = settings::from_text(*text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->hotkeys.show_app, c.in);
    }
}

TEST(SettingsJson, WriteThenReadGivesTheSameValue) {
    const Settings values[] = {
        Settings{},
        with([](Settings& s) {
            s.hotkeys = settings::Hotkeys{};
            s.hotkeys.show_app = "Super+KeyP";
            s.custom_save_folder = "/home/ä/Bilder \"neu\"";
            s.save_format = settings::SaveFormat::Png;
            // Positional order is show, copy, save; all three differ from the defaults of true,
            // false, false.
            s.after_capture = {false, true, true};
            s.area_opens = settings::AreaOpens::Thumbnail;
            s.capture_cursor = settings::CursorCapture::Include;
            s.color_format = settings::ColorFormat::CssRgba;
            s.welcome_shown = true;
        }),
    };
    for (const auto& value : values) {
        // Both writers are held in one list, which requires them to keep the same signature.
        for (auto write : {settings::to_pretty_text, settings::to_compact_text}) {
            auto text = write(value);
            ASSERT_TRUE(text) << text.error();
            auto back = settings::from_text(*text);
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(*back, value);
        }
    }
}

// Every key with a value unlike its default and, where its type allows, unlike every other key's:
// reading the key alone sets its own member and no other, and writing that member changes its own
// key and no other.
TEST(SettingsJson, EachKeyReadsAndWritesItsOwnMember) {
    using nlohmann::json;
    // The pointer is a JSON pointer to the key, value is what the file holds there, and set makes
    // the matching change to the struct. The bool keys have to share the values true and false, so
    // for them only the check of each key alone can reveal a mix-up.
    const struct {
        const char* pointer;
        json value;
        std::function<void(Settings&)> set;
    } cases[] = {
        {"/hotkeys/fullscreen", "F1", [](Settings& s) { s.hotkeys.fullscreen = "F1"; }},
        {"/hotkeys/area", "F2", [](Settings& s) { s.hotkeys.area = "F2"; }},
        {"/hotkeys/repeatArea", "F3", [](Settings& s) { s.hotkeys.repeat_area = "F3"; }},
        {"/hotkeys/anyWindow", "F4", [](Settings& s) { s.hotkeys.any_window = "F4"; }},
        {"/hotkeys/activeWindow", "F5", [](Settings& s) { s.hotkeys.active_window = "F5"; }},
        {"/hotkeys/ocr", "F6", [](Settings& s) { s.hotkeys.ocr = "F6"; }},
        {"/hotkeys/showApp", "F7", [](Settings& s) { s.hotkeys.show_app = "F7"; }},
        {"/saveFolder", "/srv/shots", [](Settings& s) { s.custom_save_folder = "/srv/shots"; }},
        {"/saveFormat", "png", [](Settings& s) { s.save_format = settings::SaveFormat::Png; }},
        {"/downscaleOnSave", true, [](Settings& s) { s.downscale_on_save = true; }},
        {"/afterCapture/show", false, [](Settings& s) { s.after_capture.show = false; }},
        {"/afterCapture/copy", true, [](Settings& s) { s.after_capture.copy = true; }},
        {"/afterCapture/save", true, [](Settings& s) { s.after_capture.save = true; }},
        {"/areaOpens", "thumbnail", [](Settings& s) { s.area_opens = settings::AreaOpens::Thumbnail; }},
        {"/thumbnailClosing", "automatic",
         [](Settings& s) { s.thumbnail_closing = settings::ThumbnailClosing::Automatic; }},
        {"/captureCursor", "include", [](Settings& s) { s.capture_cursor = settings::CursorCapture::Include; }},
        {"/ocrRemoveLineBreaks", true, [](Settings& s) { s.ocr_remove_line_breaks = true; }},
        {"/escCopies", false, [](Settings& s) { s.esc_copies = false; }},
        {"/escSaves", true, [](Settings& s) { s.esc_saves = true; }},
        {"/alwaysOnTop", true, [](Settings& s) { s.always_on_top = true; }},
        {"/preferActualSize", false, [](Settings& s) { s.prefer_actual_size = false; }},
        {"/colorFormat", "oklch", [](Settings& s) { s.color_format = settings::ColorFormat::Oklch; }},
        {"/launchAtLogin", true, [](Settings& s) { s.launch_at_login = true; }},
        {"/welcomeShown", true, [](Settings& s) { s.welcome_shown = true; }},
    };
    const json defaults = json::parse(*settings::to_compact_text(Settings{}));

    // The cases name every key the writer writes.
    std::set<std::string> written_keys, case_keys;
    // Flattening turns each leaf into an entry named by its pointer, nulls included, so unset
    // optionals such as /saveFolder are counted too. The result needs a name because items() only
    // refers to it and would dangle in the loop if called on a temporary.
    const json flat = defaults.flatten();
    for (const auto& [pointer, value] : flat.items())
        written_keys.insert(pointer);
    for (const auto& c : cases)
        case_keys.insert(c.pointer);
    // A key added to the writer without a row in the table fails here, and so does a row for a key
    // that is no longer written.
    EXPECT_EQ(case_keys, written_keys);

    // These two collect the changes of all rows side by side, once as a struct and once as JSON,
    // for the combined check after the loop.
    Settings all;
    json all_json = defaults;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        const json::json_pointer pointer(c.pointer);
        const Settings expected = with(c.set);
        // A row whose value equals the default would pass the checks below even if its key were
        // ignored.
        ASSERT_NE(expected, Settings{});
        c.set(all);
        all_json[pointer] = c.value;

        json alone = json::object();
        // Indexing by pointer creates missing parents, so /hotkeys/area yields
        // {"hotkeys":{"area":"F2"}} from the empty object.
        alone[pointer] = c.value;
        auto read = settings::from_text(alone.dump());
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, expected);

        auto text = settings::to_compact_text(expected);
        ASSERT_TRUE(text) << text.error();
        json changed = defaults;
        changed[pointer] = c.value;
        // Comparing parsed JSON ignores key order and layout, which other tests cover, and shows
        // that exactly one key differs from the defaults.
        EXPECT_EQ(json::parse(*text), changed);
        auto back = settings::from_text(*text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, expected);
    }

    // All of them at once.
    auto text = settings::to_pretty_text(all);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(json::parse(*text), all_json);
    auto back = settings::from_text(all_json.dump());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, all);
}

// JSON text must be UTF-8, while a Linux path may hold any bytes. The byte 0xff never occurs in
// UTF-8, and the writer has to return an error for it instead of altering the path.
TEST(SettingsJson, PathThatIsNotUtf8CannotBeWritten) {
    Settings s;
    s.custom_save_folder = std::filesystem::path("/tmp/\xff");
    EXPECT_FALSE(settings::to_pretty_text(s));
}

} // namespace

// The raw-body parameters, the typed readers of the pages' arguments and the rules the JSON readers share.

#include "commands/params.h"

#include "actions/actions.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace commands;

namespace {

// One input and the exact bytes it must decode to. The expected strings are UTF-8 bytes, so
// \xEF\xBF\xBD stands for one U+FFFD replacement character.
struct DecodeCase {
    std::string in;
    std::string out;
};

// Runs a request through raw_request with a fixed three-byte body. The body is static because
// RequestView takes its address, and the address must still be valid whenever the result is looked
// at. Passing raw as false plays a request whose body is not raw bytes; a header of nullopt means
// none was sent.
std::expected<RawRequest<ScaleParams>, std::string> scale_request(std::optional<std::string> header,
                                                                   bool raw = true) {
    static const std::vector<std::uint8_t> body{1, 2, 3};
    return raw_request<ScaleParams>(RequestView{raw, &body, std::move(header)});
}

// The body is empty on purpose: the accepted cases below show that raw_request goes by the raw
// flag and not by the body's length.
std::expected<RawRequest<ExportParams>, std::string> export_request(std::string header) {
    static const std::vector<std::uint8_t> body{};
    return raw_request<ExportParams>(RequestView{true, &body, std::move(header)});
}

// Gives a success a text of its own, so a case that should have been refused fails with
// "(accepted)" in the output and error() is not called on a value.
template <class T>
std::string error_of(const Read<T>& r) {
    return r ? std::string("(accepted)") : r.error().message;
}

// Kept apart from the typed readers: callers assert that the text parses first, so a refusal after
// that comes from the typed reader and not from the syntax.
Read<JsonValue> tree(std::string_view text) { return parse_json(text); }

} // namespace

// An escape is a percent sign with two hex digits, or with a plus and one digit: %+A is 10, a line
// feed. Anything else stays as written, so %41%4 gives A followed by the untouched %4, and a plus
// on its own does not become a space. Bytes that are not valid UTF-8 after decoding turn into
// replacement characters.
TEST(PercentDecode, EscapesAndMalformedEscapes) {
    const DecodeCase cases[] = {
        {"%7b", "{"},
        {"%7B", "{"},
        {"%41%4", "A%4"},
        {"%G1", "%G1"},
        {"%+A", "\n"},
        {"+", "+"},
        {"a+b", "a+b"},
        {"%", "%"},
        {"%4", "%4"},
        {"%-1", "%-1"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%C3%A4", "\xC3\xA4"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        // A truncated sequence is one replacement; a surrogate's bytes are three.
        {"%E2%82x", "\xEF\xBF\xBDx"},
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(percent_decode(c.in), c.out);
    }
}

// The header's characters are checked before it is decoded. A raw line feed, a 0x7F or a byte
// beyond ASCII gives the same answer as no header at all, while a tab passes. An empty header does
// count as present, so it gets a JSON error at column 0 instead.
TEST(RawRequest, HeaderRules) {
    struct Case {
        std::optional<std::string> header;
        // Decides which branch of the loop a case takes, besides holding the expected number.
        std::optional<double> scale; // none: rejected
        std::string error_part;
    };
    // Parameters may come as an object or as an array in field order. An unknown key is ignored in
    // the object, but a surplus array element is an error, as is a key given twice.
    const Case cases[] = {
        {"%7B%22scale%22%3A2%7D", 2.0, ""},
        {R"({"scale":2})", 2.0, ""},
        {"\t{ \"scale\" : 1.5e0 }  ", 1.5, ""},
        {R"({"scale":2,"extra":[1,2]})", 2.0, ""},
        {"[2]", 2.0, ""},
        {std::nullopt, std::nullopt, "Parameter fehlen"},
        {std::string("{\"scale\":2}\x7f"), std::nullopt, "Parameter fehlen"},
        {std::string("{\"scale\":\n2}"), std::nullopt, "Parameter fehlen"},
        {std::string("{\"scale\":\xC3\xA4}"), std::nullopt, "Parameter fehlen"},
        {"", std::nullopt, "at line 1 column 0"},
        {R"({"scale":"2"})", std::nullopt, "invalid type: string \"2\", expected f64"},
        {"{}", std::nullopt, "missing field `scale`"},
        {"[2,3]", std::nullopt, "expected struct ScaleParams with 1 element"},
        {"[]", std::nullopt, "invalid length 0, expected struct ScaleParams with 1 element"},
        {R"({"scale":1,"scale":2})", std::nullopt, "duplicate field `scale`"},
        {"2", std::nullopt, "expected struct ScaleParams"},
        {R"({"scale":2} x)", std::nullopt, "at line 1 column"},
        {"%7B%22scale%22%3Anull%7D", std::nullopt, "invalid type: null, expected f64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        auto r = scale_request(c.header);
        if (c.scale) {
            ASSERT_TRUE(r.has_value()) << r.error();
            // Comparing doubles exactly is fine here, since 2.0 and 1.5 have exact binary forms.
            EXPECT_EQ(r->params.scale, *c.scale);
            // The body must come through unchanged beside the parsed parameters.
            EXPECT_EQ(r->body, (std::vector<std::uint8_t>{1, 2, 3}));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        }
    }
}

// The kind of body is checked before the header: with neither raw bytes nor parameters the message
// is about the image data, and a valid header does not change that.
TEST(RawRequest, AJsonBodyIsMissingImageDataBeforeAnythingElse) {
    EXPECT_EQ(scale_request(std::nullopt, false).error(), "Bilddaten fehlen");
    EXPECT_EQ(scale_request(R"({"scale":2})", false).error(), "Bilddaten fehlen");
}

TEST(RawRequest, ErrorsNameTheLineAndColumnOfTheDecodedText) {
    auto r = scale_request("%7B%0A%22scale%22%3A%22x%22%7D"); // {\n"scale":"x"}
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("at line 2 column"), std::string::npos) << r.error();
}

// In an object the keys may come in either order, but the array form is positional, with scale
// first and target second. The target inside may itself be an array.
TEST(RawRequest, ExportParams) {
    auto copy = export_request(R"({"target":{"kind":"copy"},"scale":2})");
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_TRUE(std::holds_alternative<ExportTarget::Copy>(copy->params.target.value));
    auto as_array = export_request(R"([1,["saveAs","/tmp/a.png"]])");
    ASSERT_TRUE(as_array) << as_array.error();
    EXPECT_EQ(std::get<ExportTarget::SaveAs>(as_array->params.target.value).path, "/tmp/a.png");
    // "scale" is looked for before "target".
    EXPECT_NE(export_request("{}").error().find("missing field `scale`"), std::string::npos);
    EXPECT_NE(export_request(R"({"scale":1})").error().find("missing field `target`"), std::string::npos);
    EXPECT_NE(export_request("[1]").error().find("invalid length 1, expected struct ExportParams with 2 elements"),
              std::string::npos);
}

// The kind picks the variant. In an object, members the variant does not use are ignored whatever
// their type, so save accepts a path of 3. In an array the tag comes first and the rest must fit
// exactly; the length in the message leaves the tag out, so ["copy",1] has length 1 and ["saveAs"]
// length 0. An empty path is accepted.
TEST(ExportTargetReader, Forms) {
    struct Case {
        std::string json;
        std::string kind; // "copy", "save", "saveAs:<path>", or the expected error part
        bool accepted;
    };
    const Case cases[] = {
        {R"({"kind":"copy"})", "copy", true},
        {R"({"kind":"save","path":3})", "save", true},
        {R"({"path":"/x.png","kind":"saveAs"})", "saveAs:/x.png", true},
        {R"({"kind":"saveAs","path":""})", "saveAs:", true},
        {R"({"kind":"copy","path":"/x"})", "copy", true},
        {R"(["copy"])", "copy", true},
        {R"(["saveAs","/p"])", "saveAs:/p", true},
        {R"({"kind":"Save"})", "unknown variant `Save`, expected one of `copy`, `save`, `saveAs`", false},
        {R"({})", "missing field `kind`", false},
        {R"([])", "missing field `kind`", false},
        {R"({"kind":"copy","kind":"save"})", "duplicate field `kind`", false},
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier", false},
        {R"({"kind":"saveAs"})", "missing field `path`", false},
        {R"({"kind":"saveAs","path":"a","path":"b"})", "duplicate field `path`", false},
        {R"({"kind":"saveAs","path":null})", "invalid type: null, expected a string", false},
        {R"("copy")", "expected internally tagged enum ExportTarget", false},
        {R"(["copy",1])", "invalid length 1", false},
        {R"(["saveAs"])", "invalid length 0", false},
        {R"(["saveAs","a","b"])", "invalid length 2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto value = tree(c.json);
        // Holds for the refused cases too, including those with a repeated key: the tree keeps
        // both members, and it is read_export_target that reports the duplicate.
        ASSERT_TRUE(value);
        auto target = read_export_target(*value);
        if (!c.accepted) {
            EXPECT_NE(error_of(target).find(c.kind), std::string::npos) << error_of(target);
            continue;
        }
        ASSERT_TRUE(target) << target.error().message;
        // Turns the variant into the notation of the case table. The last branch reads v.path, so
        // a further alternative without a path would not compile here and has to be given its own
        // branch.
        std::string got = std::visit(
            [](const auto& v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, ExportTarget::Copy>)
                    return "copy";
                else if constexpr (std::is_same_v<T, ExportTarget::Save>)
                    return "save";
                else
                    return "saveAs:" + v.path;
            },
            target->value);
        EXPECT_EQ(got, c.kind);
    }
}

// Two kinds of refusal: an integer outside 0 to 4294967295 is an invalid value, anything that is
// not an integer is an invalid type. 7.0 belongs to the second kind although it is a whole number.
TEST(Readers, UnsignedThirtyTwoBit) {
    struct Case {
        std::string json;
        // Either the number in decimal or the complete error message; one string comparison covers
        // both.
        std::string expect;
    };
    const Case cases[] = {
        {"7", "7"},
        {"0", "0"},
        {"4294967295", "4294967295"},
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"1.5", "invalid type: floating point `1.5`, expected u32"},
        {"7.0", "invalid type: floating point `7.0`, expected u32"},
        {R"("7")", "invalid type: string \"7\", expected u32"},
        {"null", "invalid type: null, expected u32"},
        {"[7]", "invalid type: sequence, expected u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto value = tree(c.json);
        ASSERT_TRUE(value);
        auto n = read_u32(*value);
        EXPECT_EQ(n ? std::to_string(*n) : n.error().message, c.expect);
    }
}

// Mostly checks that parse_json returns at all. A refusal passes without further checks, and
// nesting must be stopped by the depth limit before recursion uses up the stack.
TEST(Readers, HostileTextIsAnErrorNotACrash) {
    // The 5000 brackets are balanced, so only their depth can be objected to. The string with the
    // explicit length 5 keeps its zero byte, where a plain literal would end at it.
    const std::string cases[] = {
        std::string(100000, '['),
        std::string(100000, '{'),
        "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
        "\"\\ud800\"",
        "\"\xff\"",
        std::string("\"a\0b\"", 5),
        "1e99999",
        "-",
        "{\"scale\":2",
    };
    for (const auto& c : cases) {
        // Cut to 20 characters, as some inputs are 100000 long.
        SCOPED_TRACE(c.substr(0, 20));
        auto r = parse_json(c);
        if (r) {
            // Only the huge exponent is a value (infinite); it still is no parameter object.
            EXPECT_FALSE(read_scale_params(*r));
        }
    }
}

// The command arguments, the settings and the selection are read by one reader: the same text
// fails alike in each, with the same place and the same depth limit.
TEST(Readers, TheThreeReadersShareTheRulesOfTheText) {
    struct Case {
        std::string json;
        std::string expect; // the message with its place
    };
    // One bracket more than needed to pass the limit. The object is level 1 and 127 brackets reach
    // level 128, so the 128th is refused. It follows the five characters {"x": and therefore
    // stands at column 133.
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    const Case cases[] = {
        // The lexer reads one character past a number; the place is where the number ended. The
        // object counts as a level, so the 128th bracket is the one refused.
        {R"({"x":1 2})", "syntax error while parsing object - unexpected number literal; expected '}' at line 1 column 8"},
        {"{\n\"x\":[\"a\" true]}", "syntax error while parsing array - unexpected true literal; expected ']' at line 2 column 13"},
        {"{\"x\":" + deep + "}", "recursion limit exceeded at line 1 column 133"},
        {R"({"x":1,)", "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto tree_read = parse_json(c.json);
        ASSERT_FALSE(tree_read);
        // parse_json keeps the message and the place apart, so the place is added here from the
        // text. The other two readers return the finished message.
        EXPECT_EQ(with_place(tree_read.error(), c.json), c.expect);
        auto settings_read = settings::from_text(c.json);
        ASSERT_FALSE(settings_read);
        EXPECT_EQ(settings_read.error(), c.expect);
        auto selection_read = actions::selection_from_json(c.json);
        ASSERT_FALSE(selection_read);
        EXPECT_EQ(selection_read.error(), c.expect);
    }
    // 128 levels are still read.
    const std::string allowed = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_TRUE(parse_json(allowed));
    // Also shows that the settings reader accepts a key it does not know.
    EXPECT_TRUE(settings::from_text(allowed));
}

// A command reads the selection from the payload's tree, parsed once; a key given twice anywhere
// in it is refused there too, at the place of the second key.
TEST(Readers, SelectionFromTheParsedPayload) {
    struct Case {
        std::string payload;
        std::string expect; // "area x,y,w,h", "window <id>", "cancel" or the message with its place
    };
    // Columns count from the start of the payload, not of the selection. In the first duplicate
    // case the second "id" fills columns 38 to 41, and the place is its closing quote. For the id
    // of -1, in columns 36 and 37, the place is the character after it, 38. A repeated key is
    // refused even where the kind has no use for it, as with cancel and rect.
    const Case cases[] = {
        {R"({"selection":{"kind":"area","rect":[1,2,3,4]}})", "area 1,2,3,4"},
        {R"({"selection":["window",7]})", "window 7"},
        {R"({"selection":{"kind":"cancel"}})", "cancel"},
        {R"({"selection":{"kind":"window","id":1,"id":2}})", "duplicate field `id` at line 1 column 41"},
        {R"({"selection":{"kind":"area","rect":{"x":1,"x":2,"y":0,"width":1,"height":1}}})",
         "duplicate field `x` at line 1 column 45"},
        {R"({"selection":{"kind":"cancel","rect":1,"rect":2}})", "duplicate field `rect` at line 1 column 45"},
        {R"({"selection":[]})", "invalid length 0, expected internally tagged enum Selection at line 1 column 15"},
        {R"({"selection":["cancel",1]})", "invalid length 1, expected 0 elements in sequence at line 1 column 25"},
        {R"({"selection":{"kind":"window","id":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 38"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto payload = parse_json(c.payload);
        ASSERT_TRUE(payload);
        // front() below needs at least one member.
        ASSERT_EQ(payload->members.size(), 1u);
        auto read = actions::read_selection(payload->members.front().value);
        std::string got;
        // Brings each outcome into the table's notation. The casts to int keep decimals out of the
        // text, and the rectangle in the table has whole numbers. Whatever is neither an area nor
        // a window is written as cancel.
        if (!read)
            got = with_place(read.error(), c.payload);
        else if (const auto* area = std::get_if<actions::Selection::Area>(&read->value))
            got = "area " + std::to_string(int(area->rect.x)) + "," + std::to_string(int(area->rect.y)) + "," +
                  std::to_string(int(area->rect.width)) + "," + std::to_string(int(area->rect.height));
        else if (const auto* window = std::get_if<actions::Selection::Window>(&read->value))
            got = "window " + std::to_string(window->id);
        else
            got = "cancel";
        EXPECT_EQ(got, c.expect);
        // The same text read on its own gives the same answer, without a place.
        auto text = actions::selection_from_json(c.payload.substr(13, c.payload.size() - 14));
        EXPECT_EQ(bool(text), bool(read));
        if (!text && !read) {
            // Compared with the bare message, because a column counted in the shorter text would
            // differ.
            EXPECT_EQ(text.error(), read.error().message);
        }
    }
}

// The raw-body parameters and the typed readers of the pages' arguments.

#include "commands/params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace commands;

namespace {

struct DecodeCase {
    std::string in;
    std::string out;
};

std::expected<RawRequest<ScaleParams>, std::string> scale_request(std::optional<std::string> header,
                                                                   bool raw = true) {
    static const std::vector<std::uint8_t> body{1, 2, 3};
    return raw_request<ScaleParams>(RequestView{raw, &body, std::move(header)});
}

std::expected<RawRequest<ExportParams>, std::string> export_request(std::string header) {
    static const std::vector<std::uint8_t> body{};
    return raw_request<ExportParams>(RequestView{true, &body, std::move(header)});
}

template <class T>
std::string error_of(const Read<T>& r) {
    return r ? std::string("(accepted)") : r.error().message;
}

Read<JsonValue> tree(std::string_view text) { return parse_json(text); }

} // namespace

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

TEST(RawRequest, HeaderRules) {
    struct Case {
        std::optional<std::string> header;
        std::optional<double> scale; // none: rejected
        std::string error_part;
    };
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
            EXPECT_EQ(r->params.scale, *c.scale);
            EXPECT_EQ(r->body, (std::vector<std::uint8_t>{1, 2, 3}));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        }
    }
}

TEST(RawRequest, AJsonBodyIsMissingImageDataBeforeAnythingElse) {
    EXPECT_EQ(scale_request(std::nullopt, false).error(), "Bilddaten fehlen");
    EXPECT_EQ(scale_request(R"({"scale":2})", false).error(), "Bilddaten fehlen");
}

TEST(RawRequest, ErrorsNameTheLineAndColumnOfTheDecodedText) {
    auto r = scale_request("%7B%0A%22scale%22%3A%22x%22%7D"); // {\n"scale":"x"}
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("at line 2 column"), std::string::npos) << r.error();
}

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
        ASSERT_TRUE(value);
        auto target = read_export_target(*value);
        if (!c.accepted) {
            EXPECT_NE(error_of(target).find(c.kind), std::string::npos) << error_of(target);
            continue;
        }
        ASSERT_TRUE(target) << target.error().message;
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

TEST(Readers, UnsignedThirtyTwoBit) {
    struct Case {
        std::string json;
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

TEST(Readers, HostileTextIsAnErrorNotACrash) {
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
        SCOPED_TRACE(c.substr(0, 20));
        auto r = parse_json(c);
        if (r) {
            // Only the huge exponent is a value (infinite); it still is no parameter object.
            EXPECT_FALSE(read_scale_params(*r));
        }
    }
}

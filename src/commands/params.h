#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Reading the pages' arguments: a JSON tree that remembers where each value ended, the typed
// readers over it, and the raw-body parameters in "x-params".
namespace commands {

struct JsonMember;

// One parsed JSON value. `end` is the offset just past it in the text, so that a reader's error
// can name the place where reading stopped.
struct JsonValue {
    enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;   // Integer: negative numbers
    std::uint64_t unsigned_ = 0; // Unsigned
    double number = 0;           // every number kind
    std::string text;
    std::vector<JsonValue> items;
    std::vector<JsonMember> members; // in the order written, duplicates kept
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct JsonMember {
    std::string key;
    std::size_t key_end = 0;
    JsonValue value;
};

// A reader's message and the offset it refers to.
struct ReadFailure {
    std::string message;
    std::size_t offset = 0;
};

template <class T>
using Read = std::expected<T, ReadFailure>;

// Parses one JSON value surrounded by nothing but JSON white space. Nesting deeper than 128 is refused.
[[nodiscard]] Read<JsonValue> parse_json(std::string_view text);
// The message followed by " at line L column C" of the offset in the text (lines from 1).
[[nodiscard]] std::string with_place(const ReadFailure& failure, std::string_view text);

// "null", "integer `3`", "string \"x\"", "sequence", "map": what a reader found.
[[nodiscard]] std::string describe(const JsonValue& value);

[[nodiscard]] Read<double> read_f64(const JsonValue& value);
[[nodiscard]] Read<std::uint32_t> read_u32(const JsonValue& value);
[[nodiscard]] Read<std::string> read_string(const JsonValue& value);
[[nodiscard]] Read<std::vector<std::string>> read_strings(const JsonValue& value);

// Where an export goes.
struct ExportTarget {
    struct Copy {};
    struct Save {};
    struct SaveAs {
        std::string path;
    };
    std::variant<Copy, Save, SaveAs> value;
};

// Tagged by "kind": {"kind":"copy"}, {"kind":"save"}, {"kind":"saveAs","path":…}, or the array
// forms ["copy"], ["save"], ["saveAs", path].
[[nodiscard]] Read<ExportTarget> read_export_target(const JsonValue& value);

struct ScaleParams {
    double scale = 1;
};

struct ExportParams {
    double scale = 1;
    ExportTarget target;
};

[[nodiscard]] Read<ScaleParams> read_scale_params(const JsonValue& value);
[[nodiscard]] Read<ExportParams> read_export_params(const JsonValue& value);

// "%41" is the byte 0x41, "%+A" the byte 0x0A; a malformed escape stays as written, "+" stays a
// plus sign. Ill-formed UTF-8 in the result becomes U+FFFD, one for each maximal ill-formed run.
[[nodiscard]] std::string percent_decode(std::string_view text);

// What a raw-body command receives: the body and the parameters of its "x-params" header.
template <class P>
struct RawRequest {
    std::vector<std::uint8_t> body;
    P params;
};

// The parts of a request that raw_request looks at.
struct RequestView {
    bool raw = false;
    const std::vector<std::uint8_t>* body = nullptr;
    std::optional<std::string> params_header;
};

// "Bilddaten fehlen" for a JSON body, "Parameter fehlen" without a usable header, else the
// reader's message with its line and column. P is ScaleParams or ExportParams.
template <class P>
[[nodiscard]] std::expected<RawRequest<P>, std::string> raw_request(const RequestView& request);

} // namespace commands

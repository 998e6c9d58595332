#pragma once

#include "json/tree.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Reading the pages' arguments: the typed readers over the parsed tree (json/tree.h, whose names
// the commands use as their own) and the raw-body parameters in "x-params".
namespace commands {

using json_read::JsonMember;
using json_read::JsonValue;
using json_read::ReadFailure;
template <class T>
using Read = json_read::Read<T>;

using json_read::describe;
using json_read::parse_json;
using json_read::read_f64;
using json_read::read_string;
using json_read::read_strings;
using json_read::read_u32;
using json_read::with_place;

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

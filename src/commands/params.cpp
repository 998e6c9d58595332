/*
 * Turns JSON values and raw image requests into typed command parameters. The record and variant
 * readers are driven by constant tables, which pair each key with a lambda that reads the value
 * and stores it. raw_request takes the longer path: it checks that body and header are there,
 * undoes the percent encoding, parses the JSON and lets read_params pick the reader for P. Each
 * step returns at its first failure, so a later step can rely on what the earlier ones checked.
 */
#include "commands/params.h"

#include "json/records.h"

#include <algorithm>
#include <array>

namespace commands {
namespace {

using json_read::Field;
using json_read::Variant;

// Adapts a reader's result to what a field table expects: the failure, or nothing on success. The
// store function runs only on success, so a failed read leaves the target field as it was.
template <class T, class F>
std::optional<ReadFailure> into(const Read<T>& read, F&& store) {
    if (!read)
        return read.error();
    store(*read);
    return std::nullopt;
}

// Copy and save ignore the payload pointer. SaveAs dereferences it without a check, so its row
// depends on read_tagged handing over the value found under "path".
const std::array<Variant<ExportTarget>, 3> export_variants{{
    {"copy", "", "unit variant ExportTarget::Copy with 0 elements",
     [](const JsonValue*) -> Read<ExportTarget> { return ExportTarget{ExportTarget::Copy{}}; }},
    {"save", "", "unit variant ExportTarget::Save with 0 elements",
     [](const JsonValue*) -> Read<ExportTarget> { return ExportTarget{ExportTarget::Save{}}; }},
    {"saveAs", "path", "struct variant ExportTarget::SaveAs with 1 element",
     [](const JsonValue* path) -> Read<ExportTarget> {
         auto text = read_string(*path);
         if (!text)
             return std::unexpected(text.error());
         return ExportTarget{ExportTarget::SaveAs{std::move(*text)}};
     }},
}};

// The number is stored as read, without a range check; pin_image adds its own rule for zero,
// negative and non-finite scales.
const std::array<Field<ScaleParams>, 1> scale_fields{{
    {"scale", [](const JsonValue& v, ScaleParams& p) { return into(read_f64(v), [&](double d) { p.scale = d; }); }},
}};

const std::array<Field<ExportParams>, 2> export_fields{{
    {"scale", [](const JsonValue& v, ExportParams& p) { return into(read_f64(v), [&](double d) { p.scale = d; }); }},
    {"target",
     [](const JsonValue& v, ExportParams& p) {
         return into(read_export_target(v), [&](const ExportTarget& t) { p.target = t; });
     }},
}};

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The length of the well-formed UTF-8 sequence at the start, or the length of the maximal
// ill-formed prefix negated (at least 1).
int utf8_sequence(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    int need;
    // These bounds hold for the second byte only; later bytes may span the full 0x80 to 0xBF.
    // Narrowing them rules out overlong forms (after E0 and F0), surrogates (after ED) and values
    // above U+10FFFF (after F4).
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 could only start overlong forms, so they fall through to the single-byte failure.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        // Input that ends early counts as one ill-formed piece: E2 82 at the end gives -2, hence
        // one replacement character for both bytes.
        if (static_cast<std::size_t>(i) >= s.size())
            return -i;
        unsigned char c = byte(static_cast<std::size_t>(i));
        unsigned char lo = i == 1 ? low : 0x80;
        unsigned char hi = i == 1 ? high : 0xBF;
        // The offending byte is not consumed: E2 41 gives -1, and 41 is then read afresh as "A".
        if (c < lo || c > hi)
            return -i;
    }
    return need + 1;
}

// Left without a general definition: a new P needs its own specialization.
template <class P>
Read<P> read_params(const JsonValue& value);
template <>
Read<ScaleParams> read_params<ScaleParams>(const JsonValue& value) {
    return read_scale_params(value);
}
template <>
Read<ExportParams> read_params<ExportParams>(const JsonValue& value) {
    return read_export_params(value);
}

} // namespace

Read<ExportTarget> read_export_target(const JsonValue& value) {
    return json_read::read_tagged(value, "ExportTarget", export_variants);
}

Read<ScaleParams> read_scale_params(const JsonValue& value) {
    return json_read::read_record(value, "struct ScaleParams", scale_fields);
}

Read<ExportParams> read_export_params(const JsonValue& value) {
    return json_read::read_record(value, "struct ExportParams", export_fields);
}

// Works in two passes because one character may span several escapes: "%C3%A4" must become the
// bytes C3 A4 before they can be checked as "ä". Malformed escapes stay as literal text.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '%' && text.size() - i >= 3) {
            unsigned char a = static_cast<unsigned char>(text[i + 1]);
            unsigned char b = static_cast<unsigned char>(text[i + 2]);
            int value = -1;
            // Besides two hex digits, a plus sign and one digit are accepted: "%+A" gives byte 10.
            if (hex_digit(a) >= 0 && hex_digit(b) >= 0)
                value = hex_digit(a) * 16 + hex_digit(b);
            else if (a == '+' && hex_digit(b) >= 0)
                value = hex_digit(b);
            if (value >= 0) {
                bytes.push_back(static_cast<char>(value));
                // Skips the whole escape, so decoded output is never decoded again: "%2541" gives
                // "%41", not "A".
                i += 3;
                continue;
            }
        }
        bytes.push_back(text[i]);
        ++i;
    }
    std::string out;
    out.reserve(bytes.size());
    std::string_view rest = bytes;
    // utf8_sequence needs at least one byte and never returns 0, so each round shortens the rest
    // and the loop ends.
    while (!rest.empty()) {
        int n = utf8_sequence(rest);
        if (n > 0) {
            out.append(rest.substr(0, static_cast<std::size_t>(n)));
            rest.remove_prefix(static_cast<std::size_t>(n));
        } else {
            out += "\xEF\xBF\xBD";
            rest.remove_prefix(static_cast<std::size_t>(-n));
        }
    }
    return out;
}

template <class P>
std::expected<RawRequest<P>, std::string> raw_request(const RequestView& request) {
    if (!request.raw || !request.body)
        return std::unexpected(std::string("Bilddaten fehlen"));
    if (!request.params_header)
        return std::unexpected(std::string("Parameter fehlen"));
    const std::string& header = *request.params_header;
    // Only tabs and printable ASCII pass, so other characters must arrive percent-encoded. An
    // empty header passes too and is left to the JSON parser.
    bool visible = std::all_of(header.begin(), header.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == 0x09 || (b >= 0x20 && b <= 0x7E);
    });
    if (!visible)
        return std::unexpected(std::string("Parameter fehlen"));
    std::string decoded = percent_decode(header);
    auto tree = parse_json(decoded);
    // The error is placed in the decoded text, since that is what was parsed.
    if (!tree)
        return std::unexpected(with_place(tree.error(), decoded));
    auto params = read_params<P>(*tree);
    if (!params)
        return std::unexpected(with_place(params.error(), decoded));
    return RawRequest<P>{*request.body, std::move(*params)};
}

// The template's body is in this source file, so each P used elsewhere needs an instantiation
// here.
template std::expected<RawRequest<ScaleParams>, std::string> raw_request<ScaleParams>(const RequestView&);
template std::expected<RawRequest<ExportParams>, std::string> raw_request<ExportParams>(const RequestView&);

} // namespace commands

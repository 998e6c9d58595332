#include "commands/params.h"

#include "counting_iterator.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <iterator>
#include <limits>

namespace commands {
namespace {

constexpr std::size_t max_depth = 128;

// Builds the tree from the parser's events.
class Builder {
public:
    using json = nlohmann::json;
    explicit Builder(const std::size_t* consumed) : m_consumed(consumed) {}

    bool null() { return scalar(JsonValue{}); }
    bool boolean(bool b) {
        JsonValue v;
        v.kind = JsonValue::Kind::Bool;
        v.boolean = b;
        return scalar(std::move(v));
    }
    bool number_integer(json::number_integer_t n) {
        JsonValue v;
        v.kind = n < 0 ? JsonValue::Kind::Integer : JsonValue::Kind::Unsigned;
        v.integer = n;
        v.unsigned_ = n < 0 ? 0 : static_cast<std::uint64_t>(n);
        v.number = static_cast<double>(n);
        return scalar(std::move(v));
    }
    bool number_unsigned(json::number_unsigned_t n) {
        JsonValue v;
        v.kind = JsonValue::Kind::Unsigned;
        v.unsigned_ = n;
        v.number = static_cast<double>(n);
        return scalar(std::move(v));
    }
    bool number_float(json::number_float_t d, const json::string_t&) {
        JsonValue v;
        v.kind = JsonValue::Kind::Float;
        v.number = d;
        return scalar(std::move(v));
    }
    bool string(json::string_t& s) {
        JsonValue v;
        v.kind = JsonValue::Kind::String;
        v.text = std::move(s);
        return scalar(std::move(v));
    }
    bool binary(json::binary_t&) { return fail("unexpected binary value"); }
    bool start_object(std::size_t) { return open(JsonValue::Kind::Object); }
    bool start_array(std::size_t) { return open(JsonValue::Kind::Array); }
    bool key(json::string_t& name) {
        m_stack.back()->members.push_back(JsonMember{std::move(name), *m_consumed, {}});
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error …": keep
        // what went wrong; the place is added in the program's own form.
        std::string message = error.what();
        if (auto colon = message.find(": "); colon != std::string::npos && message.find("parse error") < colon)
            message = message.substr(colon + 2);
        return fail(std::move(message));
    }

    Read<JsonValue> result() && {
        if (m_failure)
            return std::unexpected(std::move(*m_failure));
        return std::move(m_root);
    }

private:
    // The place for the next value: the root, an array's next item or the last key's value.
    JsonValue* slot() {
        if (m_stack.empty())
            return &m_root;
        JsonValue* top = m_stack.back();
        if (top->kind == JsonValue::Kind::Array)
            return &top->items.emplace_back();
        return &top->members.back().value;
    }
    bool scalar(JsonValue v) {
        JsonValue* at = slot();
        v.begin = m_last;
        v.end = *m_consumed;
        m_last = v.end;
        *at = std::move(v);
        return true;
    }
    bool open(JsonValue::Kind kind) {
        if (m_stack.size() >= max_depth)
            return fail("recursion limit exceeded");
        JsonValue* at = slot();
        at->kind = kind;
        at->begin = *m_consumed > 0 ? *m_consumed - 1 : 0;
        m_stack.push_back(at);
        return true;
    }
    bool close() {
        m_stack.back()->end = *m_consumed;
        m_last = *m_consumed;
        m_stack.pop_back();
        return true;
    }
    bool fail(std::string message) {
        if (!m_failure)
            m_failure = ReadFailure{std::move(message), *m_consumed};
        return false;
    }

    const std::size_t* m_consumed;
    std::size_t m_last = 0;
    JsonValue m_root;
    std::vector<JsonValue*> m_stack;
    std::optional<ReadFailure> m_failure;
};

ReadFailure failure_at(const JsonValue& value, std::string message) { return ReadFailure{std::move(message), value.end}; }

ReadFailure invalid_type(const JsonValue& value, std::string_view expected) {
    return failure_at(value, "invalid type: " + describe(value) + ", expected " + std::string(expected));
}

std::string quoted_list(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += i + 1 == names.size() && names.size() == 2 ? " or " : ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

// One field of a record: its key and how to read its value into the record.
template <class R>
struct Field {
    std::string_view key;
    std::optional<ReadFailure> (*read)(const JsonValue&, R&);
};

// A record read from an object (any key order, unknown keys ignored, a key twice is an error) or
// from an array of its values in field order.
template <class R, std::size_t N>
Read<R> read_record(const JsonValue& value, std::string_view name, const std::array<Field<R>, N>& fields) {
    R record{};
    if (value.kind == JsonValue::Kind::Object) {
        std::array<bool, N> seen{};
        for (const JsonMember& member : value.members) {
            for (std::size_t i = 0; i < N; ++i) {
                if (member.key != fields[i].key)
                    continue;
                if (seen[i])
                    return std::unexpected(ReadFailure{"duplicate field `" + member.key + "`", member.key_end});
                seen[i] = true;
                if (auto failed = fields[i].read(member.value, record))
                    return std::unexpected(std::move(*failed));
            }
        }
        for (std::size_t i = 0; i < N; ++i)
            if (!seen[i])
                return std::unexpected(failure_at(value, "missing field `" + std::string(fields[i].key) + "`"));
        return record;
    }
    if (value.kind == JsonValue::Kind::Array) {
        std::string expected = std::string(name) + " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= value.items.size())
                return std::unexpected(
                    failure_at(value, "invalid length " + std::to_string(value.items.size()) + ", expected " + expected));
            if (auto failed = fields[i].read(value.items[i], record))
                return std::unexpected(std::move(*failed));
        }
        if (value.items.size() > N)
            return std::unexpected(failure_at(value, "trailing value in array, expected " + expected));
        return record;
    }
    return std::unexpected(invalid_type(value, name));
}

// One variant of an enum tagged by "kind": its tag and at most one further field.
template <class E>
struct Variant {
    std::string_view tag;
    std::string_view field;   // empty: no field
    std::string_view record;  // what the messages call the variant's fields
    Read<E> (*make)(const JsonValue* field_value);
};

template <class E, std::size_t N>
Read<E> read_tagged(const JsonValue& value, std::string_view enum_name, const std::array<Variant<E>, N>& variants) {
    std::array<std::string_view, N> tags;
    for (std::size_t i = 0; i < N; ++i)
        tags[i] = variants[i].tag;
    auto pick = [&](const JsonValue& tag) -> Read<const Variant<E>*> {
        if (tag.kind != JsonValue::Kind::String)
            return std::unexpected(invalid_type(tag, "variant identifier"));
        for (const auto& v : variants)
            if (v.tag == tag.text)
                return &v;
        return std::unexpected(
            failure_at(tag, "unknown variant `" + tag.text + "`, expected one of " + quoted_list(tags)));
    };
    if (value.kind == JsonValue::Kind::Object) {
        const JsonMember* tag = nullptr;
        for (const JsonMember& member : value.members) {
            if (member.key != "kind")
                continue;
            if (tag)
                return std::unexpected(ReadFailure{"duplicate field `kind`", member.key_end});
            tag = &member;
        }
        if (!tag)
            return std::unexpected(failure_at(value, "missing field `kind`"));
        auto variant = pick(tag->value);
        if (!variant)
            return std::unexpected(variant.error());
        const Variant<E>& chosen = **variant;
        if (chosen.field.empty())
            return chosen.make(nullptr);
        const JsonMember* field = nullptr;
        for (const JsonMember& member : value.members) {
            if (member.key != chosen.field)
                continue;
            if (field)
                return std::unexpected(ReadFailure{"duplicate field `" + member.key + "`", member.key_end});
            field = &member;
        }
        if (!field)
            return std::unexpected(failure_at(value, "missing field `" + std::string(chosen.field) + "`"));
        return chosen.make(&field->value);
    }
    if (value.kind == JsonValue::Kind::Array) {
        if (value.items.empty())
            return std::unexpected(failure_at(value, "missing field `kind`"));
        auto variant = pick(value.items.front());
        if (!variant)
            return std::unexpected(variant.error());
        const Variant<E>& chosen = **variant;
        std::size_t wanted = chosen.field.empty() ? 0 : 1;
        std::size_t given = value.items.size() - 1;
        if (given != wanted)
            return std::unexpected(failure_at(value, "invalid length " + std::to_string(given) + ", expected " +
                                                         std::string(chosen.record) + " with " +
                                                         std::to_string(wanted) +
                                                         (wanted == 1 ? " element" : " elements")));
        return chosen.make(wanted ? &value.items[1] : nullptr);
    }
    return std::unexpected(invalid_type(value, "internally tagged enum " + std::string(enum_name)));
}

template <class T, class F>
std::optional<ReadFailure> into(const Read<T>& read, F&& store) {
    if (!read)
        return read.error();
    store(*read);
    return std::nullopt;
}

const std::array<Variant<ExportTarget>, 3> export_variants{{
    {"copy", "", "unit variant ExportTarget::Copy",
     [](const JsonValue*) -> Read<ExportTarget> { return ExportTarget{ExportTarget::Copy{}}; }},
    {"save", "", "unit variant ExportTarget::Save",
     [](const JsonValue*) -> Read<ExportTarget> { return ExportTarget{ExportTarget::Save{}}; }},
    {"saveAs", "path", "struct variant ExportTarget::SaveAs",
     [](const JsonValue* path) -> Read<ExportTarget> {
         auto text = read_string(*path);
         if (!text)
             return std::unexpected(text.error());
         return ExportTarget{ExportTarget::SaveAs{std::move(*text)}};
     }},
}};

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
    unsigned char low = 0x80, high = 0xBF;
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
        if (static_cast<std::size_t>(i) >= s.size())
            return -i;
        unsigned char c = byte(static_cast<std::size_t>(i));
        unsigned char lo = i == 1 ? low : 0x80;
        unsigned char hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi)
            return -i;
    }
    return need + 1;
}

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

Read<JsonValue> parse_json(std::string_view text) {
    std::size_t consumed = 0;
    Builder builder(&consumed);
    CountingIterator first(text.data(), &consumed);
    CountingIterator last(text.data() + text.size(), nullptr);
    try {
        nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        return std::unexpected(ReadFailure{e.what(), consumed});
    }
    return std::move(builder).result();
}

std::string with_place(const ReadFailure& failure, std::string_view text) {
    std::size_t position = std::min(failure.offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < position; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return failure.message + " at line " + std::to_string(line) + " column " + std::to_string(position - line_start);
}

std::string describe(const JsonValue& value) {
    switch (value.kind) {
    case JsonValue::Kind::Null:
        return "null";
    case JsonValue::Kind::Bool:
        return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Integer:
        return "integer `" + std::to_string(value.integer) + "`";
    case JsonValue::Kind::Unsigned:
        return "integer `" + std::to_string(value.unsigned_) + "`";
    case JsonValue::Kind::Float:
        return "floating point `" + nlohmann::json(value.number).dump() + "`";
    case JsonValue::Kind::String:
        return "string " + nlohmann::json(value.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case JsonValue::Kind::Array:
        return "sequence";
    case JsonValue::Kind::Object:
        return "map";
    }
    return "value";
}

Read<double> read_f64(const JsonValue& value) {
    switch (value.kind) {
    case JsonValue::Kind::Integer:
    case JsonValue::Kind::Unsigned:
    case JsonValue::Kind::Float:
        return value.number;
    default:
        return std::unexpected(invalid_type(value, "f64"));
    }
}

Read<std::uint32_t> read_u32(const JsonValue& value) {
    switch (value.kind) {
    case JsonValue::Kind::Unsigned:
        if (value.unsigned_ <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(value.unsigned_);
        [[fallthrough]];
    case JsonValue::Kind::Integer:
        return std::unexpected(failure_at(value, "invalid value: " + describe(value) + ", expected u32"));
    default:
        return std::unexpected(invalid_type(value, "u32"));
    }
}

Read<std::string> read_string(const JsonValue& value) {
    if (value.kind != JsonValue::Kind::String)
        return std::unexpected(invalid_type(value, "a string"));
    return value.text;
}

Read<std::vector<std::string>> read_strings(const JsonValue& value) {
    if (value.kind != JsonValue::Kind::Array)
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.items.size());
    for (const JsonValue& item : value.items) {
        auto text = read_string(item);
        if (!text)
            return std::unexpected(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

Read<ExportTarget> read_export_target(const JsonValue& value) {
    return read_tagged(value, "ExportTarget", export_variants);
}

Read<ScaleParams> read_scale_params(const JsonValue& value) {
    return read_record(value, "struct ScaleParams", scale_fields);
}

Read<ExportParams> read_export_params(const JsonValue& value) {
    return read_record(value, "struct ExportParams", export_fields);
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '%' && text.size() - i >= 3) {
            unsigned char a = static_cast<unsigned char>(text[i + 1]);
            unsigned char b = static_cast<unsigned char>(text[i + 2]);
            int value = -1;
            if (hex_digit(a) >= 0 && hex_digit(b) >= 0)
                value = hex_digit(a) * 16 + hex_digit(b);
            else if (a == '+' && hex_digit(b) >= 0)
                value = hex_digit(b);
            if (value >= 0) {
                bytes.push_back(static_cast<char>(value));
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
    bool visible = std::all_of(header.begin(), header.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == 0x09 || (b >= 0x20 && b <= 0x7E);
    });
    if (!visible)
        return std::unexpected(std::string("Parameter fehlen"));
    std::string decoded = percent_decode(header);
    auto tree = parse_json(decoded);
    if (!tree)
        return std::unexpected(with_place(tree.error(), decoded));
    auto params = read_params<P>(*tree);
    if (!params)
        return std::unexpected(with_place(params.error(), decoded));
    return RawRequest<P>{*request.body, std::move(*params)};
}

template std::expected<RawRequest<ScaleParams>, std::string> raw_request<ScaleParams>(const RequestView&);
template std::expected<RawRequest<ExportParams>, std::string> raw_request<ExportParams>(const RequestView&);

} // namespace commands

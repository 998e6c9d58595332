#pragma once

#include "json/tree.h"

#include <array>
#include <span>
#include <string>
#include <string_view>

// The two shapes the pages' arguments take, read from the tree: a record (an object by key or an
// array in field order) and an enum tagged by "kind" (an object, or an array starting with the tag).
namespace json_read {

// "`a`, `b`, `c`", or "`a` or `b`" for two.
[[nodiscard]] inline std::string quoted_list(std::span<const std::string_view> names) {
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
        for (const JsonMember& m : value.members) {
            for (std::size_t i = 0; i < N; ++i) {
                if (m.key != fields[i].key)
                    continue;
                if (seen[i])
                    return std::unexpected(ReadFailure{duplicate_field(m.key), m.key_end});
                seen[i] = true;
                if (auto failed = fields[i].read(m.value, record))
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
    std::string_view field;  // empty: no field
    std::string_view length; // what an array of the wrong length is told it should be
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
        return std::unexpected(failure_at(tag, "unknown variant `" + tag.text + "`, expected one of " + quoted_list(tags)));
    };
    if (value.kind == JsonValue::Kind::Object) {
        auto tag = member(value, "kind");
        if (!tag)
            return std::unexpected(tag.error());
        if (!*tag)
            return std::unexpected(failure_at(value, "missing field `kind`"));
        auto variant = pick(**tag);
        if (!variant)
            return std::unexpected(variant.error());
        const Variant<E>& chosen = **variant;
        if (chosen.field.empty())
            return chosen.make(nullptr);
        auto field = member(value, chosen.field);
        if (!field)
            return std::unexpected(field.error());
        if (!*field)
            return std::unexpected(failure_at(value, "missing field `" + std::string(chosen.field) + "`"));
        return chosen.make(*field);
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
            return std::unexpected(
                failure_at(value, "invalid length " + std::to_string(given) + ", expected " + std::string(chosen.length)));
        return chosen.make(wanted ? &value.items[1] : nullptr);
    }
    return std::unexpected(invalid_type(value, "internally tagged enum " + std::string(enum_name)));
}

} // namespace json_read

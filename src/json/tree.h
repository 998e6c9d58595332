#pragma once

#include "json/events.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A parsed JSON value that remembers where each part ended in the text and keeps a key given
// twice, so that the readers over it can refuse duplicates and name the place of a failure.
namespace json_read {

struct JsonMember;

// One parsed JSON value. `end` is the offset just past it in the text, `begin` that of its first
// character, so that a reader's error can name the place where reading stopped.
struct JsonValue {
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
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

// Parses one JSON value surrounded by nothing but JSON white space. Nesting deeper than max_depth is refused.
[[nodiscard]] Read<JsonValue> parse_json(std::string_view text);

// The first key given twice in one object, anywhere in the value, in the order of the text.
[[nodiscard]] std::optional<ReadFailure> first_duplicate(const JsonValue& value);

// The member's value under the key, or none; the key given twice is a failure at its second place.
[[nodiscard]] Read<const JsonValue*> member(const JsonValue& object, std::string_view key);

// The same value as nlohmann's tree (a key given twice keeps its last value).
[[nodiscard]] nlohmann::json to_nlohmann(const JsonValue& value);

// "null", "integer `3`", "string \"x\"", "sequence", "map": what a reader found.
[[nodiscard]] std::string describe(const JsonValue& value);

// The failure at the end of the value.
[[nodiscard]] ReadFailure failure_at(const JsonValue& value, std::string message);
// "invalid type: <what was found>, expected <expected>" at the end of the value.
[[nodiscard]] ReadFailure invalid_type(const JsonValue& value, std::string_view expected);

[[nodiscard]] Read<double> read_f64(const JsonValue& value);
[[nodiscard]] Read<std::uint32_t> read_u32(const JsonValue& value);
[[nodiscard]] Read<std::string> read_string(const JsonValue& value);
[[nodiscard]] Read<std::vector<std::string>> read_strings(const JsonValue& value);

} // namespace json_read

// The parsed tree: built from the parser's events, and the readers of its scalars.

#include "json/tree.h"

#include <limits>
#include <set>

namespace json_read {
namespace {

// Builds the tree from the parser's events.
class Builder final : public Events {
public:
    bool null() override { return scalar(JsonValue{}); }
    bool boolean(bool b) override {
        JsonValue v;
        v.kind = JsonValue::Kind::Boolean;
        v.boolean = b;
        return scalar(std::move(v));
    }
    // A number that isn't negative is filed as Unsigned whichever event delivers it, so readers
    // need only one case for it: 5 gives Unsigned with unsigned_ 5, while -3 gives Integer with
    // unsigned_ left at 0. The double is filled in both cases because read_f64 looks at nothing
    // else.
    bool number_integer(number_integer_t n) override {
        JsonValue v;
        v.kind = n < 0 ? JsonValue::Kind::Integer : JsonValue::Kind::Unsigned;
        v.integer = n;
        v.unsigned_ = n < 0 ? 0 : static_cast<std::uint64_t>(n);
        v.number = static_cast<double>(n);
        return scalar(std::move(v));
    }
    bool number_unsigned(number_unsigned_t n) override {
        JsonValue v;
        v.kind = JsonValue::Kind::Unsigned;
        v.unsigned_ = n;
        v.number = static_cast<double>(n);
        return scalar(std::move(v));
    }
    bool number_float(number_float_t d, const string_t&) override {
        JsonValue v;
        v.kind = JsonValue::Kind::Float;
        v.number = d;
        return scalar(std::move(v));
    }
    bool string(string_t& s) override {
        JsonValue v;
        v.kind = JsonValue::Kind::String;
        v.text = std::move(s);
        return scalar(std::move(v));
    }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }
    // The member goes in with a default (null) value, which slot() hands out when the value's own
    // event arrives. A repeated key is appended like any other, so the duplicate checks can still
    // see it.
    bool key(string_t& name) override {
        m_stack.back()->members.push_back(JsonMember{std::move(name), offset(), {}});
        return true;
    }

    // Moves the tree out, so it is called on an expiring builder, once parsing has succeeded.
    JsonValue take() && { return std::move(m_root); }

private:
    bool open(Container container) override {
        JsonValue* at = slot();
        // The kind must be set before the next event, as slot() reads it to choose between items
        // and members.
        at->kind = container == Container::Object ? JsonValue::Kind::Object : JsonValue::Kind::Array;
        // The offset is already past the opening bracket, so one is taken off: offset 1 gives
        // begin 0. The test keeps an offset of 0 from wrapping round.
        at->begin = offset() > 0 ? offset() - 1 : 0;
        m_stack.push_back(at);
        return true;
    }
    bool close() override {
        m_stack.back()->end = offset();
        m_last = offset();
        m_stack.pop_back();
        return true;
    }
    // The place for the next value: the root, an array's next item or the last key's value.
    JsonValue* slot() {
        if (m_stack.empty())
            return &m_root;
        JsonValue* top = m_stack.back();
        if (top->kind == JsonValue::Kind::Array)
            return &top->items.emplace_back();
        // Relies on key() having just appended the member this value belongs to.
        return &top->members.back().value;
    }
    bool scalar(JsonValue v) {
        JsonValue* at = slot();
        v.begin = m_last;
        v.end = offset();
        m_last = v.end;
        *at = std::move(v);
        return true;
    }

    std::size_t m_last = 0;
    JsonValue m_root;
    // The open containers, outermost first, as pointers into m_root. They stay valid because only
    // the innermost one grows: a reallocation of its items or members moves finished children,
    // never a container that is still on the stack.
    std::vector<JsonValue*> m_stack;
};

} // namespace

Read<JsonValue> parse_json(std::string_view text) {
    Builder builder;
    if (auto failed = parse(text, builder))
        return std::unexpected(std::move(*failed));
    return std::move(builder).take();
}

// Walks depth first and checks a key before going into its value, so the earliest repeat in the
// text wins: {"a":{"b":1,"b":2},"a":3} reports the inner "b".
std::optional<ReadFailure> first_duplicate(const JsonValue& value) {
    if (value.kind == JsonValue::Kind::Array) {
        for (const JsonValue& item : value.items)
            if (auto found = first_duplicate(item))
                return found;
    } else if (value.kind == JsonValue::Kind::Object) {
        // One set per object, so the same key in nested or sibling objects is no duplicate. The
        // views point into the members' keys, which outlive the set.
        std::set<std::string_view> seen;
        for (const JsonMember& m : value.members) {
            if (!seen.insert(m.key).second)
                return ReadFailure{duplicate_field(m.key), m.key_end};
            if (auto found = first_duplicate(m.value))
                return found;
        }
    }
    return std::nullopt;
}

// The search goes on after a match, since stopping there would miss a second one. A missing key is
// a success holding a null pointer, which callers test separately from the error. The pointer
// refers into `object` and lasts only as long as it does.
Read<const JsonValue*> member(const JsonValue& object, std::string_view key) {
    const JsonValue* found = nullptr;
    for (const JsonMember& m : object.members) {
        if (m.key != key)
            continue;
        if (found)
            return std::unexpected(ReadFailure{duplicate_field(key), m.key_end});
        found = &m.value;
    }
    return found;
}

nlohmann::json to_nlohmann(const JsonValue& value) {
    switch (value.kind) {
    case JsonValue::Kind::Null: return nullptr;
    case JsonValue::Kind::Boolean: return value.boolean;
    case JsonValue::Kind::Integer: return value.integer;
    case JsonValue::Kind::Unsigned: return value.unsigned_;
    case JsonValue::Kind::Float: return value.number;
    case JsonValue::Kind::String: return value.text;
    case JsonValue::Kind::Array: {
        // Starts as an explicit array, because a default nlohmann value is null and an empty array
        // would turn into that.
        nlohmann::json out = nlohmann::json::array();
        for (const JsonValue& item : value.items)
            out.push_back(to_nlohmann(item));
        return out;
    }
    case JsonValue::Kind::Object: {
        nlohmann::json out = nlohmann::json::object();
        for (const JsonMember& m : value.members)
            out[m.key] = to_nlohmann(m.value);
        return out;
    }
    }
    return nullptr;
}

std::string describe(const JsonValue& value) {
    switch (value.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Integer: return "integer `" + std::to_string(value.integer) + "`";
    case JsonValue::Kind::Unsigned: return "integer `" + std::to_string(value.unsigned_) + "`";
    // nlohmann's dump writes 1.5 as 1.5, where std::to_string would pad it to 1.500000.
    case JsonValue::Kind::Float: return "floating point `" + nlohmann::json(value.number).dump() + "`";
    case JsonValue::Kind::String:
        // The dump adds the quotes and escapes. With the replace handler, invalid UTF-8 becomes a
        // replacement character; the default handler would throw while an error message is being
        // built.
        return "string " + nlohmann::json(value.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
    }
    return "value";
}

ReadFailure failure_at(const JsonValue& value, std::string message) { return ReadFailure{std::move(message), value.end}; }

ReadFailure invalid_type(const JsonValue& value, std::string_view expected) {
    return failure_at(value, "invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Read<double> read_f64(const JsonValue& value) {
    switch (value.kind) {
    case JsonValue::Kind::Integer:
    case JsonValue::Kind::Unsigned:
    // Integers beyond 2^53 may already have been rounded when the tree was built.
    case JsonValue::Kind::Float: return value.number;
    default: return std::unexpected(invalid_type(value, "f64"));
    }
}

Read<std::uint32_t> read_u32(const JsonValue& value) {
    switch (value.kind) {
    case JsonValue::Kind::Unsigned:
        if (value.unsigned_ <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(value.unsigned_);
        // 4294967295 is still returned above; 4294967296 falls through and is reported like a
        // negative number, as an invalid value and not an invalid type. A float such as 3.0 takes
        // the default branch, even though it is whole.
        [[fallthrough]];
    case JsonValue::Kind::Integer:
        return std::unexpected(failure_at(value, "invalid value: " + describe(value) + ", expected u32"));
    default: return std::unexpected(invalid_type(value, "u32"));
    }
}

Read<std::string> read_string(const JsonValue& value) {
    if (value.kind != JsonValue::Kind::String)
        return std::unexpected(invalid_type(value, "a string"));
    return value.text;
}

// Stops at the first item that isn't a string and passes on that item's failure, so the position
// is the item's end and not the array's. An empty array gives an empty vector.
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

} // namespace json_read

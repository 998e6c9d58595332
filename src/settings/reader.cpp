// Reading the settings' JSON form: the rules checked as the parser's events arrive, so that an
// error names the place where reading stopped, and the same rules for a value already parsed.

#include "settings/fields.h"

#include "json/events.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace settings {
namespace {

using namespace detail;

// One JSON scalar as the SAX interface delivers it.
using Scalar = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;

std::string describe(const Scalar& value) {
    struct Visitor {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
        std::string operator()(std::int64_t n) const { return "integer `" + std::to_string(n) + "`"; }
        std::string operator()(std::uint64_t n) const { return "integer `" + std::to_string(n) + "`"; }
        // Going through the JSON library prints 1.5 as 1.5, where std::to_string would give
        // 1.500000. Strings take the same way below, which adds the quotes and escapes.
        std::string operator()(double d) const { return "floating point `" + nlohmann::json(d).dump() + "`"; }
        std::string operator()(const std::string& s) const { return "string " + nlohmann::json(s).dump(); }
    };
    return std::visit(Visitor{}, value);
}

// Reads a Settings from SAX events: the rules of the JSON form, checked as the events arrive so
// that an error names the place where reading stopped.
class Reader final : public json_read::Events {
  public:
    // The SAX interface; containers arrive through open and close once the base counted them.
    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(std::int64_t{value}); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(std::uint64_t{value}); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(double{value}); }
    bool string(string_t& value) override { return scalar(std::move(value)); }
    bool binary(binary_t&) override { return fail("invalid type: bytes"); }
    bool key(string_t& name) override;

    // The walker of parsed values skips unknown members without descending into them.
    [[nodiscard]] bool next_is_skipped() const {
        return !m_frames.empty() && m_frames.back().kind == Frame::Kind::Record &&
               m_frames.back().skip_pending;
    }

    // The settings read, or the first failure; its place is the caller's to add.
    [[nodiscard]] json_read::Read<Settings> result() {
        // The failure comes first, since a read can fail after the outermost value was complete,
        // as with trailing characters. On success the settings are moved out, so this is called
        // once, at the end.
        if (failure())
            return std::unexpected(*failure());
        if (!m_done)
            return std::unexpected(json_read::ReadFailure{"EOF while parsing a value", 0});
        return std::move(m_settings);
    }

  private:
    // One open container. Record fills the struct target points to, Enum is the object form of an
    // enum value, such as {"png": null}, and Skip covers an unknown member's containers. Which of
    // the other fields matter depends on the kind.
    struct Frame {
        enum class Kind { Record, Enum, Skip };
        Kind kind = Kind::Skip;
        Slot target{static_cast<bool*>(nullptr)};
        bool array = false;
        // Position of the next element when a record is given as an array.
        std::size_t next = 0;
        // One bit per key already met in this record, by its position in the field rows.
        std::uint32_t seen = 0;
        // The member whose key has been read and whose value is due; skip_pending is the same
        // state for an unknown key.
        std::optional<std::size_t> pending;
        bool skip_pending = false;
        std::size_t members = 0;
        // The enumerator named by the key, held here until the object closes.
        std::size_t chosen = 0;
        std::size_t skip_depth = 0;
    };

    // What the innermost open container accepts as its next value: a member to fill, something to
    // ignore, the null inside an enum object, or nothing because reading has failed.
    struct Want {
        enum class Kind { Slot, Skip, Unit, Error } kind;
        Slot slot{static_cast<bool*>(nullptr)};
    };

    // Both scalar and open ask this before they look at the value. It changes no frame; complete
    // moves the state on once the value has been taken.
    Want want() {
        if (m_frames.empty()) {
            if (m_done)
                return fail_want("trailing characters");
            return {Want::Kind::Slot, &m_settings};
        }
        Frame& top = m_frames.back();
        switch (top.kind) {
        case Frame::Kind::Skip:
            return {Want::Kind::Skip};
        case Frame::Kind::Enum:
            return {Want::Kind::Unit};
        case Frame::Kind::Record:
            break;
        }
        if (top.array) {
            // Checked before field_of, which indexes the rows unchecked. A fourth element for
            // afterCapture finds next at 3 of 3 fields and reports invalid length 4. A shorter
            // array is accepted and leaves the remaining members as they were.
            if (top.next >= field_count(top.target))
                return fail_want("invalid length " + std::to_string(top.next + 1) +
                                 ", expected fewer elements in array");
            return {Want::Kind::Slot, field_of(top.target, top.next)};
        }
        if (top.skip_pending)
            return {Want::Kind::Skip};
        if (top.pending)
            return {Want::Kind::Slot, field_of(top.target, *top.pending)};
        return fail_want("expected a key");
    }

    Want fail_want(std::string message) {
        fail(std::move(message));
        return {Want::Kind::Error};
    }

    // The value the top frame waited for is complete.
    void complete() {
        // With no frame left the outermost value has ended, and any further value is reported as
        // trailing characters.
        if (m_frames.empty()) {
            m_done = true;
            return;
        }
        Frame& top = m_frames.back();
        if (top.kind == Frame::Kind::Record) {
            if (top.array)
                ++top.next;
            // Clearing both marks makes the next value in an object wait for its own key.
            top.pending.reset();
            top.skip_pending = false;
        }
    }

    bool scalar(Scalar value) {
        Want w = want();
        switch (w.kind) {
        case Want::Kind::Error:
            return false;
        case Want::Kind::Skip:
            // A scalar directly under an unknown key finishes that member. Inside a Skip frame it
            // is just one part of a larger ignored value, and the member ends when that frame
            // closes.
            if (m_frames.back().kind != Frame::Kind::Skip)
                complete();
            return true;
        case Want::Kind::Unit:
            // The key has already chosen the enumerator, so the value beside it must be null.
            // Nothing is completed here, because close stores the enumerator and completes the
            // member.
            if (!std::holds_alternative<std::nullptr_t>(value))
                return fail("invalid type: " + describe(value) + ", expected unit");
            return true;
        case Want::Kind::Slot:
            break;
        }
        bool ok = std::visit(
            [&](auto* p) -> bool {
                using T = std::remove_pointer_t<decltype(p)>;
                if constexpr (std::is_same_v<T, bool>) {
                    if (auto* b = std::get_if<bool>(&value)) {
                        *p = *b;
                        return true;
                    }
                } else if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                                     std::is_same_v<T, std::optional<std::filesystem::path>>) {
                    if (std::holds_alternative<std::nullptr_t>(value)) {
                        // For an optional member null is a value: it clears what was there, unlike
                        // an absent key, which leaves the member alone.
                        p->reset();
                        return true;
                    }
                    if (auto* s = std::get_if<std::string>(&value)) {
                        // The text is moved out of value, so the branch returns at once and never
                        // reaches the error below, which would describe an emptied string.
                        p->emplace(std::move(*s));
                        return true;
                    }
                } else if constexpr (is_enum<T>) {
                    if (auto* s = std::get_if<std::string>(&value)) {
                        if (auto e = enum_from<T>(*s)) {
                            *p = *e;
                            return true;
                        }
                        return fail("unknown variant `" + *s + "`, expected " + allowed_values<T>());
                    }
                }
                // Also reached when a scalar stands where a record belongs: true for hotkeys gives
                // expected struct Hotkeys.
                return fail("invalid type: " + describe(value) + ", expected " + expected_text(p));
            },
            w.slot);
        if (!ok)
            return false;
        complete();
        return true;
    }

    bool open(Container container) override {
        const bool object = container == Container::Object;
        Want w = want();
        switch (w.kind) {
        case Want::Kind::Error:
            return false;
        case Want::Kind::Skip:
            // One Skip frame serves a whole ignored value, however deep. For an unknown key
            // holding [[1]] the depth goes 1, 2, then back to 1 and 0, where close removes the
            // frame.
            if (m_frames.back().kind == Frame::Kind::Skip)
                ++m_frames.back().skip_depth;
            else
                m_frames.push_back(Frame{.kind = Frame::Kind::Skip, .skip_depth = 1});
            return true;
        case Want::Kind::Unit:
            return fail(std::string("invalid type: ") + (object ? "map" : "sequence") + ", expected unit");
        case Want::Kind::Slot:
            break;
        }
        // Visits w's own copy of the slot, so p stays valid when push_back moves the frames.
        return std::visit(
            [&](auto* p) -> bool {
                using T = std::remove_pointer_t<decltype(p)>;
                if constexpr (is_record<T>) {
                    m_frames.push_back(Frame{.kind = Frame::Kind::Record, .target = p, .array = !object});
                    return true;
                } else if constexpr (is_enum<T>) {
                    // An enum may be written as a string or a single-key object; an array falls
                    // through to the error.
                    if (object) {
                        m_frames.push_back(Frame{.kind = Frame::Kind::Enum, .target = p});
                        return true;
                    }
                }
                return fail(std::string("invalid type: ") + (object ? "map" : "sequence") + ", expected " +
                            expected_text(p));
            },
            w.slot);
    }

    // Ends the innermost container. A record needs no check here: missing keys keep the values
    // m_settings started with.
    bool close() override {
        Frame& top = m_frames.back();
        switch (top.kind) {
        case Frame::Kind::Skip:
            if (--top.skip_depth > 0)
                return true;
            break;
        case Frame::Kind::Enum: {
            bool ok = std::visit(
                [&](auto* p) -> bool {
                    using T = std::remove_pointer_t<decltype(p)>;
                    if constexpr (is_enum<T>) {
                        // An empty object names no enumerator, so chosen would still be its
                        // initial 0 and pick the first one unasked.
                        if (top.members == 0)
                            return fail("invalid type: empty map, expected enum " +
                                        std::string(EnumInfo<T>::type));
                        *p = static_cast<T>(top.chosen);
                    }
                    return true;
                },
                top.target);
            if (!ok)
                return false;
            break;
        }
        case Frame::Kind::Record:
            break;
        }
        // Popped before complete runs, so that complete marks the value as done in the enclosing
        // record, or ends the read if there is none.
        m_frames.pop_back();
        complete();
        return true;
    }

    // The frames' targets point into this object, so it must stay in place while containers are
    // open.
    Settings m_settings;
    std::vector<Frame> m_frames;
    bool m_done = false;
};

bool Reader::key(string_t& name) {
    if (m_frames.empty())
        return fail("expected a value");
    Frame& top = m_frames.back();
    switch (top.kind) {
    // Keys inside an ignored value are not looked up, so known names and repeats there have no
    // effect.
    case Frame::Kind::Skip:
        return true;
    case Frame::Kind::Enum:
        return std::visit(
            [&](auto* p) -> bool {
                using T = std::remove_pointer_t<decltype(p)>;
                if constexpr (is_enum<T>) {
                    // Rejects a second key even if it repeats the first.
                    if (top.members > 0)
                        return fail("invalid length, expected map with a single key for enum " +
                                    std::string(EnumInfo<T>::type));
                    auto value = enum_from<T>(name);
                    if (!value)
                        return fail("unknown variant `" + name + "`, expected variant identifier " +
                                    allowed_values<T>());
                    top.chosen = static_cast<std::size_t>(*value);
                    ++top.members;
                }
                return true;
            },
            top.target);
    case Frame::Kind::Record:
        break;
    }
    auto index = field_index(top.target, name);
    // An unknown key is not an error and is not recorded, so it may also occur more than once.
    if (!index) {
        top.skip_pending = true;
        return true;
    }
    // saveFormat is at position 2, so its bit is 4. The test comes before the value is read, so a
    // repeated key fails whatever either value is.
    if (top.seen & (1u << *index))
        return fail(json_read::duplicate_field(name));
    top.seen |= 1u << *index;
    top.pending = *index;
    return true;
}

// Feeds a parsed value to the reader as if it were being read from text.
template <class J> bool walk(const J& value, Reader& reader) {
    // A single null stands in for the whole ignored value. It clears skip_pending through scalar,
    // so the next key finds the record ready.
    if (reader.next_is_skipped())
        return reader.null();
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return reader.null();
    case nlohmann::json::value_t::boolean:
        return reader.boolean(value.template get<bool>());
    case nlohmann::json::value_t::number_integer:
        return reader.number_integer(value.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return reader.number_unsigned(value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return reader.number_float(value.template get<double>(), {});
    case nlohmann::json::value_t::string: {
        // The reader moves from the string it is given, and value is const, so it gets a copy; the
        // same goes for the key names below.
        std::string s = value.template get<std::string>();
        return reader.string(s);
    }
    case nlohmann::json::value_t::object: {
        if (!reader.start_object(value.size()))
            return false;
        // Members come in the container's order, sorted by key for json and as inserted for
        // ordered_json, so with several errors the one reported can differ between the two.
        for (const auto& [k, v] : value.items()) {
            std::string name = k;
            if (!reader.key(name) || !walk(v, reader))
                return false;
        }
        return reader.end_object();
    }
    case nlohmann::json::value_t::array:
        if (!reader.start_array(value.size()))
            return false;
        for (const auto& v : value)
            if (!walk(v, reader))
                return false;
        return reader.end_array();
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        break;
    }
    // Binary and discarded values have no place in the settings; both end in the reader's bytes
    // error.
    nlohmann::json::binary_t none;
    return reader.binary(none);
}

template <class J> std::expected<Settings, std::string> read_value(const J& value) {
    Reader reader;
    // The returned bool can be ignored, as result reports the failure. Its place is dropped too,
    // since a parsed value has no text to point into.
    walk(value, reader);
    auto read = reader.result();
    if (!read)
        return std::unexpected(std::move(read.error().message));
    return std::move(*read);
}

} // namespace

std::expected<Settings, std::string> from_text(std::string_view text) {
    Reader reader;
    (void)json_read::parse(text, reader);
    auto read = reader.result();
    // The failure's place is worked out against text, so this must be the same text that was
    // parsed.
    if (!read)
        return std::unexpected(json_read::with_place(read.error(), text));
    return std::move(*read);
}

std::expected<Settings, std::string> from_value(const nlohmann::json& value) {
    return read_value(value);
}

std::expected<Settings, std::string> from_value(const nlohmann::ordered_json& value) {
    return read_value(value);
}

} // namespace settings

/*
 * Converts settings to and from JSON and keeps the current ones in memory and on disk. Reader
 * takes SAX events, either from the text parser in from_text or from walk over a parsed value in
 * from_value, so both inputs follow the same rules. It finds the field for a value by position:
 * the key tables and the field functions share one index, and a Slot carries the typed pointer.
 * Store::load falls back to defaults when the file cannot be used and remembers to keep that file;
 * Store::set writes a temporary file, renames it into place and then changes the copy in memory.
 */
#include "settings.h"

#include "counting_iterator.h"
#include "framework/log.h"
#include "framework/utf8.h"
#include "framework/write_all.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace settings {
namespace {

constexpr std::string_view log_target = "pixmora_lib::settings";

// Deeper nesting than this is refused, also inside a skipped value.
constexpr std::size_t max_depth = 128;

// Ties an enum to its JSON names. The position in values is the enumerator's numeric value, so the
// two must keep the same order; enum_name and enum_from convert by that index alone.
template <class E> struct EnumInfo;
template <> struct EnumInfo<SaveFormat> {
    static constexpr std::string_view type = "SaveFormat";
    static constexpr std::array<std::string_view, 2> values = {"png", "auto"};
};
template <> struct EnumInfo<AreaOpens> {
    static constexpr std::string_view type = "AreaOpens";
    static constexpr std::array<std::string_view, 2> values = {"editor", "thumbnail"};
};
template <> struct EnumInfo<ThumbnailClosing> {
    static constexpr std::string_view type = "ThumbnailClosing";
    static constexpr std::array<std::string_view, 2> values = {"manual", "automatic"};
};
template <> struct EnumInfo<CursorCapture> {
    static constexpr std::string_view type = "CursorCapture";
    static constexpr std::array<std::string_view, 3> values = {"auto", "include", "exclude"};
};
template <> struct EnumInfo<ColorFormat> {
    static constexpr std::string_view type = "ColorFormat";
    static constexpr std::array<std::string_view, 4> values = {"hex", "rgb", "cssRgba", "oklch"};
};

template <class E> std::string_view enum_name(E value) {
    return EnumInfo<E>::values[static_cast<std::size_t>(value)];
}

// The comparison is exact, case included: "png" gives the enumerator with value 0, "Png" gives
// nothing.
template <class E> std::optional<E> enum_from(std::string_view text) {
    const auto& values = EnumInfo<E>::values;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] == text)
            return static_cast<E>(i);
    return std::nullopt;
}

// Puts " or " before the last name and ", " before the ones between, so three names read as auto,
// include or exclude, with backticks around each.
template <class E> std::string allowed_values() {
    std::string out;
    const auto& values = EnumInfo<E>::values;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += i + 1 == values.size() ? " or " : ", ";
        out += '`';
        out += values[i];
        out += '`';
    }
    return out;
}

// A key's index here selects the member in field, gives its bit in Frame::seen and is its place
// when the settings come as an array. A new key needs the same index in the switch below, and the
// mask has room for 32.
constexpr std::array<std::string_view, 16> settings_keys = {
    "hotkeys",      "saveFolder",       "saveFormat",       "downscaleOnSave",     "afterCapture",
    "areaOpens",    "thumbnailClosing", "captureCursor",    "ocrRemoveLineBreaks", "escCopies",
    "escSaves",     "alwaysOnTop",      "preferActualSize", "colorFormat",         "launchAtLogin",
    "welcomeShown",
};
constexpr std::array<std::string_view, 7> hotkeys_keys = {
    "fullscreen", "area", "repeatArea", "anyWindow", "activeWindow", "ocr", "showApp",
};
constexpr std::array<std::string_view, 3> after_capture_keys = {"show", "copy", "save"};

// Where a value read from JSON goes.
using Slot = std::variant<bool*, std::optional<std::string>*, std::optional<std::filesystem::path>*,
                          SaveFormat*, AreaOpens*, ThumbnailClosing*, CursorCapture*, ColorFormat*, Settings*,
                          Hotkeys*, AfterCapture*>;

// The cases follow settings_keys. The default serves index 15, the last key, so a key added
// without a case of its own would be written to welcome_shown.
Slot field(Settings& s, std::size_t index) {
    switch (index) {
    case 0:
        return &s.hotkeys;
    case 1:
        return &s.custom_save_folder;
    case 2:
        return &s.save_format;
    case 3:
        return &s.downscale_on_save;
    case 4:
        return &s.after_capture;
    case 5:
        return &s.area_opens;
    case 6:
        return &s.thumbnail_closing;
    case 7:
        return &s.capture_cursor;
    case 8:
        return &s.ocr_remove_line_breaks;
    case 9:
        return &s.esc_copies;
    case 10:
        return &s.esc_saves;
    case 11:
        return &s.always_on_top;
    case 12:
        return &s.prefer_actual_size;
    case 13:
        return &s.color_format;
    case 14:
        return &s.launch_at_login;
    default:
        return &s.welcome_shown;
    }
}

// Follows hotkeys_keys in the same way; the default serves index 6.
Slot field(Hotkeys& h, std::size_t index) {
    switch (index) {
    case 0:
        return &h.fullscreen;
    case 1:
        return &h.area;
    case 2:
        return &h.repeat_area;
    case 3:
        return &h.any_window;
    case 4:
        return &h.active_window;
    case 5:
        return &h.ocr;
    default:
        return &h.show_app;
    }
}

// Follows after_capture_keys; the default serves index 2.
Slot field(AfterCapture& a, std::size_t index) {
    switch (index) {
    case 0:
        return &a.show;
    case 1:
        return &a.copy;
    default:
        return &a.save;
    }
}

// The types read as a group of members; the other slots are single values. The else branches of
// record_keys and record_name rely on this set of three.
template <class R>
constexpr bool is_record =
    std::is_same_v<R, Settings> || std::is_same_v<R, Hotkeys> || std::is_same_v<R, AfterCapture>;
template <class R> constexpr bool is_enum = std::is_enum_v<R>;

template <class R> std::span<const std::string_view> record_keys() {
    if constexpr (std::is_same_v<R, Settings>)
        return settings_keys;
    else if constexpr (std::is_same_v<R, Hotkeys>)
        return hotkeys_keys;
    else
        return after_capture_keys;
}

template <class R> std::string_view record_name() {
    if constexpr (std::is_same_v<R, Settings>)
        return "struct Settings";
    else if constexpr (std::is_same_v<R, Hotkeys>)
        return "struct Hotkeys";
    else
        return "struct AfterCapture";
}

// A slot that is no record gives an empty list. The reader asks only for the targets of Record
// frames, which open fills with records.
std::span<const std::string_view> keys_of(const Slot& record) {
    return std::visit(
        [](auto* p) -> std::span<const std::string_view> {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (is_record<T>)
                return record_keys<T>();
            else
                return {};
        },
        record);
}

// Recovers the record's type from the pointer and returns a pointer to the member at that index,
// so the later write stays typed.
Slot field_of(const Slot& record, std::size_t index) {
    return std::visit(
        [index](auto* p) -> Slot {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (is_record<T>)
                return field(*p, index);
            else
                return p;
        },
        record);
}

// Words the second half of a type error. Texts and paths share the last branch, as both are
// written as JSON strings.
std::string expected_text(const Slot& slot) {
    return std::visit(
        [](auto* p) -> std::string {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (std::is_same_v<T, bool>)
                return "a boolean";
            else if constexpr (is_record<T>)
                return std::string(record_name<T>());
            else if constexpr (is_enum<T>)
                return "enum " + std::string(EnumInfo<T>::type);
            else
                return "a string";
        },
        slot);
}

// One JSON scalar as the SAX interface delivers it.
using Scalar = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;

// Words the first half of a type error. The dump calls quote and escape a text and keep a fraction
// visible, so 1.0 is shown as 1.0 and not as 1.
std::string describe(const Scalar& value) {
    struct Visitor {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
        std::string operator()(std::int64_t n) const { return "integer `" + std::to_string(n) + "`"; }
        std::string operator()(std::uint64_t n) const { return "integer `" + std::to_string(n) + "`"; }
        std::string operator()(double d) const { return "floating point `" + nlohmann::json(d).dump() + "`"; }
        std::string operator()(const std::string& s) const { return "string " + nlohmann::json(s).dump(); }
    };
    return std::visit(Visitor{}, value);
}

// Reads a Settings from SAX events: the rules of the JSON form, checked as the events arrive so
// that an error names the place where reading stopped.
class Reader {
  public:
    using json = nlohmann::json;

    // The text is only viewed and must outlive the reader. A null consumed means that the values
    // come from walk, and then errors carry no place.
    Reader(std::string_view text, const std::size_t* consumed) : m_text(text), m_consumed(consumed) {}

    // The SAX interface.
    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(json::number_integer_t value) { return scalar(std::int64_t{value}); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(std::uint64_t{value}); }
    bool number_float(json::number_float_t value, const json::string_t&) { return scalar(double{value}); }
    bool string(json::string_t& value) { return scalar(std::move(value)); }
    bool binary(json::binary_t&) { return fail("invalid type: bytes"); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool key(json::string_t& name);
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
        // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 2: what";
        // keep "what" and put the place at the end, as for the other errors.
        std::string message = error.what();
        if (auto at = message.find("parse error"); at != std::string::npos) {
            if (auto colon = message.find(": ", at); colon != std::string::npos)
                message.erase(0, colon + 2);
        }
        // The parser reports the place of a syntax error itself, and that takes precedence over
        // the count of characters consumed.
        m_position_override = position;
        return fail(message);
    }

    // The walker of parsed values skips unknown members without descending into them.
    [[nodiscard]] bool next_is_skipped() const {
        return !m_frames.empty() && m_frames.back().kind == Frame::Kind::Record &&
               m_frames.back().skip_pending;
    }

    // Call it once, after the last event, because it moves the settings out. A recorded error
    // comes before a half-filled result, and m_done rejects input that ended before the root value
    // was complete.
    [[nodiscard]] std::expected<Settings, std::string> result() {
        if (!m_error.empty())
            return std::unexpected(m_error);
        if (!m_done)
            return std::unexpected(std::string("EOF while parsing a value"));
        return std::move(m_settings);
    }
    [[nodiscard]] const std::string& error() const { return m_error; }

  private:
    // One open container. A Record frame fills the members of target, an Enum frame reads a map
    // with a variant as its single key, and a Skip frame stands for a whole unknown value, however
    // deeply it nests.
    struct Frame {
        enum class Kind { Record, Enum, Skip };
        Kind kind = Kind::Skip;
        Slot target{static_cast<bool*>(nullptr)};
        bool array = false;
        // Index of the next element when the record is written as an array.
        std::size_t next = 0;
        // One bit per known key already met, which is how a repeated key is noticed.
        std::uint32_t seen = 0;
        // Index of the member whose key has been read and whose value has yet to come.
        std::optional<std::size_t> pending;
        bool skip_pending = false;
        std::size_t members = 0;
        // The variant found by key waits here and reaches the target when the map closes.
        std::size_t chosen = 0;
        // Open containers within the skipped value, its own outermost one included.
        std::size_t skip_depth = 0;
    };

    // What the next value may be: a write to slot, something to ignore, the null after a variant
    // key, or nothing because an error has been recorded.
    struct Want {
        enum class Kind { Slot, Skip, Unit, Error } kind;
        Slot slot{static_cast<bool*>(nullptr)};
    };

    // Decides from the top frame where the next value goes, without changing the frames. scalar
    // and open both ask it first, so they place values by the same rules.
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
            auto keys = keys_of(top.target);
            // Elements go by position, so a fourth element for AfterCapture, which has three keys,
            // gives "invalid length 4". A shorter array is accepted and leaves the remaining
            // members as they were.
            if (top.next >= keys.size())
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
        // With no frame left, the value just finished was the root.
        if (m_frames.empty()) {
            m_done = true;
            return;
        }
        Frame& top = m_frames.back();
        // Clearing both marks makes an object wait for a new key before its next value; an array
        // moves on to its next element instead.
        if (top.kind == Frame::Kind::Record) {
            if (top.array)
                ++top.next;
            top.pending.reset();
            top.skip_pending = false;
        }
    }

    // Handles a value without children. A scalar for a member also finishes that member, while one
    // inside an enum map or a skipped container leaves the frames alone.
    bool scalar(Scalar value) {
        Want w = want();
        switch (w.kind) {
        case Want::Kind::Error:
            return false;
        case Want::Kind::Skip:
            // The unknown member's value was this one scalar, so the record can go on to its next
            // key. Inside a Skip frame there is nothing to finish yet.
            if (m_frames.back().kind != Frame::Kind::Skip)
                complete();
            return true;
        case Want::Kind::Unit:
            // Only null may follow a variant written as a key, as in {"auto": null}.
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
                    // null is a value of its own here: it empties the member even if a default had
                    // filled it.
                    if (std::holds_alternative<std::nullptr_t>(value)) {
                        p->reset();
                        return true;
                    }
                    if (auto* s = std::get_if<std::string>(&value)) {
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
                // Reached when no branch took the value, for example the number 5 where a boolean
                // is expected, or a scalar in place of a record.
                return fail("invalid type: " + describe(value) + ", expected " + expected_text(p));
            },
            w.slot);
        if (!ok)
            return false;
        complete();
        return true;
    }

    bool open(bool object) {
        // The outermost container counts as 1, so the 129th nested one is refused. Counting before
        // the call to want includes the containers of a skipped value.
        if (++m_depth > max_depth)
            return fail("recursion limit exceeded");
        Want w = want();
        switch (w.kind) {
        case Want::Kind::Error:
            return false;
        case Want::Kind::Skip:
            // For an unknown member holding [[1]], the first bracket pushes a frame with depth 1
            // and the second raises it to 2; close counts back down to 0 and removes the frame.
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
        return std::visit(
            [&](auto* p) -> bool {
                using T = std::remove_pointer_t<decltype(p)>;
                if constexpr (is_record<T>) {
                    // A record may come as an object or as an array in key order. target points
                    // into m_settings, so members are written as they arrive and an error can
                    // leave them partly filled; result then withholds them.
                    m_frames.push_back(Frame{.kind = Frame::Kind::Record, .target = p, .array = !object});
                    return true;
                } else if constexpr (is_enum<T>) {
                    // Besides the plain string, a variant may be written as a map with one key; an
                    // array is refused below.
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

    // Ends the top frame, then finishes the member it belonged to in the frame beneath.
    bool close() {
        --m_depth;
        Frame& top = m_frames.back();
        switch (top.kind) {
        case Frame::Kind::Skip:
            // An inner container of the skipped value has closed; the frame stays until the
            // outermost one does.
            if (--top.skip_depth > 0)
                return true;
            break;
        case Frame::Kind::Enum: {
            bool ok = std::visit(
                [&](auto* p) -> bool {
                    using T = std::remove_pointer_t<decltype(p)>;
                    if constexpr (is_enum<T>) {
                        // An empty map names no variant, and chosen would still be 0, the first
                        // enumerator.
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
        // A record needs no check here: members that did not appear keep the values m_settings
        // started with.
        case Frame::Kind::Record:
            break;
        }
        // The pop comes first, since complete works on the parent. The reference top must not be
        // used after it.
        m_frames.pop_back();
        complete();
        return true;
    }

    // Keeps the first error and ignores later ones. It returns false so that callers can pass the
    // result straight up, which stops the parser or walk.
    bool fail(std::string message) {
        if (m_error.empty()) {
            m_error = std::move(message);
            if (m_consumed) {
                std::size_t position = m_position_override.value_or(*m_consumed);
                position = std::min(position, m_text.size());
                std::size_t line = 1;
                std::size_t line_start = 0;
                for (std::size_t i = 0; i < position; ++i) {
                    if (m_text[i] == '\n') {
                        ++line;
                        line_start = i + 1;
                    }
                }
                m_error +=
                    " at line " + std::to_string(line) + " column " + std::to_string(position - line_start);
            }
        }
        return false;
    }

    std::string_view m_text;
    // Shared with the iterator in from_text, so that fail can see how far the parser has come;
    // null for values from walk.
    const std::size_t* m_consumed;
    std::optional<std::size_t> m_position_override;
    // Starts default-constructed, which supplies the values for members the input does not
    // mention.
    Settings m_settings;
    // The innermost container is last. Empty before the root value opens and after it closes.
    std::vector<Frame> m_frames;
    std::size_t m_depth = 0;
    bool m_done = false;
    std::string m_error;
};

// Decides what the following value is for. In a record, a known key sets pending and an unknown
// one sets skip_pending, from which want places the value. In an enum map the key is the variant
// itself, and inside a skipped value a key has no effect.
bool Reader::key(json::string_t& name) {
    if (m_frames.empty())
        return fail("expected a value");
    Frame& top = m_frames.back();
    switch (top.kind) {
    case Frame::Kind::Skip:
        return true;
    case Frame::Kind::Enum:
        return std::visit(
            [&](auto* p) -> bool {
                using T = std::remove_pointer_t<decltype(p)>;
                if constexpr (is_enum<T>) {
                    // A second key is refused before its name is looked at, since the map may name
                    // just one variant.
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
    auto keys = keys_of(top.target);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != name)
            continue;
        // downscaleOnSave has index 3 and so uses the bit with value 8. Unknown keys are not
        // tracked and may repeat.
        if (top.seen & (1u << i))
            return fail("duplicate field `" + name + "`");
        top.seen |= 1u << i;
        top.pending = i;
        return true;
    }
    // Unknown members are passed over, not refused, so a file with additional entries still loads.
    top.skip_pending = true;
    return true;
}

// Feeds a parsed value to the reader as if it were being read from text.
template <class J> bool walk(const J& value, Reader& reader) {
    // One null event stands in for the whole value: scalar accepts it under skip_pending and
    // finishes the member.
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
        // A copy, because the reader takes a changeable string and moves the text out of it.
        std::string s = value.template get<std::string>();
        return reader.string(s);
    }
    case nlohmann::json::value_t::object: {
        if (!reader.start_object(value.size()))
            return false;
        for (const auto& [k, v] : value.items()) {
            std::string name = k;
            // The key event has to come before its value. A false from either ends the walk, with
            // the reason already stored in the reader.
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
    // Binary and discarded values have no JSON text form and end in the reader's type error.
    nlohmann::json::binary_t none;
    return reader.binary(none);
}

template <class J> std::expected<Settings, std::string> read_value(const J& value) {
    Reader reader({}, nullptr);
    // The return value can be ignored, because result reports the recorded error.
    walk(value, reader);
    return reader.result();
}

// An absent text is written as null, so that reading the file back empties the member and does not
// leave its default.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// The ordered type keeps the order of insertion, which becomes the order in the file. The names
// have to match the key tables, or a saved value would be skipped as unknown on the next load.
nlohmann::ordered_json to_json(const Settings& s) {
    nlohmann::ordered_json hotkeys = nlohmann::ordered_json::object();
    hotkeys["fullscreen"] = optional_text(s.hotkeys.fullscreen);
    hotkeys["area"] = optional_text(s.hotkeys.area);
    hotkeys["repeatArea"] = optional_text(s.hotkeys.repeat_area);
    hotkeys["anyWindow"] = optional_text(s.hotkeys.any_window);
    hotkeys["activeWindow"] = optional_text(s.hotkeys.active_window);
    hotkeys["ocr"] = optional_text(s.hotkeys.ocr);
    hotkeys["showApp"] = optional_text(s.hotkeys.show_app);

    nlohmann::ordered_json after = nlohmann::ordered_json::object();
    after["show"] = s.after_capture.show;
    after["copy"] = s.after_capture.copy;
    after["save"] = s.after_capture.save;

    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["hotkeys"] = std::move(hotkeys);
    // Without a custom folder null is written, not the folder save_folder would find, so that the
    // lookup is made afresh after a reload.
    j["saveFolder"] = s.custom_save_folder ? nlohmann::ordered_json(s.custom_save_folder->native())
                                           : nlohmann::ordered_json(nullptr);
    j["saveFormat"] = enum_name(s.save_format);
    j["downscaleOnSave"] = s.downscale_on_save;
    j["afterCapture"] = std::move(after);
    j["areaOpens"] = enum_name(s.area_opens);
    j["thumbnailClosing"] = enum_name(s.thumbnail_closing);
    j["captureCursor"] = enum_name(s.capture_cursor);
    j["ocrRemoveLineBreaks"] = s.ocr_remove_line_breaks;
    j["escCopies"] = s.esc_copies;
    j["escSaves"] = s.esc_saves;
    j["alwaysOnTop"] = s.always_on_top;
    j["preferActualSize"] = s.prefer_actual_size;
    j["colorFormat"] = enum_name(s.color_format);
    j["launchAtLogin"] = s.launch_at_login;
    j["welcomeShown"] = s.welcome_shown;
    return j;
}

// An indent of -1 puts everything on one line; 2 gives an indented text with a line per member.
std::expected<std::string, std::string> dump(const Settings& settings, int indent) {
    try {
        // Strict: a path that is not UTF-8 cannot be written as JSON text, so the write is abandoned.
        return to_json(settings).dump(indent);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Missing is kept apart from Failed because load sees a file worth keeping just in the second
// case.
enum class ReadResult { Ok, Missing, Failed };

// Appends to out, which may hold part of the file when reading fails, so the text counts only
// after Ok. A folder at path can be opened but fails on the first read.
ReadResult read_file(const std::filesystem::path& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the call before it read anything, so it is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return ReadResult::Failed;
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ReadResult::Ok;
}

// Writes the text and waits until it has been handed to the storage device. The file is emptied on
// opening, so path must be a temporary name and not the live settings file.
std::expected<void, files::IoError> write_synced(const std::filesystem::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(files::io_error_from_errno(errno));
    if (!framework::write_all(fd, text)) {
        // Saved first, because close may change errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(files::io_error_from_errno(err));
    }
    // Without this a crash soon after the rename can leave an empty settings.json behind.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(files::io_error_from_errno(err));
    }
    // A delayed write error can still surface on close, so it counts as a failed write.
    if (::close(fd) != 0)
        return std::unexpected(files::io_error_from_errno(errno));
    return {};
}

std::filesystem::path bad_path(const std::filesystem::path& path) {
    std::filesystem::path bad = path;
    bad += ".bad";
    return bad;
}

// Keeps the file at path as "<path>.bad". A second name for the same file leaves path in place
// until the new settings replace it, and works for a file nobody may read. Where that is refused
// (a folder in its place, a file system without links) the file is moved; the answer then says
// so, and the caller moves it back if the new file cannot take its place.
std::expected<bool, files::IoError> keep_as_bad(const std::filesystem::path& path) {
    std::filesystem::path bad = bad_path(path);
    std::filesystem::path staging = path;
    // link refuses a name that exists while rename replaces it. The second name is therefore made
    // as staging and then renamed over an older ".bad" file, which stays intact if linking fails.
    staging += ".bad.tmp";
    ::unlink(staging.c_str());
    if (::link(path.c_str(), staging.c_str()) == 0) {
        if (::rename(staging.c_str(), bad.c_str()) != 0) {
            int err = errno;
            ::unlink(staging.c_str());
            return std::unexpected(files::io_error_from_errno(err));
        }
        return false;
    }
    // Nothing is there to keep, so this is no error and the caller can go on.
    if (errno == ENOENT)
        return false;
    if (::rename(path.c_str(), bad.c_str()) != 0) {
        if (errno == ENOENT)
            return false;
        return std::unexpected(files::io_error_from_errno(errno));
    }
    return true;
}

// The desktop folder the user's session names in user-dirs.dirs (~/Schreibtisch on a German system):
// XDG_DESKTOP_DIR="$HOME/…" or an absolute path, read afresh each time as the desktop may rename it.
std::optional<std::filesystem::path> user_desktop_dir(const std::filesystem::path& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored in favour of ".config" in the home folder.
    std::filesystem::path dirs = config && *config == '/' ? std::filesystem::path(config) : home / ".config";
    dirs /= "user-dirs.dirs";
    std::string text;
    if (read_file(dirs, text) != ReadResult::Ok)
        return std::nullopt;
    std::optional<std::filesystem::path> found;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may lack a line break; rest then becomes empty and ends the loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
        // The key text already ends in a quote. The length test makes sure that the quote at the
        // end of the line is a second one, so a line that stops right after the opening quote is
        // passed over.
        if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"')
            continue;
        std::string value;
        std::string_view quoted = line.substr(key.size(), line.size() - key.size() - 1);
        for (std::size_t i = 0; i < quoted.size(); ++i) {
            // A backslash is dropped and the character after it taken literally, so an escaped
            // quote gives a plain quote.
            if (quoted[i] == '\\' && i + 1 < quoted.size())
                ++i;
            value += quoted[i];
        }
        // "$HOME/Schreibtisch" loses its first 6 characters and is put under home. A value in
        // another form, such as a relative path, is ignored, and the last usable line wins.
        if (value == "$HOME")
            found = home;
        else if (value.starts_with("$HOME/"))
            found = home / value.substr(6);
        else if (value.starts_with('/'))
            found = value;
    }
    return found;
}

} // namespace

// Sets three shortcuts; the others stay as a new Hotkeys has them.
Hotkeys Hotkeys::defaults() {
    Hotkeys h;
    h.fullscreen = "CmdOrCtrl+Shift+1";
    h.area = "CmdOrCtrl+Shift+2";
    h.ocr = "Control+Alt+CmdOrCtrl+O";
    return h;
}

// Tries the custom folder, then the session's desktop folder, then "Desktop" under HOME, and uses
// "/tmp" when HOME is not set. It does not check that the folder exists; output::save creates it
// when needed.
std::filesystem::path Settings::save_folder() const {
    if (custom_save_folder)
        return *custom_save_folder;
    const char* home = std::getenv("HOME");
    if (!home)
        return "/tmp";
    // An empty HOME skips the lookup and gives the relative path "Desktop".
    if (*home)
        if (auto desktop = user_desktop_dir(home))
            return *desktop;
    return std::filesystem::path(home) / "Desktop";
}

std::expected<std::string, std::string> to_pretty_text(const Settings& settings) {
    return dump(settings, 2);
}

std::expected<std::string, std::string> to_compact_text(const Settings& settings) {
    return dump(settings, -1);
}

std::expected<Settings, std::string> from_text(std::string_view text) {
    // Lives here because the iterator and the reader both point to it: as the parser advances the
    // iterator, fail can read the position reached.
    std::size_t consumed = 0;
    Reader reader(text, &consumed);
    CountingIterator first(text.data(), &consumed);
    CountingIterator last(text.data() + text.size(), nullptr);
    try {
        // The two flags make the parser refuse text after the root value and refuse comments. Its
        // result is not needed, as the reader has kept the error.
        nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true, false);
    } catch (const nlohmann::json::exception& e) {
        // An exception from the library becomes an ordinary error text, so callers have one way to
        // handle failure.
        return std::unexpected(std::string(e.what()));
    }
    return reader.result();
}

std::expected<Settings, std::string> from_value(const nlohmann::json& value) {
    return read_value(value);
}

std::expected<Settings, std::string> from_value(const nlohmann::ordered_json& value) {
    return read_value(value);
}

Store::Store(std::filesystem::path path, Settings settings, bool keep_bad)
    : m_path(std::move(path)), m_settings(std::move(settings)), m_keep_bad(keep_bad) {}

// A mutex cannot be moved, so the new store starts with its own. The other's lock covers the
// settings but not the path and flag read before it, so move a store before threads share it.
Store::Store(Store&& other) noexcept : m_path(std::move(other.m_path)), m_keep_bad(other.m_keep_bad) {
    std::lock_guard lock(other.m_mutex);
    m_settings = std::move(other.m_settings);
}

// Gives a usable store whatever is on disk and does not touch the file. The last constructor
// argument notes whether set must keep the present file before replacing it.
Store Store::load(const std::filesystem::path& path) {
    std::string text;
    switch (read_file(path, text)) {
    case ReadResult::Missing:
        return Store(path, Settings{}, false);
    case ReadResult::Failed:
        // It is there but cannot be read (no permission, an I/O error): keep it for the user too.
        return Store(path, Settings{}, true);
    case ReadResult::Ok:
        break;
    }
    // Checked before parsing, so such a file gives the defaults without the warning logged below.
    if (!framework::utf8::valid(text))
        return Store(path, Settings{}, true);
    auto parsed = from_text(text);
    if (!parsed) {
        framework::log::warn(log_target, "Einstellungen unlesbar, nutze Vorgaben: " + parsed.error());
        return Store(path, Settings{}, true);
    }
    return Store(path, std::move(*parsed), false);
}

// Returns a copy made under the lock, so the caller's value does not change when another thread
// calls set.
Settings Store::get() const {
    std::lock_guard lock(m_mutex);
    return m_settings;
}

// The copy in memory changes last. If a step before that fails, get still returns the old settings
// and the caller receives the error.
std::expected<void, files::IoError> Store::set(Settings settings) {
    if (m_path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(m_path.parent_path(), ec);
        if (ec)
            return std::unexpected(files::io_error(ec));
    }
    // Made before a file is opened, so settings that cannot be written as JSON leave the disk
    // files alone.
    auto text = to_pretty_text(settings);
    if (!text)
        return std::unexpected(files::IoError{std::make_error_code(std::errc::io_error), text.error()});

    std::filesystem::path temporary = m_path;
    // "settings.json" becomes "settings.json.tmp" in the same folder, which lets rename replace
    // the target in one step without crossing file systems.
    temporary.replace_extension("json.tmp");
    if (auto written = write_synced(temporary, *text); !written)
        return std::unexpected(written.error());

    // The user's unusable file would be lost under the defaults: keep it for them.
    bool moved_away = false;
    if (m_keep_bad) {
        auto kept = keep_as_bad(m_path);
        // If the old file cannot be kept, it is not replaced either; the temporary file is removed
        // and the save fails.
        if (!kept) {
            ::unlink(temporary.c_str());
            return std::unexpected(kept.error());
        }
        moved_away = *kept;
    }
    if (::rename(temporary.c_str(), m_path.c_str()) != 0) {
        // Saved before the clean-up calls, which may change errno.
        int err = errno;
        ::unlink(temporary.c_str());
        // Undoes the move made by keep_as_bad. When it made a second name instead, the original is
        // still in place and nothing has to be moved back.
        if (moved_away)
            ::rename(bad_path(m_path).c_str(), m_path.c_str());
        return std::unexpected(files::io_error_from_errno(err));
    }
    // The file at the path is now one written here, so later saves replace it without making
    // another ".bad" file. After a failure the flag stays set for the next try.
    m_keep_bad = false;

    std::lock_guard lock(m_mutex);
    m_settings = std::move(settings);
    return {};
}

} // namespace settings

/*
 * Gives the capture records their text and JSON forms and holds the small geometry rules the
 * capture code relies on. Rectangles and windows are written by templates that serve both nlohmann
 * object types, the sorted and the ordered one; rectangles are read back by one template that
 * accepts an object or an array and fails with a text naming the first fault it meets. Writing is
 * more lenient than reading: a non-finite coordinate is written as null, which the reader refuses.
 * The functions share no state.
 */
#include "capture/capture.h"

#include "framework/debug_text.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace capture {

std::string display_text(const CaptureError& error) {
    switch (error.kind) {
    case CaptureError::System:
        return "Bildschirmaufnahme: " + error.message;
    case CaptureError::Timeout:
        return "Die Bildschirmaufnahme hat nicht rechtzeitig geantwortet";
    case CaptureError::NoDisplay:
        return "Kein Bildschirm gefunden";
    case CaptureError::NoWindow:
        return "Kein passendes Fenster gefunden";
    }
    // The switch has no default, so a compiler can warn when a new kind lacks its text; this line
    // only serves a value outside the enum.
    return {};
}

std::string debug_text(const CaptureError& error) {
    switch (error.kind) {
    case CaptureError::System:
        return "System(" + framework::debug_quoted(error.message) + ")";
    case CaptureError::Timeout:
        return "Timeout";
    case CaptureError::NoDisplay:
        return "NoDisplay";
    case CaptureError::NoWindow:
        return "NoWindow";
    }
    return {};
}

namespace {

// JSON has no NaN or infinity. The null written instead does not read back: coordinate answers
// "invalid type: null, expected f64".
template <typename Json> Json number(double value) {
    if (!std::isfinite(value)) {
        return Json(nullptr);
    }
    return Json(value);
}

template <typename Json> void write_rect(Json& json, const Rect& rect) {
    // Starts from an empty object, so nothing the caller's value held before survives. With
    // ordered_json the order of the assignments below is the order in the output.
    json = Json::object();
    json["x"] = number<Json>(rect.x);
    json["y"] = number<Json>(rect.y);
    json["width"] = number<Json>(rect.width);
    json["height"] = number<Json>(rect.height);
}

template <typename Json> void write_window(Json& json, const WindowInfo& window) {
    json = Json::object();
    json["id"] = window.id;
    // The subscript creates the member in place, and write_rect fills it through the reference.
    write_rect(json["frame"], window.frame);
    json["app"] = window.app;
    json["title"] = window.title;
}

// How a value that is not a number is named in a failure text.
template <typename Json> std::string unexpected(const Json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        // Dumped again as JSON, so the text appears quoted and with its escapes.
        return "string " + Json(value.template get<std::string>()).dump();
    case nlohmann::json::value_t::boolean:
        return value.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    case nlohmann::json::value_t::number_integer:
        return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    default:
        return "value";
    }
}

// Integers are accepted as well as floating point numbers; beyond 2^53 the conversion to double
// rounds them.
template <typename Json> std::expected<double, std::string> coordinate(const Json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
        return static_cast<double>(value.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return static_cast<double>(value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return value.template get<double>();
    default:
        return std::unexpected("invalid type: " + unexpected(value) + ", expected f64");
    }
}

// The index links everything in read_rect: name i fills slot i, and the slots initialise Rect in
// order. This sequence must match Rect's members.
constexpr std::array<std::string_view, 4> field_names{"x", "y", "width", "height"};

template <typename Json> std::expected<Rect, std::string> read_rect(const Json& json) {
    // Optional, so that an absent member differs from one given as 0.
    std::array<std::optional<double>, 4> fields;
    if (json.is_object()) {
        // Members are visited in the object's own order, which for plain nlohmann::json is sorted:
        // a bad "height" is reported before a bad "x". Missing members are looked for afterwards,
        // so {"x":"a"} fails on the string and not on the absent "y".
        for (auto it = json.begin(); it != json.end(); ++it) {
            for (std::size_t i = 0; i < field_names.size(); ++i) {
                if (it.key() != field_names[i]) {
                    continue;
                }
                auto value = coordinate(it.value());
                if (!value) {
                    return std::unexpected(value.error());
                }
                fields[i] = *value;
            }
        }
        for (std::size_t i = 0; i < field_names.size(); ++i) {
            if (!fields[i]) {
                return std::unexpected("missing field `" + std::string(field_names[i]) + "`");
            }
        }
    } else if (json.is_array()) {
        // Elements are judged from the left before the length is: ["a"] fails on its type, while
        // [1,2] gives "invalid length 2".
        for (std::size_t i = 0; i < field_names.size(); ++i) {
            if (i >= json.size()) {
                return std::unexpected("invalid length " + std::to_string(json.size()) +
                                       ", expected struct Rect with 4 elements");
            }
            auto value = coordinate(json[i]);
            if (!value) {
                return std::unexpected(value.error());
            }
            fields[i] = *value;
        }
        // Unlike unknown members of an object, surplus elements are refused: [1,2,3,4,5] gives
        // "invalid length 5".
        if (json.size() > field_names.size()) {
            return std::unexpected("invalid length " + std::to_string(json.size()) +
                                   ", expected fewer elements in array");
        }
    } else {
        return std::unexpected("invalid type: " + unexpected(json) + ", expected struct Rect");
    }
    return Rect{*fields[0], *fields[1], *fields[2], *fields[3]};
}

} // namespace

// nlohmann finds these overloads by argument-dependent lookup, so they must stay in the namespace
// of Rect and WindowInfo.
void to_json(nlohmann::ordered_json& json, const Rect& rect) { write_rect(json, rect); }
void to_json(nlohmann::json& json, const Rect& rect) { write_rect(json, rect); }
void to_json(nlohmann::ordered_json& json, const WindowInfo& window) { write_window(json, window); }
void to_json(nlohmann::json& json, const WindowInfo& window) { write_window(json, window); }

std::expected<Rect, std::string> rect_from_json(const nlohmann::json& json) { return read_rect(json); }
std::expected<Rect, std::string> rect_from_json(const nlohmann::ordered_json& json) { return read_rect(json); }

std::size_t pixel_count(double points, double scale) {
    const double pixels = std::round(points * scale);
    // Negated so that NaN, for which every ordering comparison is false, gives 0 as well. 33.3
    // points at scale 1.5 are 49.95, rounded to 50.
    if (!(pixels > 0)) {
        return 0;
    }
    // 2^64: no count of that size fits.
    if (pixels >= 18446744073709551616.0) {
        // Infinity ends here too; casting a double that size_t cannot hold would be undefined.
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(pixels);
}

bool contains(const Rect& rect, double x, double y) {
    // With half-open edges, displays side by side never both claim a point: for x from 0 and from
    // 1920, each 1920 wide, x = 1920 belongs to the second only. A rectangle of zero width or
    // height contains nothing.
    return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
}

} // namespace capture

#pragma once

#include "imaging/imaging.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

// The records that the capture backend hands to the rest of the program, and its error type.
namespace capture {

// A rectangle in points, top-left origin. It holds any value (zero, negative, non-finite); each
// user judges what it needs. Global display space or display-local, depending on where it is held.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

// Whether a still image shows the mouse pointer where it stands.
enum class Cursor { Hidden, Shown };

// A capturable window.
struct WindowInfo {
    std::uint32_t id = 0;
    Rect frame;
    std::string app;
    // Empty when the window has none.
    std::string title;
    // The owning process; negative when unknown. Never written to JSON.
    std::int64_t pid = -1;

    friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// One captured display.
struct DisplayShot {
    imaging::ImagePtr image;
    // Global display space, points.
    Rect frame;
    // Pixels of `image` per point.
    double scale = 1;
    std::uint32_t id = 0;
};

struct CaptureError {
    enum class Kind { System, Timeout, NoDisplay, NoWindow };
    // CaptureError::NoWindow and so on. (Not `using enum`: g++ 12 fails on it inside templates.)
    static constexpr Kind System = Kind::System;
    static constexpr Kind Timeout = Kind::Timeout;
    static constexpr Kind NoDisplay = Kind::NoDisplay;
    static constexpr Kind NoWindow = Kind::NoWindow;

    Kind kind = Kind::System;
    // The system's message; used by System only.
    std::string message;

    [[nodiscard]] static CaptureError system(std::string message) {
        return CaptureError{Kind::System, std::move(message)};
    }

    friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

// The German text shown to the user.
[[nodiscard]] std::string display_text(const CaptureError& error);
// "Timeout", "NoDisplay", "NoWindow", or System("...") with the message quoted and escaped.
[[nodiscard]] std::string debug_text(const CaptureError& error);

// The JSON writers append compact objects whose members keep their order when the caller builds
// an nlohmann::ordered_json (a plain nlohmann::json sorts its keys). Non-finite numbers become null.
void to_json(nlohmann::ordered_json& json, const Rect& rect);
void to_json(nlohmann::json& json, const Rect& rect);
// "id", "frame", "app", "title"; the pid is left out.
void to_json(nlohmann::ordered_json& json, const WindowInfo& window);
void to_json(nlohmann::json& json, const WindowInfo& window);

// An object with the numeric members "x", "y", "width" and "height" (other members ignored), or
// an array whose first four elements are those numbers. The error is the reader's failure text.
[[nodiscard]] std::expected<Rect, std::string> rect_from_json(const nlohmann::json& json);
[[nodiscard]] std::expected<Rect, std::string> rect_from_json(const nlohmann::ordered_json& json);

// Points times scale rounded half away from zero, saturated: negative or NaN gives 0.
[[nodiscard]] std::size_t pixel_count(double points, double scale);

// The left and top edges belong to the rectangle, the right and bottom edges do not.
[[nodiscard]] bool contains(const Rect& rect, double x, double y);

} // namespace capture

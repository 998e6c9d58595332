#pragma once

#include <expected>
#include <string>

// Limits for window geometry handed in from pages and native code: X11 sizes and positions are
// 16-bit, and a NaN or infinite value has no window to describe.
namespace framework {

// A width or height in points, rounded and clamped to 1..32767; NaN and infinities are refused.
[[nodiscard]] std::expected<int, std::string> window_extent(double value);
// A position in points, rounded and clamped to -32768..32767; NaN and infinities are refused.
[[nodiscard]] std::expected<int, std::string> window_coordinate(double value);
// A point-to-pixel scale: finite and greater than 0.
[[nodiscard]] std::expected<double, std::string> checked_scale(double value);

} // namespace framework

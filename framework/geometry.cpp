/*
 * Turns floating-point window geometry into values that are in range, or into an error text naming
 * the refused number.
 */
#include "framework/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace framework {
namespace {

std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::expected<int, std::string> clamped(double value, double low, double high, const char* what) {
    // Tested before the clamp: NaN would pass through it, and converting NaN to int is undefined.
    // As a size, 0.4 rounds to 0 and becomes 1; 40000 becomes 32767.
    if (!std::isfinite(value))
        return std::unexpected(std::string("invalid window ") + what + ": " + number(value));
    return static_cast<int>(std::clamp(std::round(value), low, high));
}

} // namespace

std::expected<int, std::string> window_extent(double value) { return clamped(value, 1, 32767, "size"); }

std::expected<int, std::string> window_coordinate(double value) {
    return clamped(value, -32768, 32767, "position");
}

std::expected<double, std::string> checked_scale(double value) {
    if (!std::isfinite(value) || !(value > 0))
        return std::unexpected("invalid scale: " + number(value));
    return value;
}

} // namespace framework

#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// Recognised text and codes, and the platform-free steps that shape them.
namespace ocr {

struct Recognition {
    // Text lines ordered by the upper edge of their boxes, then by the left edge.
    std::vector<std::string> lines;
    // Code payloads in the order the reader found them, duplicates kept.
    std::vector<std::string> codes;
};

struct OcrError {
    // The recognition library's (or our own) description of the failure, in German.
    std::string description;
};

// "Texterkennung fehlgeschlagen: " followed by the description.
[[nodiscard]] std::string display_text(const OcrError& error);
// OcrError("…") with the description quoted and escaped.
[[nodiscard]] std::string debug_string(const OcrError& error);

// One recognised line while the lines are put in order: top and left as fractions of the image's
// height and width, measured from its top-left corner.
struct LineBox {
    double top = 0;
    double left = 0;
    std::string text;
};

// Stable: ascending by top, then by left, compared as IEEE 754 totalOrder with no tolerance, so
// lines are never grouped into rows. Boxes with equal top and left keep their order.
[[nodiscard]] std::vector<std::string> order_lines(std::vector<LineBox> boxes);

// With remove_line_breaks off: the lines joined with "\n", unchanged. With it on: one paragraph,
// each line trimmed of Unicode White_Space and preceded by a blank, except that a text so far
// ending in "-" loses that hyphen instead.
[[nodiscard]] std::string join_lines(std::span<const std::string> lines, bool remove_line_breaks);

} // namespace ocr

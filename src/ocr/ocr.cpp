/*
 * Puts recognised lines into reading order, joins them into one text and words the recognition
 * error for display and for debugging. Ordering and joining are separate steps: the second takes
 * the lines as they come, without sorting.
 */
#include "ocr/ocr.h"

#include "framework/debug_text.h"
#include "framework/utf8.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace ocr {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    // Malformed input is never taken for white space, so it is never trimmed away.
    while (!text.empty()) {
        auto c = framework::utf8::decode(text);
        if (!c || !is_white_space(c->value))
            break;
        text.remove_prefix(c->length);
    }
    while (!text.empty()) {
        // The last sequence starts at most three continuation bytes before the end.
        std::size_t start = text.size() - 1;
        // Steps back to the lead byte: for U+3000, stored as E3 80 80, start moves back two.
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto c = framework::utf8::decode(text, start);
        // The character must end exactly where the text ends; a space followed by a stray 80 byte
        // does not, so trimming stops there.
        if (!c || start + c->length != text.size() || !is_white_space(c->value))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

} // namespace

std::string display_text(const OcrError& error) { return "Texterkennung fehlgeschlagen: " + error.description; }

std::string debug_string(const OcrError& error) { return "OcrError(" + framework::debug_quoted(error.description) + ")"; }

std::vector<std::string> order_lines(std::vector<LineBox> boxes) {
    auto before = [](double a, double b) { return std::strong_order(a, b) < 0; };
    std::stable_sort(boxes.begin(), boxes.end(), [&](const LineBox& a, const LineBox& b) {
        // Only exactly equal tops let the left edge decide, so lines meant as one row must carry
        // the same top. strong_order also ranks NaN, which keeps the order consistent as the sort
        // requires.
        if (std::strong_order(a.top, b.top) != 0)
            return before(a.top, b.top);
        return before(a.left, b.left);
    });
    std::vector<std::string> lines;
    lines.reserve(boxes.size());
    for (auto& box : boxes)
        lines.push_back(std::move(box.text));
    return lines;
}

std::string join_lines(std::span<const std::string> lines, bool remove_line_breaks) {
    std::string text;
    if (!remove_line_breaks) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0)
                text += '\n';
            text += lines[i];
        }
        return text;
    }
    for (const auto& line : lines) {
        if (!text.empty()) {
            // "-" is one byte that never occurs inside a longer UTF-8 sequence.
            if (text.back() == '-')
                text.pop_back();
            else
                text += ' ';
        }
        // Trimming here also serves the next round: a closing "-" is the last byte even if spaces
        // followed it. "Donau-" and "dampf" give "Donaudampf"; "a" and "b" give "a b".
        text += trim_white_space(line);
    }
    return text;
}

} // namespace ocr

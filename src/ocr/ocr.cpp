#include "ocr/ocr.h"

#include "framework/debug_text.h"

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

// The code point encoded exactly by these bytes, or nothing for anything but one well-formed
// sequence (malformed input is never taken for white space, so it is never trimmed away).
std::optional<char32_t> decode_one(std::string_view bytes) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() == 1 && b(0) < 0x80)
        return b(0);
    std::size_t length = 0;
    char32_t c = 0;
    if ((b(0) & 0xE0) == 0xC0) {
        length = 2;
        c = b(0) & 0x1F;
    } else if ((b(0) & 0xF0) == 0xE0) {
        length = 3;
        c = b(0) & 0x0F;
    } else if ((b(0) & 0xF8) == 0xF0) {
        length = 4;
        c = b(0) & 0x07;
    } else {
        return std::nullopt;
    }
    if (bytes.size() != length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (b(i) & 0x3F);
    }
    return c;
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        std::size_t length = std::min(sequence_length(static_cast<unsigned char>(text.front())), text.size());
        auto c = decode_one(text.substr(0, length));
        if (!c || !is_white_space(*c))
            break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // The last sequence starts at most three continuation bytes before the end.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto c = decode_one(text.substr(start));
        if (!c || !is_white_space(*c))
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
        text += trim_white_space(line);
    }
    return text;
}

} // namespace ocr

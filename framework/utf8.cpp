/*
 * Every judgement on what counts as well formed falls in decode, which reads one sequence and
 * reports its length; valid and make_valid walk a string by calling it and moving on by that
 * length.
 */
#include "framework/utf8.h"

namespace framework::utf8 {

std::optional<CodePoint> decode(std::string_view text, std::size_t at) {
    if (at >= text.size())
        return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return CodePoint{lead, 1};
    std::size_t length;
    char32_t value;
    char32_t smallest;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    // Written as a subtraction because at is known to lie inside the text, so nothing can wrap.
    if (text.size() - at < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return std::nullopt;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // Needs the finished value: C0 80 gives 0, below the 0x80 a two-byte form must reach, and ED
    // A0 80 gives the surrogate 0xD800.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return CodePoint{value, length};
}

bool valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = decode(text, i);
        if (!c)
            return false;
        i += c->length;
    }
    return true;
}

std::string make_valid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (auto c = decode(text, i)) {
            out.append(text.substr(i, c->length));
            i += c->length;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so a good character after a broken lead survives: E2 41
            // becomes U+FFFD and then A.
            ++i;
        }
    }
    return out;
}

} // namespace framework::utf8

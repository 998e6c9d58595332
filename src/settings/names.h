/*
 * Translates the settings' enums to and from their JSON names, with one EnumInfo table per enum.
 * An enumerator's number is the position of its name: enum_name indexes the table, enum_from
 * searches it and casts the position back, and allowed_values lists it for error messages. Each
 * table must therefore keep the order of its enum's declaration, numbered from 0.
 */
#pragma once

#include "settings/settings.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

// The names the settings' enums have in their JSON form, shared by the reader and the writer.
namespace settings::detail {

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

// The index is unchecked, so value must be a declared enumerator.
template <class E> [[nodiscard]] std::string_view enum_name(E value) {
    return EnumInfo<E>::values[static_cast<std::size_t>(value)];
}

// The match is exact and case-sensitive; an unknown name gives nullopt.
template <class E> [[nodiscard]] std::optional<E> enum_from(std::string_view text) {
    const auto& values = EnumInfo<E>::values;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] == text)
            return static_cast<E>(i);
    return std::nullopt;
}

template <class E> [[nodiscard]] std::string allowed_values() {
    std::string out;
    const auto& values = EnumInfo<E>::values;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Puts "or" before the last name and commas between the others: hex, rgb, cssRgba or
        // oklch, each name in backquotes.
        if (i > 0)
            out += i + 1 == values.size() ? " or " : ", ";
        out += '`';
        out += values[i];
        out += '`';
    }
    return out;
}

} // namespace settings::detail

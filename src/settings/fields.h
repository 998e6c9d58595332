#pragma once

#include "settings/names.h"

#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

// The records of the JSON form: one row per key, in field order (the array form reads by
// position), naming the member its value goes into. The reader and the writer both walk these rows.
namespace settings::detail {

// A member of record R, of any type a key can hold.
template <class R>
using Member = std::variant<bool R::*, std::optional<std::string> R::*, std::optional<std::filesystem::path> R::*,
                            SaveFormat R::*, AreaOpens R::*, ThumbnailClosing R::*, CursorCapture R::*,
                            ColorFormat R::*, Hotkeys R::*, AfterCapture R::*>;

template <class R> struct Field {
    std::string_view key;
    Member<R> member;
};

inline constexpr Field<Settings> settings_fields[] = {
    {"hotkeys", &Settings::hotkeys},
    {"saveFolder", &Settings::custom_save_folder},
    {"saveFormat", &Settings::save_format},
    {"downscaleOnSave", &Settings::downscale_on_save},
    {"afterCapture", &Settings::after_capture},
    {"areaOpens", &Settings::area_opens},
    {"thumbnailClosing", &Settings::thumbnail_closing},
    {"captureCursor", &Settings::capture_cursor},
    {"ocrRemoveLineBreaks", &Settings::ocr_remove_line_breaks},
    {"escCopies", &Settings::esc_copies},
    {"escSaves", &Settings::esc_saves},
    {"alwaysOnTop", &Settings::always_on_top},
    {"preferActualSize", &Settings::prefer_actual_size},
    {"colorFormat", &Settings::color_format},
    {"launchAtLogin", &Settings::launch_at_login},
    {"welcomeShown", &Settings::welcome_shown},
};
inline constexpr Field<Hotkeys> hotkeys_fields[] = {
    {"fullscreen", &Hotkeys::fullscreen}, {"area", &Hotkeys::area},
    {"repeatArea", &Hotkeys::repeat_area}, {"anyWindow", &Hotkeys::any_window},
    {"activeWindow", &Hotkeys::active_window}, {"ocr", &Hotkeys::ocr},
    {"showApp", &Hotkeys::show_app},
};
inline constexpr Field<AfterCapture> after_capture_fields[] = {
    {"show", &AfterCapture::show},
    {"copy", &AfterCapture::copy},
    {"save", &AfterCapture::save},
};

// A key or a member named twice would make one of them unreachable.
template <class R, std::size_t N> consteval bool all_distinct(const Field<R> (&fields)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (fields[i].key == fields[j].key || fields[i].member == fields[j].member)
                return false;
    return true;
}
static_assert(all_distinct(settings_fields) && all_distinct(hotkeys_fields) && all_distinct(after_capture_fields));
// The reader marks the keys it has seen in 32 bits.
static_assert(std::size(settings_fields) <= 32);

template <class R>
constexpr bool is_record =
    std::is_same_v<R, Settings> || std::is_same_v<R, Hotkeys> || std::is_same_v<R, AfterCapture>;
template <class R> constexpr bool is_enum = std::is_enum_v<R>;

template <class R> inline std::span<const Field<R>> fields_of() {
    if constexpr (std::is_same_v<R, Settings>)
        return settings_fields;
    else if constexpr (std::is_same_v<R, Hotkeys>)
        return hotkeys_fields;
    else
        return after_capture_fields;
}

template <class R> inline std::string_view record_name() {
    if constexpr (std::is_same_v<R, Settings>)
        return "struct Settings";
    else if constexpr (std::is_same_v<R, Hotkeys>)
        return "struct Hotkeys";
    else
        return "struct AfterCapture";
}

// Where a value read from JSON goes.
using Slot = std::variant<bool*, std::optional<std::string>*, std::optional<std::filesystem::path>*,
                          SaveFormat*, AreaOpens*, ThumbnailClosing*, CursorCapture*, ColorFormat*, Settings*,
                          Hotkeys*, AfterCapture*>;

// The number of keys of the record a slot points to; none for a value.
inline std::size_t field_count(const Slot& record) {
    return std::visit(
        [](auto* p) -> std::size_t {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (is_record<T>)
                return fields_of<T>().size();
            else
                return 0;
        },
        record);
}

// The position of a key among the record's keys.
inline std::optional<std::size_t> field_index(const Slot& record, std::string_view key) {
    return std::visit(
        [key](auto* p) -> std::optional<std::size_t> {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (is_record<T>) {
                auto fields = fields_of<T>();
                for (std::size_t i = 0; i < fields.size(); ++i)
                    if (fields[i].key == key)
                        return i;
            }
            return std::nullopt;
        },
        record);
}

// The member at a position of the record a slot points to.
inline Slot field_of(const Slot& record, std::size_t index) {
    return std::visit(
        [index](auto* p) -> Slot {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (is_record<T>)
                return std::visit([p](auto member) -> Slot { return &(p->*member); }, fields_of<T>()[index].member);
            else
                return p;
        },
        record);
}

inline std::string expected_text(const Slot& slot) {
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

} // namespace settings::detail

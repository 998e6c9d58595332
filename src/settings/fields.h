#pragma once

#include "settings/names.h"

#include <span>
#include <type_traits>
#include <variant>

// The records of the JSON form: their keys in field order, and where the value of each key goes.
namespace settings::detail {

inline constexpr std::array<std::string_view, 16> settings_keys = {
    "hotkeys",      "saveFolder",       "saveFormat",       "downscaleOnSave",     "afterCapture",
    "areaOpens",    "thumbnailClosing", "captureCursor",    "ocrRemoveLineBreaks", "escCopies",
    "escSaves",     "alwaysOnTop",      "preferActualSize", "colorFormat",         "launchAtLogin",
    "welcomeShown",
};
inline constexpr std::array<std::string_view, 7> hotkeys_keys = {
    "fullscreen", "area", "repeatArea", "anyWindow", "activeWindow", "ocr", "showApp",
};
inline constexpr std::array<std::string_view, 3> after_capture_keys = {"show", "copy", "save"};

// Where a value read from JSON goes.
using Slot = std::variant<bool*, std::optional<std::string>*, std::optional<std::filesystem::path>*,
                          SaveFormat*, AreaOpens*, ThumbnailClosing*, CursorCapture*, ColorFormat*, Settings*,
                          Hotkeys*, AfterCapture*>;

inline Slot field(Settings& s, std::size_t index) {
    switch (index) {
    case 0:
        return &s.hotkeys;
    case 1:
        return &s.custom_save_folder;
    case 2:
        return &s.save_format;
    case 3:
        return &s.downscale_on_save;
    case 4:
        return &s.after_capture;
    case 5:
        return &s.area_opens;
    case 6:
        return &s.thumbnail_closing;
    case 7:
        return &s.capture_cursor;
    case 8:
        return &s.ocr_remove_line_breaks;
    case 9:
        return &s.esc_copies;
    case 10:
        return &s.esc_saves;
    case 11:
        return &s.always_on_top;
    case 12:
        return &s.prefer_actual_size;
    case 13:
        return &s.color_format;
    case 14:
        return &s.launch_at_login;
    default:
        return &s.welcome_shown;
    }
}

inline Slot field(Hotkeys& h, std::size_t index) {
    switch (index) {
    case 0:
        return &h.fullscreen;
    case 1:
        return &h.area;
    case 2:
        return &h.repeat_area;
    case 3:
        return &h.any_window;
    case 4:
        return &h.active_window;
    case 5:
        return &h.ocr;
    default:
        return &h.show_app;
    }
}

inline Slot field(AfterCapture& a, std::size_t index) {
    switch (index) {
    case 0:
        return &a.show;
    case 1:
        return &a.copy;
    default:
        return &a.save;
    }
}

template <class R>
constexpr bool is_record =
    std::is_same_v<R, Settings> || std::is_same_v<R, Hotkeys> || std::is_same_v<R, AfterCapture>;
template <class R> constexpr bool is_enum = std::is_enum_v<R>;

template <class R> inline std::span<const std::string_view> record_keys() {
    if constexpr (std::is_same_v<R, Settings>)
        return settings_keys;
    else if constexpr (std::is_same_v<R, Hotkeys>)
        return hotkeys_keys;
    else
        return after_capture_keys;
}

template <class R> inline std::string_view record_name() {
    if constexpr (std::is_same_v<R, Settings>)
        return "struct Settings";
    else if constexpr (std::is_same_v<R, Hotkeys>)
        return "struct Hotkeys";
    else
        return "struct AfterCapture";
}

inline std::span<const std::string_view> keys_of(const Slot& record) {
    return std::visit(
        [](auto* p) -> std::span<const std::string_view> {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (is_record<T>)
                return record_keys<T>();
            else
                return {};
        },
        record);
}

inline Slot field_of(const Slot& record, std::size_t index) {
    return std::visit(
        [index](auto* p) -> Slot {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (is_record<T>)
                return field(*p, index);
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

// The settings' JSON form as text: the file's pretty layout and the compact form of replies.

#include "settings/names.h"

#include <nlohmann/json.hpp>

namespace settings {
namespace {

using detail::enum_name;

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json to_json(const Settings& s) {
    nlohmann::ordered_json hotkeys = nlohmann::ordered_json::object();
    hotkeys["fullscreen"] = optional_text(s.hotkeys.fullscreen);
    hotkeys["area"] = optional_text(s.hotkeys.area);
    hotkeys["repeatArea"] = optional_text(s.hotkeys.repeat_area);
    hotkeys["anyWindow"] = optional_text(s.hotkeys.any_window);
    hotkeys["activeWindow"] = optional_text(s.hotkeys.active_window);
    hotkeys["ocr"] = optional_text(s.hotkeys.ocr);
    hotkeys["showApp"] = optional_text(s.hotkeys.show_app);

    nlohmann::ordered_json after = nlohmann::ordered_json::object();
    after["show"] = s.after_capture.show;
    after["copy"] = s.after_capture.copy;
    after["save"] = s.after_capture.save;

    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["hotkeys"] = std::move(hotkeys);
    j["saveFolder"] = s.custom_save_folder ? nlohmann::ordered_json(s.custom_save_folder->native())
                                           : nlohmann::ordered_json(nullptr);
    j["saveFormat"] = enum_name(s.save_format);
    j["downscaleOnSave"] = s.downscale_on_save;
    j["afterCapture"] = std::move(after);
    j["areaOpens"] = enum_name(s.area_opens);
    j["thumbnailClosing"] = enum_name(s.thumbnail_closing);
    j["captureCursor"] = enum_name(s.capture_cursor);
    j["ocrRemoveLineBreaks"] = s.ocr_remove_line_breaks;
    j["escCopies"] = s.esc_copies;
    j["escSaves"] = s.esc_saves;
    j["alwaysOnTop"] = s.always_on_top;
    j["preferActualSize"] = s.prefer_actual_size;
    j["colorFormat"] = enum_name(s.color_format);
    j["launchAtLogin"] = s.launch_at_login;
    j["welcomeShown"] = s.welcome_shown;
    return j;
}

std::expected<std::string, std::string> dump(const Settings& settings, int indent) {
    try {
        // Strict: a path that is not UTF-8 cannot be written as JSON text, so the write is abandoned.
        return to_json(settings).dump(indent);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

} // namespace

std::expected<std::string, std::string> to_pretty_text(const Settings& settings) {
    return dump(settings, 2);
}

std::expected<std::string, std::string> to_compact_text(const Settings& settings) {
    return dump(settings, -1);
}

} // namespace settings

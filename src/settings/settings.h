#pragma once

#include "files.h"

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The user's preferences, their JSON form and the store that keeps them in "settings.json".
namespace settings {

enum class SaveFormat { Png, Auto };
enum class AreaOpens { Editor, Thumbnail };
enum class ThumbnailClosing { Manual, Automatic };
enum class CursorCapture { Auto, Include, Exclude };
enum class ColorFormat { Hex, Rgb, CssRgba, Oklch };

// Accelerator strings such as "CmdOrCtrl+Shift+1"; absent means no shortcut. Stored unchanged:
// only registering a shortcut finds out whether it is valid.
struct Hotkeys {
    std::optional<std::string> fullscreen;
    std::optional<std::string> area;
    std::optional<std::string> repeat_area;
    std::optional<std::string> any_window;
    std::optional<std::string> active_window;
    std::optional<std::string> ocr;
    std::optional<std::string> show_app;

    // Three shortcuts set, four absent.
    [[nodiscard]] static Hotkeys defaults();
    bool operator==(const Hotkeys&) const = default;
};

struct AfterCapture {
    bool show = true;
    bool copy = false;
    bool save = false;
    bool operator==(const AfterCapture&) const = default;
};

struct Settings {
    Hotkeys hotkeys = Hotkeys::defaults();
    // "saveFolder": absent means the default folder of save_folder().
    std::optional<std::filesystem::path> custom_save_folder;
    SaveFormat save_format = SaveFormat::Auto;
    bool downscale_on_save = false;
    AfterCapture after_capture;
    AreaOpens area_opens = AreaOpens::Editor;
    ThumbnailClosing thumbnail_closing = ThumbnailClosing::Manual;
    CursorCapture capture_cursor = CursorCapture::Auto;
    bool ocr_remove_line_breaks = false;
    bool esc_copies = true;
    bool esc_saves = false;
    bool always_on_top = false;
    bool prefer_actual_size = true;
    ColorFormat color_format = ColorFormat::Hex;
    bool launch_at_login = false;
    bool welcome_shown = false;

    // The folder captures are saved into: the custom folder as it stands (even empty or relative),
    // else HOME joined with "Desktop", else "/tmp" when HOME is unset.
    [[nodiscard]] std::filesystem::path save_folder() const;

    bool operator==(const Settings&) const = default;
};

// The file's layout: two spaces per level, no line break after the last brace.
[[nodiscard]] std::expected<std::string, std::string> to_pretty_text(const Settings& settings);
// No whitespace at all, as command replies carry it.
[[nodiscard]] std::expected<std::string, std::string> to_compact_text(const Settings& settings);

// Reads JSON text. Missing keys take their defaults, unknown keys are skipped, anything else that
// does not fit rejects the whole text; the error ends with the line and column where reading stopped.
[[nodiscard]] std::expected<Settings, std::string> from_text(std::string_view text);
// The same rules for a value already parsed (a command's argument).
[[nodiscard]] std::expected<Settings, std::string> from_value(const nlohmann::json& value);
[[nodiscard]] std::expected<Settings, std::string> from_value(const nlohmann::ordered_json& value);

// The one holder of the current settings, shared by every thread.
class Store {
  public:
    // Never fails: a missing or unusable file gives the defaults. Creates nothing.
    [[nodiscard]] static Store load(const std::filesystem::path& path);

    Store(Store&& other) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    Store& operator=(Store&&) = delete;

    [[nodiscard]] Settings get() const;
    // Writes the file atomically, then makes the value current; on failure nothing changes.
    // Calls from several threads take turns: they share the temporary file.
    [[nodiscard]] std::expected<void, files::IoError> set(Settings settings);

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

  private:
    Store(std::filesystem::path path, Settings settings, bool keep_bad);

    std::filesystem::path m_path;
    mutable std::mutex m_mutex;
    // Held for the whole of a write, never together with m_mutex's copy or swap.
    std::mutex m_write_mutex;
    Settings m_settings;
    // The file on disk could not be used: it is kept as "settings.json.bad" before the first write.
    bool m_keep_bad = false;
};

} // namespace settings

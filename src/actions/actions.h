#pragma once

#include "capture/capture.h"
#include "framework/app.h"
#include "imaging/imaging.h"
#include "json/tree.h"
#include "locked.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The user actions, the selection overlay's session, captures and their delivery.
namespace actions {

// The ten user actions, known outside only by their ids.
struct Action {
    enum Value : std::uint8_t {
        CaptureFullscreen,
        CaptureArea,
        CaptureRepeatArea,
        CaptureAnyWindow,
        CaptureActiveWindow,
        RecognizeText,
        ShowApp,
        LoadClipboard,
        OpenFile,
        ShowSettings,
    };
    Value value = CaptureFullscreen;

    constexpr Action(Value v) : value(v) {} // NOLINT: reads as the enumerator it holds
    // The action whose id is exactly the text (byte for byte), else none.
    [[nodiscard]] static std::optional<Action> from_id(std::string_view id);
    [[nodiscard]] std::string_view id() const;
    friend constexpr bool operator==(Action, Action) = default;
};

// What a delivery receives: decides the pointer, the thumbnail and whether it is copied and saved.
enum class CaptureKind { Fullscreen, Area, Window, Imported };

// What an overlay selects; written "area", "window", "ocr".
enum class OverlayMode { Area, Window, Ocr };
[[nodiscard]] std::string_view mode_name(OverlayMode mode);

// One frozen display of an open overlay.
struct OverlayDisplay {
    std::string label; // of the overlay window covering the display; not written
    std::uint32_t display_id = 0;
    std::uint32_t shot_id = 0;
    capture::Rect frame; // global points
    double scale = 1;
    bool watched = false; // its page has asked for its display; not written
    bool ready = false;   // its page shows the frozen display; not written
    // Its window paints the frozen image beneath the page, which then never loads it; written as
    // "backdrop":"native" beside the display.
    bool backdrop = false;
    bool placed = false; // its window covers the display; not written
};

struct Overlay {
    std::vector<OverlayDisplay> displays;
    std::vector<capture::WindowInfo> windows; // listed in mode Window only, front-most first
    OverlayMode mode = OverlayMode::Area;
    std::uint64_t serial = 0; // tells this overlay from a later one whose windows have the same labels
    // Claimed by a start that is still freezing the displays: it has no displays yet, and every
    // other start leaves the kept overlay windows to it.
    bool starting = false;
};

// The last area selection: the display it was drawn on and the rectangle as the page sent it.
struct LastArea {
    std::uint32_t display_id = 0;
    capture::Rect rect;
};

// The capture workflow's state: created empty at start-up and shared by the whole program.
// An overlay window kept between overlays for one display (overlay_views.cpp).
struct OverlayView {
    framework::Window window;
    capture::Rect frame;
};

struct Session {
    Locked<std::optional<LastArea>> last_area;
    Locked<std::optional<Overlay>> overlay;
    // The overlay windows waiting outside every monitor, one per display; the displays changed
    // while an overlay was open, so the views are armed again once it has ended.
    Locked<std::vector<OverlayView>> views;
    std::atomic<bool> views_stale{false};
};

// What an overlay page learns about its display.
struct OverlayInfo {
    OverlayMode mode = OverlayMode::Area;
    OverlayDisplay display;
    std::vector<capture::WindowInfo> windows; // overlapping the display, frames display-local
};

// {"mode":…,"display":{"displayId","shotId","frame","scale"},"windows":[…]}, compact.
[[nodiscard]] std::string to_json(const OverlayInfo& info);

// The overlay's result.
struct Selection {
    struct Area {
        capture::Rect rect; // display-local points, as the page sent it
    };
    struct Window {
        std::uint32_t id = 0;
    };
    struct Cancel {};
    std::variant<Area, Window, Cancel> value;
};

// Reads {"kind":"area","rect":…}, {"kind":"window","id":…}, {"kind":"cancel"} (the kind anywhere,
// other keys ignored) or the array forms ["area", rect], ["window", id], ["cancel"]. A key given
// twice anywhere in the value is refused. The failure's offset is that of the tree's text.
[[nodiscard]] json_read::Read<Selection> read_selection(const json_read::JsonValue& value);
// The same from JSON text; the error is the reader's message (a syntax error with its place).
[[nodiscard]] std::expected<Selection, std::string> selection_from_json(std::string_view json_text);

// A job of the capture workflow; only the display text of its error is used.
using Job = std::function<framework::Result<void>(framework::App&)>;

// Runs the action: the eight capture and load jobs on a new worker thread, show-app and settings
// on the calling thread (the main thread). Every failure is reported inside.
void run(const framework::App& app, Action action);

// Starts the job on a new detached thread and returns at once. A failure is logged (Error,
// "pixmora_lib::actions", the bare text) and shown as "Aufnahme fehlgeschlagen".
void in_background(const framework::App& app, Job job);

// Runs the job only when the screen can be read; otherwise shows the window "permission".
[[nodiscard]] Job with_screen_access(Job job);

// Freezes every display and opens one hidden overlay window over each; nothing when one is open
// or another start is under way.
framework::Result<void> start_overlay(framework::App& app, OverlayMode mode);
// The calling overlay window's display, or none.
[[nodiscard]] std::optional<OverlayInfo> overlay_info(Session& session, std::string_view label);
// From the first call for the window's display on, its page has a few seconds to become ready;
// a page that does not ends the overlay as a cancel. Main thread.
void watch_overlay(const framework::App& app, std::string_view label);
// Records that the window's page shows its frozen display.
void mark_overlay_ready(Session& session, std::string_view label);
// Puts the display's overlay window over it, holding the keyboard; Escape there ends the overlay.
void show_overlay_window(const framework::App& app, const framework::Window& window, const OverlayDisplay& display);
// Makes or keeps one overlay window per display, its page loaded, outside every monitor, and lets
// go of those whose display is gone; the next overlay then only moves them. Blocks (a worker);
// while an overlay is open it waits for its end.
void arm_overlay_views(const framework::App& app);
// Arms the views now on a worker and again whenever a monitor is added, removed or changed. Main
// thread, once.
void keep_overlay_views(const framework::App& app);
// After this quiet while with no overlay (ten minutes unless set), the views let their big buffers
// go and keep their pages; the next overlay brings them back. The capture's connection goes after
// the same while without a capture. Any thread.
void let_overlay_views_go_after(const framework::App& app, std::chrono::milliseconds quiet);
// The frozen image's 15 x 15 pixels whose top-left is pixel (x, y), RGBA rows top to bottom,
// opaque black outside the image.
[[nodiscard]] std::vector<std::uint8_t> loupe_block(const imaging::Image& image, std::int64_t x, std::int64_t y);
// Ends the open overlay (if any) from the window labelled `label`: closes the overlay windows and
// hands the selection to a worker. A label that is not one of the overlay's windows is ignored.
void finish_overlay(const framework::App& app, std::string_view label, Selection selection);
framework::Result<void> select_area(framework::App& app, OverlayMode mode, const OverlayDisplay& display,
                                    const capture::Rect& rect);
framework::Result<void> select_window(framework::App& app, std::uint32_t window_id);
framework::Result<void> repeat_area(framework::App& app);

// The pixel rectangle of a display-local rectangle in points on an image of that scale, clipped to
// the image. x and y are the rectangle's corner; a part beyond an edge is cut off.
struct PixelRect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};
[[nodiscard]] PixelRect crop_rect(const capture::Rect& rect, double scale, std::uint32_t image_width,
                                  std::uint32_t image_height);
// The crop itself; an empty result is ImageError::Graphics.
[[nodiscard]] std::expected<imaging::ImagePtr, imaging::ImageError> crop(const imaging::Image& image,
                                                                         const capture::Rect& rect, double scale);

// Puts the image where the settings say: clipboard, file, shot store, editor or thumbnail.
framework::Result<void> deliver(framework::App& app, const imaging::ImagePtr& image, CaptureKind kind,
                                const capture::Rect& area, double scale);
[[nodiscard]] capture::Cursor shows_cursor(const framework::App& app, CaptureKind kind);

framework::Result<void> capture_fullscreen(framework::App& app);
framework::Result<void> capture_active_window(framework::App& app);
framework::Result<void> load_clipboard(framework::App& app);
framework::Result<void> pick_and_open_file(framework::App& app);
// Reads, decodes and delivers an image file to the editor. Blocks: call it on a worker.
framework::Result<void> open_file(framework::App& app, const std::string& path);
// open_file on a worker thread; a failure is logged at Error under `log_target` with its text.
void open_file_in_background(const framework::App& app, std::string path, std::string log_target);
framework::Result<void> recognize_into_clipboard(framework::App& app, const imaging::Image& image);

// The first 120 code points of the text, followed by "…" when there were more.
[[nodiscard]] std::string notification_excerpt(std::string_view text);

} // namespace actions

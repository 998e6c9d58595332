#pragma once

#include "capture/capture.h"
#include "framework/app.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The user actions and their background jobs.
namespace actions {

// What an overlay selects.
enum class OverlayMode { Area, Window, Ocr };

// One frozen display of an open overlay.
struct OverlayDisplay {
    std::string label; // of the overlay window covering the display
    std::uint32_t display_id = 0;
    std::uint32_t shot_id = 0;
    capture::Rect frame; // global points
    double scale = 1;
};

struct Overlay {
    std::vector<OverlayDisplay> displays;
    std::vector<capture::WindowInfo> windows; // listed in mode Window only, front-most first
    OverlayMode mode = OverlayMode::Area;
};

// The last area selection: the display it was drawn on and the rectangle as the page sent it.
struct LastArea {
    std::uint32_t display_id = 0;
    capture::Rect rect;
};

// A value behind its own mutex, held only to copy or swap it.
template <class T>
class Locked {
public:
    [[nodiscard]] T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        T old;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(value_, std::move(value));
        }
    }
    [[nodiscard]] T take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, T{});
    }
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// The capture workflow's state: created empty at start-up and shared by the whole program.
struct Session {
    Locked<std::optional<LastArea>> last_area;
    Locked<std::optional<Overlay>> overlay;
};

// Opens an image file in the editor, on the calling thread.
framework::Result<void> open_file(framework::App& app, const std::string& path);

} // namespace actions

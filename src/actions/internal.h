#pragma once

#include "actions/actions.h"
#include "capture/x11.h"
#include "error_text.h"
#include "imaging/imaging.h"
#include "ocr/engine.h"
#include "output.h"
#include "settings/settings.h"
#include "shots.h"

#include <memory>
#include <string>
#include <string_view>

// What the files of the actions unit share: the log target, the failure of a job as its error's
// display text, the program's state and the pointer and display look-ups.
namespace actions::detail {

inline constexpr std::string_view log_target = "pixmora_lib::actions";

using framework::Result;


template <class E>
std::unexpected<std::string> failure(const E& error) {
    return std::unexpected(errors::text(error));
}

// A copy of the current settings, the defaults before the store is registered.
[[nodiscard]] settings::Settings settings_copy(const framework::App& app);
[[nodiscard]] std::shared_ptr<shots::Shots> shot_store(const framework::App& app);
[[nodiscard]] std::shared_ptr<Session> session_of(const framework::App& app);

// The frame of the display holding the point (left and top edges inside), else of the primary one.
[[nodiscard]] Result<capture::Rect> display_bounds_at(double x, double y);
[[nodiscard]] Result<capture::x11::Point> pointer();

// Logs the text at Error and shows it as "Aufnahme fehlgeschlagen".
void report_failure(const std::string& text);
void remove_shots(const framework::App& app, const std::vector<std::uint32_t>& ids);

// overlay_views.cpp
struct ViewFor {
    framework::Window window;
    bool built = false; // made by this call, not kept from before
};
// The display's overlay window, kept from before or built now, parked outside every monitor at the
// frame's size. Blocks (a worker).
[[nodiscard]] Result<ViewFor> overlay_view(const framework::App& app, Session& session, std::uint32_t display_id,
                                           const capture::Rect& frame);
// Destroys a view and forgets it.
void forget_view(Session& session, const framework::Window& window);
// Moves every view out of sight with the keyboard given back and its page reset; destroys any
// other window under an overlay label. Main thread.
void park_views(const framework::App& app, Session& session);

} // namespace actions::detail

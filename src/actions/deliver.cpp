// Delivery: a capture put where the settings say (clipboard, file, shot store, editor or
// thumbnail), and the two captures that need no overlay.

#include "actions/internal.h"

#include "clipboard/gtk.h"
#include "imaging/codec.h"
#include "windows.h"

namespace actions {

using namespace detail;

// The kind matters only under Auto, where the pointer is drawn on fullscreen captures alone; the
// other two settings override it.
capture::Cursor shows_cursor(const framework::App& app, CaptureKind kind) {
    switch (settings_copy(app).capture_cursor) {
    case settings::CursorCapture::Auto:
        return kind == CaptureKind::Fullscreen ? capture::Cursor::Shown : capture::Cursor::Hidden;
    case settings::CursorCapture::Include: return capture::Cursor::Shown;
    case settings::CursorCapture::Exclude: return capture::Cursor::Hidden;
    }
    return capture::Cursor::Hidden;
}

Result<void> deliver(framework::App& app, const imaging::ImagePtr& image, CaptureKind kind, const capture::Rect& area,
                     double scale) {
    if (!image)
        return failure(imaging::ImageError::Graphics);
    // One copy serves the whole delivery, so a setting changed meanwhile cannot give it a mix of
    // old and new choices.
    const settings::Settings settings = settings_copy(app);
    const auto& after = settings.after_capture;
    const bool imported = kind == CaptureKind::Imported;

    // Encoding comes before every side effect: when it fails, nothing has been copied, saved or
    // stored. The same bytes then serve the clipboard, the file and the store.
    auto png = imaging::codec::encode(*image, imaging::codec::Format::Png);
    if (!png)
        return failure(png.error());

    // A clipboard that could not be taken is reported once the capture is stored and shown, so
    // the capture itself is not lost; "Kopiert" is then not claimed.
    std::optional<std::string> copy_error;
    if (after.copy && !imported)
        if (auto copied = clipboard::gtk::write_image(*png, image); !copied)
            copy_error = copied.error();

    // A failed save ends the delivery before the shot is stored or a window opened; a copy already
    // on the clipboard stays there.
    if (after.save && !imported) {
        auto saved = output::save(*image, *png, settings, scale);
        if (!saved)
            return failure(saved.error());
        // With the editor or thumbnail about to appear, no notification is needed.
        if (!after.show)
            output::notify("Gespeichert", saved->string());
    }

    auto store = shot_store(app);
    if (!store)
        return std::unexpected(std::string("Der Bildspeicher fehlt"));
    // The PNG is moved away here, so the clipboard and the file, which read it, have to come
    // first.
    shots::ShotInfo info = store->insert(std::move(*png), image, "image/png", scale);
    // The shot becomes current even when no window is shown, and before the window that is to
    // display it opens.
    store->make_current(info.id);

    if (imported || after.show) {
        std::string target = "editor";
        if (kind == CaptureKind::Area && settings.area_opens == settings::AreaOpens::Thumbnail) {
            capture::Rect placement = area;
            // An area without a positive width gives the thumbnail no place, so the display under
            // the pointer stands in; the negated test also catches NaN.
            if (!(area.width > 0)) {
                auto point = pointer();
                if (!point)
                    return std::unexpected(point.error());
                auto bounds = display_bounds_at(point->x, point->y);
                if (!bounds)
                    return std::unexpected(bounds.error());
                placement = *bounds;
            }
            // Width over height, so 800 x 400 pixels give 2.0; a height of 0 is divided as 1.
            double aspect = double(info.width) / double(info.height == 0 ? 1 : info.height);
            if (auto shown = windows::show_thumbnail(app, placement, aspect); !shown)
                return shown;
            target = "thumbnail";
        } else if (auto shown = windows::show_editor(app, settings.always_on_top); !shown) {
            return std::unexpected(shown.error());
        }
        // Sent only once the window call has succeeded, and to that window's label alone.
        app.emit(target, "shot-ready", shots::to_json(info));
    } else if (after.copy && !copy_error) {
        output::notify("Kopiert", "Die Aufnahme liegt in der Zwischenablage.");
    }
    if (copy_error)
        return std::unexpected(*copy_error);
    return {};
}

Result<void> capture_fullscreen(framework::App& app) {
    auto shot = capture::x11::display_under_cursor(shows_cursor(app, CaptureKind::Fullscreen));
    if (!shot)
        return failure(shot.error());
    return deliver(app, shot->image, CaptureKind::Fullscreen, shot->frame, shot->scale);
}

Result<void> capture_active_window(framework::App& app) {
    auto front = capture::x11::frontmost_window();
    if (!front)
        return failure(front.error());
    auto still = capture::x11::window(front->id, shows_cursor(app, CaptureKind::Window));
    if (!still)
        return failure(still.error());
    // The window's centre picks the display: a window at x = 1800 and 400 wide has its centre at
    // 2000, so it counts to a display starting at 1920 although its left edge lies before it.
    auto bounds = display_bounds_at(front->frame.x + front->frame.width * 0.5, front->frame.y + front->frame.height * 0.5);
    if (!bounds)
        return std::unexpected(bounds.error());
    return deliver(app, still->image, CaptureKind::Window, *bounds, still->scale);
}

} // namespace actions

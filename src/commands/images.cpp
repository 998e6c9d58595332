#include "commands.h"

#include "capture/x11.h"
#include "clipboard/gtk.h"
#include "commands/posted_image.h"
#include "imaging/codec.h"
#include "imaging/resize.h"
#include "lib.h"
#include "transfer_png.h"
#include "windows.h"

#include <algorithm>
#include <cmath>

namespace commands {
namespace {

const std::string gone = "Bild ist nicht mehr vorhanden";

std::string gone_id(std::uint32_t id) {
    return "Bild " + std::to_string(id) + " ist nicht mehr vorhanden";
}

// The largest size of the same aspect inside the box, at most the image's own.
std::pair<std::size_t, std::size_t> fitted(const imaging::Image& image, std::uint32_t width, std::uint32_t height) {
    const double k = std::min({1.0, static_cast<double>(width) / image.width, static_cast<double>(height) / image.height});
    // Rounding stays inside the box: the box's sides are whole numbers at least k times the image's.
    auto side = [k](std::uint32_t full) {
        return std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(full * k)), 1, full);
    };
    return {side(image.width), side(image.height)};
}

// Where a stored or posted image goes once it is decoded.
Reply<std::optional<std::string>> export_decoded(const imaging::Image& image, double scale,
                                                 const ExportTarget& target, settings::Store& store) {
    if (const auto* as = std::get_if<ExportTarget::SaveAs>(&target.value)) {
        settings::Settings current = store.get();
        auto saved = output::save_as(image, current.downscale_on_save, as->path, scale);
        if (!saved)
            return std::unexpected(text(saved.error()));
        return as->path;
    }
    settings::Settings current = store.get();
    auto saved = output::save(image, current, scale);
    if (!saved)
        return std::unexpected(text(saved.error()));
    std::string path = saved->string();
    output::notify("Gespeichert", path);
    // A reply is JSON text, which cannot carry a path that is not UTF-8: the save stands, the path is left out.
    return files::shown_path(*saved).empty() ? std::optional<std::string>() : std::optional<std::string>(path);
}

} // namespace

Reply<shots::SharedBytes> shot_png(std::uint32_t id, shots::Shots& shots) {
    auto bytes = shots.bytes(id);
    if (!bytes)
        return std::unexpected(gone_id(id));
    return std::move(bytes->bytes);
}

Reply<shots::SharedBytes> shot_preview(std::uint32_t id, std::uint32_t width, std::uint32_t height,
                                       shots::Shots& shots) {
    if (width == 0 || height == 0)
        return std::unexpected(std::string("Ungültige Vorschaugröße"));
    auto stored = shots.image(id);
    if (!stored || !stored->image)
        return std::unexpected(gone_id(id));
    const imaging::Image& image = *stored->image;
    auto [w, h] = fitted(image, width, height);
    if (w == image.width && h == image.height) {
        // The shot fits as it is: a page that gets the whole image needs no second load.
        return shot_png(id, shots);
    }
    imaging::Image small;
    if (!imaging::detail::shrink_average(image, w, h, small))
        return std::unexpected(text(imaging::ImageError::Graphics));
    auto png = transfer_png::encode(small);
    if (!png)
        return std::unexpected(text(png.error()));
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(*png));
}

std::optional<shots::ShotInfo> pin_shot(const framework::Window& window, shots::Shots& shots) {
    auto id = pixmora_lib::pin_shot_id(window.label());
    if (!id)
        return std::nullopt;
    return shots.info(*id);
}

Reply<void> pin_image(const RequestView& request, framework::App& app, shots::Shots& shots) {
    auto posted = posted_image<ScaleParams>(request, [](const ScaleParams& params) -> Reply<void> {
        // A window cannot be sized by a scale of zero or less.
        if (!(params.scale > 0) || !std::isfinite(params.scale))
            return std::unexpected(std::string("Ungültiger Maßstab"));
        return {};
    });
    if (!posted)
        return std::unexpected(posted.error());
    double scale = posted->params.scale;
    auto pointer = capture::x11::pointer_location();
    if (!pointer)
        return std::unexpected(text(pointer.error()));
    shots::ShotInfo info = shots.insert(std::move(posted->body), posted->image, "image/png", scale);
    double width = static_cast<double>(info.width) / scale;
    double height = static_cast<double>(info.height) / scale;
    capture::Rect rect{pointer->x - width / 2, pointer->y - height / 2, width, height};
    if (auto opened = windows::open_pin(app, info.id, rect); !opened) {
        // No window will ever be destroyed for this shot, so nothing else would remove it.
        shots.remove(info.id);
        return std::unexpected(opened.error());
    }
    return {};
}

Reply<std::optional<std::string>> export_shot(std::uint32_t id, const ExportTarget& target, framework::App&,
                                              shots::Shots& shots, settings::Store& store) {
    auto stored = shots.image(id);
    if (!stored || !stored->image)
        return std::unexpected(gone);
    if (std::holds_alternative<ExportTarget::Copy>(target.value)) {
        auto png = imaging::codec::encode(*stored->image, imaging::codec::Format::Png);
        if (!png)
            return std::unexpected(text(png.error()));
        if (auto copied = clipboard::gtk::write_image(*png, stored->image); !copied)
            return std::unexpected(copied.error());
        return std::nullopt;
    }
    return export_decoded(*stored->image, stored->scale, target, store);
}

Reply<std::optional<std::string>> export_image(const RequestView& request, framework::App&, settings::Store& store) {
    // Decoded before anything else, so bytes that are no image never reach the clipboard.
    auto posted = posted_image<ExportParams>(request);
    if (!posted)
        return std::unexpected(posted.error());
    if (std::holds_alternative<ExportTarget::Copy>(posted->params.target.value)) {
        if (auto copied = clipboard::gtk::write_image(posted->body, posted->image); !copied)
            return std::unexpected(copied.error());
        return std::nullopt;
    }
    return export_decoded(*posted->image, posted->params.scale, posted->params.target, store);
}

} // namespace commands

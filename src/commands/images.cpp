#include "commands.h"

#include "capture/x11.h"
#include "clipboard/gtk.h"
#include "imaging/codec.h"
#include "lib.h"
#include "windows.h"

#include <cmath>

namespace commands {
namespace {

const std::string gone = "Bild ist nicht mehr vorhanden";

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
    return path;
}

} // namespace

Reply<std::vector<std::uint8_t>> shot_png(std::uint32_t id, shots::Shots& shots) {
    auto bytes = shots.bytes(id);
    if (!bytes)
        return std::unexpected("Bild " + std::to_string(id) + " ist nicht mehr vorhanden");
    return std::move(bytes->bytes);
}

std::optional<shots::ShotInfo> pin_shot(const framework::Window& window, shots::Shots& shots) {
    auto id = pixmora_lib::pin_shot_id(window.label());
    if (!id)
        return std::nullopt;
    return shots.info(*id);
}

Reply<void> pin_image(const RequestView& request, framework::App& app, shots::Shots& shots) {
    auto posted = raw_request<ScaleParams>(request);
    if (!posted)
        return std::unexpected(posted.error());
    double scale = posted->params.scale;
    // A window cannot be sized by a scale of zero or less.
    if (!(scale > 0) || !std::isfinite(scale))
        return std::unexpected(std::string("Ungültiger Maßstab"));
    auto image = imaging::codec::decode(posted->body);
    if (!image)
        return std::unexpected(text(image.error()));
    auto pointer = capture::x11::pointer_location();
    if (!pointer)
        return std::unexpected(text(pointer.error()));
    imaging::ImagePtr decoded = *image;
    shots::ShotInfo info = shots.insert(std::move(posted->body), decoded, "image/png", scale);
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
    auto posted = raw_request<ExportParams>(request);
    if (!posted)
        return std::unexpected(posted.error());
    // Decoded before anything else, so bytes that are no image never reach the clipboard.
    auto image = imaging::codec::decode(posted->body);
    if (!image)
        return std::unexpected(text(image.error()));
    if (std::holds_alternative<ExportTarget::Copy>(posted->params.target.value)) {
        if (auto copied = clipboard::gtk::write_image(posted->body, *image); !copied)
            return std::unexpected(copied.error());
        return std::nullopt;
    }
    return export_decoded(**image, posted->params.scale, posted->params.target, store);
}

} // namespace commands

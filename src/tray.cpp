/*
 * Draws the tray picture, builds the German menu and hands both to the framework. create sets up
 * the icon with its first menu; refresh builds the menu anew from the hotkeys it is given and
 * swaps it in, leaving the picture alone. Both name the icon by the same id and pass on an error
 * from building the menu.
 */
#include "tray.h"

#include "framework/tray.h"


namespace tray {
namespace {

constexpr std::string_view icon_id = "main";

framework::MenuItem item(std::string id, std::string text, const std::optional<std::string>& hint = std::nullopt) {
    framework::MenuItem entry;
    entry.id = std::move(id);
    entry.text = std::move(text);
    entry.accelerator = hint.value_or("");
    return entry;
}

framework::MenuItem separator() {
    framework::MenuItem entry;
    entry.separator = true;
    return entry;
}

} // namespace

// The buffer starts as 44 * 44 * 4 = 7744 zero bytes and only alpha is set afterwards, so the
// shape is opaque black on a transparent ground.
framework::Icon icon() {
    constexpr int size = 44;
    framework::Icon picture{size, size, std::vector<std::uint8_t>(size * size * 4, 0)};
    // x and y must lie in 0 to 43. Pixel (6, 6) sets byte (6 * 44 + 6) * 4 + 3 = 1083.
    auto set = [&](int x, int y) { picture.rgba[(y * size + x) * 4 + 3] = 255; };
    // Corner marks of the frame from 6 to 37: arms 13 long, 3 thick, mirrored from the top-left one.
    for (int a = 0; a < 13; ++a)
        for (int t = 0; t < 3; ++t)
            for (auto [x, y] : {std::pair{6 + a, 6 + t}, std::pair{6 + t, 6 + a}}) {
                set(x, y);
                set(size - 1 - x, y);
                set(x, size - 1 - y);
                set(size - 1 - x, size - 1 - y);
            }
    // Widths of the dot's ten rows, even so that halving is exact: 4 covers x 20 to 23 and 10
    // covers 17 to 26, both centred on 21.5 like the mirrored corners.
    constexpr int disc[] = {4, 8, 8, 10, 10, 10, 10, 8, 8, 4};
    for (int row = 0; row < 10; ++row)
        for (int x = 22 - disc[row] / 2; x < 22 + disc[row] / 2; ++x)
            set(x, 17 + row);
    return picture;
}

framework::Result<framework::Menu> menu(const framework::App&, const settings::Hotkeys& hotkeys) {
    framework::Menu built;
    auto& items = built.items;
    items.push_back(item("capture-fullscreen", "Vollbild aufnehmen", hotkeys.fullscreen));
    items.push_back(item("capture-area", "Bereich aufnehmen", hotkeys.area));
    items.push_back(item("capture-repeat-area", "Bereich wiederholen", hotkeys.repeat_area));
    items.push_back(item("capture-active-window", "Aktives Fenster aufnehmen", hotkeys.active_window));
    items.push_back(item("capture-any-window", "Fenster wählen …", hotkeys.any_window));
    items.push_back(separator());
    items.push_back(item("recognize-text", "Text / QR-Code erkennen", hotkeys.ocr));
    items.push_back(item("load-clipboard", "Bild aus Zwischenablage"));
    items.push_back(item("open-file", "Bild öffnen …"));
    items.push_back(separator());
    items.push_back(item("show-app", "Editor zeigen", hotkeys.show_app));
    items.push_back(item("settings", "Einstellungen …"));
    items.push_back(separator());
    // Carries a role in place of an id.
    framework::MenuItem quit = item("", "Pixmora beenden");
    quit.role = framework::MenuRole::Quit;
    items.push_back(std::move(quit));
    return built;
}

framework::Result<void> create(const framework::App& app, const settings::Hotkeys& hotkeys) {
    framework::TrayOptions options;
    options.id = std::string(icon_id);
    options.icon = icon();
    options.icon_is_template = true;
    options.tooltip = "Pixmora";
    // Built before the icon is created, so a failure here leaves no icon behind.
    auto built = menu(app, hotkeys);
    if (!built)
        return std::unexpected(built.error());
    options.menu = std::move(*built);
    return framework::create_tray_icon(app, std::move(options));
}

framework::Result<void> refresh(const framework::App& app, const settings::Hotkeys& hotkeys) {
    // Having no icon counts as success, and no menu is built for it.
    if (!framework::has_tray_icon(app, icon_id))
        return {};
    auto built = menu(app, hotkeys);
    if (!built)
        return std::unexpected(built.error());
    return framework::set_tray_menu(app, icon_id, std::move(*built));
}

} // namespace tray

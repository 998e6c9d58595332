/*
 * Describes the application menu as a tree of plain items and routes the id of a chosen item. The
 * two halves meet only in the id string: the small helpers decide which form of id an item gets,
 * and the handler later reads from that form where the choice goes. One form is looked up as an
 * action and needs no window; the other is sent on as an editor command to the window that has the
 * focus. No state is kept between calls.
 */
#include "menu.h"

#include "actions/actions.h"

#include "framework/log.h"

#include <nlohmann/json.hpp>

namespace menu {
namespace {

using framework::MenuItem;
using framework::MenuRole;

// The id is stored as given, so handle() passes it whole to Action::from_id; an id beginning with
// "menu:" would be taken for an editor command instead.
MenuItem own(std::string id, std::string text, std::string accelerator = {}) {
    MenuItem item;
    item.id = std::move(id);
    item.text = std::move(text);
    item.accelerator = std::move(accelerator);
    return item;
}

// The prefix must stay the same as the one handle() tests and strips: "save" becomes "menu:save"
// here, and cutting five characters there gives "save" back.
MenuItem editor_item(framework::App&, std::string_view command, std::string text, std::string accelerator = {}) {
    return own("menu:" + std::string(command), std::move(text), std::move(accelerator));
}

// Sets a role and leaves the id untouched, so nothing here ties the item to an action or an editor
// command.
MenuItem system(MenuRole role, std::string text) {
    MenuItem item;
    item.role = role;
    item.text = std::move(text);
    return item;
}

MenuItem separator() {
    MenuItem item;
    item.separator = true;
    return item;
}

MenuItem submenu(std::string title, std::vector<MenuItem> items) {
    MenuItem item;
    item.text = std::move(title);
    item.children = std::move(items);
    return item;
}

} // namespace

// "Andere ausblenden" and "Alle einblenden" have no counterpart on an X11 desktop and are left out.
framework::Result<framework::Menu> build(framework::App& app) {
    framework::Menu menu;
    menu.items.push_back(submenu("Pixmora", {
                                                system(MenuRole::About, "Über Pixmora"),
                                                separator(),
                                                own("settings", "Einstellungen …", "CmdOrCtrl+,"),
                                                separator(),
                                                system(MenuRole::Hide, "Pixmora ausblenden"),
                                                separator(),
                                                system(MenuRole::Quit, "Pixmora beenden"),
                                            }));
    // Opening a file and loading the clipboard use plain action ids, so handle() looks them up
    // even when no window has the focus; the editor items beside them are dropped in that case.
    menu.items.push_back(submenu("Ablage", {
                                               editor_item(app, "copy-image", "Bild kopieren", "CmdOrCtrl+Shift+C"),
                                               editor_item(app, "save", "Sichern", "CmdOrCtrl+S"),
                                               editor_item(app, "save-as", "Sichern unter …", "CmdOrCtrl+Shift+S"),
                                               editor_item(app, "pin", "Anpinnen", "CmdOrCtrl+P"),
                                               editor_item(app, "ocr", "Text erkennen", "CmdOrCtrl+Shift+T"),
                                               separator(),
                                               own("open-file", "Öffnen …", "CmdOrCtrl+O"),
                                               own("load-clipboard", "Aus Zwischenablage", "CmdOrCtrl+Shift+V"),
                                               separator(),
                                               system(MenuRole::CloseWindow, "Schließen"),
                                           }));
    menu.items.push_back(submenu("Bearbeiten", {
                                                   editor_item(app, "undo", "Widerrufen", "CmdOrCtrl+Z"),
                                                   editor_item(app, "redo", "Wiederholen", "CmdOrCtrl+Shift+Z"),
                                                   separator(),
                                                   system(MenuRole::Cut, "Ausschneiden"),
                                                   system(MenuRole::Copy, "Kopieren"),
                                                   system(MenuRole::Paste, "Einfügen"),
                                                   system(MenuRole::SelectAll, "Alles auswählen"),
                                                   separator(),
                                                   editor_item(app, "duplicate", "Duplizieren", "CmdOrCtrl+D"),
                                                   editor_item(app, "crop", "Auf Auswahl zuschneiden"),
                                                   editor_item(app, "reset-crop", "Zuschnitt zurücksetzen"),
                                               }));
    menu.items.push_back(submenu("Darstellung", {
                                                    editor_item(app, "zoom-in", "Vergrößern", "CmdOrCtrl+="),
                                                    editor_item(app, "zoom-out", "Verkleinern", "CmdOrCtrl+-"),
                                                    editor_item(app, "zoom-fit", "Einpassen", "CmdOrCtrl+1"),
                                                    editor_item(app, "zoom-actual", "Originalgröße", "CmdOrCtrl+0"),
                                                    separator(),
                                                    system(MenuRole::FullScreen, "Vollbild"),
                                                }));
    menu.items.push_back(submenu("Fenster", {system(MenuRole::Minimize, "Minimieren")}));
    return menu;
}

void handle(framework::App& app, const std::string& id) {
    constexpr std::string_view prefix = "menu:";
    if (!id.starts_with(prefix)) {
        if (auto action = actions::Action::from_id(id))
            actions::run(app, *action);
        return;
    }
    std::string command = id.substr(prefix.size());
    std::optional<std::string> focused;
    // Stops at the first window that reports the focus, so a command goes to one window at most. A
    // label that yields no window is passed over.
    for (const std::string& label : app.window_labels()) {
        auto window = app.get_window(label);
        if (!window)
            continue;
        auto focus = window->is_focused();
        // Both tests are needed: the first says whether the query gave an answer, the second what
        // it was. A window that gives none counts as unfocused, and the search goes on.
        if (focus && *focus) {
            focused = label;
            break;
        }
    }
    if (!focused)
        return;
    // The payload is a JSON string, quotes included: save is sent as "save". The replace handler
    // puts U+FFFD in place of invalid UTF-8, where the default one would throw; the false before
    // it leaves non-ASCII characters unescaped.
    app.emit(*focused, "menu", nlohmann::json(command).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace menu

/*
 * Turns accelerator texts into key combinations, and combinations into the names that X, evdev and
 * menus use. parse_accelerator splits a text at each "+", collects modifier bits and stores the
 * code name of the one key it finds in a constant table. The keysym name, scan code and label are
 * later looked up from that stored code, so the table alone ties a key's names together. Error
 * texts and labels are in German.
 */
#include "framework/accelerator.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace framework {
namespace {

// One row of the key table. Lookups return the first row that matches, so code has to stay unique.
struct Key {
    std::string_view code;   // W3C KeyboardEvent.code
    int scan;                // evdev scan code
    std::string_view keysym; // X keysym name on a US layout
    // Also decides what a one-character token finds: only labels of a single byte are compared, so
    // "1" gives Digit1, while Numpad1 ("Num 1") needs its code name.
    std::string_view label;  // what a menu shows
};

// clang-format off
constexpr std::array keys = std::to_array<Key>({
    {"KeyA", 30, "a", "A"}, {"KeyB", 48, "b", "B"}, {"KeyC", 46, "c", "C"}, {"KeyD", 32, "d", "D"},
    {"KeyE", 18, "e", "E"}, {"KeyF", 33, "f", "F"}, {"KeyG", 34, "g", "G"}, {"KeyH", 35, "h", "H"},
    {"KeyI", 23, "i", "I"}, {"KeyJ", 36, "j", "J"}, {"KeyK", 37, "k", "K"}, {"KeyL", 38, "l", "L"},
    {"KeyM", 50, "m", "M"}, {"KeyN", 49, "n", "N"}, {"KeyO", 24, "o", "O"}, {"KeyP", 25, "p", "P"},
    {"KeyQ", 16, "q", "Q"}, {"KeyR", 19, "r", "R"}, {"KeyS", 31, "s", "S"}, {"KeyT", 20, "t", "T"},
    {"KeyU", 22, "u", "U"}, {"KeyV", 47, "v", "V"}, {"KeyW", 17, "w", "W"}, {"KeyX", 45, "x", "X"},
    {"KeyY", 21, "y", "Y"}, {"KeyZ", 44, "z", "Z"},
    {"Digit1", 2, "1", "1"}, {"Digit2", 3, "2", "2"}, {"Digit3", 4, "3", "3"}, {"Digit4", 5, "4", "4"},
    {"Digit5", 6, "5", "5"}, {"Digit6", 7, "6", "6"}, {"Digit7", 8, "7", "7"}, {"Digit8", 9, "8", "8"},
    {"Digit9", 10, "9", "9"}, {"Digit0", 11, "0", "0"},
    {"Minus", 12, "minus", "-"}, {"Equal", 13, "equal", "="}, {"BracketLeft", 26, "bracketleft", "["},
    {"BracketRight", 27, "bracketright", "]"}, {"Backslash", 43, "backslash", "\\"},
    {"Semicolon", 39, "semicolon", ";"}, {"Quote", 40, "apostrophe", "'"}, {"Backquote", 41, "grave", "`"},
    {"Comma", 51, "comma", ","}, {"Period", 52, "period", "."}, {"Slash", 53, "slash", "/"},
    {"IntlBackslash", 86, "less", "<"},
    {"Escape", 1, "Escape", "Esc"}, {"Backspace", 14, "BackSpace", "Rücktaste"}, {"Tab", 15, "Tab", "Tab"},
    {"Enter", 28, "Return", "Eingabe"}, {"Space", 57, "space", "Leertaste"},
    {"F1", 59, "F1", "F1"}, {"F2", 60, "F2", "F2"}, {"F3", 61, "F3", "F3"}, {"F4", 62, "F4", "F4"},
    {"F5", 63, "F5", "F5"}, {"F6", 64, "F6", "F6"}, {"F7", 65, "F7", "F7"}, {"F8", 66, "F8", "F8"},
    {"F9", 67, "F9", "F9"}, {"F10", 68, "F10", "F10"}, {"F11", 87, "F11", "F11"}, {"F12", 88, "F12", "F12"},
    {"F13", 183, "F13", "F13"}, {"F14", 184, "F14", "F14"}, {"F15", 185, "F15", "F15"},
    {"F16", 186, "F16", "F16"}, {"F17", 187, "F17", "F17"}, {"F18", 188, "F18", "F18"},
    {"F19", 189, "F19", "F19"}, {"F20", 190, "F20", "F20"}, {"F21", 191, "F21", "F21"},
    {"F22", 192, "F22", "F22"}, {"F23", 193, "F23", "F23"}, {"F24", 194, "F24", "F24"},
    {"PrintScreen", 99, "Print", "Druck"}, {"ScrollLock", 70, "Scroll_Lock", "Rollen"},
    {"Pause", 119, "Pause", "Pause"}, {"Insert", 110, "Insert", "Einfg"}, {"Delete", 111, "Delete", "Entf"},
    {"Home", 102, "Home", "Pos1"}, {"End", 107, "End", "Ende"}, {"PageUp", 104, "Prior", "Bild auf"},
    {"PageDown", 109, "Next", "Bild ab"}, {"ArrowUp", 103, "Up", "Nach-oben"},
    {"ArrowDown", 108, "Down", "Nach-unten"}, {"ArrowLeft", 105, "Left", "Nach-links"},
    {"ArrowRight", 106, "Right", "Nach-rechts"},
    {"Numpad0", 82, "KP_0", "Num 0"}, {"Numpad1", 79, "KP_1", "Num 1"}, {"Numpad2", 80, "KP_2", "Num 2"},
    {"Numpad3", 81, "KP_3", "Num 3"}, {"Numpad4", 75, "KP_4", "Num 4"}, {"Numpad5", 76, "KP_5", "Num 5"},
    {"Numpad6", 77, "KP_6", "Num 6"}, {"Numpad7", 71, "KP_7", "Num 7"}, {"Numpad8", 72, "KP_8", "Num 8"},
    {"Numpad9", 73, "KP_9", "Num 9"}, {"NumpadAdd", 78, "KP_Add", "Num +"},
    {"NumpadSubtract", 74, "KP_Subtract", "Num -"}, {"NumpadMultiply", 55, "KP_Multiply", "Num *"},
    {"NumpadDivide", 98, "KP_Divide", "Num /"}, {"NumpadDecimal", 83, "KP_Decimal", "Num ,"},
    {"NumpadEnter", 96, "KP_Enter", "Num Eingabe"}, {"NumpadEqual", 117, "KP_Equal", "Num ="},
});
// clang-format on

// Short names that accelerator texts commonly use for keys without a character.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> aliases{{
    {"Up", "ArrowUp"},
    {"Down", "ArrowDown"},
    {"Left", "ArrowLeft"},
    {"Right", "ArrowRight"},
    {"Esc", "Escape"},
    {"Return", "Enter"},
    {"Del", "Delete"},
    {"PrtSc", "PrintScreen"},
    {"PageUp", "PageUp"},
    {"PageDown", "PageDown"},
    {"Plus", "Equal"},
    {"Ins", "Insert"},
}};

// The size check guards std::equal, which reads b for the whole length of a. The casts keep UTF-8
// bytes from reaching tolower as negative values, which is undefined.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Narrows the view without copying, so the result still points into the caller's text. Blanks
// alone come back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Gives one Modifier bit, or 0 for a token that is no modifier. Whole names are compared:
// "CommandOrControl" gives ModControl, but "Command" gives ModSuper.
std::uint8_t modifier_of(std::string_view token) {
    for (std::string_view name : {"Control", "Ctrl", "CmdOrCtrl", "CommandOrControl", "CmdOrControl"})
        if (iequals(token, name))
            return ModControl;
    for (std::string_view name : {"Alt", "Option"})
        if (iequals(token, name))
            return ModAlt;
    if (iequals(token, "Shift"))
        return ModShift;
    for (std::string_view name : {"Super", "Meta", "Cmd", "Command"})
        if (iequals(token, name))
            return ModSuper;
    return 0;
}

const Key* find_code(std::string_view code) {
    for (const Key& key : keys)
        if (iequals(key.code, code))
            return &key;
    return nullptr;
}

// Takes a one-byte token as a character, a longer one as a code name and then as an alias. "o" and
// "KeyO" find the same row, but only "o" sets by_character, and as KeyCombination compares that
// flag too, the results differ.
const Key* find_key(std::string_view token, bool& by_character) {
    by_character = false;
    if (token.size() == 1) {
        char c = token.front();
        for (const Key& key : keys)
            if (key.label.size() == 1 && std::toupper(static_cast<unsigned char>(key.label.front())) ==
                                             std::toupper(static_cast<unsigned char>(c))) {
                by_character = true;
                return &key;
            }
        return nullptr;
    }
    if (const Key* key = find_code(token))
        return key;
    // "Plus" needs an alias because the parser takes a "+" character as the separator and never
    // passes it on.
    for (auto [alias, code] : aliases)
        if (iequals(token, alias))
            return find_code(code);
    return nullptr;
}

} // namespace

// Walks the text token by token. "CmdOrCtrl+Shift+1" splits at positions 9 and 15: the first two
// tokens give modifiers 2 | 1 = 3, the last gives code "Digit1" with by_character true.
std::expected<KeyCombination, std::string> parse_accelerator(std::string_view text) {
    KeyCombination combination;
    bool have_key = false;
    std::string key_token;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = text.find('+', start);
        // After a trailing "+", start equals the text's length; substr then gives an empty view,
        // so "Ctrl+" fails on the next check.
        std::string_view token = trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
        if (token.empty())
            return std::unexpected("Leerer Tastenname in \"" + std::string(text) + "\"");
        // Tested before the token is interpreted, so a modifier after the key is refused too:
        // "A+Ctrl" fails on "Ctrl".
        if (have_key)
            return std::unexpected("\"" + std::string(token) + "\" nach der Taste \"" + key_token + "\"");
        if (std::uint8_t mod = modifier_of(token)) {
            combination.modifiers |= mod;
        } else {
            bool by_character = false;
            const Key* key = find_key(token, by_character);
            if (!key)
                return std::unexpected("Unbekannte Taste \"" + std::string(token) + "\"");
            // Stores the table's spelling, not the token's, so "keyo" and "KeyO" give equal
            // combinations.
            combination.code = key->code;
            combination.by_character = by_character;
            key_token = token;
            have_key = true;
        }
        if (plus == std::string_view::npos)
            break;
        start = plus + 1;
    }
    // Reached with modifiers alone, as in "Ctrl+Shift".
    if (!have_key)
        return std::unexpected("Keine Taste in \"" + std::string(text) + "\"");
    return combination;
}

// The view points into the key table, so it outlives the combination; an unlisted code gives an
// empty one.
std::string_view key_symbol_name(const KeyCombination& combination) {
    const Key* key = find_code(combination.code);
    return key ? key->keysym : std::string_view{};
}

// 0 can stand for an unlisted code because no row has it as scan code.
int key_scan_code(const KeyCombination& combination) {
    const Key* key = find_code(combination.code);
    return key ? key->scan : 0;
}

// Modifiers follow the fixed order of the checks below, not that of the text: "Shift+Ctrl+1"
// becomes "Strg+Umschalt+1".
std::string accelerator_label(const KeyCombination& combination) {
    std::string label;
    auto add = [&](std::string_view word) {
        if (!label.empty())
            label += '+';
        label += word;
    };
    if (combination.modifiers & ModControl)
        add("Strg");
    if (combination.modifiers & ModAlt)
        add("Alt");
    if (combination.modifiers & ModShift)
        add("Umschalt");
    if (combination.modifiers & ModSuper)
        add("Super");
    const Key* key = find_code(combination.code);
    add(key ? key->label : std::string_view(combination.code));
    return label;
}

} // namespace framework

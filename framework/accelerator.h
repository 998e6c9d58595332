#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// Accelerator texts such as "CmdOrCtrl+Shift+1" or "Control+Alt+KeyO", as menus show them and as
// global shortcuts bind them.
namespace framework {

enum Modifier : std::uint8_t {
    ModShift = 1,
    ModControl = 2,
    ModAlt = 4,
    ModSuper = 8,
};

// A key combination as the keyboard sees it.
struct KeyCombination {
    std::uint8_t modifiers = 0; // Modifier bits
    // The key's code name for a physical key ("KeyO", "Digit1", "F5", "ArrowUp", "Comma"), or, when
    // the text named a character, that key's code name on a US keyboard with by_character set.
    std::string code;
    bool by_character = false;
    bool operator==(const KeyCombination&) const = default;
};

// Tokens joined by "+", blanks around them ignored, case ignored: modifiers first ("Control"/"Ctrl",
// "Alt"/"Option", "Shift", "CmdOrCtrl"/"CommandOrControl" for Control, "Super"/"Meta"/"Cmd"/"Command"
// for the Windows key), then exactly one key: a W3C key code name or a letter, digit or punctuation
// character. The error names the offending token or text.
[[nodiscard]] std::expected<KeyCombination, std::string> parse_accelerator(std::string_view text);

// The X keysym name of the key on a US layout ("o", "1", "F5", "Up", "comma"), for menus' hints.
[[nodiscard]] std::string_view key_symbol_name(const KeyCombination& combination);
// The evdev scan code of the physical key, or 0 when the key has none.
[[nodiscard]] int key_scan_code(const KeyCombination& combination);

// The word form a Linux desktop shows: "Strg+Umschalt+2", "Strg+Alt+O", "Super+F5".
[[nodiscard]] std::string accelerator_label(const KeyCombination& combination);

} // namespace framework

// Reading accelerator texts and writing their menu hints.

#include "framework/accelerator.h"

#include <gtest/gtest.h>

using framework::KeyCombination;
using framework::ModAlt;
using framework::ModControl;
using framework::ModShift;
using framework::ModSuper;

// Names are matched without regard to case or surrounding blanks, and aliases fold together:
// CmdOrCtrl means Control here, so naming both sets the bit once, while Cmd means Super.
TEST(Accelerator, ReadsWhatTheSettingsPageRecords) {
    struct Case {
        const char* text;
        std::uint8_t modifiers;
        const char* code;
        // True when the key was given as the character it types, as in O or a comma, and false
        // when it was given by name. O and KeyO therefore share the code KeyO but differ in this
        // flag.
        bool by_character;
    };
    const Case cases[] = {
        {"CmdOrCtrl+Shift+1", ModControl | ModShift, "Digit1", true},
        {"Control+Alt+CmdOrCtrl+O", ModControl | ModAlt, "KeyO", true},
        {"Control+Alt+Shift+CmdOrCtrl+KeyO", ModControl | ModAlt | ModShift, "KeyO", false},
        {" shift +  keyo ", ModShift, "KeyO", false},
        {"F5", 0, "F5", false},
        {"Super+ArrowUp", ModSuper, "ArrowUp", false},
        {"ctrl+NUMPAD1", ModControl, "Numpad1", false},
        {"Alt+Space", ModAlt, "Space", false},
        {"CmdOrCtrl+,", ModControl, "Comma", true},
        {"CmdOrCtrl+=", ModControl, "Equal", true},
        {"CmdOrCtrl+-", ModControl, "Minus", true},
        {"Option+Cmd+Esc", ModAlt | ModSuper, "Escape", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = framework::parse_accelerator(c.text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->modifiers, c.modifiers);
        EXPECT_EQ(parsed->code, c.code);
        EXPECT_EQ(parsed->by_character, c.by_character);
    }
}

// The messages are compared in full, so their German wording and the quoted part are fixed. Names
// are quoted as typed, without folding case.
TEST(Accelerator, RefusesMalformedTextsNamingTheFault) {
    struct Case {
        const char* text;
        const char* error;
    };
    // An empty name is reported with the whole text, whether it stands first, in the middle or
    // last. Once a key has been read nothing may follow it, not even a modifier, as A+Shift shows.
    const Case cases[] = {
        {"CmdOrCtrl+Shift+", "Leerer Tastenname in \"CmdOrCtrl+Shift+\""},
        {"+A", "Leerer Tastenname in \"+A\""},
        {"Ctrl++A", "Leerer Tastenname in \"Ctrl++A\""},
        {"", "Leerer Tastenname in \"\""},
        {"CmdOrCtrl+A+B", "\"B\" nach der Taste \"A\""},
        {"A+Shift", "\"Shift\" nach der Taste \"A\""},
        {"Control+Shift", "Keine Taste in \"Control+Shift\""},
        {"Ctrl+Foo", "Unbekannte Taste \"Foo\""},
        {"Ctrl+ä", "Unbekannte Taste \"ä\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = framework::parse_accelerator(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// The order is always Strg, Alt, Umschalt, whatever the input order: Shift+Alt+Control+KeyZ
// becomes Strg+Alt+Umschalt+Z. A key given by code shows its plain letter.
TEST(Accelerator, HintsUseTheLinuxWordForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"CmdOrCtrl+Shift+2", "Strg+Umschalt+2"},
        {"Control+Alt+CmdOrCtrl+O", "Strg+Alt+O"},
        {"Shift+Alt+Control+KeyZ", "Strg+Alt+Umschalt+Z"},
        {"Super+F5", "Super+F5"},
        {"CmdOrCtrl+,", "Strg+,"},
        {"Alt+ArrowLeft", "Alt+Nach-links"},
    };
    for (auto [text, label] : cases) {
        SCOPED_TRACE(text);
        auto parsed = framework::parse_accelerator(text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(framework::accelerator_label(*parsed), label);
    }
}

TEST(Accelerator, KnowsTheKeysSymbolAndScanCode) {
    auto o = framework::parse_accelerator("KeyO");
    auto up = framework::parse_accelerator("ArrowUp");
    ASSERT_TRUE(o && up);
    // The symbol is the unshifted one, hence the small letter although the code is spelled KeyO.
    EXPECT_EQ(framework::key_symbol_name(*o), "o");
    // These are Linux input event codes. The X11 keycode of the same key is 8 higher, so 24 here
    // would be 32 there, and the two must not be mixed.
    EXPECT_EQ(framework::key_scan_code(*o), 24);
    EXPECT_EQ(framework::key_symbol_name(*up), "Up");
    EXPECT_EQ(framework::key_scan_code(*up), 103);
}

import { describe, expect, it } from "vitest";
import type { Platform } from "../../shell/platform";
import { acceleratorFromEvent, formatShortcut, keyLabel } from "./shortcut";

describe("formatShortcut", () => {
  it.each<[string, Platform, string]>([
    ["CmdOrCtrl+Shift+1", "mac", "⇧⌘1"],
    ["CmdOrCtrl+Shift+1", "windows", "Strg+Umschalt+1"],
    ["CmdOrCtrl+Shift+1", "linux", "Strg+Umschalt+1"],
    ["CmdOrCtrl+Shift+2", "linux", "Strg+Umschalt+2"],
    ["Control+Alt+CmdOrCtrl+O", "mac", "⌃⌥⌘O"],
    ["Control+Alt+CmdOrCtrl+O", "windows", "Strg+Alt+O"],
    ["Shift+CmdOrCtrl+Digit2", "mac", "⇧⌘2"],
    ["Shift+CmdOrCtrl+Digit2", "linux", "Strg+Umschalt+2"],
    ["Alt+Space", "mac", "⌥Leertaste"],
    ["Alt+Space", "windows", "Alt+Leertaste"],
    ["Super+KeyA", "mac", "⌘A"],
    ["Super+KeyA", "windows", "Win+A"],
    ["Super+KeyA", "linux", "Super+A"],
    ["Command+Cmd+KeyA", "linux", "Super+A"],
    ["Shift+CmdOrCtrl+Numpad1", "mac", "⇧⌘NUM 1"],
    // Every order of the modifiers gives the same text.
    ["Super+Shift+Alt+Control+F5", "mac", "⌃⌥⇧⌘F5"],
    ["Super+Shift+Alt+Control+F5", "linux", "Strg+Alt+Umschalt+Super+F5"],
    ["Shift+Control+Super+Alt+KeyK", "windows", "Strg+Alt+Umschalt+Win+K"],
    ["Option+Ctrl+ArrowUp", "mac", "⌃⌥↑"],
    // Twice named: written twice in symbols, once in words.
    ["Shift+Shift+KeyA", "mac", "⇧⇧A"],
    ["Control+CmdOrCtrl+KeyA", "windows", "Strg+A"],
    // Unknown names first, in their own order.
    ["Shift+Hyper+Meta+KeyA", "mac", "HyperMeta⇧A"],
    ["Shift+Hyper+Meta+KeyA", "linux", "Hyper+Meta+Umschalt+A"],
    ["F5", "linux", "F5"],
    ["Control+Backquote", "windows", "Strg+`"],
  ])("%s on %s reads %s", (accelerator, on, expected) => {
    expect(formatShortcut(accelerator, on)).toBe(expected);
  });
});

describe("keyLabel", () => {
  it.each([
    ["KeyA", "A"],
    ["Digit1", "1"],
    ["F12", "F12"],
    ["Backspace", "BACKSPACE"],
    ["Numpad1", "NUM 1"],
    ["NumpadEnter", "NUM ENTER"],
    ["Space", "Leertaste"],
    ["Enter", "↩"],
    ["Escape", "⎋"],
    ["Tab", "⇥"],
    ["Backslash", "\\"],
    ["Quote", "'"],
    ["BracketLeft", "["],
    ["ArrowLeft", "←"],
  ])("%s shows %s", (name, expected) => {
    expect(keyLabel(name)).toBe(expected);
  });
});

describe("acceleratorFromEvent", () => {
  const press = (code: string, held = "") => ({
    code,
    ctrlKey: held.includes("c"),
    altKey: held.includes("a"),
    shiftKey: held.includes("s"),
    metaKey: held.includes("m"),
  });

  it.each<[string, string, boolean, string | null]>([
    ["Digit2", "sm", true, "Shift+CmdOrCtrl+Digit2"],
    ["Digit2", "sm", false, "Shift+Super+Digit2"],
    ["KeyK", "cas", false, "Control+Alt+Shift+KeyK"],
    ["KeyK", "msac", false, "Control+Alt+Shift+Super+KeyK"],
    ["KeyA", "m", false, "Super+KeyA"],
    ["KeyS", "cs", false, "Control+Shift+KeyS"],
    ["Space", "ca", true, "Control+Alt+Space"],
    ["Numpad1", "c", false, "Control+Numpad1"],
    ["F5", "", false, "F5"],
    ["F12", "", true, "F12"],
    ["F24", "s", false, "Shift+F24"],
    // A key alone is no shortcut, unless it is a function key.
    ["KeyA", "", false, null],
    ["Space", "", false, null],
    ["Tab", "", false, null],
    ["Enter", "", false, null],
    ["Fn", "", false, null],
    ["F123", "", false, null],
    // Modifiers alone wait for the key.
    ["ControlLeft", "c", false, null],
    ["ShiftRight", "cs", false, null],
    ["MetaLeft", "m", true, null],
    ["OSLeft", "m", false, null],
    ["OSRight", "", false, null],
    ["AltRight", "a", false, null],
    ["CapsLock", "c", false, null],
    ["Fn", "c", false, null],
    ["", "c", false, null],
  ])("%s with %s (mac %s) gives %s", (code, held, mac, expected) => {
    expect(acceleratorFromEvent(press(code, held), mac)).toBe(expected);
  });
});

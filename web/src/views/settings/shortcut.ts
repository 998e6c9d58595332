import { byPlatform, isMac, platform, windowsKeyName, type Platform } from "../../shell/platform";

// WebKitGTK names the Windows key by its older codes "OSLeft" and "OSRight".
const notKeys = new Set([
  "",
  "MetaLeft",
  "MetaRight",
  "OSLeft",
  "OSRight",
  "ShiftLeft",
  "ShiftRight",
  "AltLeft",
  "AltRight",
  "ControlLeft",
  "ControlRight",
  "CapsLock",
  "Fn",
]);

const functionKey = /^F\d{1,2}$/;

type KeyPress = Pick<KeyboardEvent, "code" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">;

// The command key is written "Super" off the Mac, so the string names the key the user held.
export function acceleratorFromEvent(event: KeyPress, mac: boolean = isMac): string | null {
  if (notKeys.has(event.code)) return null;
  const modifiers: string[] = [];
  if (event.ctrlKey) modifiers.push("Control");
  if (event.altKey) modifiers.push("Alt");
  if (event.shiftKey) modifiers.push("Shift");
  if (event.metaKey) modifiers.push(mac ? "CmdOrCtrl" : "Super");
  if (modifiers.length === 0 && !functionKey.test(event.code)) return null;
  return [...modifiers, event.code].join("+");
}

const keyNames: Record<string, string> = {
  ArrowDown: "↓",
  ArrowLeft: "←",
  ArrowRight: "→",
  ArrowUp: "↑",
  Backquote: "`",
  Backslash: "\\",
  BracketLeft: "[",
  BracketRight: "]",
  Comma: ",",
  Enter: "↩",
  Equal: "=",
  Escape: "⎋",
  Minus: "-",
  Period: ".",
  Quote: "'",
  Semicolon: ";",
  Slash: "/",
  Space: "Leertaste",
  Tab: "⇥",
};

export function keyLabel(name: string): string {
  const known = keyNames[name];
  if (known !== undefined) return known;
  return name.replace(/^Key/, "").replace(/^Digit/, "").replace(/^Numpad/, "Num ").toUpperCase();
}

const symbols: Record<string, string> = {
  Alt: "⌥",
  Cmd: "⌘",
  CmdOrCtrl: "⌘",
  Command: "⌘",
  Control: "⌃",
  Ctrl: "⌃",
  Option: "⌥",
  Shift: "⇧",
  Super: "⌘",
};

function words(on: Platform): Record<string, string> {
  const windowsKey = windowsKeyName(on);
  return {
    Alt: "Alt",
    Cmd: windowsKey,
    CmdOrCtrl: "Strg",
    Command: windowsKey,
    Control: "Strg",
    Ctrl: "Strg",
    Option: "Alt",
    Shift: "Umschalt",
    Super: windowsKey,
  };
}

// Names outside the order come first, in their given order (a stable sort keeps that).
function ordered(names: string[], order: string[]): string[] {
  const rank = (name: string) => order.indexOf(name);
  return [...names].sort((a, b) => rank(a) - rank(b));
}

export function formatShortcut(accelerator: string, on: Platform = platform): string {
  const pieces = accelerator.split("+");
  const key = keyLabel(pieces.pop() ?? "");
  if (on === "mac") {
    const shown = pieces.map((name) => symbols[name] ?? name);
    return ordered(shown, ["⌃", "⌥", "⇧", "⌘"]).join("") + key;
  }
  const table = words(on);
  const shown = [...new Set(pieces.map((name) => table[name] ?? name))];
  return [...ordered(shown, ["Strg", "Alt", "Umschalt", windowsKeyName(on)]), key].join("+");
}

// Where the desktop itself holds the Print key, and how the user frees it.
export const shortcutNote = byPlatform({
  mac: "Um ⇧⌘3 / ⇧⌘4 zu verwenden, schalte die Bildschirmfoto-Kürzel unter Systemeinstellungen → Tastatur → Tastaturkurzbefehle → Bildschirmfotos aus.",
  windows:
    "Die Druck-Taste belegt Windows selbst. Soll Pixmora sie nutzen, schalte unter Einstellungen → Barrierefreiheit → Tastatur „Bildschirmausschnitt mit der Druck-Taste öffnen“ aus.",
  linux:
    "Die Druck-Taste belegt oft die Arbeitsumgebung selbst. Soll Pixmora sie nutzen, schalte in den Tastatureinstellungen der Arbeitsumgebung ihr eigenes Bildschirmfoto-Kürzel aus.",
});

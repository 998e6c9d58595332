import type { EditorCommandId } from "./editorCommands";

// The Ctrl chords of the Windows key map. A chord is "⇧" when Shift is held, then the key's value
// in lower case.
export const windowsKeyMap: ReadonlyMap<string, EditorCommandId> = new Map([
  ["z", "undo"],
  ["⇧z", "redo"],
  ["y", "redo"],
  ["s", "save"],
  ["⇧s", "save-as"],
  ["⇧c", "copy-image"],
  ["p", "pin"],
  ["⇧t", "ocr"],
  ["d", "duplicate"],
  ["=", "zoom-in"],
  ["+", "zoom-in"],
  ["-", "zoom-out"],
  ["0", "zoom-actual"],
  ["1", "zoom-fit"],
  ["o", "open-file"],
  ["⇧v", "load-clipboard"],
  [",", "settings"],
  ["w", "close"],
]);

export function chordOf(key: string, shift: boolean): string {
  return (shift ? "⇧" : "") + key.toLowerCase();
}

// The commands of the editor, whichever way they come: the application menu, the Ctrl chords of
// the Windows key map, the toolbar.
export const editorCommandIds = [
  "close",
  "copy-image",
  "crop",
  "duplicate",
  "ocr",
  "pin",
  "redo",
  "reset-crop",
  "save",
  "save-as",
  "undo",
  "zoom-actual",
  "zoom-fit",
  "zoom-in",
  "zoom-out",
  "open-file",
  "load-clipboard",
  "settings",
] as const;

export type EditorCommandId = (typeof editorCommandIds)[number];

export function isEditorCommand(value: unknown): value is EditorCommandId {
  return typeof value === "string" && (editorCommandIds as readonly string[]).includes(value);
}

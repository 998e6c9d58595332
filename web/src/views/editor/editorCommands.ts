import { fitScale } from "../../shell/fitScale";
import type { Doc, Rect, Tool } from "../../editor/model";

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

// Ctrl with the chord: "⇧" when Shift is held, then the key's value in lower case.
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

export type ToolEntry = Readonly<{ key: string; label: string; tool: Tool }>;

export const toolList: readonly ToolEntry[] = [
  { key: "v", label: "Auswahl", tool: "select" },
  { key: "a", label: "Pfeil", tool: "arrow" },
  { key: "t", label: "Text", tool: "text" },
  { key: "r", label: "Rechteck", tool: "rect" },
  { key: "o", label: "Oval", tool: "oval" },
  { key: "l", label: "Linie", tool: "line" },
  { key: "d", label: "Freihand", tool: "freehand" },
  { key: "h", label: "Textmarker", tool: "highlight" },
  { key: "b", label: "Unkenntlich machen", tool: "conceal" },
  { key: "s", label: "Spotlight", tool: "spotlight" },
  { key: "c", label: "Zähler", tool: "counter" },
];

export function toolForKey(key: string): Tool | null {
  const lowered = key.toLowerCase();
  return toolList.find((entry) => entry.key === lowered)?.tool ?? null;
}

export type ZoomMode = "fit" | number;

export const zoomStep = 1.25;
export const zoomLimits = { min: 0.05, max: 16 } as const;
// The stage keeps 32 page pixels around the canvas on every side.
export const stageMargin = 64;

export function clampZoom(zoom: number): number {
  return Math.min(zoomLimits.max, Math.max(zoomLimits.min, zoom));
}

// The fit never enlarges; before the stage has a size (or when it is smaller than its margins) it
// stops at the smallest zoom rather than giving a canvas of no or negative size.
export function fitZoom(doc: Doc, stage: { width: number; height: number }): number {
  const content = { width: doc.crop.width / doc.scale, height: doc.crop.height / doc.scale };
  const room = { width: stage.width - stageMargin, height: stage.height - stageMargin };
  return Math.max(zoomLimits.min, fitScale(content, room));
}

export function zoomOf(mode: ZoomMode, fit: number): number {
  return mode === "fit" ? fit : mode;
}

export function steppedZoom(zoom: number, direction: "in" | "out"): number {
  return clampZoom(direction === "in" ? zoom * zoomStep : zoom / zoomStep);
}

// Wheel up (a negative delta) zooms in.
export function wheelZoom(zoom: number, deltaY: number): number {
  return clampZoom(zoom * Math.exp(-0.01 * deltaY));
}

export function percent(zoom: number): number {
  return Math.round(zoom * 100);
}

export function sizeText(r: Rect, scale: number, inPixels: boolean): string {
  if (inPixels) return `${Math.round(r.width)}×${Math.round(r.height)} px`;
  return `${Math.round(r.width / scale)}×${Math.round(r.height / scale)} pt`;
}

// The file name after the last "/" of the saved path.
export function savedToast(path: string | null): string {
  if (path === null) return "Gespeichert";
  return "Gespeichert: " + path.slice(path.lastIndexOf("/") + 1);
}

// Native rejections are bare texts; anything else is shown by its own text.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

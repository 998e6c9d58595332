// The values that cross between the pages and the native side, in their JSON form.

export interface ShotInfo {
  id: number;
  width: number;
  height: number;
  scale: number;
}

import type { Rect } from "../common/shapes";

export type { Rect };

export interface WindowInfo {
  id: number;
  frame: Rect;
  app: string;
  title: string;
}

export type OverlayMode = "area" | "window" | "ocr";

export interface OverlayDisplay {
  displayId: number;
  shotId: number;
  frame: Rect;
  scale: number;
}

export interface OverlayInfo {
  mode: OverlayMode;
  display: OverlayDisplay;
  windows: WindowInfo[];
  // "native": the window paints the frozen image beneath the page, which stays transparent and never
  // loads it; absent: the page shows the image itself.
  backdrop?: "native";
}

export type Selection =
  | { kind: "area"; rect: Rect }
  | { id: number; kind: "window" }
  | { kind: "cancel" };

export type ExportTarget = { kind: "copy" } | { kind: "save" } | { kind: "saveAs"; path: string };

export type ScreenAccess = "granted" | "denied";

export type ActionId =
  | "capture-fullscreen"
  | "capture-area"
  | "capture-repeat-area"
  | "capture-any-window"
  | "capture-active-window"
  | "recognize-text"
  | "show-app"
  | "load-clipboard"
  | "open-file"
  | "settings";

export interface Hotkeys {
  fullscreen: string | null;
  area: string | null;
  repeatArea: string | null;
  anyWindow: string | null;
  activeWindow: string | null;
  ocr: string | null;
  showApp: string | null;
}

export interface AfterCapture {
  show: boolean;
  copy: boolean;
  save: boolean;
}

export type SaveFormat = "png" | "auto";
export type AreaOpens = "editor" | "thumbnail";
export type ThumbnailClosing = "manual" | "automatic";
export type CursorCapture = "auto" | "include" | "exclude";
export type ColorFormat = "hex" | "rgb" | "cssRgba" | "oklch";

export interface Settings {
  hotkeys: Hotkeys;
  saveFolder: string | null;
  saveFormat: SaveFormat;
  downscaleOnSave: boolean;
  afterCapture: AfterCapture;
  areaOpens: AreaOpens;
  thumbnailClosing: ThumbnailClosing;
  captureCursor: CursorCapture;
  ocrRemoveLineBreaks: boolean;
  escCopies: boolean;
  escSaves: boolean;
  alwaysOnTop: boolean;
  preferActualSize: boolean;
  colorFormat: ColorFormat;
  launchAtLogin: boolean;
  welcomeShown: boolean;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

// The annotated document of one shot and the editor state around it. Coordinates and lengths are
// image pixels of the shot (origin top left); a mark's `size` is in points and becomes pixels
// when multiplied by the document's `scale`.

import type { Point, Rect } from "../../common/shapes";

export type { Point, Rect };

export type ArrowStyle = "solid" | "open";
export type Fill = "outline" | "filled";
export type ConcealMode = "pixelate" | "blur";
export type TextStyle = "plain" | "label";

export type ArrowMark = Readonly<{
  id: string;
  kind: "arrow";
  from: Point;
  to: Point;
  color: string;
  size: number;
  arrowStyle: ArrowStyle;
}>;

export type LineMark = Readonly<{
  id: string;
  kind: "line";
  from: Point;
  to: Point;
  color: string;
  size: number;
  dashed: boolean;
}>;

export type RectMark = Readonly<{
  id: string;
  kind: "rect";
  rect: Rect;
  color: string;
  size: number;
  fill: Fill;
}>;

export type OvalMark = Readonly<{
  id: string;
  kind: "oval";
  rect: Rect;
  color: string;
  size: number;
  fill: Fill;
}>;

export type FreehandMark = Readonly<{
  id: string;
  kind: "freehand";
  points: readonly Point[];
  color: string;
  size: number;
}>;

export type HighlightMark = Readonly<{
  id: string;
  kind: "highlight";
  rect: Rect;
  color: string;
  // Kept so that a highlight answers hit tests like the other marks; never drawn.
  size: number;
}>;

export type ConcealMark = Readonly<{
  id: string;
  kind: "conceal";
  rect: Rect;
  mode: ConcealMode;
}>;

export type SpotlightMark = Readonly<{
  id: string;
  kind: "spotlight";
  rect: Rect;
}>;

export type CounterMark = Readonly<{
  id: string;
  kind: "counter";
  center: Point;
  color: string;
  size: number;
  value: number;
}>;

export type TextMark = Readonly<{
  id: string;
  kind: "text";
  origin: Point;
  text: string;
  color: string;
  // The font size in points.
  size: number;
  textStyle: TextStyle;
}>;

export type Mark =
  | ArrowMark
  | LineMark
  | RectMark
  | OvalMark
  | FreehandMark
  | HighlightMark
  | ConcealMark
  | SpotlightMark
  | CounterMark
  | TextMark;

export type MarkKind = Mark["kind"];

// The kinds whose geometry is one rectangle.
export type AreaMark = RectMark | OvalMark | HighlightMark | ConcealMark | SpotlightMark;

export type Doc = Readonly<{
  width: number;
  height: number;
  scale: number;
  crop: Rect;
  marks: readonly Mark[];
}>;

export type Tool = "select" | MarkKind;

export type ToolStyle = Readonly<{
  arrowStyle: ArrowStyle;
  color: string;
  concealMode: ConcealMode;
  dashed: boolean;
  fill: Fill;
  fontSize: number;
  highlightColor: string;
  size: number;
  textStyle: TextStyle;
}>;

export type EditorState = Readonly<{
  doc: Doc;
  dragBase: Doc | null;
  editingId: string | null;
  future: readonly Doc[];
  past: readonly Doc[];
  selectedId: string | null;
  selection: Rect | null;
  style: ToolStyle;
  tool: Tool;
}>;

export type EditorAction =
  | Readonly<{ type: "setTool"; tool: Tool }>
  | Readonly<{ type: "setStyle"; style: Partial<ToolStyle> }>
  | Readonly<{ type: "previewStyle"; style: Partial<ToolStyle> }>
  | Readonly<{ type: "commit"; doc: Doc; selectedId?: string | null }>
  | Readonly<{ type: "beginDrag" }>
  | Readonly<{ type: "preview"; doc: Doc }>
  | Readonly<{ type: "endDrag" }>
  | Readonly<{ type: "undo" }>
  | Readonly<{ type: "redo" }>
  | Readonly<{ type: "select"; id: string | null }>
  | Readonly<{ type: "setSelection"; rect: Rect | null }>
  | Readonly<{ type: "crop" }>
  | Readonly<{ type: "resetCrop" }>
  | Readonly<{ type: "deleteSelected" }>
  | Readonly<{ type: "duplicateSelected"; offset: number }>
  | Readonly<{ type: "nudge"; dx: number; dy: number }>
  | Readonly<{ type: "startEditing"; id: string }>
  | Readonly<{ type: "finishEditing"; text: string }>;

export type ColorFormat = "hex" | "rgb" | "cssRgba" | "oklch";

export type Rgb = Readonly<{ r: number; g: number; b: number }>;

// A text mark's box as last drawn, by mark id; written by the renderer, read by hit tests.
export type TextBoxLookup = ReadonlyMap<string, Rect>;

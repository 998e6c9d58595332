import { unexpectedCase } from "../../common/unexpectedCase";
import {
  contrastColor,
  counterRadius,
  markBounds,
  markHandles,
  type ArrowMark,
  type ConcealMark,
  type CounterMark,
  type Doc,
  type FreehandMark,
  type LineMark,
  type Mark,
  type OvalMark,
  type Rect,
  type RectMark,
  type TextMark,
} from "../model";

export const markFontFamily = '-apple-system, BlinkMacSystemFont, "SF Pro Text", "Helvetica Neue", sans-serif';

export type RenderUi = Readonly<{
  editingId: string | null;
  selectedId: string | null;
  selection: Rect | null;
}>;

export type RenderInput = Readonly<{
  doc: Doc;
  image: CanvasImageSource;
  // Written here: the box of every text drawn, by mark id, for hit tests and the selection frame.
  textBounds: Map<string, Rect>;
  // The editing layer; null for an export.
  ui: RenderUi | null;
  viewScale: number;
  // Canvas pixels per image pixel: the editor draws a large shot at the size it is shown.
  resolution?: number;
}>;

type Context = CanvasRenderingContext2D;

const accent = "#3a86ff";

// Shadows are measured in canvas pixels, whatever the transform: on a canvas drawn at less than
// one pixel per image pixel they shrink with it.
function setShadow(ctx: Context, scale: number): void {
  const { a, b } = ctx.getTransform();
  const k = scale * Math.hypot(a, b);
  ctx.shadowColor = "rgba(0, 0, 0, 0.3)";
  ctx.shadowBlur = 3 * k;
  ctx.shadowOffsetX = 0;
  ctx.shadowOffsetY = 1 * k;
}

function clearShadow(ctx: Context): void {
  ctx.shadowColor = "transparent";
  ctx.shadowBlur = 0;
  ctx.shadowOffsetX = 0;
  ctx.shadowOffsetY = 0;
}

// A drawing kept to be drawn again: a bitmap where the engine offers one, since a canvas may keep
// its drawing as a list of operations and play them all again wherever it is drawn.
export type Drawn = ImageBitmap | HTMLCanvasElement;

export function drawnOnce(width: number, height: number, paint: (ctx: Context) => void): Drawn | null {
  if (typeof OffscreenCanvas !== "undefined") {
    const canvas = new OffscreenCanvas(width, height);
    const ctx = canvas.getContext("2d");
    if (!ctx) return null;
    // The offscreen context draws as the element's does.
    paint(ctx as unknown as Context);
    return canvas.transferToImageBitmap();
  }
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  if (!ctx) return null;
  paint(ctx);
  return canvas;
}

// A source's own pixel size. The shot drawn may be a smaller copy of it, stretched over the
// document's rectangle: every read of the shot goes through its ratio to the document.
function sourceSize(image: CanvasImageSource): { width: number; height: number } {
  if (image instanceof HTMLImageElement) return { width: image.naturalWidth, height: image.naturalHeight };
  if (image instanceof SVGImageElement) return { width: image.width.baseVal.value, height: image.height.baseVal.value };
  if (image instanceof HTMLVideoElement) return { width: image.videoWidth, height: image.videoHeight };
  if ("displayWidth" in image) return { width: image.displayWidth, height: image.displayHeight };
  return { width: image.width, height: image.height };
}

type ConcealSample = { image: CanvasImageSource; scale: number; sample: Drawn };

// The reduced copy of the shot under each conceal, kept per mark: marks are immutable, so a mark
// that did not change is the same object, and a drag over a shot with many conceals redraws only
// the one being dragged.
const concealSamples = new WeakMap<ConcealMark, ConcealSample>();

function concealSample(mark: ConcealMark, image: CanvasImageSource, doc: Doc, sw: number, sh: number) {
  const { scale } = doc;
  const kept = concealSamples.get(mark);
  if (kept && kept.image === image && kept.scale === scale) return kept.sample;
  const { x, y, width: w, height: h } = mark.rect;
  const source = sourceSize(image);
  const kx = source.width / doc.width;
  const ky = source.height / doc.height;
  const sample = drawnOnce(sw, sh, (small) => {
    // Read from the shot itself, never from the canvas, so no other mark shows through.
    small.imageSmoothingEnabled = true;
    small.drawImage(image, x * kx, y * ky, w * kx, h * ky, 0, 0, sw, sh);
  });
  if (sample) concealSamples.set(mark, { image, scale, sample });
  return sample;
}

function drawConceal(ctx: Context, mark: ConcealMark, image: CanvasImageSource, doc: Doc): void {
  const { x, y, width: w, height: h } = mark.rect;
  if (w < 1 || h < 1) return;
  const block = (mark.mode === "pixelate" ? 8 : 6) * doc.scale;
  const sw = Math.max(1, Math.round(w / block));
  const sh = Math.max(1, Math.round(h / block));
  // The conceal covers the whole canvas pixels whose centres lie in its rectangle, its sample
  // stretched over exactly those. Cut at a fraction of a pixel, the engine would smooth the edge on
  // a canvas element and cut it hard on an offscreen canvas, and the editor (which keeps conceals
  // in offscreen layers) would show another edge than the export.
  const m = ctx.getTransform();
  const left = Math.round(m.a * x + m.e);
  const top = Math.round(m.d * y + m.f);
  const right = Math.round(m.a * (x + w) + m.e);
  const bottom = Math.round(m.d * (y + h) + m.f);
  if (right <= left || bottom <= top) return;
  const sample = concealSample(mark, image, doc, sw, sh);
  if (!sample) return;
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.beginPath();
  ctx.rect(left, top, right - left, bottom - top);
  ctx.clip();
  if (mark.mode === "pixelate") {
    ctx.imageSmoothingEnabled = false;
  } else {
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = "high";
  }
  ctx.drawImage(sample, 0, 0, sw, sh, left, top, right - left, bottom - top);
  ctx.restore();
}

export function paintShade(ctx: Context, doc: Doc, marks: readonly Mark[]): void {
  const spots = marks.filter((mark) => mark.kind === "spotlight");
  if (spots.length === 0) return;
  ctx.beginPath();
  ctx.rect(0, 0, doc.width, doc.height);
  for (const spot of spots) {
    const { x, y, width, height } = spot.rect;
    ctx.roundRect(x, y, width, height, 4 * doc.scale);
  }
  ctx.fillStyle = "rgba(0, 0, 0, 0.55)";
  // Even-odd: where two spotlights overlap the shade comes back.
  ctx.fill("evenodd");
}

function drawArrow(ctx: Context, mark: ArrowMark, scale: number): void {
  const dx = mark.to.x - mark.from.x;
  const dy = mark.to.y - mark.from.y;
  const len = Math.hypot(dx, dy);
  if (len < 1) return;
  const w = mark.size * scale;
  const head = Math.min(0.6 * len, 4 * w + 8 * scale);
  ctx.translate(mark.from.x, mark.from.y);
  ctx.rotate(Math.atan2(dy, dx));
  ctx.beginPath();
  setShadow(ctx, scale);
  if (mark.arrowStyle === "solid") {
    ctx.moveTo(0, -0.25 * w);
    ctx.lineTo(len - head, -0.6 * w);
    ctx.lineTo(len - head, -head / 2);
    ctx.lineTo(len, 0);
    ctx.lineTo(len - head, head / 2);
    ctx.lineTo(len - head, 0.6 * w);
    ctx.lineTo(0, 0.25 * w);
    ctx.closePath();
    ctx.fillStyle = mark.color;
    ctx.fill();
  } else {
    ctx.moveTo(0, 0);
    ctx.lineTo(len, 0);
    ctx.moveTo(len - 0.8 * head, -0.5 * head);
    ctx.lineTo(len, 0);
    ctx.lineTo(len - 0.8 * head, 0.5 * head);
    ctx.lineWidth = w;
    ctx.lineCap = "round";
    ctx.lineJoin = "round";
    ctx.strokeStyle = mark.color;
    ctx.stroke();
  }
}

function drawLine(ctx: Context, mark: LineMark, scale: number): void {
  const w = mark.size * scale;
  ctx.beginPath();
  ctx.moveTo(mark.from.x, mark.from.y);
  ctx.lineTo(mark.to.x, mark.to.y);
  ctx.lineWidth = w;
  ctx.lineCap = "round";
  ctx.setLineDash(mark.dashed ? [2.5 * w, 2 * w] : []);
  ctx.strokeStyle = mark.color;
  setShadow(ctx, scale);
  ctx.stroke();
}

function drawShape(ctx: Context, mark: RectMark | OvalMark, scale: number): void {
  const { x, y, width, height } = mark.rect;
  ctx.beginPath();
  if (mark.kind === "rect") {
    ctx.roundRect(x, y, width, height, Math.min(3 * scale, width / 2, height / 2));
  } else {
    ctx.ellipse(x + width / 2, y + height / 2, width / 2, height / 2, 0, 0, 2 * Math.PI);
  }
  setShadow(ctx, scale);
  if (mark.fill === "filled") {
    ctx.fillStyle = mark.color;
    ctx.fill();
  } else {
    ctx.lineWidth = mark.size * scale;
    ctx.lineJoin = "round";
    ctx.strokeStyle = mark.color;
    ctx.stroke();
  }
}

function drawFreehand(ctx: Context, mark: FreehandMark, scale: number): void {
  const first = mark.points[0];
  if (!first) return;
  ctx.beginPath();
  ctx.moveTo(first.x, first.y);
  let q = first;
  for (const p of mark.points.slice(1)) {
    ctx.quadraticCurveTo(q.x, q.y, (q.x + p.x) / 2, (q.y + p.y) / 2);
    q = p;
  }
  ctx.lineTo(q.x, q.y);
  ctx.lineWidth = mark.size * scale;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  ctx.strokeStyle = mark.color;
  setShadow(ctx, scale);
  ctx.stroke();
}

function drawCounter(ctx: Context, mark: CounterMark, scale: number): void {
  const r = counterRadius(mark.size, scale);
  const { x, y } = mark.center;
  ctx.beginPath();
  ctx.arc(x, y, r, 0, 2 * Math.PI);
  ctx.fillStyle = mark.color;
  setShadow(ctx, scale);
  ctx.fill();
  clearShadow(ctx);
  ctx.lineWidth = Math.max(1, 0.12 * r);
  ctx.strokeStyle = "#ffffff";
  ctx.stroke();
  ctx.font = `700 ${Math.round(1.1 * r)}px ${markFontFamily}`;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillStyle = contrastColor(mark.color);
  ctx.fillText(String(mark.value), x, y + 0.05 * r);
}

// Sets the text's font on the context and lays it out: its lines, their height and its box.
export function textLayout(ctx: Context, mark: TextMark, scale: number) {
  const px = Math.round(mark.size * scale);
  ctx.font = `600 ${px}px ${markFontFamily}`;
  ctx.textAlign = "left";
  ctx.textBaseline = "top";
  const lines = mark.text.split("\n");
  const lh = 1.25 * px;
  const widest = Math.max(...lines.map((line) => ctx.measureText(line).width));
  const width = Math.max(widest, 0.5 * px);
  const pad = mark.textStyle === "label" ? 0.35 * px : 0;
  const box: Rect = {
    x: mark.origin.x,
    y: mark.origin.y,
    width: width + 2 * pad,
    height: lines.length * lh + 2 * pad,
  };
  return { px, lines, lh, pad, box };
}

function drawText(ctx: Context, mark: TextMark, scale: number, textBounds: Map<string, Rect>): void {
  const { px, lines, lh, pad, box } = textLayout(ctx, mark, scale);
  if (mark.textStyle === "label") {
    ctx.beginPath();
    ctx.roundRect(box.x, box.y, box.width, box.height, 0.25 * px);
    ctx.fillStyle = mark.color;
    setShadow(ctx, scale);
    ctx.fill();
    clearShadow(ctx);
    ctx.fillStyle = contrastColor(mark.color);
    lines.forEach((line, i) => ctx.fillText(line, box.x + pad, box.y + pad + i * lh));
  } else {
    // A light text gets a dark outline and a dark text a white one, so both read on any shot.
    ctx.strokeStyle = contrastColor(mark.color) === "#111111" ? "rgba(0,0,0,0.55)" : "#ffffff";
    ctx.lineWidth = Math.max(2, 0.16 * px);
    ctx.lineJoin = "round";
    lines.forEach((line, i) => ctx.strokeText(line, box.x, box.y + i * lh));
    ctx.fillStyle = mark.color;
    lines.forEach((line, i) => ctx.fillText(line, box.x, box.y + i * lh));
  }
  textBounds.set(mark.id, box);
}

function drawMark(ctx: Context, mark: Mark, scale: number, textBounds: Map<string, Rect>): void {
  switch (mark.kind) {
    case "arrow":
      return drawArrow(ctx, mark, scale);
    case "line":
      return drawLine(ctx, mark, scale);
    case "rect":
    case "oval":
      return drawShape(ctx, mark, scale);
    case "freehand":
      return drawFreehand(ctx, mark, scale);
    case "counter":
      return drawCounter(ctx, mark, scale);
    case "text":
      return drawText(ctx, mark, scale, textBounds);
    // Drawn in their own passes under every other mark.
    case "highlight":
    case "conceal":
    case "spotlight":
      return;
    default:
      return unexpectedCase(mark);
  }
}

function drawUi(ctx: Context, doc: Doc, ui: RenderUi, textBounds: Map<string, Rect>, viewScale: number): void {
  const u = 1 / viewScale;
  const marquee = ui.selection;
  if (marquee && marquee.width > 0 && marquee.height > 0) {
    const { crop } = doc;
    ctx.beginPath();
    ctx.rect(crop.x, crop.y, crop.width, crop.height);
    ctx.rect(marquee.x, marquee.y, marquee.width, marquee.height);
    ctx.fillStyle = "rgba(0, 0, 0, 0.35)";
    ctx.fill("evenodd");
    ctx.beginPath();
    ctx.rect(marquee.x, marquee.y, marquee.width, marquee.height);
    ctx.strokeStyle = "#ffffff";
    ctx.lineWidth = u;
    ctx.setLineDash([5 * u, 4 * u]);
    ctx.stroke();
  }
  const selected = ui.selectedId === null ? undefined : doc.marks.find((mark) => mark.id === ui.selectedId);
  if (!selected) return;
  const bounds = markBounds(selected, textBounds, doc.scale);
  const handles = markHandles(selected);
  if (handles.length === 0 || selected.kind === "highlight") {
    ctx.beginPath();
    ctx.rect(bounds.x - 4 * u, bounds.y - 4 * u, bounds.width + 8 * u, bounds.height + 8 * u);
    ctx.strokeStyle = accent;
    ctx.lineWidth = u;
    ctx.setLineDash([4 * u, 3 * u]);
    ctx.stroke();
  }
  ctx.setLineDash([]);
  ctx.fillStyle = "#ffffff";
  ctx.strokeStyle = accent;
  ctx.lineWidth = u;
  for (const [, p] of handles) {
    ctx.beginPath();
    ctx.rect(p.x - 4 * u, p.y - 4 * u, 8 * u, 8 * u);
    ctx.fill();
    ctx.stroke();
  }
}

// The picture is painted in passes, each over what the one before left: the shot, the conceals,
// the highlights (multiplied into what lies below), the spotlight shade, then every other mark in
// its order. The passes are exported for the layered drawing of the editor's canvas.

export function paintConceals(ctx: Context, marks: readonly Mark[], image: CanvasImageSource, doc: Doc): void {
  for (const mark of marks) {
    if (mark.kind === "conceal") drawConceal(ctx, mark, image, doc);
  }
}

export function paintHighlights(ctx: Context, marks: readonly Mark[]): void {
  ctx.save();
  ctx.globalCompositeOperation = "multiply";
  for (const mark of marks) {
    if (mark.kind !== "highlight") continue;
    ctx.fillStyle = mark.color;
    ctx.fillRect(mark.rect.x, mark.rect.y, mark.rect.width, mark.rect.height);
  }
  ctx.restore();
}

// The marks of the last pass; the one being edited is left to the inline editor.
export function paintMarks(
  ctx: Context,
  marks: readonly Mark[],
  scale: number,
  textBounds: Map<string, Rect>,
  editingId: string | null,
): void {
  for (const mark of marks) {
    if (mark.id === editingId) continue;
    ctx.save();
    drawMark(ctx, mark, scale, textBounds);
    ctx.restore();
  }
}

// Image pixels onto the canvas: the crop's corner at its origin, at the canvas's resolution.
export function toCanvas(ctx: Context, doc: Doc, resolution: number): void {
  ctx.scale(resolution, resolution);
  ctx.translate(-doc.crop.x, -doc.crop.y);
}

// The shot under the marks, over the document's rectangle whatever the size of the copy drawn;
// drawn smaller than its pixels, it is filtered so that fine text stays legible.
export function paintShot(ctx: Context, image: CanvasImageSource, resolution: number, doc: Doc): void {
  const source = sourceSize(image);
  if (resolution < 1 || source.width !== doc.width || source.height !== doc.height) {
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = "high";
  }
  if (source.width === doc.width && source.height === doc.height) ctx.drawImage(image, 0, 0);
  else ctx.drawImage(image, 0, 0, doc.width, doc.height);
}

export function paintUi(
  ctx: Context,
  doc: Doc,
  ui: RenderUi,
  textBounds: Map<string, Rect>,
  viewScale: number,
  resolution: number,
): void {
  ctx.save();
  toCanvas(ctx, doc, resolution);
  drawUi(ctx, doc, ui, textBounds, viewScale);
  ctx.restore();
}

// Draws the whole picture in image pixels: the canvas is the crop's size and the page's
// stylesheet stretches it for the screen; only the editing layer depends on the view scale.
export function renderDoc(ctx: Context, { doc, image, textBounds, ui, viewScale, resolution = 1 }: RenderInput): void {
  const scale = doc.scale;
  ctx.save();
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  toCanvas(ctx, doc, resolution);
  paintShot(ctx, image, resolution, doc);
  paintConceals(ctx, doc.marks, image, doc);
  paintHighlights(ctx, doc.marks);
  paintShade(ctx, doc, doc.marks);
  paintMarks(ctx, doc.marks, scale, textBounds, ui?.editingId ?? null);
  if (ui) drawUi(ctx, doc, ui, textBounds, viewScale);
  ctx.restore();
}

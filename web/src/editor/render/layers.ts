// The editor's picture drawn in layers, so that a drag redraws only the mark being dragged.
// - Layers: `below` is opaque and holds the shot and all that lies under the moving mark; `above`
//   lays over it, in order, drawn layers (what lies over the moving mark) and live steps (the
//   moving mark itself, the shade while a spotlight moves, highlights over a moving conceal).
// - Built on the second drawing of one basis (shot, canvas size, resolution, scale, crop, text
//   being edited) that changes at most one mark, around that mark or the one a drag has pressed;
//   kept while the basis stays and every other mark is the same object in the same place; dropped
//   otherwise, and `release` gives their bitmaps back (the editor's canvas after a pause and when
//   it goes away).
// - A frame copies the layers, draws the live steps and then the interface; it never paints again
//   a mark a layer holds. Without layers a frame draws the whole picture afresh.
// - A frame over the same layers as the one before, with the same selected mark, marquee or none,
//   and view scale, redraws only where the two can differ (dirty.ts): a drag step costs the size
//   of the moving mark, not of the canvas. A moving spotlight's frames are drawn whole.
import type { Mark, Rect } from "../model";
import { frameRegion, unite } from "./dirty";
import {
  drawnOnce,
  paintConceals,
  paintHighlights,
  paintMarks,
  paintShade,
  paintShot,
  paintUi,
  renderDoc,
  toCanvas,
  type Drawn,
  type RenderInput,
} from "./MarkRenderer";

type Context = CanvasRenderingContext2D;

// What a picture's layers depend on besides the marks.
type Basis = Readonly<{
  image: CanvasImageSource;
  canvasWidth: number;
  canvasHeight: number;
  resolution: number;
  scale: number;
  crop: Rect;
  editingId: string | null;
}>;

// A drawn layer is laid over what lies below; a live step is drawn anew for every frame.
type Step = { layer: Drawn } | { live: "moving" | "shade" | "highlights" };

type Layers = Readonly<{
  basis: Basis;
  // The mark drawn live between the layers; null when the first layer holds the whole picture.
  moving: Readonly<{ id: string; index: number }> | null;
  // Every other mark as the layers hold them, in order.
  others: readonly Mark[];
  // Opaque where the shot is: the shot and what is drawn under the moving mark.
  below: Drawn;
  above: readonly Step[];
}>;

type Pass = "conceal" | "highlight" | "shade" | "mark";

function passOf(mark: Mark): Pass {
  switch (mark.kind) {
    case "conceal":
      return "conceal";
    case "highlight":
      return "highlight";
    case "spotlight":
      return "shade";
    default:
      return "mark";
  }
}

function basisOf(ctx: Context, { doc, image, ui, resolution = 1 }: RenderInput): Basis {
  return {
    image,
    canvasWidth: ctx.canvas.width,
    canvasHeight: ctx.canvas.height,
    resolution,
    scale: doc.scale,
    crop: doc.crop,
    editingId: ui?.editingId ?? null,
  };
}

function sameBasis(a: Basis, b: Basis): boolean {
  return (
    a.image === b.image &&
    a.canvasWidth === b.canvasWidth &&
    a.canvasHeight === b.canvasHeight &&
    a.resolution === b.resolution &&
    a.scale === b.scale &&
    a.editingId === b.editingId &&
    a.crop.x === b.crop.x &&
    a.crop.y === b.crop.y &&
    a.crop.width === b.crop.width &&
    a.crop.height === b.crop.height
  );
}

// The one mark that differs between two drawings (changed in place or added at the end), null when
// none does, undefined when more changed than one mark.
function singleChange(before: readonly Mark[], after: readonly Mark[]): Mark | null | undefined {
  if (before === after) return null;
  if (after.length === before.length + 1) {
    return before.every((mark, i) => mark === after[i]) ? after.at(-1) : undefined;
  }
  if (after.length !== before.length) return undefined;
  let changed: Mark | null = null;
  for (let i = 0; i < after.length; i++) {
    const mark = after[i]!;
    if (mark === before[i]) continue;
    if (changed || mark.id !== before[i]!.id) return undefined;
    changed = mark;
  }
  return changed;
}

// Whether the layers still show these marks: all but the moving one unchanged and in place.
function holds(layers: Layers, marks: readonly Mark[]): boolean {
  const { moving, others } = layers;
  if (!moving) return marks.length === others.length && marks.every((mark, i) => mark === others[i]);
  if (marks.length !== others.length + 1 || marks[moving.index]?.id !== moving.id) return false;
  for (let i = 0; i < others.length; i++) {
    if (others[i] !== marks[i < moving.index ? i : i + 1]) return false;
  }
  return true;
}

function hasPass(marks: readonly Mark[], pass: Pass): boolean {
  return marks.some((mark) => passOf(mark) === pass);
}

// Draws the picture of a shot with many marks so that a drag redraws only the mark being dragged:
// the marks under it and those over it are kept as drawn layers while they stay the same.
// What the canvas shows since the last frame: drawn over which layers, and where that frame
// differed from the layers alone.
type Shown = Readonly<{
  ctx: Context;
  layers: Layers;
  region: Rect | null;
  selectedId: string | null;
  marquee: boolean;
  viewScale: number;
}>;

export class LayeredRenderer {
  private layers: Layers | null = null;
  private last: Readonly<{ basis: Basis; marks: readonly Mark[] }> | null = null;
  private shown: Shown | null = null;

  // `dragged` names the mark a drag is moving, known from its press on: the layers are then built
  // around it at once, rather than around no mark and again at the drag's first move.
  render(ctx: Context, input: RenderInput, dragged: string | null = null): void {
    const basis = basisOf(ctx, input);
    const marks = input.doc.marks;
    let layers = this.layers;
    if (layers && !(sameBasis(layers.basis, basis) && holds(layers, marks))) layers = null;
    if (layers && dragged !== null && layers.moving?.id !== dragged) layers = null;
    if (!layers && this.last && sameBasis(this.last.basis, basis)) {
      // Layers pay off from the second drawing of the same picture on: drawn once, they are
      // reused by every frame that changes one mark or none.
      let moving = singleChange(this.last.marks, marks);
      if (moving === null && dragged !== null) moving = marks.find((mark) => mark.id === dragged) ?? null;
      if (moving !== undefined && moving?.id !== basis.editingId) layers = this.build(ctx, input, basis, moving);
    }
    this.drop(layers);
    this.last = { basis, marks };
    if (!layers) {
      this.shown = null;
      renderDoc(ctx, input);
      return;
    }
    const { ui, viewScale } = input;
    const moving = layers.moving ? input.doc.marks[layers.moving.index] : undefined;
    const region = frameRegion(ctx, input.doc, moving, ui, viewScale, basis.resolution);
    const next: Shown = {
      ctx,
      layers,
      region,
      selectedId: ui?.selectedId ?? null,
      marquee: Boolean(ui?.selection),
      viewScale,
    };
    const before = this.shown;
    const follows =
      before !== null &&
      before.ctx === ctx &&
      before.layers === layers &&
      before.selectedId === next.selectedId &&
      before.marquee === next.marquee &&
      before.viewScale === viewScale &&
      // The shade is one path through every spotlight, and the engine smooths its edges according
      // to the whole path: while a spotlight moves, the edges of the others change by a few levels.
      !layers.above.some((step) => "live" in step && step.live === "shade");
    this.shown = next;
    if (!follows) this.compose(ctx, layers, input, null);
    else {
      const dirty = unite(before.region, region);
      if (dirty) this.compose(ctx, layers, input, dirty);
    }
  }

  // Gives the layers' memory back; the next drawings build them again when needed.
  release(): void {
    this.drop(null);
  }

  private drop(kept: Layers | null): void {
    const old = this.layers;
    this.layers = kept;
    if (kept !== old) this.shown = null;
    if (!old || old === kept) return;
    for (const layer of [old.below, ...old.above.map((step) => ("layer" in step ? step.layer : null))]) {
      if (layer instanceof ImageBitmap) layer.close();
    }
  }

  // Null when the engine could not make a layer; the picture is then drawn afresh.
  private build(ctx: Context, input: RenderInput, basis: Basis, moving: Mark | null): Layers | null {
    const { doc, image, textBounds } = input;
    const { scale } = doc;
    const editingId = basis.editingId;
    const marks = doc.marks;
    const index = moving ? marks.indexOf(moving) : -1;
    const others = moving ? marks.filter((mark) => mark !== moving) : marks;
    const { width, height } = ctx.canvas;
    const layer = (paint: (layerCtx: Context) => void): Drawn | null =>
      drawnOnce(width, height, (layerCtx) => {
        toCanvas(layerCtx, doc, basis.resolution);
        paint(layerCtx);
      });
    const pass = moving ? passOf(moving) : null;
    const under = moving ? marks.slice(0, index) : marks;
    const over = moving ? marks.slice(index + 1) : [];
    const below = layer((c) => {
      paintShot(c, image, basis.resolution, doc);
      // Conceals over the moving one are drawn above it; those under, and all others when the
      // moving mark is of a later pass, lie below.
      paintConceals(c, pass === "conceal" ? under : others, image, doc);
      if (pass === "conceal") return;
      // Multiplying does not depend on the order, so every other highlight can lie below.
      paintHighlights(c, others);
      if (pass === "highlight" || pass === "shade") return;
      paintShade(c, doc, others);
      paintMarks(c, under, scale, textBounds, editingId);
    });
    const above: ({ layer: Drawn | null } | Extract<Step, { live: string }>)[] = [];
    if (moving) above.push({ live: "moving" });
    switch (pass) {
      case null:
        break;
      case "conceal":
        if (hasPass(over, "conceal")) above.push({ layer: layer((c) => paintConceals(c, over, image, doc)) });
        // Highlights multiply what lies below them, the moving conceal included.
        if (hasPass(others, "highlight")) above.push({ live: "highlights" });
        if (hasPass(others, "shade") || hasPass(others, "mark")) {
          above.push({
            layer: layer((c) => {
              paintShade(c, doc, others);
              paintMarks(c, others, scale, textBounds, editingId);
            }),
          });
        }
        break;
      case "highlight":
      case "shade":
        // The shade takes in every spotlight: with a moving spotlight it is drawn live.
        if (pass === "shade") above.push({ live: "shade" });
        if (hasPass(others, "mark") || (pass === "highlight" && hasPass(others, "shade"))) {
          above.push({
            layer: layer((c) => {
              if (pass === "highlight") paintShade(c, doc, others);
              paintMarks(c, others, scale, textBounds, editingId);
            }),
          });
        }
        break;
      case "mark":
        if (over.some((mark) => mark.id !== editingId)) {
          above.push({ layer: layer((c) => paintMarks(c, over, scale, textBounds, editingId)) });
        }
        break;
    }
    if (!below || above.some((step) => "layer" in step && !step.layer)) return null;
    return { basis, moving: moving ? { id: moving.id, index } : null, others, below, above: above as Step[] };
  }

  // Within `dirty` (whole canvas pixels) only, or over the whole canvas for null.
  private compose(ctx: Context, layers: Layers, input: RenderInput, dirty: Rect | null): void {
    const { doc, image, textBounds, ui, viewScale } = input;
    const { scale } = doc;
    const moving = layers.moving ? doc.marks[layers.moving.index] : undefined;
    const { x, y, width, height } = dirty ?? { x: 0, y: 0, width: ctx.canvas.width, height: ctx.canvas.height };
    // Layers are copied pixel for pixel: the region is on whole pixels, so nothing is resampled.
    const copy = (layer: Drawn) => ctx.drawImage(layer, x, y, width, height, x, y, width, height);
    ctx.save();
    if (dirty) {
      ctx.beginPath();
      ctx.rect(x, y, width, height);
      ctx.clip();
    }
    ctx.globalCompositeOperation = "copy";
    copy(layers.below);
    ctx.globalCompositeOperation = "source-over";
    for (const step of layers.above) {
      if ("layer" in step) {
        copy(step.layer);
        continue;
      }
      ctx.save();
      toCanvas(ctx, doc, layers.basis.resolution);
      if (step.live === "shade") paintShade(ctx, doc, doc.marks);
      else if (step.live === "highlights") paintHighlights(ctx, layers.others);
      else if (moving) {
        const pass = passOf(moving);
        if (pass === "conceal") paintConceals(ctx, [moving], image, doc);
        else if (pass === "highlight") paintHighlights(ctx, [moving]);
        else if (pass === "mark") paintMarks(ctx, [moving], scale, textBounds, layers.basis.editingId);
      }
      ctx.restore();
    }
    if (ui) paintUi(ctx, doc, ui, textBounds, viewScale, layers.basis.resolution);
    ctx.restore();
  }
}

// Where a frame of a drag can differ from the one before: the moving mark as drawn (its stroke,
// arrow head and shadow included), the selection's frame and handles, and the marquee's hole, in
// whole canvas pixels. A frame redraws the union of its own region and the last frame's.
import { counterRadius, markBounds, markHandles, type Doc, type Mark, type Rect } from "../model";
import { textLayout, type RenderUi } from "./MarkRenderer";

type Context = CanvasRenderingContext2D;

// Beyond the drawn shape: the shadow (blur 3 and offset 1, times the scale) and a pixel of
// anti-aliasing either side.
const shadowReach = 6;
const smoothing = 2;

// How far a mark's drawing reaches past its geometric bounds, in image pixels.
function reach(mark: Mark, scale: number): number {
  switch (mark.kind) {
    case "arrow": {
      const w = mark.size * scale;
      const len = Math.hypot(mark.to.x - mark.from.x, mark.to.y - mark.from.y);
      return Math.min(0.6 * len, 4 * w + 8 * scale) / 2 + w + shadowReach * scale;
    }
    case "line":
    case "freehand":
    case "rect":
    case "oval":
      return mark.size * scale + shadowReach * scale;
    case "counter":
      return 0.12 * counterRadius(mark.size, scale) + 1 + shadowReach * scale;
    case "text":
      // The outline, and glyphs that overhang their advance.
      return 0.25 * mark.size * scale + 2 + shadowReach * scale;
    case "highlight":
    case "conceal":
    case "spotlight":
      return 0;
  }
}

function grow(r: Rect, by: number): Rect {
  return { x: r.x - by, y: r.y - by, width: r.width + 2 * by, height: r.height + 2 * by };
}

export function unite(a: Rect | null, b: Rect | null): Rect | null {
  if (!a) return b;
  if (!b) return a;
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, width: Math.max(a.x + a.width, b.x + b.width) - x, height: Math.max(a.y + a.height, b.y + b.height) - y };
}

function drawnBounds(ctx: Context, mark: Mark, scale: number): Rect {
  if (mark.kind === "text") {
    ctx.save();
    const { box } = textLayout(ctx, mark, scale);
    ctx.restore();
    return box;
  }
  // Freehand curves run through midpoints between their points, so the points bound them.
  return markBounds(mark, new Map(), scale);
}

// The region in canvas pixels, whole pixels and within the canvas; null when it is empty.
export function frameRegion(
  ctx: Context,
  doc: Doc,
  moving: Mark | undefined,
  ui: RenderUi | null,
  viewScale: number,
  resolution: number,
): Rect | null {
  const { scale } = doc;
  const u = 1 / viewScale;
  let region: Rect | null = null;
  if (moving) region = grow(drawnBounds(ctx, moving, scale), reach(moving, scale));
  const selected = ui?.selectedId == null ? undefined : doc.marks.find((mark) => mark.id === ui.selectedId);
  if (selected) {
    // The frame lies 4 screen pixels out, the handles are 8 wide: 6 covers both with their lines.
    let frame = drawnBounds(ctx, selected, scale);
    for (const [, p] of markHandles(selected)) frame = unite(frame, { x: p.x, y: p.y, width: 0, height: 0 })!;
    region = unite(region, grow(frame, 6 * u));
  }
  if (ui?.selection) region = unite(region, grow(ui.selection, 2 * u));
  if (!region) return null;
  const { width, height } = ctx.canvas;
  const left = Math.max(0, Math.floor((region.x - doc.crop.x) * resolution) - smoothing);
  const top = Math.max(0, Math.floor((region.y - doc.crop.y) * resolution) - smoothing);
  const right = Math.min(width, Math.ceil((region.x + region.width - doc.crop.x) * resolution) + smoothing);
  const bottom = Math.min(height, Math.ceil((region.y + region.height - doc.crop.y) * resolution) + smoothing);
  if (right <= left || bottom <= top) return null;
  return { x: left, y: top, width: right - left, height: bottom - top };
}

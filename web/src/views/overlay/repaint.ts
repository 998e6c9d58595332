// What one change of the overlay touches, so that a window painting the frozen image beneath the
// page repaints only that (bridge: hintRepaint). Everything is in the page's pixels.
import type { OverlayMode, Rect } from "../../bridge";
import { outlineReach, type Point, type Size } from "./geometry";

// What the surface drew: the hole in the shade, the guides' crossing and the boxes that float over
// it (size label, loupe), as the engine laid them out.
export interface Drawn {
  size: Size;
  mode: OverlayMode;
  hole: Rect | null;
  guides: Point | null;
  boxes: readonly Rect[];
}

// A box's shadow and a shape's smoothed edge reach this far past it.
const boxMargin = 16;
const edgeMargin = 2;

export const grown = (rect: Rect, by: number): Rect => ({
  x: rect.x - by,
  y: rect.y - by,
  width: rect.width + 2 * by,
  height: rect.height + 2 * by,
});

const sameRect = (a: Rect | null, b: Rect | null): boolean =>
  a === b || (!!a && !!b && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height);

const samePoint = (a: Point | null, b: Point | null): boolean =>
  a === b || (!!a && !!b && a.x === b.x && a.y === b.y);

// Outside both holes the shade is the same plain colour before and after, so a moved hole changes
// only what lies in the old or the new one, with the outline around each.
export function changedRects(before: Drawn | null, after: Drawn): Rect[] {
  const { size } = after;
  if (
    !before ||
    before.mode !== after.mode ||
    before.size.width !== size.width ||
    before.size.height !== size.height
  ) {
    return [{ x: 0, y: 0, width: size.width, height: size.height }];
  }
  const rects: Rect[] = [];
  if (!sameRect(before.hole, after.hole)) {
    const reach = Math.ceil(outlineReach(after.mode)) + edgeMargin;
    for (const hole of [before.hole, after.hole]) if (hole) rects.push(grown(hole, reach));
  }
  if (!samePoint(before.guides, after.guides)) {
    for (const at of [before.guides, after.guides]) {
      if (!at) continue;
      rects.push({ x: 0, y: Math.floor(at.y) - 1, width: size.width, height: 3 });
      rects.push({ x: Math.floor(at.x) - 1, y: 0, width: 3, height: size.height });
    }
  }
  const boxesMoved =
    before.boxes.length !== after.boxes.length || before.boxes.some((box, i) => !sameRect(box, after.boxes[i] ?? null));
  if (boxesMoved) for (const box of [...before.boxes, ...after.boxes]) rects.push(grown(box, boxMargin));
  return rects;
}

export function boxOf(element: Element): Rect {
  const { x, y, width, height } = element.getBoundingClientRect();
  return { x, y, width, height };
}

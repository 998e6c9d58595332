import { unexpectedCase } from "../../common/unexpectedCase";
import type { Mark, Point, Rect, TextBoxLookup } from "./types";

export type HandleId = "start" | "end" | "nw" | "n" | "ne" | "e" | "se" | "s" | "sw" | "w";

export function rectFromPoints(a: Point, b: Point): Rect {
  return {
    x: Math.min(a.x, b.x),
    y: Math.min(a.y, b.y),
    width: Math.abs(b.x - a.x),
    height: Math.abs(b.y - a.y),
  };
}

export function pointInRect(r: Rect, p: Point, tolerance = 0): boolean {
  return (
    r.x - tolerance <= p.x &&
    p.x <= r.x + r.width + tolerance &&
    r.y - tolerance <= p.y &&
    p.y <= r.y + r.height + tolerance
  );
}

export function intersectRects(a: Rect, b: Rect): Rect {
  const x = Math.max(a.x, b.x);
  const y = Math.max(a.y, b.y);
  return {
    x,
    y,
    width: Math.max(0, Math.min(a.x + a.width, b.x + b.width) - x),
    height: Math.max(0, Math.min(a.y + a.height, b.y + b.height) - y),
  };
}

export function roundRectOutward(r: Rect): Rect {
  const x = Math.floor(r.x);
  const y = Math.floor(r.y);
  return { x, y, width: Math.ceil(r.x + r.width) - x, height: Math.ceil(r.y + r.height) - y };
}

// The whole pixels that a rectangle covers inside a bound, or null when they do not overlap. The
// overlap is tested before rounding: rounding first would turn an empty overlap into a pixel.
export function pixelRegion(r: Rect, bound: Rect): Rect | null {
  const overlap = intersectRects(r, bound);
  if (!(overlap.width > 0 && overlap.height > 0)) return null;
  return roundRectOutward(overlap);
}

// May give a negative width or height, which then holds no point.
export function insetRect(r: Rect, d: number): Rect {
  return { x: r.x + d, y: r.y + d, width: r.width - 2 * d, height: r.height - 2 * d };
}

export function distanceToSegment(p: Point, a: Point, b: Point): number {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const lengthSquared = dx * dx + dy * dy;
  const u =
    lengthSquared === 0
      ? 0
      : Math.min(1, Math.max(0, ((p.x - a.x) * dx + (p.y - a.y) * dy) / lengthSquared));
  return Math.hypot(p.x - (a.x + u * dx), p.y - (a.y + u * dy));
}

export function counterRadius(size: number, scale: number): number {
  return (size * 2.5 + 10) * scale;
}

function boundsOfPoints(points: readonly Point[]): Rect {
  const first = points[0];
  if (!first) return { x: 0, y: 0, width: 0, height: 0 };
  let left = first.x;
  let top = first.y;
  let right = first.x;
  let bottom = first.y;
  for (const p of points) {
    left = Math.min(left, p.x);
    top = Math.min(top, p.y);
    right = Math.max(right, p.x);
    bottom = Math.max(bottom, p.y);
  }
  return { x: left, y: top, width: right - left, height: bottom - top };
}

export function markBounds(mark: Mark, textBoxes: TextBoxLookup, scale: number): Rect {
  switch (mark.kind) {
    case "arrow":
    case "line":
      return rectFromPoints(mark.from, mark.to);
    case "freehand":
      return boundsOfPoints(mark.points);
    case "counter": {
      const r = counterRadius(mark.size, scale);
      return { x: mark.center.x - r, y: mark.center.y - r, width: 2 * r, height: 2 * r };
    }
    case "text":
      return textBoxes.get(mark.id) ?? { x: mark.origin.x, y: mark.origin.y, width: 0, height: 0 };
    case "rect":
    case "oval":
    case "highlight":
    case "conceal":
    case "spotlight":
      return mark.rect;
    default:
      return unexpectedCase(mark);
  }
}

export function hitTest(
  mark: Mark,
  p: Point,
  tolerance: number,
  textBoxes: TextBoxLookup,
  scale: number,
): boolean {
  switch (mark.kind) {
    case "arrow":
    case "line":
      return distanceToSegment(p, mark.from, mark.to) <= tolerance + mark.size * scale;
    case "freehand": {
      const band = tolerance + mark.size * scale;
      for (let i = 1; i < mark.points.length; i++) {
        const a = mark.points[i - 1];
        const b = mark.points[i];
        if (a && b && distanceToSegment(p, a, b) <= band) return true;
      }
      return false;
    }
    case "rect":
    case "oval": {
      if (mark.fill === "filled") return pointInRect(mark.rect, p, tolerance);
      // An outline is hit on a band along its rectangle's edges; an oval is tested by its
      // rectangle too, so its corners count.
      const band = tolerance + mark.size * scale;
      return pointInRect(mark.rect, p, band) && !pointInRect(insetRect(mark.rect, band), p, 0);
    }
    case "counter":
    case "text":
    case "highlight":
    case "conceal":
    case "spotlight":
      return pointInRect(markBounds(mark, textBoxes, scale), p, tolerance);
    default:
      return unexpectedCase(mark);
  }
}

export function markHandles(mark: Mark): readonly (readonly [HandleId, Point])[] {
  switch (mark.kind) {
    case "arrow":
    case "line":
      return [
        ["start", mark.from],
        ["end", mark.to],
      ];
    case "rect":
    case "oval":
    case "highlight":
    case "conceal":
    case "spotlight": {
      const { x, y, width: w, height: h } = mark.rect;
      return [
        ["nw", { x, y }],
        ["n", { x: x + w / 2, y }],
        ["ne", { x: x + w, y }],
        ["e", { x: x + w, y: y + h / 2 }],
        ["se", { x: x + w, y: y + h }],
        ["s", { x: x + w / 2, y: y + h }],
        ["sw", { x, y: y + h }],
        ["w", { x, y: y + h / 2 }],
      ];
    }
    case "counter":
    case "freehand":
    case "text":
      return [];
    default:
      return unexpectedCase(mark);
  }
}

// Every step starts from the mark's current rectangle, so dragging an edge across the opposite
// one flips the rectangle and the opposite edge follows the pointer from then on.
export function resizeMark(mark: Mark, handle: string, p: Point): Mark {
  switch (mark.kind) {
    case "arrow":
    case "line":
      return handle === "start" ? { ...mark, from: p } : { ...mark, to: p };
    case "rect":
    case "oval":
    case "highlight":
    case "conceal":
    case "spotlight": {
      const r = mark.rect;
      const left = handle.includes("w") ? p.x : r.x;
      const right = handle.includes("e") ? p.x : r.x + r.width;
      const top = handle.startsWith("n") ? p.y : r.y;
      const bottom = handle.startsWith("s") ? p.y : r.y + r.height;
      return { ...mark, rect: rectFromPoints({ x: left, y: top }, { x: right, y: bottom }) };
    }
    case "counter":
    case "freehand":
    case "text":
      return mark;
    default:
      return unexpectedCase(mark);
  }
}

function movePoint(p: Point, dx: number, dy: number): Point {
  return { x: p.x + dx, y: p.y + dy };
}

export function moveMark(mark: Mark, dx: number, dy: number): Mark {
  if (dx === 0 && dy === 0) return mark;
  switch (mark.kind) {
    case "arrow":
    case "line":
      return { ...mark, from: movePoint(mark.from, dx, dy), to: movePoint(mark.to, dx, dy) };
    case "freehand":
      return { ...mark, points: mark.points.map((p) => movePoint(p, dx, dy)) };
    case "counter":
      return { ...mark, center: movePoint(mark.center, dx, dy) };
    case "text":
      return { ...mark, origin: movePoint(mark.origin, dx, dy) };
    case "rect":
    case "oval":
    case "highlight":
    case "conceal":
    case "spotlight":
      return { ...mark, rect: { ...mark.rect, x: mark.rect.x + dx, y: mark.rect.y + dy } };
    default:
      return unexpectedCase(mark);
  }
}

export function snapTo45(a: Point, p: Point): Point {
  const step = Math.PI / 4;
  // Math.round takes a half upwards.
  const angle = Math.round(Math.atan2(p.y - a.y, p.x - a.x) / step) * step;
  const length = Math.hypot(p.x - a.x, p.y - a.y);
  return { x: a.x + length * Math.cos(angle), y: a.y + length * Math.sin(angle) };
}

export function squareEnd(a: Point, p: Point): Point {
  const dx = p.x - a.x;
  const dy = p.y - a.y;
  const n = Math.max(Math.abs(dx), Math.abs(dy));
  return { x: a.x + (dx < 0 ? -n : n), y: a.y + (dy < 0 ? -n : n) };
}

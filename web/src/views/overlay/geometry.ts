import type { OverlayMode, Rect, Selection, WindowInfo } from "../../bridge";
import type { Point, Size } from "../../common/shapes";

export type { Point, Size };

// Everything here is in display-local points: one page pixel of an overlay window is one point.

export const loupeCanvas = 120;
export const loupePixels = 15;
export const loupeOffset = 24;
export const loupeTextRoom = 24;
export const minimumArea = 2;
export const sizeLabelRise = 26;
export const windowLabelInset = 8;

// Normalised, so a drag up-left gives the same rectangle as one down-right. The keys stand in the
// order in which the selection is written.
export function spanRect(a: Point, b: Point): Rect {
  return {
    height: Math.abs(a.y - b.y),
    width: Math.abs(a.x - b.x),
    x: Math.min(a.x, b.x),
    y: Math.min(a.y, b.y),
  };
}

// Half-open: a point on a frame's right or bottom edge lies outside it. The list is front-most
// first, so the first hit is the window the user sees.
export function windowAt(windows: readonly WindowInfo[], point: Point): WindowInfo | null {
  for (const window of windows) {
    const { frame } = window;
    if (
      point.x >= frame.x &&
      point.x < frame.x + frame.width &&
      point.y >= frame.y &&
      point.y < frame.y + frame.height
    ) {
      return window;
    }
  }
  return null;
}

// What a released press finishes with, or null when the overlay stays open.
export function releaseSelection(
  mode: OverlayMode,
  windows: readonly WindowInfo[],
  dragStart: Point | null,
  release: Point,
  lastPointer: Point | null,
): Selection | null {
  if (dragStart) {
    const rect = spanRect(dragStart, release);
    if (rect.width >= minimumArea && rect.height >= minimumArea) return { kind: "area", rect };
  }
  if (mode === "window" && lastPointer) {
    const window = windowAt(windows, lastPointer);
    if (window) return { id: window.id, kind: "window" };
  }
  return null;
}

export function dragSizeText(rect: Rect): string {
  return `${Math.round(rect.width)} × ${Math.round(rect.height)}`;
}

export function windowLabelText(window: WindowInfo): string {
  return window.title === "" ? window.app : `${window.app} – ${window.title}`;
}

export function dragLabelAt(rect: Rect): Point {
  return { x: rect.x, y: Math.max(0, rect.y - sizeLabelRise) };
}

// Only the top is kept on the display; a label may run off the left like its window does.
export function windowLabelAt(frame: Rect): Point {
  return { x: frame.x + windowLabelInset, y: Math.max(0, frame.y + windowLabelInset) };
}

// The loupe sits below-right of the pointer and flips to each side on its own near the edges.
export function loupeAt(pointer: Point, display: Size): Point {
  const right = pointer.x + loupeOffset + loupeCanvas > display.width;
  const below = pointer.y + loupeOffset + loupeCanvas + loupeTextRoom > display.height;
  return {
    x: right ? pointer.x - loupeOffset - loupeCanvas : pointer.x + loupeOffset,
    y: below ? pointer.y - loupeOffset - loupeCanvas - loupeTextRoom : pointer.y + loupeOffset,
  };
}

// Halves go up, also below zero, unlike a symmetric rounding.
export function coordinateText(pointer: Point): string {
  return `${Math.floor(pointer.x + 0.5)}, ${Math.floor(pointer.y + 0.5)}`;
}

export interface LoupeBlit {
  source: Rect;
  target: Rect;
}

// The part of the 15 × 15 block around the pixel under the pointer that lies inside the image,
// and where it lands on the canvas; null when none of it does. Browsers disagree on source
// rectangles that reach outside the image, so the block is clipped here.
export function loupeBlit(pointer: Point, scale: number, image: Size): LoupeBlit | null {
  const cell = loupeCanvas / loupePixels;
  const half = Math.floor(loupePixels / 2);
  const left = Math.floor(pointer.x * scale) - half;
  const top = Math.floor(pointer.y * scale) - half;
  const x0 = Math.max(left, 0);
  const y0 = Math.max(top, 0);
  const x1 = Math.min(left + loupePixels, image.width);
  const y1 = Math.min(top + loupePixels, image.height);
  if (x1 <= x0 || y1 <= y0) return null;
  return {
    source: { x: x0, y: y0, width: x1 - x0, height: y1 - y0 },
    target: {
      x: (x0 - left) * cell,
      y: (y0 - top) * cell,
      width: (x1 - x0) * cell,
      height: (y1 - y0) * cell,
    },
  };
}

// The outer rectangle and, around the hole, a second sub-path: with the even-odd rule the hole
// stays clear.
export function shadePath(size: Size, hole: Rect | null): string {
  const outer = `M0 0H${size.width}V${size.height}H0Z`;
  if (!hole) return outer;
  return `${outer}M${hole.x} ${hole.y}h${hole.width}v${hole.height}h${-hole.width}Z`;
}

// How far the outline's stroke reaches out of (and into) its hole: half its width.
export function outlineReach(mode: OverlayMode): number {
  return mode === "window" ? 1.5 : 0.5;
}

// The shade as pieces that only change where the hole moves. Every edge of a piece lies on a whole
// point, so that no engine has to snap a box to the device's pixels (engines differ in how):
// - bands: four boxes of plain shade around the ring, each fully covered (one box when no hole);
// - strips: the ring around the hole's edge, where the stroke and any partly covered pixel of a
//   fractional hole lie; there the shade path and the outline are drawn as vector shapes, so their
//   antialiased edges come out as they would on one page-sized drawing;
// - inner: the hole's inside within the ring, untouched by the stroke; null when the ring fills
//   the hole.
// A hole of no area leaves the display fully shaded, as an even-odd path around it does.
export interface ShadeLayout {
  bands: Rect[];
  strips: Rect[];
  inner: Rect | null;
}

// The ring is wider than the stroke by one point, so that no antialiased fringe falls outside it.
const ringSlack = 1;

const box = (left: number, top: number, right: number, bottom: number): Rect => ({
  x: left,
  y: top,
  width: Math.max(0, right - left),
  height: Math.max(0, bottom - top),
});

export function shadeLayout(size: Size, hole: Rect | null, reach: number): ShadeLayout {
  const full = box(0, 0, size.width, size.height);
  const none = box(0, 0, 0, 0);
  const down = Math.floor;
  const up = Math.ceil;
  if (!hole || hole.width <= 0 || hole.height <= 0) return { bands: [full, none, none, none], strips: [], inner: null };
  const margin = reach + ringSlack;
  const left = Math.max(0, down(hole.x - margin));
  const top = Math.max(0, down(hole.y - margin));
  const right = Math.min(size.width, up(hole.x + hole.width + margin));
  const bottom = Math.min(size.height, up(hole.y + hole.height + margin));
  if (right <= left || bottom <= top) return { bands: [full, none, none, none], strips: [], inner: null };
  const bands = [
    box(0, 0, size.width, top),
    box(0, bottom, size.width, size.height),
    box(0, top, left, bottom),
    box(right, top, size.width, bottom),
  ];
  const innerLeft = Math.max(left, up(hole.x + margin));
  const innerTop = Math.max(top, up(hole.y + margin));
  const innerRight = Math.min(right, down(hole.x + hole.width - margin));
  const innerBottom = Math.min(bottom, down(hole.y + hole.height - margin));
  if (innerRight <= innerLeft || innerBottom <= innerTop) {
    return { bands, strips: [box(left, top, right, bottom)], inner: null };
  }
  const strips = [
    box(left, top, right, innerTop),
    box(left, innerBottom, right, bottom),
    box(left, innerTop, innerLeft, innerBottom),
    box(innerRight, innerTop, right, innerBottom),
  ].filter((strip) => strip.width > 0 && strip.height > 0);
  return { bands, strips, inner: box(innerLeft, innerTop, innerRight, innerBottom) };
}

// The loupe's 15 × 15 block, as the native side is asked for it: its top-left image pixel.
export function loupeOrigin(pointer: Point, scale: number): Point {
  const half = Math.floor(loupePixels / 2);
  return { x: Math.floor(pointer.x * scale) - half, y: Math.floor(pointer.y * scale) - half };
}

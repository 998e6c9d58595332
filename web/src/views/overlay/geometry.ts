import type { OverlayMode, Rect, Selection, WindowInfo } from "../../bridge";

// Everything here is in display-local points: one page pixel of an overlay window is one point.
export interface Point {
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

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

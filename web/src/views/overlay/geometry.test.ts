import { describe, expect, it } from "vitest";
import type { Rect, WindowInfo } from "../../bridge";
import {
  coordinateText,
  dragLabelAt,
  dragSizeText,
  loupeAt,
  loupeBlit,
  releaseSelection,
  loupeOrigin,
  shadeLayout,
  shadePath,
  spanRect,
  windowAt,
  windowLabelAt,
  windowLabelText,
} from "./geometry";

const win = (id: number, x: number, y: number, width: number, height: number, app = "App", title = ""): WindowInfo => ({
  id,
  frame: { x, y, width, height },
  app,
  title,
});

// Front-most first: 1 lies over 2 where they overlap.
const windows = [win(1, 100, 100, 200, 100), win(2, 150, 150, 400, 300)];

describe("spanRect", () => {
  it.each([
    [{ x: 10, y: 20 }, { x: 110, y: 70 }],
    [{ x: 110, y: 70 }, { x: 10, y: 20 }],
    [{ x: 10, y: 70 }, { x: 110, y: 20 }],
    [{ x: 110, y: 20 }, { x: 10, y: 70 }],
  ])("from %o to %o gives the same rectangle", (a, b) => {
    expect(spanRect(a, b)).toEqual({ x: 10, y: 20, width: 100, height: 50 });
  });
});

describe("windowAt", () => {
  it.each([
    [{ x: 100, y: 100 }, 1],
    [{ x: 299.9, y: 199.9 }, 1],
    [{ x: 300, y: 120 }, null], // right edge of 1 is outside it, and 2 starts lower
    [{ x: 200, y: 200 }, 2], // bottom edge of 1 is outside it, inside 2
    [{ x: 160, y: 160 }, 1], // overlap: the front-most wins
    [{ x: 549.5, y: 449.5 }, 2],
    [{ x: 550, y: 300 }, null],
    [{ x: 20, y: 20 }, null],
  ])("at %o picks %s", (point, id) => {
    expect(windowAt(windows, point)?.id ?? null).toBe(id);
  });
});

describe("releaseSelection", () => {
  const start = { x: 160, y: 160 };
  it.each([
    ["area", "a plain click", start, start, null],
    ["area", "a 1-point drag", start, { x: 161, y: 200 }, null],
    ["ocr", "a 1-point drag", start, { x: 200, y: 161 }, null],
    ["area", "a 2 × 2 drag", start, { x: 162, y: 162 }, { kind: "area", rect: { x: 160, y: 160, width: 2, height: 2 } }],
    ["ocr", "an up-left drag", { x: 300.5, y: 400 }, { x: 100, y: 100.25 }, { kind: "area", rect: { x: 100, y: 100.25, width: 200.5, height: 299.75 } }],
    ["window", "a plain click", start, start, { id: 1, kind: "window" }],
    ["window", "a 1-point drag", start, { x: 161, y: 300 }, { id: 1, kind: "window" }],
    ["window", "a 2 × 2 drag", start, { x: 170, y: 170 }, { kind: "area", rect: { x: 160, y: 160, width: 10, height: 10 } }],
  ] as const)("mode %s, %s, gives %o", (mode, _, from, to, expected) => {
    expect(releaseSelection(mode, windows, from, to, from)).toEqual(expected);
  });

  it.each([
    ["a spot no window covers", { x: 20, y: 20 }],
    ["no move yet", null],
  ])("mode window, a click on %s sends nothing", (_, pointer) => {
    expect(releaseSelection("window", windows, pointer, pointer ?? { x: 0, y: 0 }, pointer)).toBeNull();
  });

  it("picks the window under the last move, not under the release", () => {
    expect(releaseSelection("window", windows, null, { x: 400, y: 400 }, { x: 120, y: 110 })).toEqual({ id: 1, kind: "window" });
  });

  it("keys the window selection id first, as the native reader expects it", () => {
    expect(Object.keys(releaseSelection("window", windows, null, start, start) ?? {})).toEqual(["id", "kind"]);
  });
});

describe("labels", () => {
  it.each([
    [{ x: 0, y: 0, width: 640, height: 480 }, "640 × 480"],
    [{ x: 0, y: 0, width: 639.5, height: 480.49 }, "640 × 480"],
    [{ x: 0, y: 0, width: 2, height: 2.4 }, "2 × 2"],
  ])("a drag of %o reads %j", (rect, text) => {
    expect(dragSizeText(rect)).toBe(text);
  });

  it.each([
    [{ x: 40, y: 100, width: 10, height: 10 }, { x: 40, y: 74 }],
    [{ x: 40, y: 26, width: 10, height: 10 }, { x: 40, y: 0 }],
    [{ x: 40, y: 10, width: 10, height: 10 }, { x: 40, y: 0 }],
  ])("the drag label of %o stands at %o", (rect, at) => {
    expect(dragLabelAt(rect)).toEqual(at);
  });

  it.each([
    [win(1, 0, 0, 10, 10, "Terminal", "bash"), "Terminal – bash"],
    [win(1, 0, 0, 10, 10, "Terminal", ""), "Terminal"],
  ])("window %o reads %j", (window, text) => {
    expect(windowLabelText(window)).toBe(text);
  });

  it.each([
    [{ x: 100, y: 50, width: 10, height: 10 }, { x: 108, y: 58 }],
    [{ x: -300, y: -40, width: 900, height: 500 }, { x: -292, y: 0 }],
  ])("the window label of frame %o stands at %o", (frame, at) => {
    expect(windowLabelAt(frame)).toEqual(at);
  });

  it.each([
    [{ x: 812.4, y: 343.5 }, "812, 344"],
    [{ x: 0, y: 0 }, "0, 0"],
    [{ x: 1919.5, y: 0.49 }, "1920, 0"],
  ])("the loupe names %o as %j", (pointer, text) => {
    expect(coordinateText(pointer)).toBe(text);
  });
});

describe("loupeAt", () => {
  const display = { width: 1920, height: 1080 };
  it.each([
    [{ x: 100, y: 100 }, { x: 124, y: 124 }],
    [{ x: 1776, y: 100 }, { x: 1800, y: 124 }], // 1776 + 144 = 1920 still fits
    [{ x: 1777, y: 100 }, { x: 1633, y: 124 }],
    [{ x: 100, y: 912 }, { x: 124, y: 936 }], // 912 + 168 = 1080 still fits
    [{ x: 100, y: 913 }, { x: 124, y: 745 }],
    [{ x: 1900, y: 1070 }, { x: 1756, y: 902 }],
  ])("with the pointer at %o the loupe stands at %o", (pointer, at) => {
    expect(loupeAt(pointer, display)).toEqual(at);
  });
});

describe("loupeBlit", () => {
  const image = { width: 3840, height: 2160 };
  it.each([
    ["the middle at scale 2", { x: 100.75, y: 50.2 }, 2, { x: 194, y: 93, width: 15, height: 15 }, { x: 0, y: 0, width: 120, height: 120 }],
    ["the top-left pixel", { x: 0, y: 0 }, 2, { x: 0, y: 0, width: 8, height: 8 }, { x: 56, y: 56, width: 64, height: 64 }],
    ["the bottom-right pixel", { x: 1919.9, y: 1079.9 }, 2, { x: 3832, y: 2152, width: 8, height: 8 }, { x: 0, y: 0, width: 64, height: 64 }],
    ["scale 1", { x: 3, y: 10 }, 1, { x: 0, y: 3, width: 11, height: 15 }, { x: 32, y: 0, width: 88, height: 120 }],
  ])("%s", (_, pointer, scale, source, target) => {
    expect(loupeBlit(pointer, scale, image)).toEqual({ source, target });
  });

  it("has nothing to draw for a pointer far outside the image", () => {
    expect(loupeBlit({ x: -20, y: 5 }, 1, image)).toBeNull();
  });
});

describe("shadePath", () => {
  it.each([
    [null, "M0 0H1920V1080H0Z"],
    [{ x: 10, y: 20, width: 30.5, height: 40 }, "M0 0H1920V1080H0ZM10 20h30.5v40h-30.5Z"],
  ])("with the hole %o is %j", (hole, path) => {
    expect(shadePath({ width: 1920, height: 1080 }, hole)).toBe(path);
  });
});

describe("shadeLayout", () => {
  const display = { width: 640, height: 400 };
  const area = (r: { width: number; height: number }) => r.width * r.height;
  const overlap = (a: Rect, b: Rect) =>
    Math.max(0, Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x)) *
    Math.max(0, Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y));

  it.each([
    [null, 0.5],
    [{ x: 0, y: 0, width: 0, height: 40 }, 0.5],
  ])("with no hole of any area (%o) is one box over the whole display", (hole, reach) => {
    expect(shadeLayout(display, hole, reach)).toEqual({
      bands: [{ x: 0, y: 0, width: 640, height: 400 }, ...Array(3).fill({ x: 0, y: 0, width: 0, height: 0 })],
      strips: [],
      inner: null,
    });
  });

  // Shade drawn twice over a pixel would darken it, a gap would leave it bright: the pieces must
  // tile the display exactly, and a fractional or stroked edge must fall inside the ring.
  it.each([
    [{ x: 120, y: 90, width: 300, height: 240 }, 0.5],
    [{ x: 120.5, y: 90.25, width: 300.3, height: 239.7 }, 0.5],
    [{ x: 0, y: 0, width: 640, height: 400 }, 0.5],
    [{ x: -30.5, y: -20, width: 100, height: 80.5 }, 1.5],
    [{ x: 300.2, y: 200.6, width: 0.5, height: 2.25 }, 0.5],
    [{ x: 600, y: 380, width: 100, height: 100 }, 1.5],
  ])("around %o (stroke reach %d) tiles the display once, edges on whole points", (hole, reach) => {
    const { bands, strips, inner } = shadeLayout(display, hole, reach);
    const pieces = [...bands, ...strips, ...(inner ? [inner] : [])].filter((p) => area(p) > 0);
    expect(pieces.reduce((sum, p) => sum + area(p), 0)).toBe(area(display));
    for (let i = 0; i < pieces.length; i++) {
      for (let j = i + 1; j < pieces.length; j++) expect(overlap(pieces[i]!, pieces[j]!), `${i} and ${j}`).toBe(0);
    }
    for (const p of pieces) for (const v of [p.x, p.y, p.width, p.height]) expect(Number.isInteger(v)).toBe(true);
    // Nothing of the stroke or the hole's edge reaches a band or the untouched inside.
    const ring = { x: hole.x - reach, y: hole.y - reach, width: hole.width + 2 * reach, height: hole.height + 2 * reach };
    const within = { x: hole.x + reach, y: hole.y + reach, width: hole.width - 2 * reach, height: hole.height - 2 * reach };
    for (const band of bands) expect(overlap(band, ring)).toBe(0);
    if (inner) {
      expect(inner.x).toBeGreaterThanOrEqual(within.x);
      expect(inner.y).toBeGreaterThanOrEqual(within.y);
      expect(inner.x + inner.width).toBeLessThanOrEqual(within.x + within.width);
      expect(inner.y + inner.height).toBeLessThanOrEqual(within.y + within.height);
    }
  });
});

describe("loupeOrigin", () => {
  it.each([
    [{ x: 100.75, y: 50.2 }, 2, { x: 194, y: 93 }],
    [{ x: 0, y: 0 }, 1, { x: -7, y: -7 }],
    [{ x: 639.9, y: 399.9 }, 2, { x: 1272, y: 792 }],
    [{ x: 10.6, y: 3.3 }, 1.5, { x: 8, y: -3 }],
  ])("for the pointer at %o at scale %d is image pixel %o", (pointer, scale, origin) => {
    expect(loupeOrigin(pointer, scale)).toEqual(origin);
  });
});

import { describe, expect, it } from "vitest";
import {
  hitTest,
  intersectRects,
  markBounds,
  markHandles,
  moveMark,
  resizeMark,
  pixelRegion,
  roundRectOutward,
  snapTo45,
  squareEnd,
} from "./geometry";
import { createMark, extendNewMark, isTooSmall, newMarkId } from "./marks";
import { emptyDoc, initialEditorState } from "./reducer";
import type { Mark, Point, Rect, Tool } from "./types";

const noBoxes = new Map<string, Rect>();
const rect = (x: number, y: number, width: number, height: number): Rect => ({ x, y, width, height });

const outline: Mark = { id: "r", kind: "rect", rect: rect(0, 0, 100, 100), color: "#e5383b", size: 4, fill: "outline" };
const narrow: Mark = { ...outline, rect: rect(0, 0, 12, 100) };
const oval: Mark = { ...outline, kind: "oval" };
const filled: Mark = { ...outline, fill: "filled" };
const arrow: Mark = { id: "a", kind: "arrow", from: { x: 0, y: 0 }, to: { x: 100, y: 0 }, color: "#000000", size: 2, arrowStyle: "solid" };
const dot: Mark = { id: "f", kind: "freehand", points: [{ x: 5, y: 5 }], color: "#000000", size: 4 };
const text: Mark = { id: "t", kind: "text", origin: { x: 10, y: 10 }, text: "Hallo", color: "#000000", size: 20, textStyle: "plain" };
const counter: Mark = { id: "c", kind: "counter", center: { x: 50, y: 50 }, color: "#000000", size: 4, value: 1 };

describe("hitTest", () => {
  const boxes = new Map([["t", rect(10, 10, 80, 25)]]);
  it.each<[string, Mark, Point, number, boolean]>([
    ["outline rect, middle", outline, { x: 50, y: 50 }, 1, false],
    ["outline rect, near the right edge", outline, { x: 95, y: 50 }, 1, true],
    ["outline rect, just past the band", outline, { x: 111, y: 50 }, 1, false],
    ["narrow outline rect, middle", narrow, { x: 6, y: 50 }, 1, true],
    ["outline oval, corner of its rectangle", oval, { x: 2, y: 2 }, 1, true],
    ["filled rect, middle", filled, { x: 50, y: 50 }, 1, true],
    ["filled rect, within tolerance outside", filled, { x: 105, y: 50 }, 1, true],
    ["arrow, 8 off the shaft at scale 1", arrow, { x: 50, y: 8 }, 1, true],
    ["arrow, 9 off the shaft at scale 1", arrow, { x: 50, y: 9 }, 1, false],
    ["arrow, 9 off the shaft at scale 2", arrow, { x: 50, y: 9 }, 2, true],
    ["freehand of one point", dot, { x: 5, y: 5 }, 1, false],
    ["text by its drawn box", text, { x: 80, y: 30 }, 1, true],
    ["counter by its square", counter, { x: 50 + 20 + 6, y: 50 }, 1, true],
    ["counter outside its square", counter, { x: 50 + 20 + 7, y: 50 }, 1, false],
  ])("%s", (_name, mark, p, scale, hit) => {
    expect(hitTest(mark, p, 6, boxes, scale)).toBe(hit);
  });

  it("finds a text that was never drawn only at its origin", () => {
    expect(hitTest(text, { x: 40, y: 20 }, 6, noBoxes, 1)).toBe(false);
    expect(hitTest(text, { x: 14, y: 14 }, 6, noBoxes, 1)).toBe(true);
  });
});

describe("markBounds and markHandles", () => {
  it("gives a counter the square of its radius", () => {
    expect(markBounds(counter, noBoxes, 2)).toEqual(rect(10, 10, 80, 80));
  });

  it("lists the eight handles of an area mark clockwise from the top left", () => {
    const handles = markHandles({ id: "s", kind: "spotlight", rect: rect(10, 20, 40, 60) });
    expect(handles).toEqual([
      ["nw", { x: 10, y: 20 }],
      ["n", { x: 30, y: 20 }],
      ["ne", { x: 50, y: 20 }],
      ["e", { x: 50, y: 50 }],
      ["se", { x: 50, y: 80 }],
      ["s", { x: 30, y: 80 }],
      ["sw", { x: 10, y: 80 }],
      ["w", { x: 10, y: 50 }],
    ]);
    expect(markHandles(arrow).map(([id]) => id)).toEqual(["start", "end"]);
    expect(markHandles(text)).toEqual([]);
  });
});

describe("snapTo45 and squareEnd", () => {
  it.each<[string, (a: Point, p: Point) => Point, Point, Point]>([
    ["snap below half a step", snapTo45, { x: 10, y: 4 }, { x: Math.hypot(10, 4), y: 0 }],
    ["snap past half a step", snapTo45, { x: 10, y: 5 }, { x: Math.hypot(10, 5) / Math.SQRT2, y: Math.hypot(10, 5) / Math.SQRT2 }],
    ["snap straight up", snapTo45, { x: 1, y: -30 }, { x: 0, y: -Math.hypot(1, 30) }],
    ["square upwards", squareEnd, { x: 10, y: -4 }, { x: 10, y: -10 }],
    ["square with no width", squareEnd, { x: 0, y: 5 }, { x: 5, y: 5 }],
  ])("%s", (_name, f, p, expected) => {
    const result = f({ x: 0, y: 0 }, p);
    expect(result.x).toBeCloseTo(expected.x, 9);
    expect(result.y).toBeCloseTo(expected.y, 9);
  });

  it("matches the worked values", () => {
    expect(snapTo45({ x: 0, y: 0 }, { x: 10, y: 4 }).x).toBeCloseTo(10.77, 2);
    expect(snapTo45({ x: 0, y: 0 }, { x: 10, y: 5 }).y).toBeCloseTo(7.9057, 3);
  });
});

describe("resizeMark and moveMark", () => {
  it("resizes from the current rectangle, so crossing the far edge flips it", () => {
    const start: Mark = { ...outline, rect: rect(100, 0, 50, 10) };
    const once = resizeMark(start, "e", { x: 80, y: 5 });
    expect(once.kind === "rect" && once.rect).toEqual(rect(80, 0, 20, 10));
    const twice = resizeMark(once, "e", { x: 70, y: 5 });
    expect(twice.kind === "rect" && twice.rect).toEqual(rect(70, 0, 10, 10));
  });

  it.each<[string, Rect]>([
    ["nw", rect(5, 6, 95, 94)],
    ["n", rect(0, 6, 100, 94)],
    ["se", rect(0, 0, 5, 6)],
    ["w", rect(5, 0, 95, 100)],
  ])("handle %s moves only its own edges", (handle, expected) => {
    const resized = resizeMark(outline, handle, { x: 5, y: 6 });
    expect(resized.kind === "rect" && resized.rect).toEqual(expected);
  });

  it("moves the ends of a line and leaves marks without handles alone", () => {
    expect(resizeMark(arrow, "start", { x: 3, y: 4 })).toMatchObject({ from: { x: 3, y: 4 }, to: arrow.kind === "arrow" ? arrow.to : null });
    expect(resizeMark(arrow, "end", { x: 3, y: 4 })).toMatchObject({ to: { x: 3, y: 4 } });
    expect(resizeMark(counter, "se", { x: 0, y: 0 })).toBe(counter);
  });

  it.each<[Mark, unknown]>([
    [arrow, { from: { x: 2, y: -3 }, to: { x: 102, y: -3 } }],
    [dot, { points: [{ x: 7, y: 2 }] }],
    [counter, { center: { x: 52, y: 47 } }],
    [text, { origin: { x: 12, y: 7 } }],
    [outline, { rect: rect(2, -3, 100, 100) }],
  ])("moves %s", (mark, expected) => {
    expect(moveMark(mark, 2, -3)).toMatchObject(expected as object);
  });
});

describe("new marks", () => {
  const base = initialEditorState(emptyDoc(200, 100, 2));

  it.each<[Tool, unknown]>([
    ["arrow", { kind: "arrow", from: { x: 1, y: 2 }, to: { x: 1, y: 2 }, color: "#e5383b", size: 4, arrowStyle: "solid" }],
    ["line", { kind: "line", dashed: false }],
    ["rect", { kind: "rect", rect: rect(1, 2, 0, 0), fill: "outline" }],
    ["highlight", { kind: "highlight", color: "#ffe74c", size: 4 }],
    ["conceal", { kind: "conceal", mode: "pixelate" }],
    ["spotlight", { kind: "spotlight", rect: rect(1, 2, 0, 0) }],
    ["freehand", { kind: "freehand", points: [{ x: 1, y: 2 }] }],
    ["counter", { kind: "counter", center: { x: 1, y: 2 }, value: 1 }],
    ["text", { kind: "text", origin: { x: 1, y: 2 }, text: "", size: 20, textStyle: "plain" }],
  ])("the %s tool makes its mark from the style", (tool, expected) => {
    expect(createMark({ ...base, tool }, { x: 1, y: 2 })).toMatchObject(expected as object);
  });

  it("makes nothing with the select tool", () => {
    expect(createMark(base, { x: 1, y: 2 })).toBeNull();
  });

  it("gives each new mark an id of its own", () => {
    const a = newMarkId();
    const b = newMarkId();
    expect(a).toMatch(/^s[0-9a-z]+$/);
    expect(a).not.toBe(b);
  });

  it.each<[string, Tool, Point, boolean, unknown]>([
    ["rect with Shift is square", "rect", { x: 11, y: 32 }, true, { rect: rect(10, 10, 22, 22) }],
    ["rect towards the top left", "rect", { x: 4, y: 2 }, false, { rect: rect(4, 2, 6, 8) }],
    ["arrow with Shift snaps", "arrow", { x: 30, y: 11 }, true, { to: { x: 10 + Math.hypot(20, 1), y: 10 } }],
    ["freehand appends", "freehand", { x: 30, y: 11 }, true, { points: [{ x: 10, y: 10 }, { x: 30, y: 11 }] }],
  ])("extendNewMark: %s", (_name, tool, p, shift, expected) => {
    const start = { x: 10, y: 10 };
    const mark = createMark({ ...base, tool }, start);
    expect(mark && extendNewMark(mark, start, p, shift)).toMatchObject(expected as object);
  });

  it.each<[string, Mark, boolean]>([
    ["arrow of 2.9", { ...arrow, to: { x: 2.9, y: 0 } }, true],
    ["arrow of 3", { ...arrow, to: { x: 3, y: 0 } }, false],
    ["freehand of one point", dot, true],
    ["rect 2 high", { ...outline, rect: rect(0, 0, 50, 2) }, true],
    ["rect 3 by 3", { ...outline, rect: rect(0, 0, 3, 3) }, false],
    ["counter", counter, false],
    ["empty text", { ...text, text: "" } as Mark, false],
  ])("isTooSmall: %s", (_name, mark, small) => {
    expect(isTooSmall(mark)).toBe(small);
  });
});

describe("rectangle helpers", () => {
  it("rounds outward and intersects", () => {
    expect(roundRectOutward(rect(10.2, 5.5, 20.4, 10))).toEqual(rect(10, 5, 21, 11));
    expect(intersectRects(rect(-5, -5, 20, 20), rect(0, 0, 100, 100))).toEqual(rect(0, 0, 15, 15));
    expect(intersectRects(rect(200, 0, 20, 20), rect(0, 0, 100, 100))).toMatchObject({ width: 0 });
  });

  it.each<[string, Rect, Rect | null]>([
    ["inside", rect(10.2, 5.5, 20.4, 10), rect(10, 5, 21, 11)],
    ["clipped at the edge", rect(40.5, -3, 20, 20), rect(40, 0, 10, 17)],
    ["a sliver under a pixel inside", rect(49.5, 10, 5, 5), rect(49, 10, 1, 5)],
    ["past the right edge by half a pixel", rect(50.5, 10, 20, 20), null],
    ["only touching the edge", rect(50, 10, 20, 20), null],
    ["of no height", rect(10, 10, 20, 0), null],
  ])("pixelRegion of a rectangle %s", (_name, r, region) => {
    expect(pixelRegion(r, rect(0, 0, 50, 100))).toEqual(region);
  });
});

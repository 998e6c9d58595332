import { describe, expect, it } from "vitest";
import { changedRects, type Drawn } from "./repaint";

const size = { width: 1920, height: 1080 };
const drawn = (change: Partial<Drawn> = {}): Drawn => ({
  size,
  mode: "area",
  hole: null,
  guides: null,
  boxes: [],
  ...change,
});
const whole = [{ x: 0, y: 0, width: 1920, height: 1080 }];

describe("what a change of the overlay touches", () => {
  it.each([
    ["the first drawing", null, drawn(), whole],
    ["another mode", drawn(), drawn({ mode: "window" }), whole],
    ["another size", drawn(), drawn({ size: { width: 3840, height: 2160 } }), [{ x: 0, y: 0, width: 3840, height: 2160 }]],
    ["nothing", drawn({ hole: { x: 1, y: 2, width: 3, height: 4 } }), drawn({ hole: { x: 1, y: 2, width: 3, height: 4 } }), []],
  ])("%s", (_, before, after, expected) => {
    expect(changedRects(before, after)).toEqual(expected);
  });

  it("a moved hole: the old and the new one with their outline, nothing between them", () => {
    const before = drawn({ hole: { x: 100, y: 100, width: 200, height: 100 } });
    const after = drawn({ hole: { x: 100, y: 100, width: 220, height: 130 } });
    expect(changedRects(before, after)).toEqual([
      { x: 97, y: 97, width: 206, height: 106 },
      { x: 97, y: 97, width: 226, height: 136 },
    ]);
    // A window's outline is wider.
    const framed = changedRects({ ...before, mode: "window" }, { ...after, mode: "window" });
    expect(framed[0]).toEqual({ x: 96, y: 96, width: 208, height: 108 });
  });

  it("guides: both lines where they were and where they are, across the whole display", () => {
    expect(changedRects(drawn({ guides: { x: 10, y: 20 } }), drawn({ guides: null }))).toEqual([
      { x: 0, y: 19, width: 1920, height: 3 },
      { x: 9, y: 0, width: 3, height: 1080 },
    ]);
  });

  it("a moved box: every box before and after, with its shadow", () => {
    const label = { x: 50, y: 60, width: 80, height: 20 };
    const loupe = { x: 300, y: 300, width: 124, height: 150 };
    expect(changedRects(drawn({ boxes: [label, loupe] }), drawn({ boxes: [label] }))).toEqual([
      { x: 34, y: 44, width: 112, height: 52 },
      { x: 284, y: 284, width: 156, height: 182 },
      { x: 34, y: 44, width: 112, height: 52 },
    ]);
  });
});

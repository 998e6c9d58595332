import { describe, expect, it } from "vitest";
import { pinSize } from "./PinView";

describe("pinSize", () => {
  const info = { id: 1, width: 800, height: 600, scale: 2 };
  it.each([
    [0.5, { width: 200, height: 150 }],
    [1, { width: 400, height: 300 }],
    [2, { width: 800, height: 600 }],
  ] as const)("an 800 × 600 image at scale 2 and zoom %d is %o points", (zoom, size) => {
    expect(pinSize(info, zoom)).toEqual(size);
  });
});

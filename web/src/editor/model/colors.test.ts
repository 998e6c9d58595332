import { describe, expect, it } from "vitest";
import { contrastColor, formatColor, highlightColors, markColors, nextColorFormat } from "./colors";

describe("formatColor", () => {
  it.each([
    [{ r: 229, g: 56, b: 59 }, "hex", "#E5383B"],
    [{ r: 229, g: 56, b: 59 }, "rgb", "229, 56, 59"],
    [{ r: 229, g: 56, b: 59 }, "cssRgba", "rgba(229, 56, 59, 1)"],
    [{ r: 229, g: 56, b: 59 }, "oklch", "oklch(60.8% 0.209 25.3)"],
    [{ r: 255, g: 0, b: 0 }, "oklch", "oklch(62.8% 0.258 29.2)"],
    [{ r: 255, g: 255, b: 255 }, "oklch", "oklch(100.0% 0.000 0.0)"],
    [{ r: 128, g: 128, b: 128 }, "oklch", "oklch(60.0% 0.000 0.0)"],
    [{ r: 0, g: 0, b: 0 }, "oklch", "oklch(0.0% 0.000 0.0)"],
    // A hue below zero is turned into the positive angle.
    [{ r: 0, g: 0, b: 255 }, "oklch", "oklch(45.2% 0.313 264.1)"],
    [{ r: 0, g: 10, b: 255 }, "hex", "#000AFF"],
    [{ r: 1, g: 2, b: 3 }, "unknown", "#010203"],
  ])("%o in %s is %s", (rgb, format, text) => {
    expect(formatColor(rgb, format)).toBe(text);
  });
});

describe("nextColorFormat", () => {
  it.each([
    ["hex", "rgb"],
    ["rgb", "cssRgba"],
    ["cssRgba", "oklch"],
    ["oklch", "hex"],
    ["HEX", "hex"],
    ["", "hex"],
  ])("after %s comes %s", (format, next) => {
    expect(nextColorFormat(format)).toBe(next);
  });
});

describe("contrastColor", () => {
  const dark = ["#fcbf49", "#ffffff", ...highlightColors];
  it.each(markColors.concat(highlightColors).map((c) => [c, dark.includes(c) ? "#111111" : "#ffffff"]))(
    "on %s writes in %s",
    (color, expected) => {
      expect(contrastColor(color)).toBe(expected);
    },
  );

  it("reads custom colours in either case", () => {
    expect(contrastColor("#FFFFFF")).toBe("#111111");
    expect(contrastColor("#000000")).toBe("#ffffff");
  });
});

import type { ColorFormat, Rgb } from "./types";

export const markColors: readonly string[] = [
  "#e5383b",
  "#f77f00",
  "#fcbf49",
  "#2a9d8f",
  "#3a86ff",
  "#8338ec",
  "#111111",
  "#ffffff",
];

export const highlightColors: readonly string[] = ["#ffe74c", "#a7f3a1", "#9ad7ff", "#ffb3d9"];

export const colorFormats: readonly ColorFormat[] = ["hex", "rgb", "cssRgba", "oklch"];

function linearize(channel: number): number {
  const c = channel / 255;
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

function toOklch({ r, g, b }: Rgb): { l: number; c: number; h: number } {
  const lr = linearize(r);
  const lg = linearize(g);
  const lb = linearize(b);
  const l = Math.cbrt(0.4122214708 * lr + 0.5363325363 * lg + 0.0514459929 * lb);
  const m = Math.cbrt(0.2119034982 * lr + 0.6806995451 * lg + 0.1073969566 * lb);
  const s = Math.cbrt(0.0883024619 * lr + 0.2817188376 * lg + 0.6299787005 * lb);
  const lightness = 0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s;
  const a = 1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s;
  const bb = 0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s;
  const chroma = Math.sqrt(a * a + bb * bb);
  let hue = (Math.atan2(bb, a) * 180) / Math.PI;
  if (hue < 0) hue += 360;
  return { l: lightness, c: chroma, h: chroma < 0.0001 ? 0 : hue };
}

function hexByte(value: number): string {
  return value.toString(16).toUpperCase().padStart(2, "0");
}

// Formats outside the four known ones fall back to hex, as a stale settings value may name one.
export function formatColor(rgb: Rgb, format: string): string {
  const { r, g, b } = rgb;
  switch (format) {
    case "rgb":
      return `${r}, ${g}, ${b}`;
    case "cssRgba":
      return `rgba(${r}, ${g}, ${b}, 1)`;
    case "oklch": {
      const { l, c, h } = toOklch(rgb);
      return `oklch(${(l * 100).toFixed(1)}% ${c.toFixed(3)} ${h.toFixed(1)})`;
    }
    default:
      return "#" + hexByte(r) + hexByte(g) + hexByte(b);
  }
}

export function nextColorFormat(format: string): ColorFormat {
  const i = colorFormats.indexOf(format as ColorFormat);
  if (i < 0) return "hex";
  return colorFormats[(i + 1) % colorFormats.length] ?? "hex";
}

// The text colour that reads on top of a mark colour ("#" and six hexadecimal digits).
export function contrastColor(color: string): "#111111" | "#ffffff" {
  const channel = (at: number) => linearize(parseInt(color.slice(at, at + 2), 16));
  const luminance = 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
  return luminance > 0.4 ? "#111111" : "#ffffff";
}

import { describe, expect, it } from "vitest";
import { emptyDoc } from "../../editor/model";
import { isEditorCommand } from "./editorCommands";
import { chordOf, windowsKeyMap } from "./keyMap";
import { savedToast, sizeText } from "./toastTexts";
import { toolForKey } from "./toolList";
import { fitZoom, steppedZoom, wheelZoom } from "./zoom";
import { textEditorSize } from "./InlineTextEditor";

describe("keys", () => {
  it.each<[string, boolean, string | undefined]>([
    ["z", false, "undo"],
    ["Z", true, "redo"],
    ["y", false, "redo"],
    ["S", true, "save-as"],
    ["C", true, "copy-image"],
    ["c", false, undefined],
    ["T", true, "ocr"],
    ["=", false, "zoom-in"],
    ["+", true, undefined],
    ["+", false, "zoom-in"],
    [",", false, "settings"],
    ["V", true, "load-clipboard"],
    ["w", false, "close"],
  ])("Ctrl with %j (Shift %s) runs %s", (key, shift, id) => {
    expect(windowsKeyMap.get(chordOf(key, shift))).toBe(id);
  });

  it.each([
    ["R", "rect"],
    ["v", "select"],
    ["b", "conceal"],
    ["c", "counter"],
    ["x", null],
    ["Enter", null],
  ])("the key %j picks the tool %s", (key, tool) => {
    expect(toolForKey(key)).toBe(tool);
  });

  it("knows the command ids and nothing else", () => {
    expect([...windowsKeyMap.values()].every(isEditorCommand)).toBe(true);
    expect(["reset-crop", "zoom-fit", "crop"].every(isEditorCommand)).toBe(true);
    expect(["capture-area", "", 3, null, "Save"].some(isEditorCommand)).toBe(false);
  });
});

describe("zoom", () => {
  it.each([
    ["a small image stays at 100 %", 400, 300, 1, { width: 1000, height: 800 }, 1],
    ["a large one fits with 32 pixels to spare", 2064, 1064, 1, { width: 1096, height: 596 }, 0.5],
    ["points count, not pixels", 2880, 1800, 2, { width: 1504, height: 964 }, 1],
    ["a stage not yet measured gives the smallest zoom", 400, 300, 1, { width: 0, height: 0 }, 0.05],
  ])("fit: %s", (_, width, height, scale, stage, zoom) => {
    expect(fitZoom(emptyDoc(width, height, scale), stage)).toBe(zoom);
  });

  it.each([
    [0.5, "in", 0.625],
    [0.5, "out", 0.4],
    [15, "in", 16],
    [0.06, "out", 0.05],
  ] as const)("a step from %d %s gives %d", (zoom, direction, expected) => {
    expect(steppedZoom(zoom, direction)).toBeCloseTo(expected, 10);
  });

  it("the wheel zooms in for a negative delta and stays within the limits", () => {
    expect(wheelZoom(1, -100)).toBeCloseTo(Math.E, 10);
    expect(wheelZoom(1, 100)).toBeCloseTo(1 / Math.E, 10);
    expect(wheelZoom(10, -1000)).toBe(16);
    expect(wheelZoom(0.1, 1000)).toBe(0.05);
  });
});

describe("texts", () => {
  it.each([
    ["/home/jörg/Bilder/Pixmora 1.png", "Gespeichert: Pixmora 1.png"],
    ["Pixmora.png", "Gespeichert: Pixmora.png"],
    [null, "Gespeichert"],
  ])("saving to %j shows %j", (path, toast) => {
    expect(savedToast(path)).toBe(toast);
  });

  it.each([
    [{ x: 0, y: 0, width: 2880, height: 1800 }, 2, false, "1440×900 pt"],
    [{ x: 0, y: 0, width: 2880, height: 1800 }, 2, true, "2880×1800 px"],
    [{ x: 3, y: 4, width: 10.4, height: 7.5 }, 1, true, "10×8 px"],
    [{ x: 0, y: 0, width: 3, height: 5 }, 2, false, "2×3 pt"],
  ])("%o at scale %d (pixels %s) reads %j", (rect, scale, pixels, text) => {
    expect(sizeText(rect, scale, pixels)).toBe(text);
  });

  it.each([
    ["Hallo", 6, 1],
    ["", 2, 1],
    ["a", 2, 1],
    ["Grüße\nWelt, wie gehts?\n", 17, 3],
  ])("the inline editor for %j has %d columns and %d rows", (text, cols, rows) => {
    expect(textEditorSize(text)).toEqual({ cols, rows });
  });
});

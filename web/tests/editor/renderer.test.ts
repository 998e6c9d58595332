import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  editorReducer,
  emptyDoc,
  initialEditorState,
  moveMark,
  resizeMark,
  type Doc,
  type HandleId,
  type Mark,
  type Rect,
} from "../../src/editor/model";
import type { RenderUi } from "../../src/editor/render";
import { launchChromium, startDevServer } from "../support/chromium";
import type { ImageKind, Packed, Pixels } from "./harness";

let page: Page;
let stop: () => Promise<void>;

beforeAll(async () => {
  const chromium = await launchChromium();
  const dev = await startDevServer();
  stop = async () => {
    await chromium.close();
    await dev.server.close();
  };
  page = await chromium.browser.newPage();
  page.on("pageerror", (error) => console.error(error));
  await page.goto(`${dev.url}/tests/editor/harness.html`);
  await page.waitForFunction(() => window.harness !== undefined);
});

afterAll(async () => {
  await stop?.();
});

type Rgba = [number, number, number, number];

function at(p: Pixels, x: number, y: number): Rgba {
  const i = (y * p.width + x) * 4;
  return [p.data[i], p.data[i + 1], p.data[i + 2], p.data[i + 3]] as Rgba;
}

function expectColor(actual: Rgba, expected: readonly number[], tolerance = 1): void {
  for (let c = 0; c < expected.length; c++) {
    expect(Math.abs(actual[c]! - expected[c]!), `channel ${c} of ${actual} against ${expected}`).toBeLessThanOrEqual(tolerance);
  }
}

function region(p: Pixels, r: Rect): Rgba[] {
  const out: Rgba[] = [];
  for (let y = r.y; y < r.y + r.height; y++) for (let x = r.x; x < r.x + r.width; x++) out.push(at(p, x, y));
  return out;
}

function unpack({ width, height, base64 }: Packed): Pixels {
  return { width, height, data: Array.from(Buffer.from(base64, "base64")) };
}

async function draw(kind: ImageKind, doc: Doc, ui: RenderUi | null = null, viewScale = 1) {
  const drawn = await page.evaluate(([k, d, u, v]) => window.harness.draw(k, d, u, v), [kind, doc, ui, viewScale] as const);
  return { pixels: unpack(drawn.pixels), textBounds: drawn.textBounds };
}

const sourcePixels = async (kind: ImageKind, width: number, height: number) =>
  unpack(await page.evaluate(([k, w, h]) => window.harness.source(k, w, h), [kind, width, height] as const));
const png = async (kind: ImageKind, doc: Doc) => unpack(await page.evaluate(([k, d]) => window.harness.png(k, d), [kind, doc] as const));

function docWith(width: number, height: number, scale: number, ...marks: Mark[]): Doc {
  return { ...emptyDoc(width, height, scale), marks };
}

const blue = [58, 134, 255];
const isBlue = ([r, g, b]: Rgba) => Math.abs(r - 58) < 40 && Math.abs(g - 134) < 40 && b > 200;
// Thin interface lines blend with what lies beside them.
const bluish = ([r, , b]: Rgba) => b - r > 40;
const rect = (x: number, y: number, width: number, height: number): Rect => ({ x, y, width, height });

const conceal = (id: string, r: Rect, mode: "pixelate" | "blur"): Mark => ({ id, kind: "conceal", rect: r, mode });

describe("layering", () => {
  it("leaves an arrow visible under a conceal made after it", async () => {
    const arrow: Mark = { id: "a", kind: "arrow", from: { x: 20, y: 50 }, to: { x: 180, y: 50 }, color: "#3a86ff", size: 6, arrowStyle: "solid" };
    const hide = conceal("c", rect(40, 30, 80, 40), "pixelate");
    const both = await draw("pattern", docWith(200, 100, 1, arrow, hide));
    const concealOnly = await draw("pattern", docWith(200, 100, 1, hide));
    expectColor(at(both.pixels, 70, 50), blue);
    expect(isBlue(at(concealOnly.pixels, 70, 50))).toBe(false);
  });

  it("fills each conceal with blocks of the shot itself, never of the canvas", async () => {
    const a = conceal("a", rect(20, 20, 64, 48), "pixelate");
    const b = conceal("b", rect(52, 36, 64, 40), "blur");
    const [both, onlyA, onlyB, source] = await Promise.all([
      draw("pattern", docWith(200, 100, 1, a, b)),
      draw("pattern", docWith(200, 100, 1, a)),
      draw("pattern", docWith(200, 100, 1, b)),
      sourcePixels("pattern", 200, 100),
    ]);
    // The later conceal reads the shot, so the earlier one does not show through it.
    expect(region(both.pixels, rect(52, 36, 64, 40))).toEqual(region(onlyB.pixels, rect(52, 36, 64, 40)));
    expect(region(both.pixels, rect(20, 20, 64, 16))).toEqual(region(onlyA.pixels, rect(20, 20, 64, 16)));
    // Hard 8-pixel blocks that are not the shot's own pixels.
    for (let bx = 20; bx < 84; bx += 8) {
      const block = region(both.pixels, rect(bx, 20, 8, 8));
      expect(new Set(block.map(String)).size).toBe(1);
    }
    expect(region(both.pixels, rect(20, 20, 64, 16))).not.toEqual(region(source, rect(20, 20, 64, 16)));
    expect(region(both.pixels, rect(0, 80, 200, 20))).toEqual(region(source, rect(0, 80, 200, 20)));
  });

  it("samples the shot again only for a conceal that is new or changed", async () => {
    expect(await page.evaluate(() => window.harness.concealReads())).toEqual([3, 1, 2]);
  });

  it("shades outside every spotlight and again where two overlap", async () => {
    const spot = (id: string, r: Rect): Mark => ({ id, kind: "spotlight", rect: r });
    const { pixels } = await draw("white", docWith(200, 100, 1, spot("a", rect(20, 20, 80, 60)), spot("b", rect(60, 30, 100, 50))));
    const shade = Math.round(255 * 0.45);
    for (const [x, y, level] of [
      [10, 10, shade],
      [30, 50, 255],
      [150, 60, 255],
      [80, 50, shade],
    ] as const) {
      expectColor(at(pixels, x, y), [level, level, level], 2);
    }
  });

  it("multiplies a highlight: its colour over white, black over black", async () => {
    const mark: Mark = { id: "h", kind: "highlight", rect: rect(50, 20, 100, 60), color: "#ffe74c", size: 4 };
    const { pixels } = await draw("halves", docWith(200, 100, 1, mark));
    expectColor(at(pixels, 75, 50), [255, 231, 76]);
    expectColor(at(pixels, 125, 50), [0, 0, 0]);
  });
});

describe("layers", () => {
  const red = "#e5383b";
  // Every pass, each mark overlapping others, so that a layer out of order would show.
  const marks: Mark[] = [
    conceal("c1", rect(10, 10, 60, 50), "pixelate"),
    { id: "h1", kind: "highlight", rect: rect(40, 20, 80, 30), color: "#ffe74c", size: 4 },
    { id: "s1", kind: "spotlight", rect: rect(30, 30, 70, 60) },
    { id: "r1", kind: "rect", rect: rect(20, 20, 90, 60), color: red, size: 4, fill: "outline" },
    { id: "a1", kind: "arrow", from: { x: 10, y: 90 }, to: { x: 150, y: 30 }, color: "#3a86ff", size: 4, arrowStyle: "solid" },
    conceal("c2", rect(60, 40, 50, 40), "blur"),
    { id: "t1", kind: "text", origin: { x: 60, y: 50 }, text: "Hallo", color: red, size: 18, textStyle: "label" },
    { id: "h2", kind: "highlight", rect: rect(100, 60, 70, 30), color: "#7ae582", size: 4 },
    { id: "k1", kind: "counter", center: { x: 120, y: 55 }, color: red, size: 4, value: 3 },
    { id: "s2", kind: "spotlight", rect: rect(110, 20, 60, 50) },
    { id: "l1", kind: "line", from: { x: 0, y: 60 }, to: { x: 200, y: 70 }, color: "#111111", size: 3, dashed: true },
  ];
  const doc = docWith(200, 120, 1, ...marks);
  const moved = (d: Doc, id: string, dx: number, dy: number): Doc => {
    const state = editorReducer(initialEditorState(d), { type: "select", id });
    return editorReducer(state, { type: "nudge", dx, dy }).doc;
  };
  const maxDifference = (a: Pixels, b: Pixels) => a.data.reduce((m, v, i) => Math.max(m, Math.abs(v - b.data[i]!)), 0);

  it.each(marks.map((mark) => mark.id))("moves %s over kept layers with the picture drawn afresh", async (id) => {
    const first = moved(doc, id, 5, 3);
    const second = moved(first, id, 4, -2);
    const ui: RenderUi = { editingId: null, selectedId: id, selection: null };
    const docs = [doc, doc, first, second];
    const drawn = await page.evaluate(([d, u]) => window.harness.layered("pattern", d, u), [docs, ui] as const);
    // Layers laid over each other round each channel once more.
    expect(maxDifference(unpack(drawn.layered), unpack(drawn.direct))).toBeLessThanOrEqual(3);
    // The kept layers and the moving mark (with the highlights over a moving conceal); never the
    // other marks again.
    const bare = await page.evaluate((d) => window.harness.layered("pattern", d), docs);
    expect(bare.lastFrameCalls).toBeLessThanOrEqual(6);
  });

  it("draws afresh when two marks change at once, a mark is removed or the crop changes", async () => {
    const two = moved(moved(doc, "r1", 5, 0), "c2", 0, 5);
    const removed = { ...doc, marks: doc.marks.filter((mark) => mark.id !== "k1") };
    const cropped = { ...moved(doc, "r1", 5, 0), crop: rect(20, 10, 150, 100) };
    for (const docs of [[doc, doc, two], [doc, doc, removed], [doc, moved(doc, "r1", 3, 0), cropped]]) {
      const drawn = await page.evaluate((d) => window.harness.layered("pattern", d), docs);
      expect(maxDifference(unpack(drawn.layered), unpack(drawn.direct))).toBeLessThanOrEqual(3);
    }
  });
});

describe("drag frames", () => {
  const red = "#e5383b";
  // Marks of every pass over the shot, which the dragged mark crosses.
  const others: Mark[] = [
    conceal("c0", rect(140, 10, 50, 40), "pixelate"),
    { id: "h0", kind: "highlight", rect: rect(20, 80, 120, 20), color: "#ffe74c", size: 4 },
    { id: "s0", kind: "spotlight", rect: rect(150, 60, 40, 50) },
    { id: "r0", kind: "rect", rect: rect(60, 10, 60, 50), color: "#3a86ff", size: 3, fill: "outline" },
    { id: "l0", kind: "line", from: { x: 0, y: 60 }, to: { x: 200, y: 70 }, color: "#111111", size: 3, dashed: false },
  ];
  const base = { color: red, size: 4 };
  const dragged: Mark[] = [
    { id: "r", kind: "rect", rect: rect(10, 10, 40, 30), fill: "outline", ...base },
    { id: "o", kind: "oval", rect: rect(10, 10, 40, 30), fill: "filled", ...base },
    { id: "a", kind: "arrow", from: { x: 10, y: 40 }, to: { x: 60, y: 10 }, arrowStyle: "solid", ...base },
    { id: "a2", kind: "arrow", from: { x: 10, y: 40 }, to: { x: 60, y: 10 }, arrowStyle: "open", ...base },
    { id: "l", kind: "line", from: { x: 10, y: 40 }, to: { x: 60, y: 10 }, dashed: true, ...base },
    { id: "f", kind: "freehand", points: [{ x: 10, y: 10 }, { x: 30, y: 40 }, { x: 50, y: 15 }], ...base },
    { id: "k", kind: "counter", center: { x: 30, y: 30 }, value: 7, ...base },
    { id: "t", kind: "text", origin: { x: 10, y: 10 }, text: "Hallo\nWelt", textStyle: "plain", color: red, size: 16 },
    { id: "tl", kind: "text", origin: { x: 10, y: 10 }, text: "Übersicht", textStyle: "label", color: red, size: 16 },
    { id: "c", kind: "conceal", rect: rect(10, 10, 40, 30), mode: "blur" },
    { id: "h", kind: "highlight", rect: rect(10, 10, 40, 30), color: "#7ae582", size: 4 },
    { id: "s", kind: "spotlight", rect: rect(10, 10, 40, 30) },
  ];
  const maxDifference = (a: Pixels, b: Pixels) => a.data.reduce((m, v, i) => Math.max(m, Math.abs(v - b.data[i]!)), 0);
  const selected = (id: string | null, selection: Rect | null = null): RenderUi => ({ editingId: null, selectedId: id, selection });
  // The press selects the mark, then the steps move it: small steps, then one far across the shot.
  const steps: [number, number][] = [[2, 1], [3, 2], [90, 50], [-1, 4]];

  it.each(dragged.map((mark) => [mark.id, mark.kind, mark] as const))(
    "moves %s (%s), its handles or frame along, to the picture drawn afresh, redrawing part of the canvas",
    async (id, _kind, mark) => {
      const first = { ...emptyDoc(200, 120, 1), marks: [...others, mark] };
      const frames = [{ doc: first, ui: selected(null) }, { doc: first, ui: selected(id) }];
      let doc = first;
      for (const [dx, dy] of steps) {
        doc = { ...doc, marks: doc.marks.map((m) => (m.id === id ? moveMark(m, dx, dy) : m)) };
        frames.push({ doc, ui: selected(id) });
      }
      // Each frame of the drag is checked, not only the last.
      for (let n = 3; n <= frames.length; n++) {
        const drawn = await page.evaluate((f) => window.harness.frames("pattern", f), frames.slice(0, n));
        expect(maxDifference(unpack(drawn.layered), unpack(drawn.direct)), `after ${n} frames`).toBeLessThanOrEqual(3);
        // A moving spotlight changes the one shade path of all spotlights, whose edges the engine
        // smooths differently as the path changes: its frames are drawn whole.
        if (n >= 4 && n !== 5) expect(drawn.share, `after ${n} frames`)[mark.kind === "spotlight" ? "toBe" : "toBeLessThan"](mark.kind === "spotlight" ? 1 : 0.75);
      }
    },
  );

  it.each<[string, HandleId, [number, number][]]>([
    ["se", "se", [[60, 50], [80, 70], [150, 110]]],
    ["nw", "nw", [[5, 5], [30, 20], [45, 35]]],
  ])("resizes a rect by its %s handle to the picture drawn afresh", async (_name, handle, points) => {
    const mark: Mark = { id: "r", kind: "rect", rect: rect(20, 20, 40, 30), fill: "outline", ...base };
    let doc = { ...emptyDoc(200, 120, 1), marks: [...others, mark] };
    const frames = [{ doc, ui: selected(null) }, { doc, ui: selected("r") }];
    for (const [x, y] of points) {
      doc = { ...doc, marks: doc.marks.map((m) => (m.id === "r" ? resizeMark(m, handle, { x, y }) : m)) };
      frames.push({ doc, ui: selected("r") });
    }
    const drawn = await page.evaluate((f) => window.harness.frames("pattern", f), frames);
    expect(maxDifference(unpack(drawn.layered), unpack(drawn.direct))).toBeLessThanOrEqual(3);
  });

  it.each<[string, number, number]>([
    ["at its own pixels", 1, 1],
    ["shown smaller", 0.5, 0.5],
    ["magnified", 3, 1],
  ])("follows a marquee %s, growing and shrinking, to the picture drawn afresh", async (_name, viewScale, resolution) => {
    const doc = { ...emptyDoc(200, 120, 1), marks: others };
    const marquees = [rect(10, 10, 5, 5), rect(10, 10, 60, 40), rect(10, 10, 150, 100), rect(10, 10, 20, 30)];
    const frames = [{ doc, ui: selected(null) }, { doc, ui: selected(null) }, ...marquees.map((m) => ({ doc, ui: selected(null, m) }))];
    const drawn = await page.evaluate(([f, v, r]) => window.harness.frames("pattern", f, v, r), [frames, viewScale, resolution] as const);
    expect(maxDifference(unpack(drawn.layered), unpack(drawn.direct))).toBeLessThanOrEqual(3);
    // The last step shrank the hole: it redraws the old hole, not the canvas.
    expect(drawn.share).toBeLessThan(0.9);
  });

  it("draws the whole canvas again when the marquee appears, the selection changes or the drag ends", async () => {
    const mark: Mark = { id: "r", kind: "rect", rect: rect(20, 20, 40, 30), fill: "outline", ...base };
    const doc = { ...emptyDoc(200, 120, 1), marks: [...others, mark] };
    const cases: RenderUi[][] = [
      [selected(null), selected(null), selected(null, rect(30, 30, 40, 40))],
      [selected(null), selected("r"), selected("r0")],
      [selected("r"), selected("r"), selected(null)],
    ];
    for (const uis of cases) {
      const drawn = await page.evaluate((f) => window.harness.frames("pattern", f), uis.map((ui) => ({ doc, ui })));
      expect(maxDifference(unpack(drawn.layered), unpack(drawn.direct))).toBeLessThanOrEqual(3);
    }
  });
});

describe("shapes", () => {
  const base = { color: "#3a86ff", size: 4 };
  const line: Mark = { id: "l", kind: "line", from: { x: 20, y: 50 }, to: { x: 180, y: 50 }, dashed: false, ...base };
  it.each<[string, Mark, [number, number][], [number, number][]]>([
    ["a line", line, [[30, 50], [100, 50], [170, 50]], [[100, 56]]],
    ["an outline rect along its edges", { id: "r", kind: "rect", rect: rect(40, 20, 120, 60), fill: "outline", ...base }, [[40, 50], [100, 20], [159, 79]], [[100, 50], [46, 50]]],
    ["a filled oval inside its ellipse", { id: "o", kind: "oval", rect: rect(40, 20, 120, 60), fill: "filled", ...base }, [[100, 50], [45, 50]], [[42, 22], [158, 78]]],
    ["a freehand line through the midpoints", { id: "f", kind: "freehand", points: [{ x: 20, y: 20 }, { x: 100, y: 80 }, { x: 180, y: 20 }], ...base, size: 6 }, [[20, 20], [100, 65], [179, 20]], [[100, 80], [100, 40]]],
  ])("draws %s", async (_name, mark, on, off) => {
    const { pixels } = await draw("white", docWith(200, 100, 1, mark));
    for (const [x, y] of on) expect(isBlue(at(pixels, x, y)), `(${x}, ${y})`).toBe(true);
    for (const [x, y] of off) expectColor(at(pixels, x, y), [255, 255, 255], 30);
  });

  it.each([
    [false, 0],
    [true, 5],
  ])("leaves gaps in a line only when it is dashed (%s)", async (dashed, gaps) => {
    const { pixels } = await draw("white", docWith(200, 100, 1, { ...line, dashed } as Mark));
    const row = Array.from({ length: 140 }, (_, i) => at(pixels, 30 + i, 50));
    const clear = row.map((p) => p[0] > 200).reduce((n, isClear, i, all) => n + (isClear && !all[i - 1] ? 1 : 0), 0);
    expect(clear).toBeGreaterThanOrEqual(gaps);
    if (!dashed) expect(clear).toBe(0);
  });
});

describe("export", () => {
  const box: Mark = { id: "r", kind: "rect", rect: rect(30, 30, 40, 30), color: "#e5383b", size: 2, fill: "outline" };

  it("carries no marquee, frame or handles", async () => {
    const doc = docWith(200, 100, 1, box);
    const ui: RenderUi = { editingId: null, selectedId: "r", selection: rect(100, 10, 80, 60) };
    const [editing, plain, exported] = await Promise.all([
      draw("white", doc, ui),
      draw("white", doc),
      png("white", doc),
    ]);
    // The editing layer is there on screen: shade outside the marquee, a handle on the corner.
    expectColor(at(editing.pixels, 10, 90), [166, 166, 166], 2);
    expectColor(at(editing.pixels, 30, 30), [255, 255, 255]);
    expect(region(editing.pixels, rect(24, 24, 4, 12)).some(bluish)).toBe(true);
    expect(exported).toEqual(plain.pixels);
    expectColor(at(exported, 10, 90), [255, 255, 255]);
  });

  it.each([0.5, 1, 2])("keeps handles 8 screen pixels wide at a view scale of %s", async (viewScale) => {
    const doc = docWith(120, 100, 1, conceal("c", rect(40, 40, 60, 40), "blur"));
    const { pixels } = await draw("black", doc, { editingId: null, selectedId: "c", selection: null }, viewScale);
    const row = Array.from({ length: 36 }, (_, i) => at(pixels, 22 + i, 40));
    const lit = row.filter(([r, g, b]) => r + g + b > 100).length;
    // The square and its outline, half of which lies outside the square on each side.
    expect(Math.abs(lit - 9 / viewScale)).toBeLessThanOrEqual(1.5);
  });

  // The editor's canvas keeps a conceal that is not moving in a layer of its own, an offscreen
  // canvas; the export draws it on a canvas element. At a half pixel both must cut it alike.
  it.each<[string, "pixelate" | "blur", Rect]>([
    ["pixelate at a half pixel", "pixelate", rect(20.5, 15.5, 61, 43)],
    ["pixelate ending at a half pixel", "pixelate", rect(20, 15, 60.5, 42.5)],
    ["blur at a half pixel", "blur", rect(20.5, 15.5, 61, 43)],
    ["blur at a quarter pixel", "blur", rect(20.25, 15.75, 60.5, 42.25)],
    ["blur ending at a half pixel", "blur", rect(110.5, 40.5, 50, 30)],
  ])("exports a conceal %s as the canvas shows it", async (_name, mode, at) => {
    const moving: Mark = { id: "r", kind: "rect", rect: rect(120, 5, 30, 20), color: "#e5383b", size: 2, fill: "outline" };
    const doc = docWith(200, 100, 1, conceal("c", at, mode), moving);
    // Drawn, then the rect moved: the frames go through layers, with the conceal in the lowest.
    const movedDoc = { ...doc, marks: [doc.marks[0]!, moveMark(moving, 3, 2)] };
    const shown = await page.evaluate((d) => window.harness.layered("pattern", d), [doc, doc, movedDoc]);
    const exported = await png("pattern", movedDoc);
    const canvas = unpack(shown.layered);
    const differing = exported.data.filter((v, i) => v !== canvas.data[i]).length;
    expect(differing).toBe(0);
  });

  it("rejects an export the engine cannot draw with the bare text a toast shows", async () => {
    expect(await page.evaluate(() => window.harness.oversizedPng())).toBe("Zeichenfläche nicht verfügbar");
  });

  it("exports the crop {10, 5, 21, 11} with the marks moved, and crops the bare shot alike", async () => {
    const mark: Mark = { id: "f", kind: "rect", rect: rect(12, 7, 5, 4), color: "#3a86ff", size: 2, fill: "filled" };
    let state = initialEditorState(docWith(100, 60, 1, mark));
    state = editorReducer(state, { type: "setSelection", rect: rect(10.2, 5.5, 20.4, 10) });
    state = editorReducer(state, { type: "crop" });
    const [exported, cropped, source] = await Promise.all([
      png("pattern", state.doc),
      page.evaluate((r) => window.harness.cropPng("pattern", 100, 60, r), state.doc.crop).then(unpack),
      sourcePixels("pattern", 100, 60),
    ]);
    expect([exported.width, exported.height]).toEqual([21, 11]);
    expect(at(exported, 0, 0)).toEqual(at(source, 10, 5));
    expectColor(at(exported, 4, 3), blue);
    expect(cropped).toEqual({ width: 21, height: 11, data: region(source, rect(10, 5, 21, 11)).flat() });
  });
});

describe("mark sizes", () => {
  function blueSpans(p: Pixels): number[] {
    const spans: number[] = [];
    for (let x = 0; x < p.width; x++) {
      let n = 0;
      for (let y = 0; y < p.height; y++) if (isBlue(at(p, x, y))) n++;
      spans.push(n);
    }
    return spans;
  }

  it.each([
    { len: 100, head: 48 },
    { len: 50, head: 30 },
  ])("an arrow $len long with size 4 at scale 2 has a head $head long and wide", async ({ len, head }) => {
    const arrow: Mark = { id: "a", kind: "arrow", from: { x: 20, y: 60 }, to: { x: 20 + len, y: 60 }, color: "#3a86ff", size: 4, arrowStyle: "solid" };
    const { pixels } = await draw("white", docWith(200, 120, 2, arrow));
    const spans = blueSpans(pixels);
    const base = spans.findIndex((n) => n > 20);
    expect(Math.abs(20 + len - base - head)).toBeLessThanOrEqual(1.5);
    expect(Math.abs(Math.max(...spans) - head)).toBeLessThanOrEqual(2);
    // The shaft widens to 1.2 w = 9.6 just before the head.
    expect(Math.abs(spans[base - 2]! - 9.6)).toBeLessThanOrEqual(2);
  });

  it("draws nothing for an arrow shorter than a pixel", async () => {
    const arrow: Mark = { id: "a", kind: "arrow", from: { x: 20, y: 60 }, to: { x: 20.5, y: 60 }, color: "#3a86ff", size: 4, arrowStyle: "open" };
    const { pixels } = await draw("white", docWith(60, 120, 2, arrow));
    expect(new Set(pixels.data)).toEqual(new Set([255]));
  });

  it("draws a counter of size 4 at scale 2 with radius 40, a ring 4.8 wide and 44 px digits", async () => {
    const counter: Mark = { id: "c", kind: "counter", center: { x: 100, y: 100 }, color: "#fcbf49", size: 4, value: 7 };
    const [{ pixels }, glyph] = await Promise.all([
      draw("black", docWith(200, 200, 2, counter)),
      page.evaluate(() => window.harness.measure(`700 44px ${window.harness.markFontFamily}`, "7", "center", "middle")),
    ]);
    const row = Array.from({ length: 60 }, (_, i) => at(pixels, 100 + i, 100));
    const lit = row.map((p, i) => (p[0] + p[1] + p[2] > 60 ? i : -1)).filter((i) => i >= 0);
    const white = row.map((p, i) => (p[0] > 235 && p[1] > 235 && p[2] > 235 ? i : -1)).filter((i) => i >= 0);
    expect(Math.max(...lit)).toBeGreaterThanOrEqual(41);
    expect(Math.max(...lit)).toBeLessThanOrEqual(42);
    expect(white.length).toBeGreaterThanOrEqual(4);
    expect(white.length).toBeLessThanOrEqual(5);
    expect(Math.min(...white)).toBeGreaterThanOrEqual(37);

    // The digit, dark on the yellow disc, fills the box the text engine gives a 44 px bold "7".
    const dark: [number, number][] = [];
    for (let y = 70; y < 130; y++) for (let x = 70; x < 130; x++) if (at(pixels, x, y)[0] < 120) dark.push([x, y]);
    const top = Math.min(...dark.map(([, y]) => y));
    const bottom = Math.max(...dark.map(([, y]) => y)) + 1;
    const baseline = 100 + 0.05 * 40;
    expect(Math.abs(top - (baseline - glyph.ascent))).toBeLessThanOrEqual(1.5);
    expect(Math.abs(bottom - (baseline + glyph.descent))).toBeLessThanOrEqual(1.5);
  });
});

describe("text", () => {
  const text = (value: string, textStyle: "plain" | "label", color = "#3a86ff"): Mark => ({
    id: "t",
    kind: "text",
    origin: { x: 20, y: 10 },
    text: value,
    color,
    size: 20,
    textStyle,
  });

  it.each([
    { value: "Hallo\nWelt, wie gehts?", textStyle: "plain", pad: 0 },
    { value: "Hallo", textStyle: "label", pad: 14 },
    { value: "", textStyle: "plain", pad: 0 },
    { value: "", textStyle: "label", pad: 14 },
  ] as const)("records the box of $textStyle text $value from the measured lines", async ({ value, textStyle, pad }) => {
    const lines = value.split("\n");
    const [{ textBounds, pixels }, widths, source] = await Promise.all([
      draw("white", docWith(400, 140, 2, text(value, textStyle))),
      Promise.all(lines.map((line) => page.evaluate((l) => window.harness.measure(`600 40px ${window.harness.markFontFamily}`, l).width, line))),
      sourcePixels("white", 400, 140),
    ]);
    const width = Math.max(...widths, 20);
    const box = textBounds["t"]!;
    expect(box.x).toBe(20);
    expect(box.y).toBe(10);
    expect(box.width).toBeCloseTo(width + 2 * pad, 6);
    expect(box.height).toBeCloseTo(lines.length * 50 + 2 * pad, 6);
    if (textStyle === "label") {
      expectColor(at(pixels, 23, Math.round(10 + box.height / 2)), blue);
      // Clear of the label and of its shadow.
      expectColor(at(pixels, Math.ceil(20 + box.width) + 12, Math.round(10 + box.height / 2)), [255, 255, 255]);
    } else if (value === "") {
      expect(pixels).toEqual(source);
    }
  });

  it.each([
    { color: "#ffffff", outline: ([r, g, b]: Rgba) => r < 90 && g < 90 && b < 90 },
    { color: "#e5383b", outline: ([r, g, b]: Rgba) => r > 250 && g > 250 && b > 250 },
  ])("outlines plain text in $color so that it reads on grey", async ({ color, outline }) => {
    const { pixels, textBounds } = await draw("grey", docWith(300, 100, 2, text("Hallo", "plain", color)));
    const box = textBounds["t"]!;
    const inBox = region(pixels, rect(20, 10, Math.ceil(box.width), Math.ceil(box.height)));
    expect(inBox.filter(outline).length).toBeGreaterThan(50);
  });

  it("leaves the text being edited to the inline editor and frames its last box", async () => {
    const doc = docWith(300, 100, 2, text("Hallo", "label"));
    const editing = await draw("white", doc, { editingId: "t", selectedId: "t", selection: null });
    expectColor(at(editing.pixels, 23, 40), [255, 255, 255]);
    expect(editing.textBounds["t"]).toBeUndefined();
    // Never drawn: the frame stands around its origin alone.
    expect(region(editing.pixels, rect(14, 4, 12, 12)).some(bluish)).toBe(true);
  });
});

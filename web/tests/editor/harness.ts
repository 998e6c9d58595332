// Loaded by the page tests in Chromium: draws documents with the real renderer and hands the
// pixels back, so that the tests can look at what a user would see.
import * as model from "../../src/editor/model";
import { cropPng, LayeredRenderer, markFontFamily, renderDoc, renderPng, type RenderUi } from "../../src/editor/render";
import { bench } from "./editorBench";

export type ImageKind = "white" | "black" | "grey" | "halves" | "pattern";

export type Pixels = { width: number; height: number; data: number[] };

// What crosses to the test: RGBA bytes in base64, far cheaper than a JSON array of numbers.
export type Packed = { width: number; height: number; base64: string };

function makeImage(kind: ImageKind, width: number, height: number): HTMLCanvasElement {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("no 2D context");
  const pixels = ctx.createImageData(width, height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 4;
      let rgb: [number, number, number];
      switch (kind) {
        case "white":
          rgb = [255, 255, 255];
          break;
        case "black":
          rgb = [0, 0, 0];
          break;
        case "grey":
          rgb = [128, 128, 128];
          break;
        case "halves":
          rgb = x < width / 2 ? [255, 255, 255] : [0, 0, 0];
          break;
        case "pattern":
          rgb = [(x * 7 + y * 3) % 256, (x * 29) % 256, (y * 23 + x) % 256];
          break;
      }
      pixels.data.set([...rgb, 255], at);
    }
  }
  ctx.putImageData(pixels, 0, 0);
  return canvas;
}

function read(canvas: HTMLCanvasElement | ImageBitmap): Packed {
  const copy = document.createElement("canvas");
  copy.width = canvas.width;
  copy.height = canvas.height;
  const ctx = copy.getContext("2d");
  if (!ctx) throw new Error("no 2D context");
  ctx.drawImage(canvas, 0, 0);
  const data = ctx.getImageData(0, 0, copy.width, copy.height).data;
  let binary = "";
  for (let i = 0; i < data.length; i += 0x8000) {
    binary += String.fromCharCode(...data.subarray(i, i + 0x8000));
  }
  return { width: copy.width, height: copy.height, base64: btoa(binary) };
}

async function decode(bytes: Uint8Array): Promise<Packed> {
  const bitmap = await createImageBitmap(new Blob([bytes as BlobPart], { type: "image/png" }));
  return read(bitmap);
}

const harness = {
  model,
  bench,
  markFontFamily,
  source(kind: ImageKind, width: number, height: number): Packed {
    return read(makeImage(kind, width, height));
  },
  draw(kind: ImageKind, doc: model.Doc, ui: RenderUi | null = null, viewScale = 1) {
    const image = makeImage(kind, doc.width, doc.height);
    const canvas = document.createElement("canvas");
    canvas.width = doc.crop.width;
    canvas.height = doc.crop.height;
    const ctx = canvas.getContext("2d");
    if (!ctx) throw new Error("no 2D context");
    const textBounds = new Map<string, model.Rect>();
    renderDoc(ctx, { doc, image, textBounds, ui, viewScale });
    return { pixels: read(canvas), textBounds: Object.fromEntries(textBounds) };
  },
  async png(kind: ImageKind, doc: model.Doc): Promise<Packed> {
    return decode(await renderPng(makeImage(kind, doc.width, doc.height), doc));
  },
  // How often each of three drawings reads the shot: once for the picture, once more for each
  // conceal that is new or changed since the last drawing.
  concealReads(): number[] {
    const image = makeImage("pattern", 200, 100);
    const pixelated: model.Mark = { id: "p", kind: "conceal", rect: { x: 10, y: 10, width: 60, height: 40 }, mode: "pixelate" };
    const blurred: model.Mark = { id: "b", kind: "conceal", rect: { x: 100, y: 20, width: 60, height: 40 }, mode: "blur" };
    const first = { ...model.emptyDoc(200, 100, 1), marks: [pixelated, blurred] };
    const moved = { ...first, marks: [pixelated, model.moveMark(blurred, 5, 5)] };
    const canvas = document.createElement("canvas");
    canvas.width = 200;
    canvas.height = 100;
    const ctx = canvas.getContext("2d");
    if (!ctx) throw new Error("no 2D context");
    // Conceal samples may be drawn on offscreen canvases.
    const prototypes = [CanvasRenderingContext2D.prototype, OffscreenCanvasRenderingContext2D.prototype];
    const originals = prototypes.map((prototype) => prototype.drawImage);
    let reads = 0;
    prototypes.forEach((prototype, i) => {
      prototype.drawImage = function (this: unknown, ...args: unknown[]) {
        if (args[0] === image) reads += 1;
        return (originals[i] as (...a: unknown[]) => void).apply(this, args);
      } as typeof prototype.drawImage;
    });
    const counts: number[] = [];
    try {
      for (const doc of [first, first, moved]) {
        reads = 0;
        renderDoc(ctx, { doc, image, textBounds: new Map(), ui: null, viewScale: 1 });
        counts.push(reads);
      }
    } finally {
      prototypes.forEach((prototype, i) => {
        prototype.drawImage = originals[i] as typeof prototype.drawImage;
      });
    }
    return counts;
  },
  // Draws the documents one after the other on one canvas through the layers, as the editor's
  // frames do, and the last one afresh; with the drawing calls the last frame made.
  layered(kind: ImageKind, docs: model.Doc[], ui: RenderUi | null = null) {
    const last = docs.at(-1);
    if (!last) throw new Error("no document");
    const image = makeImage(kind, last.width, last.height);
    const canvas = (): CanvasRenderingContext2D => {
      const c = document.createElement("canvas");
      c.width = last.crop.width;
      c.height = last.crop.height;
      const ctx = c.getContext("2d");
      if (!ctx) throw new Error("no 2D context");
      return ctx;
    };
    const layeredCtx = canvas();
    const renderer = new LayeredRenderer();
    const prototype = CanvasRenderingContext2D.prototype;
    const counted = ["drawImage", "fill", "stroke", "fillRect", "fillText", "strokeText"] as const;
    const originals = counted.map((name) => prototype[name]);
    let calls = 0;
    counted.forEach((name, i) => {
      (prototype as unknown as Record<string, unknown>)[name] = function (this: CanvasRenderingContext2D, ...args: unknown[]) {
        if (this === layeredCtx) calls += 1;
        return (originals[i] as (...a: unknown[]) => unknown).apply(this, args);
      };
    });
    try {
      for (const doc of docs) {
        calls = 0;
        renderer.render(layeredCtx, { doc, image, textBounds: new Map(), ui, viewScale: 1 });
      }
    } finally {
      counted.forEach((name, i) => {
        (prototype as unknown as Record<string, unknown>)[name] = originals[i];
      });
    }
    const directCtx = canvas();
    renderDoc(directCtx, { doc: last, image, textBounds: new Map(), ui, viewScale: 1 });
    return { layered: read(layeredCtx.canvas), direct: read(directCtx.canvas), lastFrameCalls: calls };
  },
  // Frames of a drag through the layers, each with its own editing layer, as the editor's canvas
  // draws them; the last one also afresh. With the share of the canvas the last frame copied
  // from its layers (1 for the whole canvas).
  frames(kind: ImageKind, frames: { doc: model.Doc; ui: RenderUi | null }[], viewScale = 1, resolution = 1) {
    const last = frames.at(-1);
    if (!last) throw new Error("no frame");
    const image = makeImage(kind, last.doc.width, last.doc.height);
    const canvas = (): CanvasRenderingContext2D => {
      const c = document.createElement("canvas");
      c.width = Math.round(last.doc.crop.width * resolution);
      c.height = Math.round(last.doc.crop.height * resolution);
      const ctx = c.getContext("2d");
      if (!ctx) throw new Error("no 2D context");
      return ctx;
    };
    const layeredCtx = canvas();
    const renderer = new LayeredRenderer();
    const prototype = CanvasRenderingContext2D.prototype;
    const drawImage = prototype.drawImage;
    let copied = 0;
    prototype.drawImage = function (this: CanvasRenderingContext2D, ...args: unknown[]) {
      // The first copy of a frame is that of its lowest layer, over all the frame redraws.
      if (this === layeredCtx && copied === 0 && args[0] instanceof ImageBitmap) {
        copied = args.length === 9 ? (args[3] as number) * (args[4] as number) : this.canvas.width * this.canvas.height;
      }
      return (drawImage as (...a: unknown[]) => void).apply(this, args);
    } as typeof drawImage;
    try {
      for (const frame of frames) {
        copied = 0;
        renderer.render(layeredCtx, { doc: frame.doc, image, textBounds: new Map(), ui: frame.ui, viewScale, resolution });
      }
    } finally {
      prototype.drawImage = drawImage;
    }
    const directCtx = canvas();
    renderDoc(directCtx, { doc: last.doc, image, textBounds: new Map(), ui: last.ui, viewScale, resolution });
    return {
      layered: read(layeredCtx.canvas),
      direct: read(directCtx.canvas),
      share: copied / (layeredCtx.canvas.width * layeredCtx.canvas.height),
    };
  },
  // What an export too large for the engine rejects with, as the page would catch it.
  async oversizedPng(): Promise<unknown> {
    const doc = { ...model.emptyDoc(1, 1, 1), crop: { x: 0, y: 0, width: 70000, height: 70000 } };
    try {
      await renderPng(makeImage("white", 1, 1), doc);
      return "resolved";
    } catch (error) {
      return error;
    }
  },
  async cropPng(kind: ImageKind, width: number, height: number, rect: model.Rect): Promise<Packed> {
    return decode(await cropPng(makeImage(kind, width, height), rect));
  },
  measure(font: string, text: string, align: CanvasTextAlign = "left", baseline: CanvasTextBaseline = "top") {
    const ctx = document.createElement("canvas").getContext("2d");
    if (!ctx) throw new Error("no 2D context");
    ctx.font = font;
    ctx.textAlign = align;
    ctx.textBaseline = baseline;
    const m = ctx.measureText(text);
    return {
      width: m.width,
      left: m.actualBoundingBoxLeft,
      right: m.actualBoundingBoxRight,
      ascent: m.actualBoundingBoxAscent,
      descent: m.actualBoundingBoxDescent,
    };
  },
};

export type Harness = typeof harness;

declare global {
  interface Window {
    harness: Harness;
  }
}

window.harness = harness;

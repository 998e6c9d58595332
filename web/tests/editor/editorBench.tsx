// Timings of the editor in the engine it runs in, taken in the page: the renderer harness carries
// them so the native benchmark can run them in WebKitGTK. Figures only; nothing here checks them.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import * as model from "../../src/editor/model";
import { LayeredRenderer } from "../../src/editor/render";
import { EditorCanvas } from "../../src/views/editor/EditorCanvas";
import { EditorView } from "../../src/views/editor/EditorView";
import { PixelSampler } from "../../src/views/editor/PixelSampler";
import { useEditorState } from "../../src/views/editor/useEditorState";
import "../../src/styles/shell.css";
import "../../src/views/editor/editor.css";

const frame = () => new Promise<number>((resolve) => requestAnimationFrame((t) => resolve(t)));

function shotCanvas(width: number, height: number): HTMLCanvasElement {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("no 2D context");
  const gradient = ctx.createLinearGradient(0, 0, width, height);
  gradient.addColorStop(0, "#204060");
  gradient.addColorStop(1, "#f0d0a0");
  ctx.fillStyle = gradient;
  ctx.fillRect(0, 0, width, height);
  ctx.fillStyle = "#ffffff";
  ctx.font = "24px sans-serif";
  for (let y = 40; y < height; y += 48) ctx.fillText("Pixmora ".repeat(60), 0, y);
  return canvas;
}

async function pngOf(canvas: HTMLCanvasElement): Promise<Blob> {
  return new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject("no PNG")), "image/png"));
}

async function decoded(blob: Blob): Promise<HTMLImageElement> {
  const image = new Image();
  image.src = URL.createObjectURL(blob);
  await image.decode();
  return image;
}

// 200 marks of every kind, spread over the shot; every tenth is a conceal, half of them blurred.
function manyMarks(width: number, height: number, count: number): model.Mark[] {
  const marks: model.Mark[] = [];
  const color = "#e5383b";
  for (let i = 0; i < count; i++) {
    const x = 40 + ((i * 397) % (width - 400));
    const y = 40 + ((i * 211) % (height - 300));
    const rect = { x, y, width: 160, height: 100 };
    const id = "m" + i;
    const kinds: model.Mark[] = [
      { id, kind: "arrow", from: { x, y }, to: { x: x + 150, y: y + 80 }, color, size: 4, arrowStyle: "solid" },
      { id, kind: "line", from: { x, y }, to: { x: x + 200, y }, color, size: 4, dashed: i % 2 === 0 },
      { id, kind: "rect", rect, color, size: 4, fill: "outline" },
      { id, kind: "oval", rect, color, size: 4, fill: "outline" },
      { id, kind: "freehand", points: Array.from({ length: 30 }, (_, k) => ({ x: x + 5 * k, y: y + 20 * Math.sin(k / 3) })), color, size: 4 },
      { id, kind: "highlight", rect: { ...rect, height: 30 }, color: "#ffe74c", size: 4 },
      { id, kind: "counter", center: { x, y }, color, size: 4, value: i + 1 },
      { id, kind: "text", origin: { x, y }, text: "Hinweis " + i, color, size: 20, textStyle: i % 2 ? "label" : "plain" },
      { id, kind: "spotlight", rect },
      { id, kind: "conceal", rect, mode: i % 20 === 9 ? "blur" : "pixelate" },
    ];
    marks.push(kinds[i % kinds.length]!);
  }
  return marks;
}

function stats(values: number[]) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0;
  return { median: at(0.5), p95: at(0.95), count: sorted.length };
}

function Bench({ image, doc, onReady }: { image: HTMLImageElement; doc: model.Doc; onReady: (canvas: HTMLCanvasElement) => void }) {
  const { state, latest, dispatch } = useEditorState(() => model.initialEditorState(doc));
  // Made once, as the editor view does.
  const [pixels] = useState(() => new PixelSampler(image));
  const [textBounds] = useState(() => new Map<string, model.Rect>());
  return (
    <div ref={(div) => { const c = div?.querySelector("canvas"); if (c) onReady(c); }}>
      <EditorCanvas
        image={image}
        state={state}
        latest={() => latest.current}
        dispatch={dispatch}
        viewScale={0.25}
        pixels={pixels}
        onCursorColor={() => {}}
        textBounds={textBounds}
      />
    </div>
  );
}

export const bench = {
  // From the moment the shot's PNG is at hand to the editor view painted, as when "shot-ready" arrives.
  async open(width: number, height: number, runs: number) {
    const png = await pngOf(shotCanvas(width, height));
    const times: number[] = [];
    for (let r = 0; r < runs; r++) {
      const holder = document.body.appendChild(document.createElement("div"));
      holder.style.cssText = "position:fixed;inset:0";
      const start = performance.now();
      const image = await decoded(png);
      const root = createRoot(holder);
      flushSync(() => {
        root.render(
          <EditorView
            shot={{ info: { id: r + 1, width, height, scale: 1 }, shown: image, full: image, loadFull: () => Promise.resolve(image) }}
            settings={null}
          />,
        );
      });
      await frame();
      times.push(performance.now() - start);
      root.unmount();
      holder.remove();
      URL.revokeObjectURL(image.src);
    }
    return stats(times);
  },

  // A move drag of one mark among many: from each pointer move to the frame painted after it.
  async drag(width: number, height: number, count: number, steps: number) {
    const image = await decoded(await pngOf(shotCanvas(width, height)));
    const doc = { ...model.emptyDoc(width, height, 1), marks: manyMarks(width, height, count) };
    const holder = document.body.appendChild(document.createElement("div"));
    let canvas: HTMLCanvasElement | null = null;
    const root = createRoot(holder);
    flushSync(() => root.render(<Bench image={image} doc={doc} onReady={(c) => (canvas = c)} />));
    await frame();
    const target = canvas as HTMLCanvasElement | null;
    if (!target) throw new Error("no canvas");
    // The last mark, a conceal, is the one dragged; the press lands inside it.
    const dragged = doc.marks.at(-1);
    if (!dragged || dragged.kind !== "conceal") throw new Error("the last mark is no conceal");
    const box = target.getBoundingClientRect();
    const k = box.width / width;
    const at = (x: number, y: number) => ({ clientX: box.left + x * k, clientY: box.top + y * k, bubbles: true, pointerId: 1, button: 0, buttons: 1 });
    const x0 = dragged.rect.x + 80;
    const y0 = dragged.rect.y + 50;
    target.dispatchEvent(new PointerEvent("pointerdown", at(x0, y0)));
    await frame();
    // The drawing itself, apart from the rest of the frame (React, the engine's compositing).
    const render = LayeredRenderer.prototype.render;
    let drawing = 0;
    LayeredRenderer.prototype.render = function (this: LayeredRenderer, ...args: Parameters<typeof render>) {
      const begin = performance.now();
      render.apply(this, args);
      drawing += performance.now() - begin;
    };
    const times: number[] = [];
    const draws: number[] = [];
    const handled: number[] = [];
    // Frames with nothing to draw: what the engine's frame costs on this machine as loaded now.
    const idle: number[] = [];
    for (let i = 0; i < 30; i++) {
      const start = performance.now();
      await frame();
      idle.push(performance.now() - start);
    }
    try {
      for (let i = 1; i <= steps; i++) {
        drawing = 0;
        const start = performance.now();
        target.dispatchEvent(new PointerEvent("pointermove", at(x0 + 4 * i, y0 + 2 * i)));
        handled.push(performance.now() - start);
        await frame();
        times.push(performance.now() - start);
        draws.push(drawing);
      }
    } finally {
      LayeredRenderer.prototype.render = render;
    }
    target.dispatchEvent(new PointerEvent("pointerup", at(x0 + 4 * steps, y0 + 2 * steps)));
    root.unmount();
    holder.remove();
    return { ...stats(times), drawing: stats(draws), handled: stats(handled), idle: stats(idle) };
  },
};

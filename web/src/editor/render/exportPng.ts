import type { Doc, Rect } from "../model";
import { renderDoc } from "./MarkRenderer";

// Rejections are the bare display text, as the native side's are, so a toast can show either.
const noCanvas = "Zeichenfläche nicht verfügbar";

// What the raw-body commands take as it stands.
export type PngBytes = Uint8Array<ArrayBuffer>;

function exportCanvas(width: number, height: number): { canvas: HTMLCanvasElement; ctx: CanvasRenderingContext2D } {
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(width));
  canvas.height = Math.max(1, Math.round(height));
  const ctx = canvas.getContext("2d");
  if (!ctx) throw noCanvas;
  return { canvas, ctx };
}

function encodePng(canvas: HTMLCanvasElement): Promise<PngBytes> {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => {
      // A canvas too large for the engine yields no blob; that is no image, not an empty one.
      if (!blob) {
        reject(noCanvas);
        return;
      }
      blob.arrayBuffer().then(
        (bytes) => resolve(new Uint8Array(bytes)),
        () => reject(noCanvas),
      );
    }, "image/png");
  });
}

// The annotated crop, without the editing layer; a text being edited is drawn as the doc holds it.
export async function renderPng(image: CanvasImageSource, doc: Doc): Promise<PngBytes> {
  const { canvas, ctx } = exportCanvas(doc.crop.width, doc.crop.height);
  renderDoc(ctx, { doc, image, textBounds: new Map(), ui: null, viewScale: 1 });
  return encodePng(canvas);
}

// A rectangle of the unmarked shot, for text recognition.
export async function cropPng(image: CanvasImageSource, rect: Rect): Promise<PngBytes> {
  const { canvas, ctx } = exportCanvas(rect.width, rect.height);
  ctx.drawImage(image, rect.x, rect.y, rect.width, rect.height, 0, 0, rect.width, rect.height);
  return encodePng(canvas);
}

import type { Rgb } from "../../editor/model";

// Edge of the square pieces of the shot the readout copies: a pointer moving about stays within
// a few of them, and a shot of any size costs a few of them, never a copy of its own.
const tileSize = 256;
const tilesKept = 6;

// The shot's own pixels, read in pieces with a context meant for frequent reads, so that the
// colour readout never reads back the annotated canvas. No image (the shot is still loading)
// reads as no colour.
export class PixelSampler {
  readonly width: number;
  readonly height: number;
  private readonly image: HTMLImageElement | HTMLCanvasElement | null;
  private ctx: CanvasRenderingContext2D | null | undefined;
  // Most recently used last.
  private readonly tiles = new Map<number, Uint8ClampedArray | null>();

  constructor(image: HTMLImageElement | HTMLCanvasElement | null) {
    this.image = image;
    if (image instanceof HTMLImageElement) {
      this.width = image.naturalWidth;
      this.height = image.naturalHeight;
    } else {
      this.width = image?.width ?? 0;
      this.height = image?.height ?? 0;
    }
  }

  at(x: number, y: number): Rgb | null {
    const px = Math.floor(x);
    const py = Math.floor(y);
    if (!(px >= 0 && px < this.width && py >= 0 && py < this.height)) return null;
    const tx = Math.floor(px / tileSize);
    const ty = Math.floor(py / tileSize);
    const data = this.tile(tx, ty);
    if (!data) return null;
    const i = ((py - ty * tileSize) * tileSize + (px - tx * tileSize)) * 4;
    return { r: data[i] ?? 0, g: data[i + 1] ?? 0, b: data[i + 2] ?? 0 };
  }

  private tile(tx: number, ty: number): Uint8ClampedArray | null {
    const key = ty * 0x10000 + tx;
    const kept = this.tiles.get(key);
    if (kept !== undefined) {
      this.tiles.delete(key);
      this.tiles.set(key, kept);
      return kept;
    }
    const data = this.read(tx * tileSize, ty * tileSize);
    this.tiles.set(key, data);
    if (this.tiles.size > tilesKept) {
      const oldest = this.tiles.keys().next().value;
      if (oldest !== undefined) this.tiles.delete(oldest);
    }
    return data;
  }

  private read(left: number, top: number): Uint8ClampedArray | null {
    if (!this.image) return null;
    if (this.ctx === undefined) {
      const canvas = document.createElement("canvas");
      canvas.width = tileSize;
      canvas.height = tileSize;
      this.ctx = canvas.getContext("2d", { willReadFrequently: true });
    }
    const ctx = this.ctx;
    if (!ctx) return null;
    // Copied one to one: the piece past the shot's edge stays transparent and is never read.
    ctx.clearRect(0, 0, tileSize, tileSize);
    ctx.drawImage(this.image, left, top, tileSize, tileSize, 0, 0, tileSize, tileSize);
    try {
      return ctx.getImageData(0, 0, tileSize, tileSize).data;
    } catch {
      return null;
    }
  }
}

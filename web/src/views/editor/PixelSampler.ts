import type { Rgb } from "../../editor/model";

// One copy of the shot's own pixels, read once with a context meant for frequent reads, so that
// the colour readout never reads back the annotated canvas. The copy is read when first needed or
// when prepared, so that a new shot is painted before its pixels are copied.
export class PixelSampler {
  readonly width: number;
  readonly height: number;
  private readonly image: HTMLImageElement | HTMLCanvasElement;
  private data: Uint8ClampedArray | null | undefined;

  constructor(image: HTMLImageElement | HTMLCanvasElement) {
    this.image = image;
    this.width = image instanceof HTMLImageElement ? image.naturalWidth : image.width;
    this.height = image instanceof HTMLImageElement ? image.naturalHeight : image.height;
  }

  prepare(): void {
    if (this.data === undefined) this.data = readPixels(this.image, this.width, this.height);
  }

  at(x: number, y: number): Rgb | null {
    this.prepare();
    if (!this.data) return null;
    const px = Math.floor(x);
    const py = Math.floor(y);
    if (!(px >= 0 && px < this.width && py >= 0 && py < this.height)) return null;
    const i = (py * this.width + px) * 4;
    return { r: this.data[i] ?? 0, g: this.data[i + 1] ?? 0, b: this.data[i + 2] ?? 0 };
  }
}

function readPixels(image: CanvasImageSource, width: number, height: number): Uint8ClampedArray | null {
  if (width < 1 || height < 1) return null;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  if (!ctx) return null;
  ctx.drawImage(image, 0, 0);
  try {
    return ctx.getImageData(0, 0, width, height).data;
  } catch {
    return null;
  }
}

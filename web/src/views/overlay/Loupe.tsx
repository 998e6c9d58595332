import { memo, useEffect, useLayoutEffect, useRef } from "react";
import { hintRepaint, NativeBridge } from "../../bridge";
import { boxOf, grown } from "./repaint";
import { coordinateText, loupeAt, loupeBlit, loupeCanvas, loupeOrigin, loupePixels, type Point, type Size } from "./geometry";

interface LoupeProps {
  // null when the frozen image stays on the native side: its pixels are asked for per position.
  image: HTMLImageElement | null;
  point: Point;
  scale: number;
  size: Size;
}

// Black first, so that whatever is not drawn shows as outside the image; the frame on top.
function paint(canvas: HTMLCanvasElement | null, content: (context: CanvasRenderingContext2D) => void): void {
  const context = canvas?.getContext("2d");
  if (!context) return;
  context.imageSmoothingEnabled = false;
  context.fillStyle = "#000000";
  context.fillRect(0, 0, loupeCanvas, loupeCanvas);
  content(context);
  context.strokeStyle = "rgba(255, 255, 255, 0.9)";
  context.lineWidth = 1;
  context.strokeRect(56.5, 56.5, 7, 7);
  if (canvas) hintRepaint([grown(boxOf(canvas), 2)]);
}

const blockBytes = loupePixels * loupePixels * 4;

// Asks the native side for the block at the newest position, one request at a time: a position
// passed while a request is under way is never asked for, and each reply is newer than every one
// drawn before it. A reply without the block's bytes, or a failure, draws black.
class NativeLoupeFeed {
  private wanted: Point | null = null;
  private shown: Point | null = null;
  private busy = false;
  private closed = false;
  private readonly block = document.createElement("canvas");

  constructor(private readonly canvas: () => HTMLCanvasElement | null) {
    this.block.width = loupePixels;
    this.block.height = loupePixels;
  }

  ask(origin: Point): void {
    this.wanted = origin;
    if (!this.busy && !(this.shown && same(this.shown, origin))) this.send(origin);
  }

  close(): void {
    this.closed = true;
  }

  private send(origin: Point): void {
    this.busy = true;
    NativeBridge.overlayLoupe(origin.x, origin.y).then(
      (bytes) => this.receive(origin, bytes.length === blockBytes ? bytes : null),
      () => this.receive(origin, null),
    );
  }

  private receive(origin: Point, bytes: Uint8Array | null): void {
    this.busy = false;
    if (this.closed) return;
    this.draw(bytes);
    this.shown = bytes ? origin : null;
    const next = this.wanted;
    if (next && !same(next, origin)) this.send(next);
  }

  private draw(bytes: Uint8Array | null): void {
    const block = this.block.getContext("2d");
    paint(this.canvas(), (context) => {
      if (!bytes || !block) return;
      block.putImageData(new ImageData(new Uint8ClampedArray(bytes), loupePixels, loupePixels), 0, 0);
      context.drawImage(this.block, 0, 0, loupePixels, loupePixels, 0, 0, loupeCanvas, loupeCanvas);
    });
  }
}

const same = (a: Point, b: Point): boolean => a.x === b.x && a.y === b.y;

function LoupeBox({ image, point, scale, size }: LoupeProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const feed = useRef<NativeLoupeFeed | null>(null);

  useEffect(() => {
    if (image) return;
    const created = new NativeLoupeFeed(() => canvas.current);
    feed.current = created;
    // Black until the first block arrives.
    paint(canvas.current, () => {});
    return () => {
      created.close();
      if (feed.current === created) feed.current = null;
    };
  }, [image]);

  const origin = loupeOrigin(point, scale);
  useEffect(() => {
    if (!image) feed.current?.ask(origin);
  }, [image, origin.x, origin.y]);

  // Drawn before the browser paints, so the magnified pixels and the position text always agree.
  useLayoutEffect(() => {
    if (!image) return;
    // A block still on its way from before the image came must not land over it.
    feed.current?.close();
    paint(canvas.current, (context) => {
      const blit = loupeBlit(point, scale, { width: image.naturalWidth, height: image.naturalHeight });
      if (!blit) return;
      const { source, target } = blit;
      context.drawImage(image, source.x, source.y, source.width, source.height, target.x, target.y, target.width, target.height);
    });
  }, [image, point.x, point.y, scale]);

  const at = loupeAt(point, size);
  return (
    <div className="loupe" style={{ left: at.x, top: at.y }}>
      <canvas ref={canvas} width={loupeCanvas} height={loupeCanvas} />
      <span className="loupe-position">{coordinateText(point)}</span>
    </div>
  );
}

export const Loupe = memo(
  LoupeBox,
  (before, after) =>
    before.image === after.image &&
    before.scale === after.scale &&
    before.point.x === after.point.x &&
    before.point.y === after.point.y &&
    before.size.width === after.size.width &&
    before.size.height === after.size.height,
);

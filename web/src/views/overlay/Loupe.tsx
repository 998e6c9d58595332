import { useLayoutEffect, useRef } from "react";
import { coordinateText, loupeAt, loupeBlit, loupeCanvas, type Point, type Size } from "./geometry";

interface LoupeProps {
  image: HTMLImageElement;
  point: Point;
  scale: number;
  size: Size;
}

export function Loupe({ image, point, scale, size }: LoupeProps) {
  const canvas = useRef<HTMLCanvasElement>(null);

  // Drawn before the browser paints, so the magnified pixels and the position text always agree.
  useLayoutEffect(() => {
    const context = canvas.current?.getContext("2d");
    if (!context) return;
    context.imageSmoothingEnabled = false;
    context.fillStyle = "#000000";
    context.fillRect(0, 0, loupeCanvas, loupeCanvas);
    const blit = loupeBlit(point, scale, { width: image.naturalWidth, height: image.naturalHeight });
    if (blit) {
      const { source, target } = blit;
      context.drawImage(
        image,
        source.x,
        source.y,
        source.width,
        source.height,
        target.x,
        target.y,
        target.width,
        target.height,
      );
    }
    context.strokeStyle = "rgba(255, 255, 255, 0.9)";
    context.lineWidth = 1;
    context.strokeRect(56.5, 56.5, 7, 7);
  }, [image, point.x, point.y, scale]);

  const at = loupeAt(point, size);
  return (
    <div className="loupe" style={{ left: at.x, top: at.y }}>
      <canvas ref={canvas} width={loupeCanvas} height={loupeCanvas} />
      <span className="loupe-position">{coordinateText(point)}</span>
    </div>
  );
}

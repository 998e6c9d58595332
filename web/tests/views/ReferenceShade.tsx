// The shade as one page-sized SVG: an even-odd path around the hole and the outline's rectangle.
// It is how the overlay is meant to look, and the layered shade is compared against it pixel by
// pixel.
import type { OverlayMode, Rect } from "../../src/bridge";
import { shadePath, type Size } from "../../src/views/overlay/geometry";

export function ReferenceShade({ size, highlight, mode }: { size: Size; highlight: Rect | null; mode: OverlayMode }) {
  const picking = mode === "window";
  return (
    <svg className="shade" width={size.width} height={size.height} viewBox={`0 0 ${size.width} ${size.height}`}>
      <path d={shadePath(size, highlight)} fill="#00000047" fillRule="evenodd" />
      {highlight && (
        <rect
          className="outline"
          x={highlight.x}
          y={highlight.y}
          width={highlight.width}
          height={highlight.height}
          fill={picking ? "#3a86ff2e" : "none"}
          stroke={picking ? "#3a86ff" : "#ffffff"}
          strokeWidth={picking ? 3 : 1}
          strokeDasharray={picking ? undefined : "4 3"}
        />
      )}
    </svg>
  );
}

// The shade over the frozen display with its hole and the hole's outline, built from pieces that a
// pointer step moves or resizes instead of one page-sized drawing repainted whole.
import { memo, useId, type CSSProperties } from "react";
import type { OverlayMode, Rect } from "../../bridge";
import { outlineReach, shadeLayout, shadePath, type Size } from "./geometry";

interface ShadeProps {
  size: Size;
  highlight: Rect | null;
  mode: OverlayMode;
}

const placed = (rect: Rect): CSSProperties => ({
  width: rect.width,
  height: rect.height,
  transform: `translate(${rect.x}px, ${rect.y}px)`,
});

const hidden: CSSProperties = { display: "none" };

function ShadeLayers({ size, highlight, mode }: ShadeProps) {
  const picking = mode === "window";
  // Only plain characters, so every engine resolves the references to it alike.
  const id = `shade${useId().replace(/[^A-Za-z0-9_-]/g, "")}`;
  const hole = highlight && highlight.width > 0 && highlight.height > 0 ? highlight : null;
  const { bands, strips, inner } = shadeLayout(size, hole, outlineReach(mode));
  return (
    <div className="shade">
      {bands.map((band, index) => (
        <div key={index} className="shade-band" style={band.width > 0 && band.height > 0 ? placed(band) : hidden} />
      ))}
      {hole && (
        <>
          {/* One definition of the ring's shapes, shown through each strip at its own place. */}
          <svg className="shade-shapes" width={0} height={0}>
            <defs>
              <path id={`${id}-shade`} d={shadePath(size, hole)} fill="#00000047" fillRule="evenodd" />
              <rect
                id={`${id}-outline`}
                className="outline"
                x={hole.x}
                y={hole.y}
                width={hole.width}
                height={hole.height}
                fill={picking ? "#3a86ff2e" : "none"}
                stroke={picking ? "#3a86ff" : "#ffffff"}
                strokeWidth={picking ? 3 : 1}
                strokeDasharray={picking ? undefined : "4 3"}
              />
            </defs>
          </svg>
          {strips.map((strip, index) => (
            <svg
              key={index}
              className="shade-strip"
              width={strip.width}
              height={strip.height}
              viewBox={`${strip.x} ${strip.y} ${strip.width} ${strip.height}`}
              style={{ transform: `translate(${strip.x}px, ${strip.y}px)` }}
            >
              <use href={`#${id}-shade`} />
              <use href={`#${id}-outline`} />
            </svg>
          ))}
          {picking && inner && <div className="shade-fill" style={placed(inner)} />}
        </>
      )}
    </div>
  );
}

const sameRect = (a: Rect | null, b: Rect | null): boolean =>
  a === b || (!!a && !!b && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height);

// The surface hands a new rectangle on every render; only a changed one redraws the shade.
export const Shade = memo(
  ShadeLayers,
  (before, after) =>
    before.mode === after.mode &&
    before.size.width === after.size.width &&
    before.size.height === after.size.height &&
    sameRect(before.highlight, after.highlight),
);

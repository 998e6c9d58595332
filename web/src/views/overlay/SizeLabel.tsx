import { memo } from "react";
import type { Point } from "./geometry";

function Label({ at, text }: { at: Point; text: string }) {
  return (
    <div className="selection-size" style={{ left: at.x, top: at.y }}>
      {text}
    </div>
  );
}

// Redrawn only when its place or text changes, not on every render of the surface.
export const SizeLabel = memo(
  Label,
  (before, after) => before.text === after.text && before.at.x === after.at.x && before.at.y === after.at.y,
);

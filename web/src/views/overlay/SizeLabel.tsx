import type { Point } from "./geometry";

export function SizeLabel({ at, text }: { at: Point; text: string }) {
  return (
    <div className="selection-size" style={{ left: at.x, top: at.y }}>
      {text}
    </div>
  );
}

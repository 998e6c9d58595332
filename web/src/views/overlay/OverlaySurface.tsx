import { useRef, useState, type PointerEvent } from "react";
import type { OverlayInfo, Selection } from "../../bridge";
import {
  dragLabelAt,
  dragSizeText,
  releaseSelection,
  spanRect,
  windowAt,
  windowLabelAt,
  windowLabelText,
  type Point,
} from "./geometry";
import { Loupe } from "./Loupe";
import { Shade } from "./Shade";
import { SizeLabel } from "./SizeLabel";

interface OverlaySurfaceProps {
  info: OverlayInfo;
  image: HTMLImageElement;
  onFinish: (selection: Selection) => void;
}

function position(event: PointerEvent): Point {
  return { x: event.clientX, y: event.clientY };
}

export function OverlaySurface({ info, image, onFinish }: OverlaySurfaceProps) {
  const [pointer, setPointer] = useState<Point | null>(null);
  const [dragStart, setDragStart] = useState<Point | null>(null);
  // The handlers read these rather than the state, so a release that follows a move within one
  // frame still sees that move.
  const latest = useRef<{ pointer: Point | null; dragStart: Point | null }>({ pointer: null, dragStart: null });

  const { mode, display, windows } = info;
  const size = { width: display.frame.width, height: display.frame.height };
  const picking = mode === "window";

  const onPointerDown = (event: PointerEvent<HTMLDivElement>): void => {
    if (event.button !== 0) {
      onFinish({ kind: "cancel" });
      return;
    }
    event.currentTarget.setPointerCapture(event.pointerId);
    latest.current.dragStart = position(event);
    setDragStart(latest.current.dragStart);
  };

  const onPointerMove = (event: PointerEvent<HTMLDivElement>): void => {
    latest.current.pointer = position(event);
    setPointer(latest.current.pointer);
  };

  const onPointerUp = (event: PointerEvent<HTMLDivElement>): void => {
    const start = latest.current.dragStart;
    latest.current.dragStart = null;
    setDragStart(null);
    const selection = releaseSelection(mode, windows, start, position(event), latest.current.pointer);
    if (selection) onFinish(selection);
  };

  const dragRect = dragStart && pointer ? spanRect(dragStart, pointer) : null;
  const hovered = picking && pointer ? windowAt(windows, pointer) : null;
  const guidesVisible = pointer !== null && dragRect === null && !picking;

  return (
    <div
      className={`overlay mode-${mode}`}
      style={{
        width: size.width,
        height: size.height,
        backgroundImage: `url("${image.src}")`,
      }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      // A secondary press already cancels; the browser's own menu must not open over the screen.
      onContextMenu={(event) => event.preventDefault()}
    >
      <Shade size={size} highlight={dragRect ?? hovered?.frame ?? null} mode={mode} />
      {guidesVisible && (
        <>
          <div className="guide horizontal" style={{ top: pointer.y }} />
          <div className="guide vertical" style={{ left: pointer.x }} />
        </>
      )}
      {dragRect && <SizeLabel at={dragLabelAt(dragRect)} text={dragSizeText(dragRect)} />}
      {hovered && !dragRect && <SizeLabel at={windowLabelAt(hovered.frame)} text={windowLabelText(hovered)} />}
      {pointer && !picking && <Loupe image={image} point={pointer} scale={display.scale} size={size} />}
    </div>
  );
}

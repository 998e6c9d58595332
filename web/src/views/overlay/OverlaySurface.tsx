import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent } from "react";
import { hintRepaint, type OverlayInfo, type Selection } from "../../bridge";
import { capturePointer, dragEnds } from "../../shell/pointerDrag";
import {
  dragLabelAt,
  dragSizeText,
  releaseSelection,
  spanRect,
  windowAt,
  windowLabelAt,
  windowLabelText,
  type Point,
  type Size,
} from "./geometry";
import { Loupe } from "./Loupe";
import { boxOf, changedRects, type Drawn } from "./repaint";
import { Shade } from "./Shade";
import { SizeLabel } from "./SizeLabel";

interface OverlaySurfaceProps {
  info: OverlayInfo;
  // null when the window paints the frozen image beneath the page: the root then stays transparent.
  image: HTMLImageElement | null;
  onFinish: (selection: Selection) => void;
}

function position(event: PointerEvent): Point {
  return { x: event.clientX, y: event.clientY };
}

// A button pressed while another is held reaches the page as a move (or the release of the first)
// with more `buttons`, never as a press of its own, so every event is read for them.
const otherButtonHeld = (event: PointerEvent): boolean => (event.buttons & ~1) !== 0;

// Moved by their transforms, so a pointer step lays nothing out. The offset is rounded to the
// device's pixels as a box's own position would be, so a line stays one sharp pixel wide.
const devicePixel = (value: number): number => {
  const ratio = window.devicePixelRatio || 1;
  return Math.round(value * ratio) / ratio;
};

const Guides = memo(function Guides({ x, y }: { x: number; y: number }) {
  return (
    <>
      <div className="guide horizontal" style={{ transform: `translateY(${devicePixel(y)}px)` }} />
      <div className="guide vertical" style={{ transform: `translateX(${devicePixel(x)}px)` }} />
    </>
  );
});

export function OverlaySurface({ info, image, onFinish }: OverlaySurfaceProps) {
  const [pointer, setPointer] = useState<Point | null>(null);
  const [dragStart, setDragStart] = useState<Point | null>(null);
  // The handlers read these rather than the state, so a release that follows a move within one
  // frame still sees that move.
  const latest = useRef<{ pointer: Point | null; dragStart: Point | null }>({ pointer: null, dragStart: null });
  // Pointer steps are drawn once per frame, with the newest position: a slow frame then never
  // leaves a queue of older steps behind it.
  const frame = useRef<number | null>(null);

  const flushPointer = useCallback((): void => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    frame.current = null;
    setPointer(latest.current.pointer);
  }, []);

  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  const { mode, display, windows } = info;
  const { width, height } = display.frame;
  const size: Size = { width, height };
  const picking = mode === "window";

  const cancel = (): void => {
    latest.current.dragStart = null;
    setDragStart(null);
    onFinish({ kind: "cancel" });
  };

  const onPointerDown = (event: PointerEvent<HTMLDivElement>): void => {
    if (event.button !== 0 || otherButtonHeld(event)) {
      cancel();
      return;
    }
    capturePointer(event);
    latest.current.dragStart = position(event);
    // The drag starts from the pointer as it is now, not from a step still waiting for its frame.
    if (frame.current !== null) flushPointer();
    setDragStart(latest.current.dragStart);
  };

  // A press the system took away ends its drag without a selection.
  const onPointerCancel = (): void => {
    latest.current.dragStart = null;
    setDragStart(null);
  };

  const onPointerMove = (event: PointerEvent<HTMLDivElement>): void => {
    if (otherButtonHeld(event)) {
      cancel();
      return;
    }
    latest.current.pointer = position(event);
    if (frame.current === null) {
      frame.current = requestAnimationFrame(() => {
        frame.current = null;
        setPointer(latest.current.pointer);
      });
    }
  };

  const onPointerUp = (event: PointerEvent<HTMLDivElement>): void => {
    if (otherButtonHeld(event)) {
      cancel();
      return;
    }
    const start = latest.current.dragStart;
    latest.current.dragStart = null;
    if (frame.current !== null) flushPointer();
    setDragStart(null);
    const selection = releaseSelection(mode, windows, start, position(event), latest.current.pointer);
    if (selection) onFinish(selection);
  };

  const dragRect = dragStart && pointer ? spanRect(dragStart, pointer) : null;
  const hovered = picking && pointer ? windowAt(windows, pointer) : null;
  const guidesVisible = pointer !== null && dragRect === null && !picking;
  const highlight = dragRect ?? hovered?.frame ?? null;

  // After every change, in the task that made it: what it touched, for the window beneath.
  const root = useRef<HTMLDivElement>(null);
  const drawn = useRef<Drawn | null>(null);
  useLayoutEffect(() => {
    const now: Drawn = {
      size,
      mode,
      hole: highlight && highlight.width > 0 && highlight.height > 0 ? highlight : null,
      guides: guidesVisible ? { x: devicePixel(pointer.x), y: devicePixel(pointer.y) } : null,
      boxes: [...(root.current?.querySelectorAll(".selection-size, .loupe") ?? [])].map(boxOf),
    };
    hintRepaint(changedRects(drawn.current, now));
    drawn.current = now;
  });

  return (
    <div
      ref={root}
      className={`overlay mode-${mode}`}
      style={{
        width,
        height,
        backgroundImage: image ? `url("${image.src}")` : undefined,
      }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      {...dragEnds(onPointerUp, onPointerCancel)}
      // A secondary press already cancels; the browser's own menu must not open over the screen.
      onContextMenu={(event) => event.preventDefault()}
    >
      <Shade size={size} highlight={highlight} mode={mode} />
      {guidesVisible && <Guides x={pointer.x} y={pointer.y} />}
      {dragRect && <SizeLabel at={dragLabelAt(dragRect)} text={dragSizeText(dragRect)} />}
      {hovered && !dragRect && <SizeLabel at={windowLabelAt(hovered.frame)} text={windowLabelText(hovered)} />}
      {pointer && !picking && <Loupe image={image} point={pointer} scale={display.scale} size={size} />}
    </div>
  );
}

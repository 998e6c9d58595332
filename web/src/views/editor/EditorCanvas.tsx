import { useEffect, useLayoutEffect, useRef, useState, type PointerEvent } from "react";
import {
  createMark,
  extendNewMark,
  hitTest,
  isTooSmall,
  markHandles,
  moveMark,
  rectFromPoints,
  replaceMark,
  resizeMark,
  type EditorAction,
  type EditorState,
  type HandleId,
  type Point,
  type Rect,
  type Rgb,
} from "../../editor/model";
import { LayeredRenderer } from "../../editor/render";
import { capturePointer, dragEnds } from "../../shell/pointerDrag";
import type { PixelSampler } from "./PixelSampler";

// Screen pixels, turned into image pixels by the view scale.
const hitTolerance = 6;
const handleRadius = 7;
const smallestMarquee = 3;
// The layers of a large shot hold several copies of its pixels: they are let go once drawing pauses.
const layersKeptFor = 1500;
// A canvas that must grow takes this much more than it needs, so that a window being enlarged
// reallocates it every quarter of growth rather than at every step.
const growthHeadroom = 1.25;
// A growth beyond this is a jump (the first layout, a zoom step) that takes the size it needs.
const jump = 1.1;
// How long the view scale must stay before the canvas takes exactly the size it is shown at.
const resolutionSettlesAfter = 250;

type Drag =
  | { kind: "resize"; id: string; handle: HandleId }
  | { kind: "move"; id: string; last: Point }
  | { kind: "marquee"; start: Point }
  | { kind: "create"; id: string; start: Point };

export type EditorCanvasProps = Readonly<{
  image: HTMLImageElement;
  state: EditorState;
  // Reads the state as the last dispatch left it, even before React has rendered it.
  latest: () => EditorState;
  dispatch: (action: EditorAction) => void;
  viewScale: number;
  pixels: PixelSampler;
  onCursorColor: (color: Rgb | null) => void;
  textBounds: Map<string, Rect>;
}>;

function cursorOf(tool: EditorState["tool"]): string {
  if (tool === "select") return "default";
  if (tool === "text") return "text";
  return "crosshair";
}

export function EditorCanvas({
  image,
  state,
  latest,
  dispatch,
  viewScale,
  pixels,
  onCursorColor,
  textBounds,
}: EditorCanvasProps) {
  const ref = useRef<HTMLCanvasElement>(null);
  const drag = useRef<Drag | null>(null);
  const [renderer] = useState(() => new LayeredRenderer());
  const { doc, editingId, selectedId, selection } = state;
  // A shot shown smaller than its pixels is drawn at the size it is shown, which spares drawing
  // and the engine's scaling of every pixel of a large shot; a magnified one at its own pixels.
  const wanted = Math.min(1, viewScale * window.devicePixelRatio);
  // While the window is resized the canvas keeps its pixels and the page stretches them: a canvas
  // that would be too coarse grows at once (before the frame is painted) with headroom, one that
  // is finer than shown is kept; either takes the exact size once the scale has settled.
  const [resolution, setResolution] = useState(wanted);
  // A jump (the first layout, a zoom step) takes the size it needs; steps of a resize take headroom,
  // unless that would reach the shot's own pixels, which a canvas never exceeds: then the need.
  if (wanted > resolution) {
    const roomy = wanted * growthHeadroom;
    setResolution(wanted > resolution * jump || roomy >= 1 ? wanted : roomy);
  }
  useEffect(() => {
    if (wanted === resolution) return;
    const settled = setTimeout(() => setResolution(wanted), resolutionSettlesAfter);
    return () => clearTimeout(settled);
  }, [wanted, resolution]);
  const canvasWidth = Math.max(1, Math.round(doc.crop.width * resolution));
  const canvasHeight = Math.max(1, Math.round(doc.crop.height * resolution));

  useLayoutEffect(() => {
    const ctx = ref.current?.getContext("2d");
    if (!ctx) return;
    const input = { doc, image, textBounds, ui: { editingId, selectedId, selection }, viewScale, resolution };
    const d = drag.current;
    renderer.render(ctx, input, d && d.kind !== "marquee" ? d.id : null);
    const idle = setTimeout(() => renderer.release(), layersKeptFor);
    return () => clearTimeout(idle);
  }, [renderer, doc, image, editingId, selectedId, selection, textBounds, viewScale, resolution, canvasWidth, canvasHeight]);
  // The idle release above is cancelled with every unmount; the layers must not outlive the canvas.
  useEffect(() => () => renderer.release(), [renderer]);

  const toImage = (event: PointerEvent<HTMLCanvasElement>): Point => {
    const canvas = ref.current;
    const crop = latest().doc.crop;
    if (!canvas) return { x: 0, y: 0 };
    // The engine paints the canvas on whole device pixels, also when the layout puts it on a half
    // pixel (a centred canvas whose stage is an odd number of pixels wider): the pointer is read
    // against the pixels as shown, so a marquee covers the pixels it shows and no sliver more.
    const r = canvas.getBoundingClientRect();
    const snap = (v: number) => Math.round(v * window.devicePixelRatio) / window.devicePixelRatio;
    const left = snap(r.left);
    const top = snap(r.top);
    return {
      x: crop.x + (event.clientX - left) * (crop.width / (snap(r.right) - left)),
      y: crop.y + (event.clientY - top) * (crop.height / (snap(r.bottom) - top)),
    };
  };

  const onPointerDown = (event: PointerEvent<HTMLCanvasElement>) => {
    if (event.button !== 0) return;
    // The press ends a text being typed before anything else happens (its blur finishes it). Such
    // a press only ends the typing: were it to start editing the text again, the editor that has
    // just finished would stay in place.
    const wasEditing = latest().editingId !== null;
    if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
    const p = toImage(event);
    const s = latest();
    const endedEditing = wasEditing && s.editingId === null;
    const t = hitTolerance / viewScale;
    capturePointer(event);

    const selected = s.doc.marks.find((mark) => mark.id === s.selectedId);
    if (selected) {
      const radius = handleRadius / viewScale;
      const handle = markHandles(selected).find(([, at]) => Math.hypot(at.x - p.x, at.y - p.y) <= radius);
      if (handle) {
        dispatch({ type: "beginDrag" });
        drag.current = { kind: "resize", id: selected.id, handle: handle[0] };
        return;
      }
    }

    const hit = s.doc.marks.findLast((mark) => hitTest(mark, p, t, textBounds, s.doc.scale));
    if (hit) {
      if (hit.kind === "text" && !endedEditing && (hit.id === s.selectedId || event.detail >= 2)) {
        dispatch({ type: "startEditing", id: hit.id });
        return;
      }
      dispatch({ type: "select", id: hit.id });
      dispatch({ type: "beginDrag" });
      drag.current = { kind: "move", id: hit.id, last: p };
      return;
    }

    if (s.tool === "select") {
      drag.current = { kind: "marquee", start: p };
      dispatch({ type: "setSelection", rect: null });
      return;
    }

    const mark = createMark(s, p);
    if (!mark) return;
    const withMark = { ...s.doc, marks: [...s.doc.marks, mark] };
    if (mark.kind === "counter") {
      dispatch({ type: "commit", doc: withMark, selectedId: null });
    } else if (mark.kind === "text") {
      dispatch({ type: "commit", doc: withMark, selectedId: mark.id });
      dispatch({ type: "startEditing", id: mark.id });
    } else {
      dispatch({ type: "select", id: null });
      dispatch({ type: "beginDrag" });
      dispatch({ type: "preview", doc: withMark });
      drag.current = { kind: "create", id: mark.id, start: p };
    }
  };

  const onPointerMove = (event: PointerEvent<HTMLCanvasElement>) => {
    const p = toImage(event);
    onCursorColor(pixels.at(p.x, p.y));
    const d = drag.current;
    if (!d) return;
    const s = latest();
    // A command (a key, the menu) has ended the drag: the pointer moves nothing more until it is let go.
    if (d.kind !== "marquee" && s.dragBase === null) {
      drag.current = null;
      return;
    }
    switch (d.kind) {
      case "marquee":
        dispatch({ type: "setSelection", rect: rectFromPoints(d.start, p) });
        return;
      case "create":
        dispatch({ type: "preview", doc: replaceMark(s.doc, d.id, (mark) => extendNewMark(mark, d.start, p, event.shiftKey)) });
        return;
      case "move": {
        const dx = p.x - d.last.x;
        const dy = p.y - d.last.y;
        d.last = p;
        dispatch({ type: "preview", doc: replaceMark(s.doc, d.id, (mark) => moveMark(mark, dx, dy)) });
        return;
      }
      case "resize":
        dispatch({ type: "preview", doc: replaceMark(s.doc, d.id, (mark) => resizeMark(mark, d.handle, p)) });
        return;
    }
  };

  const onPointerEnd = () => {
    const d = drag.current;
    drag.current = null;
    if (!d || d.kind === "marquee") {
      const marquee = latest().selection;
      if (marquee && (marquee.width < smallestMarquee || marquee.height < smallestMarquee)) {
        dispatch({ type: "setSelection", rect: null });
      }
      return;
    }
    if (latest().dragBase === null) return;
    if (d.kind === "create") {
      const s = latest();
      const mark = s.doc.marks.find((m) => m.id === d.id);
      if (mark && isTooSmall(mark)) {
        if (s.dragBase) dispatch({ type: "preview", doc: s.dragBase });
      } else if (mark) {
        dispatch({ type: "select", id: mark.id });
      }
    }
    dispatch({ type: "endDrag" });
  };

  return (
    <canvas
      ref={ref}
      className="canvas"
      width={canvasWidth}
      height={canvasHeight}
      style={{
        width: doc.crop.width * viewScale,
        height: doc.crop.height * viewScale,
        cursor: cursorOf(state.tool),
      }}
      onPointerDown={onPointerDown}
      // The focus stays where the press put it: an inline editor opened by the press keeps it.
      onMouseDown={(event) => event.preventDefault()}
      onPointerMove={onPointerMove}
      {...dragEnds(onPointerEnd, onPointerEnd)}
      onPointerLeave={() => onCursorColor(null)}
    />
  );
}

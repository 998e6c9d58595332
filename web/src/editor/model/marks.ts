import { unexpectedCase } from "../../common/unexpectedCase";
import { rectFromPoints, snapTo45, squareEnd } from "./geometry";
import type { Doc, EditorState, Mark, Point, ToolStyle } from "./types";

// Lives as long as the page, so ids stay unique across the shots one page shows.
let markCounter = 0;

export function newMarkId(): string {
  markCounter += 1;
  return "s" + Date.now().toString(36) + markCounter.toString(36);
}

export function nextCounterValue(doc: Doc): number {
  let highest = 0;
  for (const mark of doc.marks) {
    if (mark.kind === "counter") highest = Math.max(highest, mark.value);
  }
  return highest + 1;
}

export function createMark(state: EditorState, p: Point): Mark | null {
  const { style, tool } = state;
  const area = { x: p.x, y: p.y, width: 0, height: 0 };
  switch (tool) {
    case "select":
      return null;
    case "arrow":
      return {
        id: newMarkId(),
        kind: "arrow",
        from: p,
        to: p,
        color: style.color,
        size: style.size,
        arrowStyle: style.arrowStyle,
      };
    case "line":
      return {
        id: newMarkId(),
        kind: "line",
        from: p,
        to: p,
        color: style.color,
        size: style.size,
        dashed: style.dashed,
      };
    case "rect":
    case "oval":
      return {
        id: newMarkId(),
        kind: tool,
        rect: area,
        color: style.color,
        size: style.size,
        fill: style.fill,
      };
    case "freehand":
      return { id: newMarkId(), kind: "freehand", points: [p], color: style.color, size: style.size };
    case "highlight":
      return {
        id: newMarkId(),
        kind: "highlight",
        rect: area,
        color: style.highlightColor,
        size: style.size,
      };
    case "conceal":
      return { id: newMarkId(), kind: "conceal", rect: area, mode: style.concealMode };
    case "spotlight":
      return { id: newMarkId(), kind: "spotlight", rect: area };
    case "counter":
      return {
        id: newMarkId(),
        kind: "counter",
        center: p,
        color: style.color,
        size: style.size,
        value: nextCounterValue(state.doc),
      };
    case "text":
      return {
        id: newMarkId(),
        kind: "text",
        origin: p,
        text: "",
        color: style.color,
        size: style.fontSize,
        textStyle: style.textStyle,
      };
    default:
      return unexpectedCase(tool);
  }
}

export function extendNewMark(mark: Mark, start: Point, p: Point, shift: boolean): Mark {
  switch (mark.kind) {
    case "arrow":
    case "line":
      return { ...mark, to: shift ? snapTo45(start, p) : p };
    case "freehand":
      return { ...mark, points: [...mark.points, p] };
    case "rect":
    case "oval":
    case "highlight":
    case "conceal":
    case "spotlight":
      return { ...mark, rect: rectFromPoints(start, shift ? squareEnd(start, p) : p) };
    case "counter":
    case "text":
      return mark;
    default:
      return unexpectedCase(mark);
  }
}

const smallestMark = 3;

export function isTooSmall(mark: Mark): boolean {
  switch (mark.kind) {
    case "arrow":
    case "line":
      return Math.hypot(mark.to.x - mark.from.x, mark.to.y - mark.from.y) < smallestMark;
    case "freehand":
      return mark.points.length < 2;
    case "rect":
    case "oval":
    case "highlight":
    case "conceal":
    case "spotlight":
      return mark.rect.width < smallestMark || mark.rect.height < smallestMark;
    case "counter":
    case "text":
      return false;
    default:
      return unexpectedCase(mark);
  }
}

// A key that is missing or null in the change leaves the mark's own value.
function pick<T>(value: T | null | undefined, own: T): T {
  return value ?? own;
}

export function applyStyleToMark(mark: Mark, change: Partial<ToolStyle>): Mark {
  switch (mark.kind) {
    case "arrow":
      return {
        ...mark,
        arrowStyle: pick(change.arrowStyle, mark.arrowStyle),
        color: pick(change.color, mark.color),
        size: pick(change.size, mark.size),
      };
    case "line":
      return {
        ...mark,
        color: pick(change.color, mark.color),
        dashed: pick(change.dashed, mark.dashed),
        size: pick(change.size, mark.size),
      };
    case "rect":
    case "oval":
      return {
        ...mark,
        color: pick(change.color, mark.color),
        fill: pick(change.fill, mark.fill),
        size: pick(change.size, mark.size),
      };
    case "freehand":
    case "counter":
      return { ...mark, color: pick(change.color, mark.color), size: pick(change.size, mark.size) };
    case "highlight":
      return { ...mark, color: pick(change.highlightColor, mark.color) };
    case "conceal":
      return { ...mark, mode: pick(change.concealMode, mark.mode) };
    case "text":
      return {
        ...mark,
        color: pick(change.color, mark.color),
        size: pick(change.fontSize, mark.size),
        textStyle: pick(change.textStyle, mark.textStyle),
      };
    case "spotlight":
      return mark;
    default:
      return unexpectedCase(mark);
  }
}

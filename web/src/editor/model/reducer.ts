import { unexpectedCase } from "../../common/unexpectedCase";
import { moveMark, pixelRegion } from "./geometry";
import { applyStyleToMark } from "./marks";
import type { Doc, EditorAction, EditorState, Mark, ToolStyle } from "./types";

export const historyLimit = 100;

export const defaultStyle: ToolStyle = {
  arrowStyle: "solid",
  color: "#e5383b",
  concealMode: "pixelate",
  dashed: false,
  fill: "outline",
  fontSize: 20,
  highlightColor: "#ffe74c",
  size: 4,
  textStyle: "plain",
};

export function emptyDoc(width: number, height: number, scale: number): Doc {
  return { width, height, scale, crop: { x: 0, y: 0, width, height }, marks: [] };
}

export function initialEditorState(doc: Doc): EditorState {
  return {
    doc,
    dragBase: null,
    editingId: null,
    future: [],
    past: [],
    selectedId: null,
    selection: null,
    style: defaultStyle,
    tool: "select",
  };
}

// Returns the state itself when no key actually changes, so callers can compare by identity.
function update(state: EditorState, changes: Partial<EditorState>): EditorState {
  for (const key of Object.keys(changes) as (keyof EditorState)[]) {
    if (!Object.is(state[key], changes[key])) return { ...state, ...changes };
  }
  return state;
}

function appendToPast(past: readonly Doc[], doc: Doc): readonly Doc[] {
  const next = [...past, doc];
  return next.length > historyLimit ? next.slice(next.length - historyLimit) : next;
}

export function pushHistory(state: EditorState, doc: Doc): EditorState {
  return { ...state, doc, past: appendToPast(state.past, state.doc), future: [] };
}

function withMarks(doc: Doc, marks: readonly Mark[]): Doc {
  return { ...doc, marks };
}

// The document with the mark of this id replaced; every other mark stays the same object.
export function replaceMark(doc: Doc, id: string, replace: (mark: Mark) => Mark): Doc {
  return withMarks(
    doc,
    doc.marks.map((mark) => (mark.id === id ? replace(mark) : mark)),
  );
}

// Marks that are the same objects, or copies with the same fields (their geometry shared).
function sameMarks(a: Doc, b: Doc): boolean {
  if (a === b) return true;
  if (a.crop !== b.crop || a.marks.length !== b.marks.length) return false;
  return a.marks.every((mark, i) => {
    const other = b.marks[i] as Mark;
    if (mark === other) return true;
    const keys = Object.keys(mark) as (keyof Mark)[];
    return keys.length === Object.keys(other).length && keys.every((key) => Object.is(mark[key], other[key]));
  });
}

function findMark(doc: Doc, id: string | null): Mark | undefined {
  return id === null ? undefined : doc.marks.find((mark) => mark.id === id);
}

// A copy is named after its original and the history length; once the history is full that
// length stops growing, so count on until the id is free in this document.
function copyId(doc: Doc, original: string, historyLength: number): string {
  const taken = new Set(doc.marks.map((mark) => mark.id));
  let n = historyLength;
  while (taken.has(`${original}-${n}`)) n += 1;
  return `${original}-${n}`;
}

const styleKeys = Object.keys(defaultStyle) as readonly (keyof ToolStyle)[];

// Only the style's own keys are taken: a change is a partial style, whatever else it carries.
function mergeStyle(style: ToolStyle, change: Partial<ToolStyle>): ToolStyle {
  let next = style;
  for (const key of styleKeys) {
    if (!Object.hasOwn(change, key)) continue;
    const value = change[key];
    if (value === undefined || value === null || Object.is(value, style[key])) continue;
    next = { ...next, [key]: value };
  }
  return next;
}

// The steps of a drag itself; a colour tried out runs as a drag too.
const dragSteps: ReadonlySet<EditorAction["type"]> = new Set(["beginDrag", "preview", "endDrag", "previewStyle"]);

// A drag's history entry is made when it ends, from the document it began on. Any other action
// that changes the document (a key, a menu command, a button) therefore ends a running drag first,
// as a step of its own; the canvas then sees the drag gone, and its pointer moves nothing more
// until it is let go. Were the action to change the document under the drag instead, the drag's
// end would record its beginning after the action's step, and undo would step back and forth
// through places the marks never were. An action that would change nothing leaves the drag running.
export function editorReducer(state: EditorState, action: EditorAction): EditorState {
  if (state.dragBase === null || dragSteps.has(action.type)) return reduce(state, action);
  const ended = reduce(state, { type: "endDrag" });
  const afterEnd = reduce(ended, action);
  const underDrag = reduce(state, action);
  return changesDocument(ended, afterEnd) || changesDocument(state, underDrag) ? afterEnd : underDrag;
}

function changesDocument(before: EditorState, after: EditorState): boolean {
  return after.doc !== before.doc || after.past !== before.past || after.future !== before.future;
}

function reduce(state: EditorState, action: EditorAction): EditorState {
  switch (action.type) {
    case "setTool": {
      const marks = state.doc.marks.filter((mark) => !(mark.kind === "text" && mark.text === ""));
      const doc = marks.length === state.doc.marks.length ? state.doc : withMarks(state.doc, marks);
      return update(state, {
        tool: action.tool,
        editingId: null,
        selectedId: null,
        selection: null,
        doc,
      });
    }
    case "setStyle": {
      const style = mergeStyle(state.style, action.style);
      const selected = findMark(state.doc, state.selectedId);
      if (!selected) return update(state, { style });
      const doc = replaceMark(state.doc, selected.id, (mark) => applyStyleToMark(mark, action.style));
      return { ...pushHistory(state, doc), style };
    }
    // A style tried out without a history entry: it begins a drag of its own, so that the endDrag
    // that settles it records one step from the document before the first try. A try that brings
    // the marks back to that document gives back that very document, so that a chooser ending on
    // the colour it began with (a cancelled one reports that colour again) records nothing.
    case "previewStyle": {
      const style = mergeStyle(state.style, action.style);
      const base = state.dragBase ?? state.doc;
      const selected = findMark(state.doc, state.selectedId);
      const tried = selected ? replaceMark(state.doc, selected.id, (mark) => applyStyleToMark(mark, action.style)) : state.doc;
      const doc = sameMarks(tried, base) ? base : tried;
      return update(state, { style, doc, dragBase: base });
    }
    case "commit": {
      const next = pushHistory(state, action.doc);
      return action.selectedId === undefined ? next : { ...next, selectedId: action.selectedId };
    }
    case "beginDrag": {
      // A colour tried out and never settled (its chooser closed without a choice) is kept as a step.
      const settled = reduce(state, { type: "endDrag" });
      return update(settled, { dragBase: settled.doc });
    }
    case "preview":
      return update(state, { doc: action.doc });
    case "endDrag": {
      if (state.dragBase === null || state.dragBase === state.doc) {
        return update(state, { dragBase: null });
      }
      return { ...state, past: appendToPast(state.past, state.dragBase), future: [], dragBase: null };
    }
    case "undo": {
      const previous = state.past[state.past.length - 1];
      if (!previous) return state;
      return {
        ...state,
        doc: previous,
        past: state.past.slice(0, -1),
        future: [state.doc, ...state.future],
        selectedId: null,
        editingId: null,
      };
    }
    case "redo": {
      const next = state.future[0];
      if (!next) return state;
      return {
        ...state,
        doc: next,
        past: [...state.past, state.doc],
        future: state.future.slice(1),
        selectedId: null,
        editingId: null,
      };
    }
    case "select":
      return update(state, { selectedId: action.id, selection: null });
    case "setSelection":
      return update(state, { selection: action.rect, selectedId: null });
    case "crop": {
      if (state.selection === null) return state;
      const r = pixelRegion(state.selection, state.doc.crop);
      const cleared = update(state, { selection: null });
      const crop = state.doc.crop;
      const same =
        r !== null && r.x === crop.x && r.y === crop.y && r.width === crop.width && r.height === crop.height;
      if (r === null || same) return cleared;
      return pushHistory(cleared, { ...state.doc, crop: r });
    }
    case "resetCrop": {
      const { width, height } = state.doc;
      return pushHistory(state, { ...state.doc, crop: { x: 0, y: 0, width, height } });
    }
    case "deleteSelected": {
      const selected = findMark(state.doc, state.selectedId);
      if (!selected) return state;
      const doc = withMarks(
        state.doc,
        state.doc.marks.filter((mark) => mark !== selected),
      );
      return { ...pushHistory(state, doc), selectedId: null, editingId: null };
    }
    case "duplicateSelected": {
      const selected = findMark(state.doc, state.selectedId);
      if (!selected) return state;
      const id = copyId(state.doc, selected.id, state.past.length);
      const copy = { ...moveMark(selected, action.offset, action.offset), id };
      const doc = withMarks(state.doc, [...state.doc.marks, copy]);
      return { ...pushHistory(state, doc), selectedId: id };
    }
    case "nudge": {
      const selected = findMark(state.doc, state.selectedId);
      if (!selected) return state;
      const doc = replaceMark(state.doc, selected.id, (mark) => moveMark(mark, action.dx, action.dy));
      return pushHistory(state, doc);
    }
    case "startEditing":
      return update(state, { editingId: action.id, selectedId: action.id });
    case "finishEditing": {
      const editing = findMark(state.doc, state.editingId);
      if (!editing) return update(state, { editingId: null });
      // Unicode white space, line breaks included (U+0085 is one, U+FEFF is not); leading blanks
      // are meant.
      const text = action.text.replace(/\p{White_Space}+$/u, "");
      if (text === "") {
        const doc = withMarks(
          state.doc,
          state.doc.marks.filter((mark) => mark !== editing),
        );
        return { ...state, doc, selectedId: null, editingId: null };
      }
      const doc =
        editing.kind === "text" && editing.text !== text
          ? replaceMark(state.doc, editing.id, () => ({ ...editing, text }))
          : state.doc;
      return update(state, { doc, selectedId: editing.id, editingId: null });
    }
    default: {
      const unknown: { type: never } = action;
      return unexpectedCase(unknown.type);
    }
  }
}

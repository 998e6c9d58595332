import { describe, expect, it } from "vitest";
import { moveMark } from "./geometry";
import { createMark, extendNewMark, nextCounterValue } from "./marks";
import { editorReducer, emptyDoc, historyLimit, initialEditorState } from "./reducer";
import type { Doc, EditorAction, EditorState, Mark, Rect, Tool, ToolStyle } from "./types";

const rect = (x: number, y: number, width: number, height: number): Rect => ({ x, y, width, height });

function deepFreeze<T>(value: T): T {
  if (value !== null && typeof value === "object" && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const inner of Object.values(value)) deepFreeze(inner);
  }
  return value;
}

function run(state: EditorState, ...actions: EditorAction[]): EditorState {
  return actions.reduce(editorReducer, state);
}

function addMark(state: EditorState, mark: Mark): Doc {
  return { ...state.doc, marks: [...state.doc.marks, mark] };
}

const start = () => initialEditorState(emptyDoc(100, 100, 1));
const box = (id: string, r = rect(10, 10, 20, 20)): Mark => ({
  id,
  kind: "rect",
  rect: r,
  color: "#e5383b",
  size: 4,
  fill: "outline",
});
const label = (id: string, text: string): Mark => ({
  id,
  kind: "text",
  origin: { x: 5, y: 5 },
  text,
  color: "#e5383b",
  size: 20,
  textStyle: "plain",
});

function withMarks(...marks: Mark[]): EditorState {
  return run(start(), { type: "commit", doc: { ...start().doc, marks } });
}

// A small deterministic generator, so that a failing sequence can be replayed from its seed.
function random(seed: number): () => number {
  let t = seed >>> 0;
  return () => {
    t = (t + 0x6d2b79f5) >>> 0;
    let r = Math.imul(t ^ (t >>> 15), 1 | t);
    r ^= r + Math.imul(r ^ (r >>> 7), 61 | r);
    return ((r ^ (r >>> 14)) >>> 0) / 4294967296;
  };
}

const tools: Tool[] = ["select", "arrow", "text", "rect", "oval", "line", "freehand", "highlight", "conceal", "spotlight", "counter"];

function randomAction(state: EditorState, next: () => number): EditorAction {
  const pick = <T,>(items: readonly T[]): T => items[Math.floor(next() * items.length)] as T;
  const point = () => ({ x: next() * 120 - 10, y: next() * 120 - 10 });
  const someId = () => (state.doc.marks.length > 0 && next() < 0.8 ? pick(state.doc.marks).id : "missing");
  const movedDoc = (): Doc => {
    const target = state.doc.marks.length > 0 ? pick(state.doc.marks) : undefined;
    if (!target) return state.doc;
    return { ...state.doc, marks: state.doc.marks.map((m) => (m === target ? moveMark(m, 3, -2) : m)) };
  };
  const choices: (() => EditorAction)[] = [
    () => ({ type: "setTool", tool: pick(tools) }),
    () => ({ type: "setStyle", style: pick([{ color: "#3a86ff" }, { size: 10 }, { fontSize: 28 }, { highlightColor: "#9ad7ff" }, { concealMode: "blur" }, {}]) }),
    () => {
      const at = point();
      const mark = createMark({ ...state, tool: pick(tools.slice(1)) }, at);
      if (!mark) return { type: "undo" };
      return { type: "commit", doc: addMark(state, extendNewMark(mark, at, point(), next() < 0.5)), selectedId: next() < 0.5 ? mark.id : undefined };
    },
    () => ({ type: "previewStyle", style: pick([{ color: "#123456" }, { size: 6 }]) }),
    () => ({ type: "beginDrag" }),
    () => ({ type: "preview", doc: next() < 0.3 && state.dragBase ? state.dragBase : movedDoc() }),
    () => ({ type: "endDrag" }),
    () => ({ type: "undo" }),
    () => ({ type: "redo" }),
    () => ({ type: "select", id: next() < 0.2 ? null : someId() }),
    () => ({ type: "setSelection", rect: next() < 0.2 ? null : rect(next() * 100, next() * 100, next() * 60, next() * 60) }),
    () => ({ type: "crop" }),
    () => ({ type: "resetCrop" }),
    () => ({ type: "deleteSelected" }),
    () => ({ type: "duplicateSelected", offset: 12 }),
    () => ({ type: "nudge", dx: pick([-10, -1, 1, 10]), dy: pick([-1, 0, 1]) }),
    () => ({ type: "startEditing", id: someId() }),
    () => ({ type: "finishEditing", text: pick(["", "  Hallo \n", "\n\n", "Welt"]) }),
  ];
  return pick(choices)();
}

// The cases the reducer must answer with the very same state object.
function doesNotApply(state: EditorState, action: EditorAction): boolean {
  const has = (id: string | null) => id !== null && state.doc.marks.some((m) => m.id === id);
  switch (action.type) {
    case "undo":
      return state.past.length === 0 && state.dragBase === null;
    case "redo":
      return state.future.length === 0 && state.dragBase === null;
    case "crop":
      return state.selection === null;
    case "deleteSelected":
    case "duplicateSelected":
    case "nudge":
      return !has(state.selectedId);
    case "finishEditing":
      return state.editingId === null;
    case "endDrag":
      return state.dragBase === null;
    case "setStyle":
      return Object.keys(action.style).length === 0 && !has(state.selectedId);
    default:
      return false;
  }
}

describe("editorReducer over random action sequences", () => {
  it.each(Array.from({ length: 24 }, (_, i) => i + 1))("seed %i", (seed) => {
    const next = random(seed);
    // Even seeds start near a full history, so that the cap is reached along the way.
    let state = deepFreeze(seed % 2 === 0 ? run(start(), ...Array.from({ length: 97 }, () => ({ type: "resetCrop" }) as const)) : start());
    for (let step = 0; step < 400; step++) {
      const action = deepFreeze(randomAction(state, next));
      const before = JSON.stringify(state);
      const after = deepFreeze(editorReducer(state, action));
      expect(JSON.stringify(state), `step ${step} ${action.type}`).toBe(before);
      expect(after.past.length + after.future.length).toBeLessThanOrEqual(historyLimit);
      if (doesNotApply(state, action)) expect(after, `step ${step} ${action.type}`).toBe(state);

      // Unchanged marks are shared: at most one mark object per step is new.
      const known = new Set<Mark>([state.doc, state.dragBase, ...state.past, ...state.future, "doc" in action ? action.doc : null].flatMap((d) => (d ? d.marks : [])));
      expect(after.doc.marks.filter((m) => !known.has(m)).length, `step ${step} ${action.type}`).toBeLessThanOrEqual(1);

      const ids = after.doc.marks.map((m) => m.id);
      expect(new Set(ids).size, `step ${step} ${action.type}`).toBe(ids.length);
      state = after;
    }
  });
});

describe("editorReducer history", () => {
  it("keeps the last 100 documents, and undo and redo stay within them", () => {
    const docs: Doc[] = [];
    let state = start();
    for (let i = 0; i < 101; i++) {
      state = editorReducer(state, { type: "commit", doc: addMark(state, box(`m${i}`)) });
      docs.push(state.doc);
    }
    expect(state.past).toHaveLength(100);
    expect(state.past[0]).toBe(docs[0]);
    expect(state.past[99]).toBe(docs[99]);
    for (const type of ["undo", "undo", "redo", "undo", "redo", "redo", "redo"] as const) {
      state = editorReducer(state, { type });
      expect(state.past.length + state.future.length).toBeLessThanOrEqual(100);
    }
    expect(state.doc).toBe(docs[100]);
  });

  it("undo keeps the tool, the style and the marquee but drops the selected mark", () => {
    let state = run(withMarks(box("a")), { type: "setTool", tool: "rect" }, { type: "setStyle", style: { size: 10 } });
    state = run(state, { type: "commit", doc: addMark(state, box("b")), selectedId: "b" }, { type: "setSelection", rect: rect(1, 1, 5, 5) });
    state = { ...state, selectedId: "b", editingId: "b" };
    const undone = editorReducer(state, { type: "undo" });
    expect(undone).toMatchObject({ tool: "rect", selection: rect(1, 1, 5, 5), selectedId: null, editingId: null });
    expect(undone.style.size).toBe(10);
    expect(undone.doc.marks.map((m) => m.id)).toEqual(["a"]);
    expect(editorReducer(undone, { type: "redo" }).doc).toBe(state.doc);
  });

  it.each<[string, (s: EditorState) => EditorAction[], number]>([
    ["a press without movement", () => [{ type: "beginDrag" }, { type: "endDrag" }], 0],
    ["a drag that comes back to where it began", (s) => [{ type: "beginDrag" }, { type: "preview", doc: addMark(s, box("x")) }, { type: "preview", doc: s.doc }, { type: "endDrag" }], 0],
    ["a drag with previews", (s) => [{ type: "beginDrag" }, { type: "preview", doc: addMark(s, box("x")) }, { type: "preview", doc: addMark(s, box("y")) }, { type: "endDrag" }], 1],
  ])("%s records %i entries", (_name, actions, entries) => {
    const before = withMarks(box("a"));
    const after = run(before, ...actions(before));
    expect(after.past.length - before.past.length).toBe(entries);
    expect(after.dragBase).toBeNull();
    if (entries === 1) expect(editorReducer(after, { type: "undo" }).doc).toBe(before.doc);
  });

  it("undo during a drag ends the drag first, as one step that undo takes back and redo brings again", () => {
    const before = withMarks(box("a"));
    const moved = { ...before.doc, marks: [moveMark(before.doc.marks[0]!, 30, 0)] };
    // The release after the undo ends nothing more.
    const undone = run(before, { type: "beginDrag" }, { type: "preview", doc: moved }, { type: "undo" }, { type: "endDrag" });
    expect(undone.doc).toBe(before.doc);
    expect(undone.dragBase).toBeNull();
    expect(undone.past).toHaveLength(before.past.length);
    const redone = editorReducer(undone, { type: "redo" });
    expect(redone.doc).toBe(moved);
    expect(editorReducer(redone, { type: "undo" }).doc).toBe(before.doc);
  });

  it("redo during a drag that changed nothing yet ends it and redoes; after a change the drag is the newest step", () => {
    const drawn = withMarks(box("a"));
    const before = run(run(drawn, { type: "commit", doc: addMark(drawn, box("b")) }), { type: "undo" });
    const still = run(before, { type: "beginDrag" }, { type: "redo" });
    expect(still.dragBase).toBeNull();
    expect(still.doc.marks.map((m) => m.id)).toEqual(["a", "b"]);
    const moved = { ...before.doc, marks: [moveMark(before.doc.marks[0]!, 30, 0)] };
    const dragged = run(before, { type: "beginDrag" }, { type: "preview", doc: moved }, { type: "redo" }, { type: "endDrag" });
    expect(dragged.doc).toBe(moved);
    expect(dragged.past).toHaveLength(before.past.length + 1);
    expect(editorReducer(dragged, { type: "undo" }).doc).toBe(before.doc);
  });

  // The keys and commands of the window that change the document, pressed in the middle of a move.
  it.each<[string, EditorAction, string[]]>([
    ["an arrow key's nudge", { type: "nudge", dx: 1, dy: 0 }, ["a@51"]],
    ["Delete", { type: "deleteSelected" }, []],
    ["Ctrl+D's copy", { type: "duplicateSelected", offset: 12 }, ["a@50", "a-2@62"]],
    ["a colour from the palette", { type: "setStyle", style: { color: "#3a86ff" } }, ["a@50"]],
    ["resetting the crop", { type: "resetCrop" }, ["a@50"]],
    ["a commit", { type: "commit", doc: { ...start().doc, marks: [] } }, []],
  ])("%s during a move ends the move first, as its own step before the action's", (_name, action, marks) => {
    const drawn = withMarks(box("a"));
    const before: EditorState = { ...drawn, selectedId: "a" };
    const moved = { ...before.doc, marks: [moveMark(before.doc.marks[0]!, 40, 0)] };
    const during = run(before, { type: "beginDrag" }, { type: "preview", doc: moved }, action);
    expect(during.dragBase).toBeNull();
    const where = (doc: Doc) => doc.marks.map((m) => `${m.id}@${"rect" in m ? m.rect.x : "?"}`);
    expect(where(during.doc)).toEqual(marks);
    // The release that follows ends nothing more.
    const released = editorReducer(during, { type: "endDrag" });
    expect(released).toBe(during);
    const once = editorReducer(released, { type: "undo" });
    expect(once.doc).toBe(moved);
    const twice = editorReducer(once, { type: "undo" });
    expect(twice.doc).toBe(before.doc);
    expect(editorReducer(twice, { type: "undo" }).doc.marks).toEqual([]);
    expect(where(run(twice, { type: "redo" }, { type: "redo" }).doc)).toEqual(marks);
  });

  it.each<[string, EditorAction]>([
    ["Delete", { type: "deleteSelected" }],
    ["Ctrl+D", { type: "duplicateSelected", offset: 12 }],
    ["an arrow key", { type: "nudge", dx: 1, dy: 0 }],
    ["Enter without a marquee", { type: "crop" }],
  ])("%s with nothing to act on leaves a drag that draws a new mark running", (_name, action) => {
    const before = withMarks(box("a"));
    const drawing = run(before, { type: "beginDrag" }, { type: "preview", doc: addMark(before, box("b")) });
    expect(editorReducer(drawing, action)).toBe(drawing);
  });

  it("a colour tried out several times and then settled is one step back to the colour before", () => {
    const before: EditorState = { ...withMarks(box("a")), selectedId: "a" };
    let state = before;
    for (const color of ["#101010", "#202020", "#303030"]) state = editorReducer(state, { type: "previewStyle", style: { color } });
    expect(state.past).toHaveLength(before.past.length);
    state = editorReducer(state, { type: "endDrag" });
    expect(state.doc.marks[0]).toMatchObject({ color: "#303030" });
    expect(state.style.color).toBe("#303030");
    expect(state.past).toHaveLength(before.past.length + 1);
    expect(editorReducer(state, { type: "undo" }).doc).toBe(before.doc);
    // One never settled is a step of its own once the next drag begins.
    const tried = editorReducer(before, { type: "previewStyle", style: { color: "#404040" } });
    const next = run(tried, { type: "beginDrag" }, { type: "endDrag" });
    expect(next.past).toHaveLength(before.past.length + 1);
    expect(editorReducer(next, { type: "undo" }).doc).toBe(before.doc);
  });

  it("a colour tried out and brought back to the one before records nothing when settled", () => {
    const before: EditorState = { ...withMarks(box("a")), selectedId: "a" };
    const tried = run(before, ...["#101010", "#202020", "#e5383b"].map((color) => ({ type: "previewStyle", style: { color } }) as const));
    expect(tried.doc).toBe(before.doc);
    const settled = editorReducer(tried, { type: "endDrag" });
    expect(settled.past).toBe(before.past);
    expect(settled.doc).toBe(before.doc);
  });

  it("keeps the redo list while previewing, and empties it at the end of a drag", () => {
    const undone = run(withMarks(box("a")), { type: "undo" });
    const dragging = run(undone, { type: "beginDrag" }, { type: "preview", doc: addMark(undone, box("x")) });
    expect(dragging.future).toHaveLength(1);
    expect(editorReducer(dragging, { type: "endDrag" }).future).toHaveLength(0);
  });

  it("lets undo after typing a new text return to the document before it, and redo bring it back typed", () => {
    const before = withMarks(box("a"));
    const typed = run(
      before,
      { type: "commit", doc: addMark(before, label("t", "")), selectedId: "t" },
      { type: "startEditing", id: "t" },
      { type: "finishEditing", text: "Hallo" },
    );
    expect(typed.past).toHaveLength(before.past.length + 1);
    const undone = editorReducer(typed, { type: "undo" });
    expect(undone.doc).toBe(before.doc);
    const redone = editorReducer(undone, { type: "redo" });
    expect(redone.doc.marks[1]).toMatchObject({ text: "Hallo" });
  });
});

describe("editorReducer actions", () => {
  it.each<[string, Rect, Rect, boolean]>([
    ["inside the crop", rect(10.2, 5.5, 20.4, 10), rect(10, 5, 21, 11), true],
    ["only touching its edge", rect(100, 20, 30, 30), rect(0, 0, 100, 100), false],
    ["reaching beyond it", rect(80.5, -20, 50, 40), rect(80, 0, 20, 20), true],
  ])("crop with a marquee %s", (_name, marquee, crop, entry) => {
    const before = run(start(), { type: "setSelection", rect: marquee });
    const after = editorReducer(before, { type: "crop" });
    expect(after.doc.crop).toEqual(crop);
    expect(after.selection).toBeNull();
    expect(after.past).toHaveLength(entry ? 1 : 0);
  });

  it("crop tests the overlap before rounding, so a marquee outside the restored crop changes nothing", () => {
    let state = run(start(), { type: "setSelection", rect: rect(0, 0, 50, 100) }, { type: "crop" }, { type: "resetCrop" });
    state = run(state, { type: "setSelection", rect: rect(60.5, 10, 20, 20) }, { type: "undo" });
    expect(state.doc.crop).toEqual(rect(0, 0, 50, 100));
    expect(state.selection).toEqual(rect(60.5, 10, 20, 20));
    const after = editorReducer(state, { type: "crop" });
    expect(after.doc.crop).toEqual(rect(0, 0, 50, 100));
    expect(after.past).toBe(state.past);
    expect(after.selection).toBeNull();
  });

  it("records resetting the crop even when nothing is cropped", () => {
    const after = editorReducer(start(), { type: "resetCrop" });
    expect(after.past).toHaveLength(1);
    expect(after.doc.crop).toEqual(rect(0, 0, 100, 100));
  });

  it.each<[string, string, string | null]>([
    ["keeps leading blanks and drops trailing white space", "  Hallo \n\n", "  Hallo"],
    ["keeps inner line breaks", "Hallo\nWelt\u00a0\t", "Hallo\nWelt"],
    ["removes the mark when only white space is left", " \n \n", null],
    ["drops a trailing next-line and line separator", "Hallo\u0085\u2028\u3000", "Hallo"],
    ["keeps a trailing zero-width no-break space, which is no white space", "Hallo\ufeff", "Hallo\ufeff"],
  ])("finishEditing %s", (_name, typed, stored) => {
    const before = run(withMarks(box("a"), label("t", "alt")), { type: "startEditing", id: "t" });
    const after = editorReducer(before, { type: "finishEditing", text: typed });
    expect(after.past).toBe(before.past);
    expect(after.editingId).toBeNull();
    const mark = after.doc.marks.find((m) => m.id === "t");
    if (stored === null) {
      expect(mark).toBeUndefined();
      expect(after.selectedId).toBeNull();
    } else {
      expect(mark).toMatchObject({ text: stored });
      expect(after.selectedId).toBe("t");
    }
    expect(after.doc.marks[0]).toBe(before.doc.marks[0]);
  });

  it("finishEditing after editing has ended changes nothing", () => {
    const state = withMarks(label("t", "alt"));
    expect(editorReducer(state, { type: "finishEditing", text: "" })).toBe(state);
  });

  it.each<[string, Mark | null, Partial<ToolStyle>, Record<string, unknown> | null]>([
    ["colour of a selected rect", box("a"), { color: "#3a86ff" }, { color: "#3a86ff" }],
    ["font size of a selected text", label("t", "x"), { fontSize: 40 }, { size: 40 }],
    ["highlight colour of a selected highlight", { id: "h", kind: "highlight", rect: rect(0, 0, 9, 9), color: "#ffe74c", size: 4 }, { highlightColor: "#9ad7ff", color: "#111111" }, { color: "#9ad7ff" }],
    ["nothing of a selected spotlight", { id: "s", kind: "spotlight", rect: rect(0, 0, 9, 9) }, { color: "#3a86ff" }, {}],
    ["the style only, with nothing selected", null, { color: "#3a86ff" }, null],
  ])("setStyle changes the %s", (_name, mark, style, changed) => {
    const base = mark ? run(withMarks(mark), { type: "select", id: mark.id }) : withMarks(box("a"));
    const after = editorReducer(base, { type: "setStyle", style });
    expect(after.style).toMatchObject(style);
    expect(after.past.length - base.past.length).toBe(changed === null ? 0 : 1);
    if (mark && changed) expect(after.doc.marks[0]).toMatchObject(changed);
  });

  it("setStyle takes only the style's own keys", () => {
    const base = run(withMarks(box("a")), { type: "select", id: "a" });
    const change = { color: "#3a86ff", kind: "oval", id: "x", rect: rect(0, 0, 1, 1), toString: 1 } as Partial<ToolStyle>;
    const after = editorReducer(base, { type: "setStyle", style: change });
    expect(Object.keys(after.style).sort()).toEqual(Object.keys(base.style).sort());
    expect(after.style.color).toBe("#3a86ff");
    expect(after.doc.marks[0]).toEqual({ ...base.doc.marks[0], color: "#3a86ff" });
    const ignored = editorReducer(base, { type: "setStyle", style: { kind: "oval" } as Partial<ToolStyle> });
    expect(ignored.style).toBe(base.style);
  });

  it("setTool drops empty texts and clears the selection, keeping the document when there are none", () => {
    const withEmpty = run(withMarks(box("a"), label("t", "")), { type: "startEditing", id: "t" });
    const after = editorReducer(withEmpty, { type: "setTool", tool: "arrow" });
    expect(after.doc.marks.map((m) => m.id)).toEqual(["a"]);
    expect(after).toMatchObject({ tool: "arrow", editingId: null, selectedId: null, past: withEmpty.past });
    const plain = withMarks(box("a"));
    expect(editorReducer(plain, { type: "setTool", tool: "rect" }).doc).toBe(plain.doc);
  });

  it("commit takes a given selection, null included, and keeps it otherwise", () => {
    const selected = run(withMarks(box("a")), { type: "select", id: "a" });
    expect(editorReducer(selected, { type: "commit", doc: selected.doc }).selectedId).toBe("a");
    expect(editorReducer(selected, { type: "commit", doc: selected.doc, selectedId: null }).selectedId).toBeNull();
  });

  it("nudges and deletes the selected mark, one entry each", () => {
    const selected = run(withMarks(box("a"), box("b")), { type: "select", id: "b" });
    const nudged = editorReducer(selected, { type: "nudge", dx: 10, dy: -1 });
    expect(nudged.doc.marks[1]).toMatchObject({ rect: rect(20, 9, 20, 20) });
    expect(nudged.doc.marks[0]).toBe(selected.doc.marks[0]);
    const deleted = editorReducer(nudged, { type: "deleteSelected" });
    expect(deleted.doc.marks.map((m) => m.id)).toEqual(["a"]);
    expect(deleted.past).toHaveLength(selected.past.length + 2);
    expect(deleted.selectedId).toBeNull();
  });

  it("duplicates into a moved copy with an id of its own, also once the history is full", () => {
    let state = withMarks(box("a"));
    for (let i = 0; i < 120; i++) state = editorReducer(state, { type: "resetCrop" });
    state = run(state, { type: "select", id: "a" }, { type: "duplicateSelected", offset: 12 });
    const first = state.selectedId;
    state = run(state, { type: "select", id: "a" }, { type: "duplicateSelected", offset: 12 });
    const ids = state.doc.marks.map((m) => m.id);
    expect(ids).toHaveLength(3);
    expect(new Set(ids).size).toBe(3);
    expect(state.selectedId).not.toBe(first);
    expect(state.doc.marks[2]).toMatchObject({ kind: "rect", rect: rect(22, 22, 20, 20) });
  });

  it("names a copy after its original and the history length", () => {
    const state = run(withMarks(box("a")), { type: "select", id: "a" }, { type: "duplicateSelected", offset: 24 });
    expect(state.selectedId).toBe("a-1");
  });

  it("counts counters on from the highest, without renumbering", () => {
    const counter = (id: string, value: number): Mark => ({ id, kind: "counter", center: { x: 1, y: 1 }, color: "#000000", size: 4, value });
    const three = withMarks(counter("c1", 1), counter("c2", 2), counter("c3", 3));
    expect(nextCounterValue(run(three, { type: "select", id: "c3" }, { type: "deleteSelected" }).doc)).toBe(3);
    expect(nextCounterValue(run(three, { type: "select", id: "c2" }, { type: "deleteSelected" }).doc)).toBe(4);
    expect(nextCounterValue(start().doc)).toBe(1);
  });

  it("raises the shared error for an action it does not know", () => {
    const unknown = { type: "explode" } as unknown as EditorAction;
    expect(() => editorReducer(start(), unknown)).toThrow('Unerwarteter Fall: "explode"');
  });
});

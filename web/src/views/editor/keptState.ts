// The editor's document kept in the window's session storage while the window is hidden: the
// native side may let a hidden page go, and the page it loads again takes up the same shot's
// marks and history where the user left them.
import { editorReducer, type EditorState } from "../../editor/model";

const key = "pixmora.editor";

// The text being typed into the inline editor, which lives there until its typing ends.
export type TypedText = Readonly<{ id: string; text: string }>;

type Kept = Readonly<{ shotId: number; state: EditorState; typed?: TypedText | null }>;

// The state kept for this shot, without what belonged to a gesture under way; nothing for another
// shot or for what cannot be read. A text that was being typed ends its typing here, as losing the
// focus would have ended it, with what was typed: an empty text goes.
export function keptState(shotId: number): EditorState | null {
  try {
    const text = sessionStorage.getItem(key);
    if (text === null) return null;
    const kept = JSON.parse(text) as Partial<Kept> | null;
    if (kept?.shotId !== shotId || typeof kept.state !== "object" || kept.state === null) return null;
    const state: EditorState = { ...kept.state, dragBase: null };
    const editingId = state.editingId;
    if (editingId === null) return state;
    const mark = state.doc.marks.find((m) => m.id === editingId);
    const typed = kept.typed?.id === editingId ? kept.typed.text : mark?.kind === "text" ? mark.text : "";
    return editorReducer(state, { type: "finishEditing", text: typed });
  } catch {
    return null;
  }
}

export function keepState(shotId: number, state: EditorState, typed: TypedText | null): void {
  try {
    sessionStorage.setItem(key, JSON.stringify({ shotId, state, typed } satisfies Kept));
  } catch (error) {
    // Storage that is full or refused loses only what a let-go page would bring back.
    console.error(error);
  }
}

// Keeps the latest state whenever the page goes out of sight or is replaced.
export function keepWhileHidden(shotId: number, latest: () => EditorState, typed: () => TypedText | null): () => void {
  const keep = (): void => {
    if (document.visibilityState === "hidden") keepState(shotId, latest(), typed());
  };
  const replaced = (): void => keepState(shotId, latest(), typed());
  document.addEventListener("visibilitychange", keep);
  window.addEventListener("pagehide", replaced);
  return () => {
    document.removeEventListener("visibilitychange", keep);
    window.removeEventListener("pagehide", replaced);
  };
}

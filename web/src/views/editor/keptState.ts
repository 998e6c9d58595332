// The editor's document kept in the window's session storage while the window is hidden: the
// native side may let a hidden page go, and the page it loads again takes up the same shot's
// marks and history where the user left them.
import type { EditorState } from "../../editor/model";

const key = "pixmora.editor";

type Kept = Readonly<{ shotId: number; state: EditorState }>;

// The state kept for this shot, without what belonged to a gesture under way; nothing for another
// shot or for what cannot be read.
export function keptState(shotId: number): EditorState | null {
  try {
    const text = sessionStorage.getItem(key);
    if (text === null) return null;
    const kept = JSON.parse(text) as Partial<Kept> | null;
    if (kept?.shotId !== shotId || typeof kept.state !== "object" || kept.state === null) return null;
    return { ...kept.state, dragBase: null, editingId: null };
  } catch {
    return null;
  }
}

export function keepState(shotId: number, state: EditorState): void {
  try {
    sessionStorage.setItem(key, JSON.stringify({ shotId, state } satisfies Kept));
  } catch (error) {
    // Storage that is full or refused loses only what a let-go page would bring back.
    console.error(error);
  }
}

// Keeps the latest state whenever the page goes out of sight or is replaced.
export function keepWhileHidden(shotId: number, latest: () => EditorState): () => void {
  const keep = (): void => {
    if (document.visibilityState === "hidden") keepState(shotId, latest());
  };
  const replaced = (): void => keepState(shotId, latest());
  document.addEventListener("visibilitychange", keep);
  window.addEventListener("pagehide", replaced);
  return () => {
    document.removeEventListener("visibilitychange", keep);
    window.removeEventListener("pagehide", replaced);
  };
}

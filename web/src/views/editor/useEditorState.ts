import { useMemo, useRef, useState } from "react";
import { editorReducer, type EditorAction, type EditorState } from "../../editor/model";

// The reducer runs here, once per action, and its result is kept where every handler can read it
// at once: pointer events can follow each other faster than React renders.
export function useEditorState(initial: () => EditorState) {
  const [state, setState] = useState(initial);
  const latest = useRef(state);
  const dispatch = useMemo(
    () => (action: EditorAction) => {
      const next = editorReducer(latest.current, action);
      if (next === latest.current) return;
      latest.current = next;
      setState(next);
    },
    [],
  );
  return { state, latest, dispatch };
}

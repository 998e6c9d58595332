import { useEffect } from "react";
import { NativeBridge, onFileDrop } from "../../bridge";
import { useCurrentShot, useSettings } from "../../shell/hooks";
import { loggedHandler } from "../../shell/loggedHandler";
import { EditorView } from "./EditorView";
import { EmptyState } from "./EmptyState";
import "./editor.css";

// A new shot id gets a new view, so the document, history, zoom and readouts start afresh.
export function EditorPage() {
  const shot = useCurrentShot();
  const settings = useSettings();

  useEffect(() => {
    let alive = true;
    let stop: (() => void) | null = null;
    onFileDrop((paths) => {
      if (paths.length > 0) loggedHandler(() => NativeBridge.openImages(paths))();
    }).then(
      (unlisten) => {
        if (alive) stop = unlisten;
        else unlisten();
      },
      (error: unknown) => {
        console.error(error);
      },
    );
    return () => {
      alive = false;
      stop?.();
    };
  }, []);

  if (!shot) return <EmptyState />;
  return <EditorView key={shot.info.id} shot={shot} settings={settings} />;
}

import { NativeBridge, onFileDrop } from "../../bridge";
import { useCurrentShot, useListener, useSettings } from "../../shell/hooks";
import { loggedHandler } from "../../shell/loggedHandler";
import { EditorView } from "./EditorView";
import { EmptyState } from "./EmptyState";
import "./editor.css";

// A new shot id gets a new view, so the document, history, zoom and readouts start afresh.
export function EditorPage() {
  const shot = useCurrentShot();
  const settings = useSettings();

  useListener(() =>
    onFileDrop((paths) => {
      if (paths.length > 0) loggedHandler(() => NativeBridge.openImages(paths))();
    }),
  );

  if (!shot) return <EmptyState />;
  return <EditorView key={shot.info.id} shot={shot} settings={settings} />;
}

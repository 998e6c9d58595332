import { NativeBridge, onFileDrop } from "../../bridge";
import { useListener, useSettings } from "../../shell/hooks";
import { loggedHandler } from "../../shell/loggedHandler";
import { EditorView } from "./EditorView";
import { EmptyState } from "./EmptyState";
import { useEditorShot } from "./useEditorShot";
import "./editor.css";

// A new shot id gets a new view, so the document, history, zoom and readouts start afresh.
export function EditorPage() {
  const { shot, loading } = useEditorShot();
  const settings = useSettings();

  useListener((live) =>
    onFileDrop(
      live((paths) => {
        if (paths.length > 0) loggedHandler(() => NativeBridge.openImages(paths))();
      }),
    ),
  );

  if (!shot) return <EmptyState loading={loading} />;
  return <EditorView key={shot.info.id} shot={shot} settings={settings} />;
}

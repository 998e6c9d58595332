import { NativeBridge } from "../../bridge";
import { loggedHandler } from "../../shell/loggedHandler";

export function EmptyState() {
  return (
    <div className="editor">
      <header className="toolbar" data-drag-region="" />
      <main className="stage">
        <div className="empty">
          <p>Noch keine Aufnahme.</p>
          <div className="empty-actions">
            <button type="button" onClick={loggedHandler(() => NativeBridge.runAction("capture-area"))}>
              Bereich aufnehmen
            </button>
            <button type="button" onClick={loggedHandler(() => NativeBridge.runAction("capture-fullscreen"))}>
              Vollbild
            </button>
            <button type="button" onClick={loggedHandler(() => NativeBridge.runAction("open-file"))}>
              Bild öffnen …
            </button>
          </div>
        </div>
      </main>
    </div>
  );
}

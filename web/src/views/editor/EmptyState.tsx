import { NativeBridge } from "../../bridge";
import { loggedHandler } from "../../shell/loggedHandler";

// While a shot is on its way (a large file takes seconds to reach the page) the page says so.
export function EmptyState({ loading = false }: { loading?: boolean }) {
  return (
    <div className="editor">
      <header className="toolbar" data-drag-region="" />
      <main className="stage" aria-busy={loading}>
        <div className="empty">
          {loading ? (
            <p>Aufnahme wird geladen …</p>
          ) : (
            <>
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
            </>
          )}
        </div>
      </main>
    </div>
  );
}

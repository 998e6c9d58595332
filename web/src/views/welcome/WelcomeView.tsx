import { NativeBridge, type Hotkeys } from "../../bridge";
import { useSettings } from "../../shell/hooks";
import { loggedHandler } from "../../shell/loggedHandler";
import { byPlatform } from "../../shell/platform";
import { formatShortcut } from "../settings/shortcut";
import "./welcome.css";

export const welcomeShortcuts: { key: keyof Hotkeys; text: string }[] = [
  { key: "area", text: "Bereich aufnehmen" },
  { key: "fullscreen", text: "Vollbild aufnehmen" },
  { key: "ocr", text: "Text oder QR-Code erkennen" },
];

const where = byPlatform({
  mac: "in der Menüleiste oben rechts",
  windows: "im Infobereich der Taskleiste unten rechts",
  linux: "im Infobereich der Kontrollleiste",
});

const note = byPlatform({
  mac: "Beim ersten Aufnehmen fragt macOS nach der Berechtigung „Bildschirmaufnahme“. Erlaube sie und starte Pixmora danach einmal neu.",
  windows: "Alle Kürzel kannst du in den Einstellungen ändern. Pixmora startet auf Wunsch mit Windows.",
  linux: "Alle Kürzel kannst du in den Einstellungen ändern. Pixmora startet auf Wunsch mit der Anmeldung.",
});

export function WelcomeView() {
  const settings = useSettings();
  const runThenClose = (id: "settings" | "capture-area") =>
    loggedHandler(async () => {
      await NativeBridge.runAction(id);
      await NativeBridge.closeWindow();
    });
  return (
    <main className="welcome">
      <img alt="" className="welcome-icon" height={72} src="/icon.png" width={72} />
      <h1>Installation erfolgreich</h1>
      <p className="welcome-lead">Pixmora läuft jetzt {where} und wartet auf dein erstes Bildschirmfoto.</p>
      <dl className="welcome-keys">
        {welcomeShortcuts.map(({ key, text }) => {
          const accelerator = settings?.hotkeys[key] ?? null;
          return (
            <div key={key}>
              <dt>{accelerator === null ? "–" : formatShortcut(accelerator)}</dt>
              <dd>{text}</dd>
            </div>
          );
        })}
      </dl>
      <p className="welcome-note">{note}</p>
      <div className="welcome-actions">
        <button onClick={runThenClose("settings")} type="button">
          Einstellungen
        </button>
        <button className="primary" onClick={runThenClose("capture-area")} type="button">
          Bereich aufnehmen
        </button>
        <button onClick={loggedHandler(NativeBridge.closeWindow)} type="button">
          Fertig
        </button>
      </div>
    </main>
  );
}

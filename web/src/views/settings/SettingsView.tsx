import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { NativeBridge, type Hotkeys, type Settings } from "../../bridge";
import { errorText, shortcutsNotApplied } from "../../shell/errorText";
import { HotkeyRecorder } from "./HotkeyRecorder";
import { shortcutNote } from "./shortcut";
import "./settings.css";

type Tab = "general" | "hotkeys" | "advanced";

const tabs: { id: Tab; label: string }[] = [
  { id: "general", label: "Allgemein" },
  { id: "hotkeys", label: "Tastenkürzel" },
  { id: "advanced", label: "Erweitert" },
];

export const hotkeyRows: { key: keyof Hotkeys; label: string }[] = [
  { key: "fullscreen", label: "Vollbild aufnehmen" },
  { key: "area", label: "Bereich aufnehmen" },
  { key: "repeatArea", label: "Bereich wiederholen" },
  { key: "anyWindow", label: "Fenster wählen" },
  { key: "activeWindow", label: "Aktives Fenster" },
  { key: "ocr", label: "Text / QR-Code erkennen" },
  { key: "showApp", label: "Editor zeigen" },
];

type Update = (patch: Partial<Settings>) => void;

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="row">
      <div className="row-label">{label}</div>
      <div className="row-control">{children}</div>
    </div>
  );
}

function Check({ checked, label, onChange }: { checked: boolean; label: string; onChange: (on: boolean) => void }) {
  return (
    <label className="check">
      <input checked={checked} onChange={(event) => onChange(event.target.checked)} type="checkbox" />
      {label}
    </label>
  );
}

function Choice<T extends string>({
  value,
  options,
  onChange,
  label,
}: {
  value: T;
  options: [T, string][];
  onChange: (value: T) => void;
  label: string;
}) {
  return (
    <select
      aria-label={label}
      onChange={(event) => {
        const chosen = options.find(([option]) => option === event.target.value);
        onChange(chosen ? chosen[0] : options[0]![0]);
      }}
      value={value}
    >
      {options.map(([option, text]) => (
        <option key={option} value={option}>
          {text}
        </option>
      ))}
    </select>
  );
}

function General({ settings, update }: { settings: Settings; update: Update }) {
  const after = settings.afterCapture;
  const chooseFolder = (): void => {
    NativeBridge.chooseSaveFolder().then(
      (path) => {
        if (path !== null) update({ saveFolder: path });
      },
      (error: unknown) => {
        console.error(error);
      },
    );
  };
  const folder = settings.saveFolder ?? "Schreibtisch";
  return (
    <>
      <Row label="Ordner für Bilder">
        <button className="path" onClick={chooseFolder} title={folder} type="button">
          {folder}
        </button>
      </Row>
      <Row label="Format">
        {(
          [
            ["png", "PNG"],
            ["auto", "Automatisch (PNG oder JPEG)"],
          ] as const
        ).map(([value, text]) => (
          <label className="check" key={value}>
            <input
              checked={settings.saveFormat === value}
              name="format"
              onChange={() => update({ saveFormat: value })}
              type="radio"
              value={value}
            />
            {text}
          </label>
        ))}
      </Row>
      <Row label="Retina-Bilder">
        <Check
          checked={settings.downscaleOnSave}
          label="Beim Speichern auf 1× verkleinern"
          onChange={(on) => update({ downscaleOnSave: on })}
        />
      </Row>
      <hr />
      <Row label="Nach der Aufnahme">
        <Check checked={after.show} label="Zeigen" onChange={(on) => update({ afterCapture: { ...after, show: on } })} />
        <Check checked={after.copy} label="Kopieren" onChange={(on) => update({ afterCapture: { ...after, copy: on } })} />
        <Check checked={after.save} label="Speichern" onChange={(on) => update({ afterCapture: { ...after, save: on } })} />
      </Row>
      <Row label="Bereich öffnet">
        <Choice
          label="Bereich öffnet"
          onChange={(value) => update({ areaOpens: value })}
          options={[
            ["editor", "Editor"],
            ["thumbnail", "Vorschau"],
          ]}
          value={settings.areaOpens}
        />
      </Row>
      <Row label="Vorschau schließen">
        <Choice
          label="Vorschau schließen"
          onChange={(value) => update({ thumbnailClosing: value })}
          options={[
            ["manual", "Mit Schließen-Knopf"],
            ["automatic", "Automatisch (Klick daneben)"],
          ]}
          value={settings.thumbnailClosing}
        />
      </Row>
      <hr />
      <Row label="Autostart">
        <Check
          checked={settings.launchAtLogin}
          label="Beim Anmelden starten"
          onChange={(on) => update({ launchAtLogin: on })}
        />
      </Row>
    </>
  );
}

function Shortcuts({ settings, update }: { settings: Settings; update: Update }) {
  const hotkeys = settings.hotkeys;
  return (
    <>
      {hotkeyRows.map(({ key, label }) => (
        <Row key={key} label={label}>
          <HotkeyRecorder onChange={(value) => update({ hotkeys: { ...hotkeys, [key]: value } })} value={hotkeys[key]} />
        </Row>
      ))}
      <p className="note">{shortcutNote}</p>
    </>
  );
}

function Advanced({ settings, update }: { settings: Settings; update: Update }) {
  return (
    <>
      <Row label="Mauszeiger">
        <Choice
          label="Mauszeiger"
          onChange={(value) => update({ captureCursor: value })}
          options={[
            ["auto", "Nur bei Vollbild"],
            ["include", "Immer aufnehmen"],
            ["exclude", "Nie aufnehmen"],
          ]}
          value={settings.captureCursor}
        />
      </Row>
      <Row label="Texterkennung">
        <Check
          checked={settings.ocrRemoveLineBreaks}
          label="Zeilenumbrüche entfernen"
          onChange={(on) => update({ ocrRemoveLineBreaks: on })}
        />
      </Row>
      <Row label="Esc im Editor">
        <Check checked={settings.escCopies} label="Bild kopieren" onChange={(on) => update({ escCopies: on })} />
        <Check checked={settings.escSaves} label="Bild speichern" onChange={(on) => update({ escSaves: on })} />
      </Row>
      <Row label="Editor">
        <Check checked={settings.alwaysOnTop} label="Immer im Vordergrund" onChange={(on) => update({ alwaysOnTop: on })} />
        <Check
          checked={settings.preferActualSize}
          label="100 % bevorzugen, wenn das Bild passt"
          onChange={(on) => update({ preferActualSize: on })}
        />
      </Row>
      <Row label="Farbformat">
        <Choice
          label="Farbformat"
          onChange={(value) => update({ colorFormat: value })}
          options={[
            ["hex", "HEX (#RRGGBB)"],
            ["rgb", "RGB (r, g, b)"],
            ["cssRgba", "CSS rgba()"],
            ["oklch", "OKLCH"],
          ]}
          value={settings.colorFormat}
        />
      </Row>
    </>
  );
}

export function SettingsView() {
  const [tab, setTab] = useState<Tab>("general");
  const [settings, setSettings] = useState<Settings | null>(null);
  const [problems, setProblems] = useState<string[]>([]);

  // Read once: the window is only hidden when closed, and what the page shows is what it sends.
  useEffect(() => {
    NativeBridge.getSettings().then(setSettings, (error: unknown) => {
      console.error(error);
    });
  }, []);

  // Kept beside the state so that quick changes each build on the one before, not on a render.
  const current = useRef<Settings | null>(null);
  current.current ??= settings;

  const update = useCallback<Update>((patch) => {
    if (current.current === null) return;
    const next = { ...current.current, ...patch };
    current.current = next;
    setSettings(next);
    NativeBridge.setSettings(next).then(setProblems, (error: unknown) => {
      setProblems([errorText(error, shortcutsNotApplied)]);
    });
  }, []);

  if (settings === null) return null;
  const Panel = tab === "general" ? General : tab === "hotkeys" ? Shortcuts : Advanced;
  return (
    <div className="settings">
      <nav className="tabs">
        {tabs.map(({ id, label }) => (
          <button
            aria-pressed={tab === id}
            className={tab === id ? "active" : undefined}
            key={id}
            onClick={() => setTab(id)}
            type="button"
          >
            {label}
          </button>
        ))}
      </nav>
      <section className="panel">
        <Panel settings={settings} update={update} />
        {problems.length > 0 && (
          <div className="problems">
            {problems.map((problem, index) => (
              <p key={index}>Kürzel nicht verfügbar: {problem}</p>
            ))}
          </div>
        )}
      </section>
    </div>
  );
}

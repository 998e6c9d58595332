import { useEffect, useRef, useState } from "react";
import { NativeBridge } from "../../bridge";
import { loggedHandler } from "../../shell/loggedHandler";
import { windowsKeyCodes } from "../../shell/platform";
import { acceleratorFromEvent, formatShortcut } from "./shortcut";

export function HotkeyRecorder({
  value,
  onChange,
}: {
  value: string | null;
  onChange: (accelerator: string | null) => void;
}) {
  const [recording, setRecording] = useState(false);
  // The row hands a new callback on every render; the recording must not restart for it.
  const change = useRef(onChange);
  change.current = onChange;

  // One suspend on entering, one resume on leaving, whatever ends the recording (also the
  // recorder going away with its tab, or the window being hidden).
  useEffect(() => {
    if (!recording) return;
    loggedHandler(NativeBridge.suspendHotkeys)();
    const windowsKeyHeld = new Set<string>();
    const onKey = (event: KeyboardEvent): void => {
      event.preventDefault();
      event.stopImmediatePropagation();
      if (event.code === "Escape") {
        setRecording(false);
        return;
      }
      if (windowsKeyCodes.has(event.code)) windowsKeyHeld.add(event.code);
      const accelerator = acceleratorFromEvent({
        code: event.code,
        ctrlKey: event.ctrlKey,
        altKey: event.altKey,
        shiftKey: event.shiftKey,
        metaKey: event.metaKey || windowsKeyHeld.size > 0,
      });
      if (accelerator === null) return;
      change.current(accelerator);
      setRecording(false);
    };
    const onKeyUp = (event: KeyboardEvent): void => {
      windowsKeyHeld.delete(event.code);
    };
    const onHidden = (): void => {
      if (document.visibilityState === "hidden") setRecording(false);
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("keyup", onKeyUp, true);
    document.addEventListener("visibilitychange", onHidden);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("keyup", onKeyUp, true);
      document.removeEventListener("visibilitychange", onHidden);
      loggedHandler(NativeBridge.resumeHotkeys)();
    };
  }, [recording]);

  const label = recording ? "Kürzel drücken …" : value === null ? "Aufnehmen" : formatShortcut(value);
  return (
    <div className="recorder">
      <button
        className={recording ? "recording" : undefined}
        onBlur={() => setRecording(false)}
        onClick={() => setRecording((on) => !on)}
        type="button"
      >
        {label}
      </button>
      {value !== null && !recording && (
        <button aria-label="Kürzel entfernen" className="clear" onClick={() => onChange(null)} type="button">
          ×
        </button>
      )}
    </div>
  );
}

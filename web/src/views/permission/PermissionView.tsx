import { useEffect, useState } from "react";
import { NativeBridge, type ScreenAccess } from "../../bridge";
import { loggedHandler } from "../../shell/loggedHandler";
import { byPlatform } from "../../shell/platform";
import "./permission.css";

export const ACCESS_POLL_INTERVAL = 1500;

const granting = {
  why: "Pixmora braucht die Berechtigung „Bildschirm- und Systemaudioaufnahme“, sonst enthalten Aufnahmen nur den Schreibtischhintergrund.",
  steps: [
    "Systemeinstellungen öffnen.",
    "Pixmora in der Liste einschalten.",
    "Pixmora neu starten – macOS übernimmt die Freigabe erst danach.",
  ],
};

const text = byPlatform({
  mac: granting,
  windows: granting,
  linux: {
    why: "Pixmora kann den Bildschirm dieser Sitzung nicht lesen, etwa weil sie kein X-Display hat. Ohne Zugriff bleiben Aufnahmen leer.",
    steps: [
      "Systemeinstellungen öffnen.",
      "Pixmora den Zugriff auf den Bildschirm erlauben.",
      "Pixmora neu starten – die Freigabe gilt erst danach.",
    ],
  },
});

export function PermissionView() {
  const [access, setAccess] = useState<ScreenAccess>("denied");

  // The next question goes out only after the last answer came back, so a slow answer never
  // piles up requests; a hidden window stops asking until it is shown again.
  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let asking = false;
    const ask = (): void => {
      timer = undefined;
      if (asking || document.visibilityState === "hidden") return;
      asking = true;
      NativeBridge.screenAccess()
        .then(
          (answer) => {
            if (alive) setAccess(answer);
          },
          (error: unknown) => {
            console.error(error);
          },
        )
        .finally(() => {
          asking = false;
          if (alive && document.visibilityState !== "hidden") timer = setTimeout(ask, ACCESS_POLL_INTERVAL);
        });
    };
    const onVisibility = (): void => {
      if (document.visibilityState === "hidden") {
        clearTimeout(timer);
        timer = undefined;
      } else if (timer === undefined) {
        ask();
      }
    };
    ask();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      alive = false;
      clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, []);

  return (
    <main className="permission">
      <h1>Bildschirmaufnahme erlauben</h1>
      <p>{text.why}</p>
      <ol>
        {text.steps.map((step) => (
          <li key={step}>{step}</li>
        ))}
      </ol>
      <div className="actions">
        <button onClick={loggedHandler(NativeBridge.openScreenAccessSettings)} type="button">
          Systemeinstellungen öffnen
        </button>
        <button className="primary" onClick={loggedHandler(NativeBridge.restartApp)} type="button">
          Neu starten
        </button>
      </div>
      {access === "granted" && <p className="status">Freigabe erkannt. Bitte jetzt neu starten.</p>}
    </main>
  );
}

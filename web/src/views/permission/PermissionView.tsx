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
  // piles up requests. A hidden window goes on asking: its close button only hides it, and it must
  // know the access when it is shown again.
  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = (): void => {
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
          if (alive) timer = setTimeout(ask, ACCESS_POLL_INTERVAL);
        });
    };
    ask();
    return () => {
      alive = false;
      clearTimeout(timer);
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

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

  // A question is due ACCESS_POLL_INTERVAL after the one before it went out, and goes out only once
  // that one has been answered: a slow answer delays the next question but never piles them up. A
  // hidden window goes on asking: its close button only hides it, and it must know the access when
  // it is shown again.
  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = (): void => {
      let due = false;
      let answered = false;
      const next = (): void => {
        if (alive && due && answered) ask();
      };
      timer = setTimeout(() => {
        due = true;
        next();
      }, ACCESS_POLL_INTERVAL);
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
          answered = true;
          next();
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

import { createRoot } from "react-dom/client";
import { NativeBridge } from "../../src/bridge";
import { useCurrentShot, useSettings } from "../../src/shell/hooks";

// Loaded into a dev-server page by the page tests: mounts one hook and records every value it
// renders on window.probeValues.
declare global {
  interface Window {
    probeValues?: unknown[];
  }
}

function record(value: unknown): null {
  (window.probeValues ??= []).push(value);
  return null;
}

function SettingsProbe() {
  return record(useSettings());
}

function PinProbe() {
  const shot = useCurrentShot(NativeBridge.pinShot);
  return record(shot && { id: shot.info.id, width: shot.image.naturalWidth });
}

export function mountProbe(which: "settings" | "pin"): () => void {
  const element = document.body.appendChild(document.createElement("div"));
  const root = createRoot(element);
  root.render(which === "settings" ? <SettingsProbe /> : <PinProbe />);
  return () => root.unmount();
}

import { useRef } from "react";
import { createRoot } from "react-dom/client";
import { NativeBridge } from "../../src/bridge";
import { useCurrentShot, useElementSize, useSettings } from "../../src/shell/hooks";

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

function CurrentProbe() {
  const shot = useCurrentShot();
  return record(shot && { id: shot.info.id, width: shot.image.naturalWidth });
}

function SizeProbe() {
  const ref = useRef<HTMLDivElement>(null);
  record(useElementSize(ref));
  return <div id="measured" ref={ref} style={{ width: 300, height: 100, padding: 10 }} />;
}

const probes = { settings: SettingsProbe, pin: PinProbe, current: CurrentProbe, size: SizeProbe };

export function mountProbe(which: keyof typeof probes): () => void {
  const element = document.body.appendChild(document.createElement("div"));
  const root = createRoot(element);
  const Probe = probes[which];
  root.render(<Probe />);
  return () => root.unmount();
}

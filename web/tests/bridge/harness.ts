// Loaded by the native command tests in WebKitGTK: the pages' own command wrappers, reachable from
// the tests' scripts, so each command is called exactly as the views call it.
import { NativeBridge } from "../../src/bridge/NativeBridge";
import { invoke, invokeRaw } from "../../src/bridge/ipc";

declare global {
  interface Window {
    NativeBridge: typeof NativeBridge;
    bridgeIpc: { invoke: typeof invoke; invokeRaw: typeof invokeRaw };
  }
}

window.NativeBridge = NativeBridge;
window.bridgeIpc = { invoke, invokeRaw };
document.documentElement.dataset.ready = "true";

// The only door to the native side: views and hooks import from here.
export { NativeBridge, onOverlayArmed, onOverlayReset, onShotReady } from "./NativeBridge";
export { invokeRaw, type RawBody } from "./ipc";
export { listen, type EventMessage, type Unlisten } from "./events";
export {
  installDragRegions,
  hintRepaint,
  onFileDrop,
  onWindowFocus,
  saveDialog,
  setWindowOpacity,
  setWindowSize,
  startDragging,
  toggleMaximize,
  windowLabel,
} from "./window";
export type * from "./types";

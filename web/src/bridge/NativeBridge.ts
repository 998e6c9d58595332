import { listen, type Unlisten } from "./events";
import { invoke, invokeForBytes, invokeRaw, type RawBody } from "./ipc";
import type {
  ActionId,
  ExportTarget,
  OverlayInfo,
  ScreenAccess,
  Selection,
  Settings,
  ShotInfo,
} from "./types";

// One wrapper per native command. Rejections pass through untouched: a string is the display text.
export const NativeBridge = Object.freeze({
  currentShot: () => invoke<ShotInfo | null>("current_shot"),
  shotPng: async (id: number): Promise<Blob> =>
    new Blob([await invokeForBytes("shot_png", { id })], { type: "image/png" }),
  shotPreview: async (id: number, width: number, height: number): Promise<Blob> =>
    new Blob([await invokeForBytes("shot_preview", { id, width, height })], { type: "image/png" }),
  runAction: async (id: ActionId): Promise<void> => {
    await invoke<null>("run_action", { id });
  },
  getSettings: () => invoke<Settings>("get_settings"),
  setSettings: (settings: Settings) => invoke<string[]>("set_settings", { settings }),
  suspendHotkeys: async (): Promise<void> => {
    await invoke<null>("suspend_hotkeys");
  },
  resumeHotkeys: () => invoke<string[]>("resume_hotkeys"),
  chooseSaveFolder: () => invoke<string | null>("choose_save_folder"),
  overlayInfo: () => invoke<OverlayInfo | null>("overlay_info"),
  overlayReady: async (): Promise<void> => {
    await invoke<null>("overlay_ready");
  },
  overlayFinish: async (selection: Selection): Promise<void> => {
    await invoke<null>("overlay_finish", { selection });
  },
  // The 15 × 15 frozen pixels whose top-left is image pixel (x, y): 900 bytes of RGBA, rows top to
  // bottom, opaque black outside the image; no bytes while the frozen image is not read yet.
  overlayLoupe: async (x: number, y: number): Promise<Uint8Array> =>
    new Uint8Array(await invokeForBytes("overlay_loupe", { x, y })),
  exportImage: (png: RawBody, scale: number, target: ExportTarget) =>
    invokeRaw<string | null>("export_image", png, { scale, target }),
  exportShot: (id: number, target: ExportTarget) =>
    invoke<string | null>("export_shot", { id, target }),
  recognizeText: async (png: RawBody): Promise<void> => {
    await invokeRaw<null>("recognize_text", png, { scale: 1 });
  },
  pinImage: async (png: RawBody, scale: number): Promise<void> => {
    await invokeRaw<null>("pin_image", png, { scale });
  },
  pinShot: () => invoke<ShotInfo | null>("pin_shot"),
  editCurrent: async (): Promise<void> => {
    await invoke<null>("edit_current");
  },
  openImages: async (paths: string[]): Promise<void> => {
    await invoke<null>("open_images", { paths });
  },
  closeWindow: async (): Promise<void> => {
    await invoke<null>("close_window");
  },
  copyText: async (text: string): Promise<void> => {
    await invoke<null>("copy_text", { text });
  },
  screenAccess: () => invoke<ScreenAccess>("screen_access"),
  openScreenAccessSettings: async (): Promise<void> => {
    await invoke<null>("open_screen_access_settings");
  },
  restartApp: async (): Promise<void> => {
    await invoke<null>("restart_app");
  },
});

// "shot-ready" is listened to without a target, so a page follows every shot shown anywhere.
export function onShotReady(handler: (info: ShotInfo) => void): Promise<Unlisten> {
  return listen<ShotInfo>("shot-ready", (message) => handler(message.payload));
}

// An overlay window kept between overlays hears "overlay-armed" when a new overlay takes it, and
// "overlay-reset" once that overlay has ended and the window waits out of sight.
export function onOverlayArmed(handler: () => void): Promise<Unlisten> {
  return listen<null>("overlay-armed", () => handler());
}

export function onOverlayReset(handler: () => void): Promise<Unlisten> {
  return listen<null>("overlay-reset", () => handler());
}

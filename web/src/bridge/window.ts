import { listen, type Unlisten } from "./events";
import { invoke } from "./ipc";
import type { Rect } from "../common/shapes";
import type { SaveDialogOptions } from "./types";

// Known synchronously: the native side defines it before any page script runs.
export function windowLabel(): string {
  return window.__PIXMORA__?.label ?? "";
}

export async function setWindowSize(width: number, height: number): Promise<void> {
  await invoke<null>("plugin:window|set_size", { width, height });
}

// The whole window, menus included; see-through only where a compositing manager runs.
export async function setWindowOpacity(opacity: number): Promise<void> {
  await invoke<null>("plugin:window|set_opacity", { opacity });
}

export async function startDragging(): Promise<void> {
  await invoke<null>("plugin:window|start_dragging");
}

export async function toggleMaximize(): Promise<void> {
  await invoke<null>("plugin:window|toggle_maximize");
}

export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", options);
}

export function onWindowFocus(handler: (focused: boolean) => void): Promise<Unlisten> {
  return listen<{ focused: boolean }>(
    "pixmora://focus",
    (message) => handler(message.payload.focused),
    windowLabel(),
  );
}

export function onFileDrop(handler: (paths: string[]) => void): Promise<Unlisten> {
  return listen<{ paths: string[] }>(
    "pixmora://drop",
    (message) => handler(message.payload.paths),
    windowLabel(),
  );
}

// A primary press right on an element marked data-drag-region moves the window; a press on a
// child (a button inside a toolbar) is left to that child. A double press toggles maximising.
export function installDragRegions(root: Document): void {
  root.addEventListener("mousedown", (event) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (!(target instanceof Element) || !target.hasAttribute("data-drag-region")) return;
    const operation = event.detail === 2 ? toggleMaximize : event.detail === 1 ? startDragging : null;
    if (operation === null) return;
    event.preventDefault();
    operation().catch((error: unknown) => {
      console.error(error);
    });
  });
}

// Tells a window that paints a picture beneath its page which parts of the page the change just
// made touches, so that its next frame repaints only those (in the page's pixels). Posted in the
// same task as the change, before the frame that shows it; a page that names nothing is
// repainted whole.
export function hintRepaint(rects: readonly Rect[]): void {
  const channel = window.webkit?.messageHandlers?.repaint;
  if (!channel || rects.length === 0) return;
  channel.postMessage(rects.map(wholePixels).join(" "));
}

// "x,y,width,height" of the whole pixels a rectangle touches.
function wholePixels(rect: Rect): string {
  const x = Math.floor(rect.x);
  const y = Math.floor(rect.y);
  return `${x},${y},${Math.ceil(rect.x + rect.width) - x},${Math.ceil(rect.y + rect.height) - y}`;
}

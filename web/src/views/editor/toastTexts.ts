import type { Rect } from "../../editor/model";

// The texts the editor shows in its toast and its size readout.

// The file name after the last "/" of the saved path.
export function savedToast(path: string | null): string {
  if (path === null) return "Gespeichert";
  return "Gespeichert: " + path.slice(path.lastIndexOf("/") + 1);
}

export function sizeText(r: Rect, scale: number, inPixels: boolean): string {
  if (inPixels) return `${Math.round(r.width)}×${Math.round(r.height)} px`;
  return `${Math.round(r.width / scale)}×${Math.round(r.height / scale)} pt`;
}

import { fitScale } from "../../shell/fitScale";
import type { Doc } from "../../editor/model";

// The editor's zoom, counted in points: "fit" follows the stage, a number stays as it is.
export type ZoomMode = "fit" | number;

export const zoomStep = 1.25;
export const zoomLimits = { min: 0.05, max: 16 } as const;
// The stage keeps 32 page pixels around the canvas on every side.
export const stageMargin = 64;

export function clampZoom(zoom: number): number {
  return Math.min(zoomLimits.max, Math.max(zoomLimits.min, zoom));
}

// The fit never enlarges; before the stage has a size (or when it is smaller than its margins) it
// stops at the smallest zoom rather than giving a canvas of no or negative size.
export function fitZoom(doc: Doc, stage: { width: number; height: number }): number {
  const content = { width: doc.crop.width / doc.scale, height: doc.crop.height / doc.scale };
  const room = { width: stage.width - stageMargin, height: stage.height - stageMargin };
  return Math.max(zoomLimits.min, fitScale(content, room));
}

export function zoomOf(mode: ZoomMode, fit: number): number {
  return mode === "fit" ? fit : mode;
}

export function steppedZoom(zoom: number, direction: "in" | "out"): number {
  return clampZoom(direction === "in" ? zoom * zoomStep : zoom / zoomStep);
}

// Wheel up (a negative delta) zooms in.
export function wheelZoom(zoom: number, deltaY: number): number {
  return clampZoom(zoom * Math.exp(-0.01 * deltaY));
}

export function percent(zoom: number): number {
  return Math.round(zoom * 100);
}

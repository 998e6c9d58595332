import type { Size } from "../common/shapes";

// The largest factor that fits content into room, never enlarging.
export function fitScale(content: Size, room: Size): number {
  if (content.width <= 0 || content.height <= 0) return 1;
  return Math.min(1, room.width / content.width, room.height / content.height);
}

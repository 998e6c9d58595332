import type { Tool } from "../../editor/model";

// The editor's tools in toolbar order, each with its letter key and its German name.
export type ToolEntry = Readonly<{ key: string; label: string; tool: Tool }>;

export const toolList: readonly ToolEntry[] = [
  { key: "v", label: "Auswahl", tool: "select" },
  { key: "a", label: "Pfeil", tool: "arrow" },
  { key: "t", label: "Text", tool: "text" },
  { key: "r", label: "Rechteck", tool: "rect" },
  { key: "o", label: "Oval", tool: "oval" },
  { key: "l", label: "Linie", tool: "line" },
  { key: "d", label: "Freihand", tool: "freehand" },
  { key: "h", label: "Textmarker", tool: "highlight" },
  { key: "b", label: "Unkenntlich machen", tool: "conceal" },
  { key: "s", label: "Spotlight", tool: "spotlight" },
  { key: "c", label: "Zähler", tool: "counter" },
];

export function toolForKey(key: string): Tool | null {
  const lowered = key.toLowerCase();
  return toolList.find((entry) => entry.key === lowered)?.tool ?? null;
}

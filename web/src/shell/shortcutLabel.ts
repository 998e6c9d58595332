import { isMac } from "./platform";

const symbols = /[⌃⌥⇧⌘]/g;

// Labels are written with the macOS symbols, e.g. "⇧⌘C"; elsewhere they read "Strg+Umschalt+C".
export function shortcutLabel(label: string, mac: boolean = isMac): string {
  if (mac) return label;
  const words: string[] = [];
  if (label.includes("⌃") || label.includes("⌘")) words.push("Strg");
  if (label.includes("⌥")) words.push("Alt");
  if (label.includes("⇧")) words.push("Umschalt");
  return [...words, label.replace(symbols, "")].join("+");
}

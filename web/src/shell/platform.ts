// Linux pages follow the Windows edition in key handling and shortcut words; they differ only
// where the desktop itself differs (fonts, the name of the Windows key, wording about the taskbar).
export type Platform = "mac" | "windows" | "linux";

export function platformOf(userAgent: string): Platform {
  if (userAgent.includes("Mac")) return "mac";
  if (userAgent.includes("Linux") || userAgent.includes("X11")) return "linux";
  return "windows";
}

const userAgent = typeof navigator === "undefined" ? "" : navigator.userAgent;

export const platform: Platform = platformOf(userAgent);

export const isMac: boolean = platform === "mac";

// The one way a rule written for the Windows edition reaches Linux: a value given for "windows"
// holds on Linux too, unless the caller words it for Linux. The stylesheet's counterpart is the
// selector :root:not([data-platform="mac"]).
export function byPlatform<T>(values: { mac: T; windows: T; linux?: T }, on: Platform = platform): T {
  if (on === "mac") return values.mac;
  if (on === "linux" && values.linux !== undefined) return values.linux;
  return values.windows;
}

// What the key that macOS calls ⌘ and Windows calls the Windows key is called on this desktop.
export function windowsKeyName(on: Platform = platform): string {
  return byPlatform({ mac: "⌘", windows: "Win", linux: "Super" }, on);
}

// The Windows key's own presses. WebKitGTK leaves metaKey off for it (X11 puts Super on a modifier
// that the engine does not read), so a page that needs to know it is held follows the key itself.
export const windowsKeyCodes: ReadonlySet<string> = new Set(["MetaLeft", "MetaRight", "OSLeft", "OSRight"]);

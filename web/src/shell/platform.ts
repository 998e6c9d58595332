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

import { describe, expect, it, vi } from "vitest";
import { fitScale } from "./fitScale";
import { loggedHandler } from "./loggedHandler";
import { byPlatform, platformOf, windowsKeyName, type Platform } from "./platform";
import { shortcutLabel } from "./shortcutLabel";
import { dataView, viewKind } from "./ViewRouter";

describe("shortcutLabel", () => {
  it.each([
    ["⇧⌘C", true, "⇧⌘C"],
    ["⇧⌘C", false, "Strg+Umschalt+C"],
    ["⌘Z", false, "Strg+Z"],
    ["⌃⌘Q", false, "Strg+Q"],
    ["⌥⇧⌃F", false, "Strg+Alt+Umschalt+F"],
    ["⌘=", false, "Strg+="],
    ["Esc", true, "Esc"],
    ["Esc", false, "Esc"],
  ])("%s (mac %s) reads %s", (label, mac, expected) => {
    expect(shortcutLabel(label, mac)).toBe(expected);
  });
});

describe("fitScale", () => {
  it.each([
    [{ width: 0, height: 0 }, { width: 800, height: 600 }, 1],
    [{ width: 100, height: -1 }, { width: 800, height: 600 }, 1],
    [{ width: 400, height: 300 }, { width: 800, height: 600 }, 1],
    [{ width: 2000, height: 1000 }, { width: 1000, height: 1000 }, 0.5],
    [{ width: 1000, height: 2000 }, { width: 1000, height: 500 }, 0.25],
  ])("%o in %o gives %d", (content, room, expected) => {
    expect(fitScale(content, room)).toBe(expected);
  });
});

describe("view rules", () => {
  it.each([
    ["overlay-3", "overlay", "overlay"],
    ["overlay-123456", "overlay", "overlay"],
    ["overlay", "editor", "overlay"],
    ["pin-12", "pin", "pin"],
    ["pin-abc", "pin", "pin-abc"],
    ["pin-", "pin", "pin-"],
    ["permission", "permission", "permission"],
    ["settings", "settings", "settings"],
    ["thumbnail", "thumbnail", "thumbnail"],
    ["welcome", "welcome", "welcome"],
    ["editor", "editor", "editor"],
    ["rogue", "editor", "rogue"],
    ["rogue-7", "editor", "rogue"],
    ["welcome-2", "editor", "welcome"],
    ["", "editor", ""],
  ])("%j shows the %s view with data-view %j", (label, kind, view) => {
    expect(viewKind(label)).toBe(kind);
    expect(dataView(label)).toBe(view);
  });
});

describe("platformOf", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15", "mac"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "linux"],
    ["Mozilla/5.0 (X11; FreeBSD amd64) AppleWebKit/605.1.15", "linux"],
  ])("%s is %s", (userAgent, expected) => {
    expect(platformOf(userAgent)).toBe(expected);
  });
});

describe("loggedHandler", () => {
  it.each([
    ["a rejection", () => Promise.reject("Kein Bildschirm gefunden")],
    ["a throw", () => {
      throw "Kein Bildschirm gefunden";
    }],
  ])("writes %s to the console and nothing else", async (_, operation) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    try {
      expect(loggedHandler(operation as () => Promise<void>)("click event")).toBeUndefined();
      await vi.waitFor(() => expect(error).toHaveBeenCalledWith("Kein Bildschirm gefunden"));
    } finally {
      error.mockRestore();
    }
  });
});

describe("byPlatform", () => {
  it.each<[Platform, string, string, string]>([
    ["mac", "⌘Z", "⌘Z", "⌘"],
    ["windows", "Strg+Z", "Strg+Z", "Win"],
    // Linux takes the Windows value unless one is worded for it.
    ["linux", "Strg+Z", "im Panel", "Super"],
  ])("on %s gives %j, %j and the key %j", (on, plain, worded, key) => {
    expect(byPlatform({ mac: "⌘Z", windows: "Strg+Z" }, on)).toBe(plain);
    expect(byPlatform({ mac: "⌘Z", windows: "Strg+Z", linux: "im Panel" }, on)).toBe(on === "linux" ? worded : plain);
    expect(windowsKeyName(on)).toBe(key);
  });
});

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { Settings } from "../../src/bridge";
import { ACCESS_POLL_INTERVAL } from "../../src/views/permission/PermissionView";
import { servedToChromium } from "../support/dist";
import { giveLabel, jsonBody, mockNative, type Call, type Replies } from "../shell/native";

const chromium = servedToChromium();

const eventually = <T>(value: () => T | Promise<T>) => expect.poll(value, { timeout: 20000 });
const named = (calls: Call[], name: string) => calls.filter((call) => call.name === name);
// A check box by its whole text ("Speichern" is also part of another one's).
const box = (page: Page, text: string) => page.locator("label.check").filter({ hasText: new RegExp(`^${text.replace(/[()]/g, "\\$&")}$`) }).locator("input");
const sent = (calls: Call[]) => named(calls, "set_settings").map((call) => (jsonBody(call) as { settings: Settings }).settings);

const stored: Settings = {
  hotkeys: {
    fullscreen: "CmdOrCtrl+Shift+1",
    area: "CmdOrCtrl+Shift+2",
    repeatArea: null,
    anyWindow: null,
    activeWindow: null,
    ocr: "Control+Alt+CmdOrCtrl+O",
    showApp: null,
  },
  saveFolder: null,
  saveFormat: "png",
  downscaleOnSave: false,
  afterCapture: { show: true, copy: true, save: false },
  areaOpens: "editor",
  thumbnailClosing: "manual",
  captureCursor: "auto",
  ocrRemoveLineBreaks: false,
  escCopies: false,
  escSaves: false,
  alwaysOnTop: false,
  preferActualSize: true,
  colorFormat: "hex",
  launchAtLogin: false,
  welcomeShown: true,
};

async function settle(page: Page): Promise<void> {
  await page.evaluate(() => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))));
  await page.waitForTimeout(50);
}

async function openWindow(label: string, replies: Replies = {}, prepare?: (page: Page) => Promise<unknown>) {
  const context = await chromium.browser.newContext({ viewport: { width: 640, height: 520 } });
  const page = await context.newPage();
  await giveLabel(page, label);
  const calls = await mockNative(page, { get_settings: () => ({ json: stored }), set_settings: () => ({ json: [] }), ...replies });
  await prepare?.(page);
  await page.goto(chromium.url + "/index.html");
  return { page, calls, close: () => context.close() };
}

async function openSettings(replies: Replies = {}) {
  const win = await openWindow("settings", replies);
  await win.page.locator(".settings").waitFor();
  return win;
}

describe("settings", () => {
  it.each<[string, string, (page: Page) => Promise<unknown>, Partial<Settings>]>([
    ["Format", "general", (p) => box(p, "Automatisch (PNG oder JPEG)").check(), { saveFormat: "auto" }],
    ["Retina-Bilder", "general", (p) => box(p, "Beim Speichern auf 1× verkleinern").check(), { downscaleOnSave: true }],
    ["Zeigen", "general", (p) => box(p, "Zeigen").uncheck(), { afterCapture: { show: false, copy: true, save: false } }],
    ["Kopieren", "general", (p) => box(p, "Kopieren").uncheck(), { afterCapture: { show: true, copy: false, save: false } }],
    ["Speichern", "general", (p) => box(p, "Speichern").check(), { afterCapture: { show: true, copy: true, save: true } }],
    ["Bereich öffnet", "general", (p) => p.getByLabel("Bereich öffnet").selectOption("thumbnail"), { areaOpens: "thumbnail" }],
    ["Vorschau schließen", "general", (p) => p.getByLabel("Vorschau schließen").selectOption("automatic"), { thumbnailClosing: "automatic" }],
    ["Autostart", "general", (p) => box(p, "Beim Anmelden starten").check(), { launchAtLogin: true }],
    ["Mauszeiger", "advanced", (p) => p.getByLabel("Mauszeiger").selectOption("exclude"), { captureCursor: "exclude" }],
    ["Texterkennung", "advanced", (p) => box(p, "Zeilenumbrüche entfernen").check(), { ocrRemoveLineBreaks: true }],
    ["Esc kopiert", "advanced", (p) => box(p, "Bild kopieren").check(), { escCopies: true }],
    ["Esc speichert", "advanced", (p) => box(p, "Bild speichern").check(), { escSaves: true }],
    ["Vordergrund", "advanced", (p) => box(p, "Immer im Vordergrund").check(), { alwaysOnTop: true }],
    ["100 %", "advanced", (p) => box(p, "100 % bevorzugen, wenn das Bild passt").uncheck(), { preferActualSize: false }],
    ["Farbformat", "advanced", (p) => p.getByLabel("Farbformat").selectOption("oklch"), { colorFormat: "oklch" }],
  ])("%s sends the whole object with exactly its key changed", async (_, tab, act, change) => {
    const win = await openSettings();
    try {
      if (tab === "advanced") await win.page.getByRole("button", { name: "Erweitert" }).click();
      await act(win.page);
      await eventually(() => sent(win.calls)).toEqual([{ ...stored, ...change }]);
    } finally {
      await win.close();
    }
  });

  it("tabs: the active one is pressed; reads the settings once", async () => {
    const win = await openSettings();
    try {
      const tabs = win.page.locator(".tabs button");
      expect(await tabs.allTextContents()).toEqual(["Allgemein", "Tastenkürzel", "Erweitert"]);
      await tabs.nth(1).click();
      expect(await tabs.evaluateAll((b) => b.map((x) => [x.className, x.getAttribute("aria-pressed")]))).toEqual([
        ["", "false"],
        ["active", "true"],
        ["", "false"],
      ]);
      expect(await win.page.locator(".row-label").allTextContents()).toEqual([
        "Vollbild aufnehmen",
        "Bereich aufnehmen",
        "Bereich wiederholen",
        "Fenster wählen",
        "Aktives Fenster",
        "Text / QR-Code erkennen",
        "Editor zeigen",
      ]);
      expect(await win.page.locator(".recorder > button:first-child").allTextContents()).toEqual([
        "Strg+Umschalt+1",
        "Strg+Umschalt+2",
        "Aufnehmen",
        "Aufnehmen",
        "Aufnehmen",
        "Strg+Alt+O",
        "Aufnehmen",
      ]);
      expect(await win.page.locator(".note").textContent()).toContain("Arbeitsumgebung");
      await win.page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await settle(win.page);
      expect(named(win.calls, "get_settings")).toHaveLength(1);
    } finally {
      await win.close();
    }
  });

  it("problems: a reply lists each failure, a rejection its text, an empty reply clears; nothing rolls back", async () => {
    const replies: { status?: number; json?: unknown }[] = [
      { json: ["Control+KeyA: bereits belegt", "F5: bereits belegt"] },
      { status: 500, json: "Autostart-Datei nicht schreibbar" },
      { json: [] },
    ];
    const win = await openSettings({ set_settings: () => replies.shift() ?? { json: [] } });
    const problems = win.page.locator(".problems p");
    try {
      await box(win.page, "Speichern").check();
      await eventually(() => problems.allTextContents()).toEqual([
        "Kürzel nicht verfügbar: Control+KeyA: bereits belegt",
        "Kürzel nicht verfügbar: F5: bereits belegt",
      ]);
      await win.page.getByRole("button", { name: "Erweitert" }).click();
      expect(await problems.count()).toBe(2);
      await box(win.page, "Bild kopieren").check();
      await eventually(() => problems.allTextContents()).toEqual(["Kürzel nicht verfügbar: Autostart-Datei nicht schreibbar"]);
      expect(await box(win.page, "Bild kopieren").isChecked()).toBe(true);
      await box(win.page, "Bild speichern").check();
      await eventually(() => problems.count()).toBe(0);
      const last = sent(win.calls).at(-1);
      expect(last).toMatchObject({ escCopies: true, escSaves: true, afterCapture: { save: true } });
    } finally {
      await win.close();
    }
  });

  it("the folder button stores a chosen folder and ignores a cancelled dialog", async () => {
    const answers: (string | null)[] = [null, "/home/ich/Bilder"];
    const win = await openSettings({ choose_save_folder: () => ({ json: answers.shift() ?? null }) });
    const folder = win.page.locator(".path");
    try {
      expect(await folder.textContent()).toBe("Schreibtisch");
      await folder.click();
      await eventually(() => named(win.calls, "choose_save_folder")).toHaveLength(1);
      await settle(win.page);
      expect(sent(win.calls)).toEqual([]);
      await folder.click();
      await eventually(() => sent(win.calls)).toEqual([{ ...stored, saveFolder: "/home/ich/Bilder" }]);
      expect([await folder.textContent(), await folder.getAttribute("title")]).toEqual(["/home/ich/Bilder", "/home/ich/Bilder"]);
    } finally {
      await win.close();
    }
  });
});

describe("shortcut recorder", () => {
  const sequence = (calls: Call[]) =>
    calls.map((call) => call.name).filter((name) => ["suspend_hotkeys", "resume_hotkeys", "set_settings"].includes(name));

  async function recordArea(win: Awaited<ReturnType<typeof openSettings>>) {
    await win.page.getByRole("button", { name: "Tastenkürzel" }).click();
    const button = win.page.locator(".recorder > button:first-child").nth(1);
    await button.click();
    await eventually(() => button.textContent()).toBe("Kürzel drücken …");
    return button;
  }

  it.each([
    ["Control+Alt+Shift+K", "Control+Alt+Shift+KeyK", "Strg+Alt+Umschalt+K"],
    ["Meta+A", "Super+KeyA", "Super+A"],
    ["F5", "F5", "F5"],
    ["Control+Alt+Space", "Control+Alt+Space", "Strg+Alt+Leertaste"],
  ])("%s is recorded as %s and shown as %s", async (keys, accelerator, shown) => {
    const win = await openSettings();
    try {
      const button = await recordArea(win);
      // Ignored while recording goes on: modifiers alone, plain keys, Tab and Enter.
      for (const key of ["Shift", "Control", "KeyA", "Tab", "Enter", "Space"]) await win.page.keyboard.press(key);
      await settle(win.page);
      expect(await button.textContent()).toBe("Kürzel drücken …");
      expect(await button.evaluate((b) => b === document.activeElement)).toBe(true);
      await win.page.keyboard.press(keys);
      await eventually(() => button.textContent()).toBe(shown);
      // The button shows the new value before the page's request has reached the mock.
      await eventually(() => sent(win.calls)).toEqual([{ ...stored, hotkeys: { ...stored.hotkeys, area: accelerator } }]);
      await eventually(() => sequence(win.calls)).toEqual(["suspend_hotkeys", "set_settings", "resume_hotkeys"]);
    } finally {
      await win.close();
    }
  });

  it("the Windows key counts from its own press where the engine leaves metaKey off", async () => {
    const win = await openSettings();
    try {
      const button = await recordArea(win);
      await win.page.evaluate(() => {
        const key = (type: string, code: string) => window.dispatchEvent(new KeyboardEvent(type, { code, bubbles: true }));
        key("keydown", "OSLeft");
        key("keydown", "KeyA");
      });
      await eventually(() => button.textContent()).toBe("Super+A");
      await eventually(() => sent(win.calls)).toEqual([{ ...stored, hotkeys: { ...stored.hotkeys, area: "Super+KeyA" } }]);
      // Released, it no longer counts.
      await recordArea(win);
      await win.page.evaluate(() => {
        const key = (type: string, code: string) => window.dispatchEvent(new KeyboardEvent(type, { code, bubbles: true }));
        key("keydown", "OSLeft");
        key("keyup", "OSLeft");
        key("keydown", "KeyA");
      });
      await settle(win.page);
      expect(await button.textContent()).toBe("Kürzel drücken …");
    } finally {
      await win.close();
    }
  });

  it.each<[string, (page: Page) => Promise<unknown>]>([
    ["Escape", (p) => p.keyboard.press("Escape")],
    ["Escape with modifiers", (p) => p.keyboard.press("Control+Shift+Escape")],
    ["a second click", (p) => p.locator(".recorder .recording").click()],
    ["another tab", (p) => p.getByRole("button", { name: "Allgemein" }).click()],
    ["the focus leaving", (p) => p.locator(".recorder .recording").evaluate((b: HTMLElement) => b.blur())],
  ])("%s ends the recording unchanged with one resume", async (_, act) => {
    const win = await openSettings();
    try {
      await recordArea(win);
      await act(win.page);
      await eventually(() => sequence(win.calls)).toEqual(["suspend_hotkeys", "resume_hotkeys"]);
      await settle(win.page);
      expect(sequence(win.calls)).toEqual(["suspend_hotkeys", "resume_hotkeys"]);
    } finally {
      await win.close();
    }
  });

  it("the clear button stores null and leaves only the record button", async () => {
    const win = await openSettings();
    try {
      await win.page.getByRole("button", { name: "Tastenkürzel" }).click();
      const recorder = win.page.locator(".recorder").nth(0);
      await recorder.getByRole("button", { name: "Kürzel entfernen" }).click();
      await eventually(() => recorder.locator("button").allTextContents()).toEqual(["Aufnehmen"]);
      await eventually(() => sent(win.calls)).toEqual([{ ...stored, hotkeys: { ...stored.hotkeys, fullscreen: null } }]);
      // No clear button while recording.
      await recorder.locator("button").click();
      expect(await win.page.locator(".recorder").nth(1).locator(".clear").count()).toBe(1);
      await win.page.locator(".recorder").nth(1).locator("button").first().click();
      expect(await win.page.locator(".recorder").nth(1).locator(".clear").count()).toBe(0);
    } finally {
      await win.close();
    }
  });

  it("a window that hides while recording resumes the shortcuts", async () => {
    const win = await openSettings();
    try {
      await recordArea(win);
      await win.page.evaluate(() => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
        document.dispatchEvent(new Event("visibilitychange"));
      });
      await eventually(() => sequence(win.calls)).toEqual(["suspend_hotkeys", "resume_hotkeys"]);
    } finally {
      await win.close();
    }
  });
});

describe("welcome", () => {
  it.each<[string, Partial<Settings["hotkeys"]>, string[]]>([
    ["the defaults", {}, ["Strg+Umschalt+2", "Strg+Umschalt+1", "Strg+Alt+O"]],
    ["an area shortcut removed", { area: null }, ["–", "Strg+Umschalt+1", "Strg+Alt+O"]],
  ])("lists %s in word form", async (_, hotkeys, terms) => {
    const win = await openWindow("welcome", { get_settings: () => ({ json: { ...stored, hotkeys: { ...stored.hotkeys, ...hotkeys } } }) });
    try {
      await eventually(() => win.page.locator(".welcome-keys dt").allTextContents()).toEqual(terms);
      expect(await win.page.locator(".welcome-keys dd").allTextContents()).toEqual([
        "Bereich aufnehmen",
        "Vollbild aufnehmen",
        "Text oder QR-Code erkennen",
      ]);
      expect(await win.page.locator(".welcome-lead").textContent()).toBe(
        "Pixmora läuft jetzt im Infobereich der Kontrollleiste und wartet auf dein erstes Bildschirmfoto.",
      );
    } finally {
      await win.close();
    }
  });

  it("shows dashes while the settings cannot be read", async () => {
    const win = await openWindow("welcome", { get_settings: () => ({ status: 500, json: "kaputt" }) });
    try {
      await win.page.locator(".welcome-keys").waitFor();
      await eventually(() => named(win.calls, "get_settings")).toHaveLength(1);
      await settle(win.page);
      expect(await win.page.locator(".welcome-keys dt").allTextContents()).toEqual(["–", "–", "–"]);
    } finally {
      await win.close();
    }
  });

  it.each([
    ["Einstellungen", 200, [["run_action", { id: "settings" }], ["close_window", null]]],
    ["Bereich aufnehmen", 200, [["run_action", { id: "capture-area" }], ["close_window", null]]],
    ["Fertig", 200, [["close_window", null]]],
    ["Einstellungen", 500, [["run_action", { id: "settings" }]]],
  ] as const)("%s (run_action %d) sends %j", async (name, status, expected) => {
    const win = await openWindow("welcome", { run_action: () => ({ status, json: status === 200 ? null : "nicht möglich" }) });
    try {
      await win.page.getByRole("button", { name, exact: true }).click();
      const commands = () =>
        win.calls
          .filter((c) => c.name === "run_action" || c.name === "close_window")
          .map((c) => [c.name, c.name === "run_action" ? jsonBody(c) : null]);
      await eventually(commands).toEqual(expected);
      await settle(win.page);
      expect(commands()).toEqual(expected);
    } finally {
      await win.close();
    }
  });
});

describe("permission", () => {
  it("asks again only after the answer came back, and shows the status while granted", async () => {
    const answers: string[] = ["denied", "granted", "denied"];
    let asked = 0;
    // Each answer is held until the test lets it go.
    const held: (() => void)[] = [];
    const win = await openWindow("permission", {}, (page) =>
      page.route("**/ipc/screen_access", async (route) => {
        asked += 1;
        await new Promise<void>((resolve) => held.push(resolve));
        await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answers.shift() ?? "denied") });
      }),
    );
    const status = win.page.locator(".status");
    try {
      await eventually(() => held.length).toBe(1);
      await win.page.waitForTimeout(3500);
      expect(asked).toBe(1);
      held.shift()!();
      await eventually(() => held.length).toBe(1);
      expect(await status.count()).toBe(0);
      held.shift()!();
      await eventually(() => status.textContent()).toBe("Freigabe erkannt. Bitte jetzt neu starten.");
      await eventually(() => held.length).toBe(1);
      held.shift()!();
      await eventually(() => status.count()).toBe(0);
      expect(await win.page.locator("h1").textContent()).toBe("Bildschirmaufnahme erlauben");
    } finally {
      for (const release of held) release();
      await win.close();
    }
  });

  // The page's clock stands still but where the test moves it; each answer is held for its time.
  it.each([
    [700, 1500],
    [2000, 2000],
  ])("with answers of %i ms asks every %i ms, never twice at once", async (answerTime, gap) => {
    const held: (() => void)[] = [];
    let overlapping = false;
    let answers = 0;
    const win = await openWindow("permission", {}, async (page) => {
      await page.clock.install({ time: 0 });
      await page.clock.pauseAt(10000);
      // When each question went out, by the page's clock.
      await page.addInitScript(() => {
        const asked: number[] = [];
        Object.assign(window, { asked });
        const send = window.fetch.bind(window);
        window.fetch = (input, init) => {
          if (String(input).endsWith("/screen_access")) asked.push(Date.now());
          return send(input, init);
        };
      });
      await page.route("**/ipc/screen_access", async (route) => {
        if (held.length > 0) overlapping = true;
        await new Promise<void>((resolve) => held.push(resolve));
        const answer = answers++ % 2 === 0 ? "granted" : "denied";
        await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
      });
    });
    const { page } = win;
    const status = page.locator(".status");
    try {
      await eventually(() => held.length).toBe(1);
      for (let round = 0; round < 3; round++) {
        await page.clock.runFor(answerTime);
        held.shift()!();
        // The answer is in once the page shows it.
        await eventually(() => status.count()).toBe(round % 2 === 0 ? 1 : 0);
        if (answerTime < ACCESS_POLL_INTERVAL) await page.clock.runFor(ACCESS_POLL_INTERVAL - answerTime);
        await eventually(() => held.length).toBe(1);
      }
      const asked = await page.evaluate(() => (window as unknown as { asked: number[] }).asked);
      expect(asked).toEqual([0, 1, 2, 3].map((round) => 10000 + round * gap));
      expect(overlapping).toBe(false);
    } finally {
      for (const release of held) release();
      await win.close();
    }
  });

  it("its buttons send their command on every click", async () => {
    const win = await openWindow("permission");
    try {
      await win.page.getByRole("button", { name: "Systemeinstellungen öffnen" }).click();
      await win.page.getByRole("button", { name: "Neu starten" }).click();
      await win.page.getByRole("button", { name: "Neu starten" }).click();
      await eventually(() => named(win.calls, "restart_app")).toHaveLength(2);
      expect(named(win.calls, "open_screen_access_settings")).toHaveLength(1);
    } finally {
      await win.close();
    }
  });

  it("goes on asking every 1,500 ms while hidden", async () => {
    const win = await openWindow("permission", { screen_access: () => ({ json: "denied" }) });
    try {
      await eventually(() => named(win.calls, "screen_access")).toHaveLength(1);
      await win.page.evaluate(() => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
        document.dispatchEvent(new Event("visibilitychange"));
      });
      const before = named(win.calls, "screen_access").length;
      await eventually(() => named(win.calls, "screen_access").length).toBeGreaterThanOrEqual(before + 2);
    } finally {
      await win.close();
    }
  });
});

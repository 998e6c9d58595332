import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { Settings, ShotInfo } from "../../src/bridge";
import { servedToChromium } from "../support/dist";
import { encodePng, placeColour } from "../support/png";
import { giveLabel, jsonBody, mockNative, type Call, type Replies } from "../shell/native";

// 800 × 600 pixels at scale 2: 400 × 300 points at 100 %.
const png = encodePng(800, 600, placeColour);
const shot: ShotInfo = { id: 9, width: 800, height: 600, scale: 2 };

const chromium = servedToChromium();

const eventually = <T>(value: () => T | Promise<T>) => expect.poll(value, { timeout: 20000 });
const named = (calls: Call[], name: string) => calls.filter((call) => call.name === name);

async function settle(page: Page): Promise<void> {
  await page.evaluate(() => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))));
  await page.waitForTimeout(50);
}

async function openWindow(label: string, replies: Replies, viewport = { width: 400, height: 300 }) {
  const context = await chromium.browser.newContext({ viewport });
  const page = await context.newPage();
  await giveLabel(page, label);
  const calls = await mockNative(page, { shot_png: () => ({ bytes: png }), ...replies });
  await page.goto(chromium.url + "/index.html");
  return { page, calls, close: () => context.close() };
}

function dispatch(page: Page, event: string, target: string | null, payload: unknown): Promise<void> {
  return page.evaluate(
    ([name, to, body]) => window.__PIXMORA_DISPATCH__?.({ event: name as string, target: to as string | null, id: 1, payload: body }),
    [event, target, payload] as const,
  );
}

function settings(thumbnailClosing: Settings["thumbnailClosing"]): Partial<Settings> {
  return { thumbnailClosing, areaOpens: "thumbnail" };
}

describe("thumbnail", () => {
  async function openThumbnail(replies: Replies = {}) {
    const win = await openWindow("thumbnail", {
      current_shot: () => ({ json: shot }),
      get_settings: () => ({ json: settings("manual") }),
      ...replies,
    }, { width: 320, height: 220 });
    await win.page.getByAltText("Aufnahme").waitFor();
    return win;
  }

  it("shows the current shot with its four buttons, the image scaled to fit", async () => {
    const win = await openThumbnail();
    try {
      const image = win.page.getByAltText("Aufnahme");
      expect(await image.evaluate((e: HTMLImageElement) => [e.naturalWidth, getComputedStyle(e).objectFit, e.draggable])).toEqual([800, "contain", false]);
      expect(await win.page.locator(".thumbnail-image").getAttribute("title")).toBe("Im Editor öffnen");
      expect(await win.page.locator(".thumbnail-bar button").evaluateAll((buttons) => buttons.map((b) => b.getAttribute("title")))).toEqual([
        "Kopieren",
        "Speichern",
        "Bearbeiten",
        "Schließen",
      ]);
      expect(await win.page.locator(".thumbnail-bar svg[aria-hidden=true]").count()).toBe(4);
      const bar = await win.page.locator(".thumbnail-bar").evaluate((e) => e.getBoundingClientRect().height);
      expect(bar).toBe(40);
      expect(await win.page.locator("[data-drag-region]").evaluateAll((e) => e.map((x) => x.className))).toEqual([
        "thumbnail-bar",
        "thumbnail-status",
      ]);
    } finally {
      await win.close();
    }
  });

  it.each([
    ["the image", (page: Page) => page.locator(".thumbnail-image").click()],
    ["Bearbeiten", (page: Page) => page.getByTitle("Bearbeiten").click()],
  ])("%s opens the editor", async (_, act) => {
    const win = await openThumbnail();
    try {
      await act(win.page);
      await eventually(() => named(win.calls, "edit_current")).toHaveLength(1);
      expect(named(win.calls, "close_window")).toEqual([]);
    } finally {
      await win.close();
    }
  });

  it.each([
    ["succeeds", 200, 1],
    ["fails", 500, 0],
  ] as const)("a copy that %s closes the window %d times", async (_, status, closes) => {
    const win = await openThumbnail({ export_shot: () => ({ status, json: status === 200 ? null : "Zwischenablage belegt" }) });
    try {
      await win.page.getByTitle("Kopieren").click();
      await eventually(() => named(win.calls, "export_shot").map(jsonBody)).toEqual([{ id: 9, target: { kind: "copy" } }]);
      await settle(win.page);
      await eventually(() => named(win.calls, "close_window")).toHaveLength(closes);
      expect(await win.page.locator(".thumbnail-status").textContent()).toBe("");
    } finally {
      await win.close();
    }
  });

  it("a save shows its outcome, twice saves twice, and a new shot clears the line", async () => {
    let failing = false;
    const win = await openThumbnail({
      export_shot: () => (failing ? { status: 500, json: "Aufnahme nicht gefunden" } : { json: "/tmp/Pixmora.png" }),
    });
    const status = win.page.locator(".thumbnail-status");
    try {
      await win.page.getByTitle("Speichern").click();
      await eventually(() => status.textContent()).toBe("Gespeichert");
      await win.page.getByTitle("Speichern").click();
      await eventually(() => named(win.calls, "export_shot")).toHaveLength(2);
      await settle(win.page);
      expect(await status.textContent()).toBe("Gespeichert");
      expect(named(win.calls, "export_shot").map(jsonBody)).toEqual([
        { id: 9, target: { kind: "save" } },
        { id: 9, target: { kind: "save" } },
      ]);

      failing = true;
      await win.page.getByTitle("Speichern").click();
      await eventually(() => status.textContent()).toBe("Aufnahme nicht gefunden");

      await dispatch(win.page, "shot-ready", "editor", { ...shot, id: 10 });
      await eventually(() => named(win.calls, "shot_png").map(jsonBody)).toEqual([{ id: 9 }, { id: 10 }]);
      await eventually(() => status.textContent()).toBe("");
      expect(named(win.calls, "close_window")).toEqual([]);
    } finally {
      await win.close();
    }
  });

  it("Schließen closes the window", async () => {
    const win = await openThumbnail();
    try {
      await win.page.getByTitle("Schließen").click();
      await eventually(() => named(win.calls, "close_window")).toHaveLength(1);
    } finally {
      await win.close();
    }
  });

  it.each([
    ["manual", false, 0],
    ["automatic", false, 1],
    ["automatic", true, 0],
  ] as const)("closing %s: a focus report of %s closes %d times", async (closing, focused, closes) => {
    const win = await openThumbnail({ get_settings: () => ({ json: settings(closing) }) });
    try {
      await eventually(() => named(win.calls, "get_settings")).toHaveLength(1);
      await eventually(() => named(win.calls, "plugin:event|listen").map(jsonBody)).toContainEqual({
        event: "pixmora://focus",
        target: "thumbnail",
      });
      await settle(win.page);
      await dispatch(win.page, "pixmora://focus", "thumbnail", { focused });
      await settle(win.page);
      await eventually(() => named(win.calls, "close_window")).toHaveLength(closes);
    } finally {
      await win.close();
    }
  });

  it("with the settings not read yet, losing the focus leaves it open", async () => {
    const win = await openWindow("thumbnail", { current_shot: () => ({ json: shot }) });
    // The settings request never gets its answer.
    await win.page.route("**/ipc/get_settings", () => {});
    try {
      await win.page.getByAltText("Aufnahme").waitFor();
      await eventually(() => named(win.calls, "plugin:event|listen")).toHaveLength(2);
      await dispatch(win.page, "pixmora://focus", "thumbnail", { focused: false });
      await settle(win.page);
      expect(named(win.calls, "close_window")).toEqual([]);
    } finally {
      await win.close();
    }
  });

  it("without a current shot shows nothing until a shot is announced", async () => {
    const win = await openWindow("thumbnail", { current_shot: () => ({ json: null }), get_settings: () => ({ json: settings("manual") }) });
    try {
      await eventually(() => named(win.calls, "current_shot")).toHaveLength(1);
      await settle(win.page);
      expect(await win.page.locator("#root").innerHTML()).toBe("");
      await dispatch(win.page, "shot-ready", "thumbnail", shot);
      await win.page.getByAltText("Aufnahme").waitFor();
    } finally {
      await win.close();
    }
  });
});

describe("pin", () => {
  async function openPin(replies: Replies = {}) {
    const win = await openWindow("pin-9", { pin_shot: () => ({ json: shot }), ...replies });
    await win.page.getByAltText("Angepinntes Bild").waitFor();
    return win;
  }

  const menu = (page: Page) => page.getByRole("menu");
  const sizes = (calls: Call[]) => named(calls, "plugin:window|set_size").map(jsonBody);

  it("loads its own shot, stretches it to the window and follows no announcements", async () => {
    const win = await openPin();
    try {
      const image = win.page.getByAltText("Angepinntes Bild");
      expect(await image.evaluate((e: HTMLImageElement) => [e.naturalWidth, e.width, e.height, e.draggable])).toEqual([800, 400, 300, false]);
      expect(await win.page.locator(".pin-surface").getAttribute("title")).toBe(
        "Ziehen verschiebt, Rechtsklick zeigt Optionen, Doppelklick schließt",
      );
      expect(named(win.calls, "plugin:event|listen")).toEqual([]);
      await win.page.setViewportSize({ width: 300, height: 300 });
      expect(await image.evaluate((e: HTMLImageElement) => [e.width, e.height])).toEqual([300, 300]);
    } finally {
      await win.close();
    }
  });

  it("zooms relative to the image, marking the current factor", async () => {
    const win = await openPin();
    const { page } = win;
    try {
      const choose = async (label: string) => {
        await page.locator(".pin-surface").click({ button: "right", position: { x: 20, y: 20 } });
        expect(await menu(page).locator(".active").textContent()).toBe(current);
        await page.getByRole("menuitem", { name: label }).click();
        expect(await menu(page).count()).toBe(0);
        current = label;
      };
      let current = "100 %";
      await page.locator(".pin-surface").click({ button: "right", position: { x: 20, y: 20 } });
      expect(await menu(page).getByRole("menuitem").allTextContents()).toEqual([
        "50 %",
        "100 %",
        "200 %",
        "Halbtransparent",
        "Kopieren",
        "Schließen",
      ]);
      await page.keyboard.press("Tab");
      await choose("200 %");
      await choose("50 %");
      await page.setViewportSize({ width: 350, height: 260 });
      await choose("100 %");
      await eventually(() => sizes(win.calls)).toEqual([
        { width: 800, height: 600 },
        { width: 200, height: 150 },
        { width: 400, height: 300 },
      ]);
    } finally {
      await win.close();
    }
  });

  it("a failed size change keeps the chosen zoom and the closed menu", async () => {
    const win = await openPin({ "plugin:window|set_size": () => ({ status: 500, json: "kein Fenster" }) });
    const { page } = win;
    try {
      await page.locator(".pin-surface").click({ button: "right" });
      await page.getByRole("menuitem", { name: "200 %" }).click();
      await eventually(() => sizes(win.calls)).toHaveLength(1);
      expect(await menu(page).count()).toBe(0);
      await page.locator(".pin-surface").click({ button: "right" });
      expect(await menu(page).locator(".active").textContent()).toBe("200 %");
    } finally {
      await win.close();
    }
  });

  it("turns half transparent with its menu, and opaque again", async () => {
    const win = await openPin();
    const { page } = win;
    const opacities = () => named(win.calls, "plugin:window|set_opacity").map(jsonBody);
    const opacity = () => page.locator(".pin").evaluate((e) => getComputedStyle(e).opacity);
    try {
      await page.locator(".pin-surface").click({ button: "right" });
      await page.getByRole("menuitem", { name: "Halbtransparent" }).click();
      // The window fades as a whole, its menu with it; the page itself stays opaque.
      await eventually(opacities).toEqual([{ opacity: 0.5 }]);
      expect(await menu(page).count()).toBe(0);
      await page.locator(".pin-surface").click({ button: "right" });
      await page.getByRole("menuitem", { name: "Deckend" }).click();
      await eventually(opacities).toEqual([{ opacity: 0.5 }, { opacity: 1 }]);
      expect(await opacity()).toBe("1");
    } finally {
      await win.close();
    }
  });

  it("copies the very bytes it was given, with its scale", async () => {
    const win = await openPin();
    try {
      await win.page.locator(".pin-surface").click({ button: "right" });
      await win.page.getByRole("menuitem", { name: "Kopieren" }).click();
      expect(await menu(win.page).count()).toBe(0);
      await eventually(() => named(win.calls, "export_image")).toHaveLength(1);
      const call = named(win.calls, "export_image")[0];
      expect(call?.params).toEqual({ scale: 2, target: { kind: "copy" } });
      expect(call?.body.equals(png)).toBe(true);
    } finally {
      await win.close();
    }
  });

  it("a second right click moves the menu, which may run past the window's edge", async () => {
    const win = await openPin();
    const { page } = win;
    try {
      await page.mouse.click(30, 40, { button: "right" });
      expect(await menu(page).evaluate((e) => [e.getBoundingClientRect().x, e.getBoundingClientRect().y])).toEqual([30, 40]);
      await page.mouse.click(350, 250, { button: "right" });
      const box = await menu(page).evaluate((e) => e.getBoundingClientRect().toJSON());
      expect([box.x, box.y]).toEqual([350, 250]);
      expect(box.right).toBeGreaterThan(400);
    } finally {
      await win.close();
    }
  });

  it("a primary press closes the menu and starts a window drag", async () => {
    const win = await openPin();
    const { page } = win;
    try {
      await page.mouse.click(30, 40, { button: "right" });
      await page.mouse.move(300, 250);
      await page.mouse.down();
      expect(await menu(page).count()).toBe(0);
      await page.mouse.up();
      await eventually(() => named(win.calls, "plugin:window|start_dragging")).toHaveLength(1);
    } finally {
      await win.close();
    }
  });

  it.each([
    ["a double click", async (page: Page) => page.mouse.dblclick(100, 100)],
    ["Escape", async (page: Page) => page.keyboard.press("Escape")],
    ["Escape with the menu open", async (page: Page) => {
      await page.mouse.click(30, 40, { button: "right" });
      await page.keyboard.press("Escape");
    }],
    ["Schließen", async (page: Page) => {
      await page.mouse.click(30, 40, { button: "right" });
      await page.getByRole("menuitem", { name: "Schließen" }).click();
    }],
  ])("%s closes the window", async (_, act) => {
    const win = await openPin();
    try {
      await act(win.page);
      await eventually(() => named(win.calls, "close_window")).toHaveLength(1);
    } finally {
      await win.close();
    }
  });

  it("a pin whose shot is gone stays empty and still closes on Escape", async () => {
    const win = await openWindow("pin-404", { pin_shot: () => ({ json: null }) });
    try {
      await eventually(() => named(win.calls, "pin_shot")).toHaveLength(1);
      await settle(win.page);
      expect(await win.page.locator("#root").innerHTML()).toBe("");
      await win.page.keyboard.press("Escape");
      await eventually(() => named(win.calls, "close_window")).toHaveLength(1);
    } finally {
      await win.close();
    }
  });
});

// A card takes its window's size through html, body and #root, never through viewport units:
// WebKitGTK can keep an earlier 100vh after a resize (Chromium never does, so the rule is read
// from the sources too).
describe("card layout", () => {
  it("no stylesheet or component of the pages sizes anything by the viewport", () => {
    const root = new URL("../../src/", import.meta.url).pathname;
    const sources = readdirSync(root, { recursive: true, encoding: "utf8" }).filter(
      (path) => /\.(css|tsx?)$/.test(path) && !/\.test\.tsx?$/.test(path),
    );
    const unit = /(?<![\w$-])\d*\.?\d+(?:[dsl]?v[hwib]|vmin|vmax)\b/;
    const found = sources.flatMap((path) =>
      readFileSync(join(root, path), "utf8")
        .split("\n")
        .flatMap((line, index) => (unit.test(line) ? [`${path}:${index + 1}: ${line.trim()}`] : [])),
    );
    expect(sources.length).toBeGreaterThan(10);
    expect(found).toEqual([]);
  });

  it.each([
    ["pin-9", { pin_shot: () => ({ json: shot }) }, "Angepinntes Bild", ".pin", ".pin-surface"],
    ["thumbnail", { current_shot: () => ({ json: shot }), get_settings: () => ({ json: settings("manual") }) }, "Aufnahme", ".thumbnail", ".thumbnail-image"],
  ] as [string, Replies, string, string, string][])(
    "%s fills its window at every size, a press at the centre landing on its surface",
    async (label, replies, image, card, surface) => {
      const win = await openWindow(label, replies, { width: 300, height: 200 });
      try {
        await win.page.getByAltText(image).waitFor();
        for (const size of [{ width: 300, height: 200 }, { width: 600, height: 400 }, { width: 150, height: 100 }, { width: 300, height: 200 }]) {
          await win.page.setViewportSize(size);
          const laidOut = await win.page.evaluate(
            ([cardSelector, surfaceSelector]) => {
              const box = (e: Element | null) => e && [e.getBoundingClientRect().width, e.getBoundingClientRect().height];
              const hit = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
              return {
                root: box(document.getElementById("root")),
                card: box(document.querySelector(cardSelector!)),
                centre: !!hit?.closest(surfaceSelector!),
              };
            },
            [card, surface],
          );
          expect(laidOut).toEqual({ root: [size.width, size.height], card: [size.width, size.height], centre: true });
        }
      } finally {
        await win.close();
      }
    },
  );
});

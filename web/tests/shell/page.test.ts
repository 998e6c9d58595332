import type { Browser, Page } from "playwright-core";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "../support/chromium";
import { giveLabel, jsonBody, mockNative, serveDist, type Replies } from "./native";

const webRoot = new URL("../..", import.meta.url).pathname;
const outDir = mkdtempSync(join(tmpdir(), "pixmora-dist-"));
const icon = readFileSync(join(webRoot, "public/icon.png"));

let browser: Browser;
let closeBrowser: () => Promise<void>;
let dist: Awaited<ReturnType<typeof serveDist>>;

beforeAll(async () => {
  // Vitest runs with NODE_ENV "test", which would make Vite bundle React's development build.
  const mode = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  try {
    await build({ root: webRoot, logLevel: "error", build: { outDir, emptyOutDir: true } });
  } finally {
    process.env.NODE_ENV = mode;
  }
  dist = await serveDist(outDir);
  ({ browser, close: closeBrowser } = await launchChromium());
});

afterAll(async () => {
  await closeBrowser?.();
  await dist?.close();
  rmSync(outDir, { recursive: true, force: true });
});

// A fresh window: its label, the mock native side, and a record of policy violations.
async function openWindow(label: string, replies: Replies = {}, userAgent?: string, before?: () => void) {
  const context = await browser.newContext(userAgent ? { userAgent } : {});
  const page = await context.newPage();
  await giveLabel(page, label);
  if (before) await page.addInitScript(before);
  await page.addInitScript(() => {
    const seen: string[] = [];
    (window as { violations?: string[] }).violations = seen;
    document.addEventListener("securitypolicyviolation", (event) => seen.push(event.violatedDirective));
  });
  const errors: Error[] = [];
  page.on("pageerror", (error) => errors.push(error));
  const calls = await mockNative(page, replies);
  await page.goto(dist.url + "/index.html");
  await page.waitForFunction(() => document.documentElement.hasAttribute("data-view"));
  return { page, calls, errors, close: () => context.close() };
}

function violations(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as { violations?: string[] }).violations ?? []);
}

// React renders on a later task; two frames later it has.
function settle(page: Page): Promise<void> {
  return page.evaluate(
    () => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))),
  );
}

describe("built page", () => {
  it("holds exactly the files the native side embeds, with no inline script", () => {
    expect(readdirSync(outDir).sort()).toEqual(["assets", "icon.png", "index.html"]);
    const assets = readdirSync(join(outDir, "assets"));
    expect(assets.filter((name) => name.endsWith(".js"))).toHaveLength(1);
    expect(assets.filter((name) => name.endsWith(".css"))).toHaveLength(1);
    expect(assets).toHaveLength(2);

    const html = readFileSync(join(outDir, "index.html"), "utf8");
    expect(html).toMatch(/<html lang="de">/);
    expect(html).toMatch(/<script type="module" crossorigin src="\/assets\/[^"]+\.js"><\/script>/);
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\/assets\/[^"]+\.css">/);
    expect(html.match(/<script/g)).toHaveLength(1);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
  });

  it.each([
    ["editor", "editor", true, false],
    ["rogue", "rogue", true, false],
    // Without the dash the label is no overlay's, yet data-view "overlay" keeps the window clear.
    ["overlay", "overlay", true, true],
    ["overlay-3", "overlay", false, true],
    ["pin-12", "pin", false, true],
    ["pin-abc", "pin-abc", false, false],
    ["thumbnail", "thumbnail", false, true],
    ["welcome", "welcome", false, false],
    ["settings", "settings", false, false],
    ["permission", "permission", false, false],
  ])("label %j: data-view %j, editor %s, transparent %s", async (label, view, editor, transparent) => {
    const win = await openWindow(label);
    try {
      const root = await win.page.evaluate(() => ({ ...document.documentElement.dataset }));
      expect(root).toEqual({ view, platform: "linux" });
      if (editor) await win.page.getByText("Noch keine Aufnahme.").waitFor();
      else await settle(win.page);
      expect(await win.page.locator("#root .empty").count()).toBe(editor ? 1 : 0);
      // The root's background is what a clear window would show; its body must never scroll.
      const seen = await win.page.evaluate(() => ({
        root: getComputedStyle(document.documentElement).backgroundColor,
        overflow: getComputedStyle(document.body).overflow,
      }));
      expect(seen.root === "rgba(0, 0, 0, 0)").toBe(transparent);
      expect(seen.overflow).toBe(transparent ? "hidden" : "visible");
      expect(await violations(win.page)).toEqual([]);
      expect(win.errors).toEqual([]);
    } finally {
      await win.close();
    }
  });

  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "mac", "-apple-system"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "windows", '"Segoe UI Variable"'],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux", "system-ui"],
  ])("user agent %j gives data-platform %j and its fonts", async (userAgent, platform, font) => {
    const win = await openWindow("settings", {}, userAgent);
    try {
      const seen = await win.page.evaluate(() => ({
        platform: document.documentElement.dataset.platform,
        font: getComputedStyle(document.documentElement).fontFamily,
      }));
      expect(seen.platform).toBe(platform);
      expect(seen.font.startsWith(font)).toBe(true);
    } finally {
      await win.close();
    }
  });

  it("listens before asking for the current shot, then follows every shot-ready", async () => {
    const win = await openWindow(
      "editor",
      { shot_png: () => ({ bytes: icon }) },
      undefined,
      () => {
        const record = { made: [] as string[], revoked: [] as string[] };
        (window as { shotUrls?: typeof record }).shotUrls = record;
        const make = URL.createObjectURL;
        const revoke = URL.revokeObjectURL;
        URL.createObjectURL = (object: Blob | MediaSource) => {
          const url = make(object);
          record.made.push(url);
          return url;
        };
        URL.revokeObjectURL = (url: string) => {
          record.revoked.push(url);
          revoke(url);
        };
      },
    );
    try {
      await win.page.getByText("Noch keine Aufnahme.").waitFor();
      // The editor also reads the settings and listens for drops; the shot's own order is what counts.
      const first = win.calls
        .filter((call) => call.name === "current_shot" || (jsonBody(call) as { event?: string })?.event === "shot-ready")
        .slice(0, 2);
      expect(first.map((call) => call.name)).toEqual(["plugin:event|listen", "current_shot"]);
      expect(jsonBody(first[0])).toEqual({ event: "shot-ready", target: null });
      expect(first[1]?.contentType).toBe("application/json");
      expect(first[1]?.body.toString()).toBe("{}");

      const announce = (id: number) =>
        win.page.evaluate((shotId) => {
          window.__PIXMORA_DISPATCH__?.({
            event: "shot-ready",
            target: "thumbnail",
            id: shotId,
            payload: { id: shotId, width: 64, height: 64, scale: 1 },
          });
        }, id);
      const canvas = win.page.locator("canvas.canvas");
      const urls = () => win.page.evaluate(() => (window as { shotUrls?: { made: string[]; revoked: string[] } }).shotUrls);

      await announce(5);
      await expect.poll(() => canvas.count()).toBe(1);
      await expect.poll(urls).toMatchObject({ made: [expect.stringMatching(/^blob:/)], revoked: [] });

      await announce(6);
      await expect.poll(() => urls().then((u) => u?.made.length)).toBe(2);
      expect(win.calls.filter((call) => call.name === "shot_png").map(jsonBody)).toEqual([{ id: 5 }, { id: 6 }]);
      // The replaced shot's object URL is revoked, the shown one is kept.
      const seen = await urls();
      await expect.poll(urls).toMatchObject({ revoked: [seen?.made[0]] });
      expect(await canvas.count()).toBe(1);
      expect(await violations(win.page)).toEqual([]);
    } finally {
      await win.close();
    }
  });
});

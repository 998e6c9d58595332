import type { Browser, BrowserContext, Page } from "playwright-core";
import type { ViteDevServer } from "vite";
import { afterAll, beforeAll, beforeEach, afterEach, describe, expect, it } from "vitest";
import { launchChromium, startDevServer } from "../support/chromium";
import { readFileSync } from "node:fs";
import { giveLabel, jsonBody, mockNative, type Call, type Replies, type Reply } from "./native";

const icon = readFileSync(new URL("../../public/icon.png", import.meta.url));

let browser: Browser;
let closeBrowser: () => Promise<void>;
let server: ViteDevServer;
let url: string;

beforeAll(async () => {
  ({ server, url } = await startDevServer());
  ({ browser, close: closeBrowser } = await launchChromium());
});

afterAll(async () => {
  await closeBrowser?.();
  await server?.close();
});

const replies: Replies = {};
let context: BrowserContext;
let page: Page;
let calls: Call[];

// The settings page reads the settings once when it opens; after that every recorded call is the
// test's.
beforeEach(async () => {
  for (const name of Object.keys(replies)) delete replies[name];
  context = await browser.newContext();
  page = await context.newPage();
  await giveLabel(page, "settings");
  calls = await mockNative(page, replies);
  await page.goto(url + "/index.html");
  await page.waitForFunction(() => document.documentElement.dataset.view === "settings");
  await expect.poll(() => calls.some((c) => c.name === "get_settings")).toBe(true);
  await page.evaluate(() => new Promise((settled) => setTimeout(settled, 200)));
  calls.length = 0;
});

afterEach(async () => {
  await context.close();
});

// Runs a snippet in the page with the bridge module that the page itself uses. The snippet is
// text so that the test runner does not rewrite its dynamic import.
function withBridge<T>(body: string): Promise<T> {
  return page.evaluate(
    `(async () => { const bridge = await import("/src/bridge/index.ts"); ${body} })()`,
  ) as Promise<T>;
}

describe("native bridge", () => {
  it("sends a JSON command with exactly its argument keys and resolves with the reply", async () => {
    replies["export_shot"] = () => ({ json: "/home/me/Pixmora.png" });
    const reply = await withBridge<string>(
      `return bridge.NativeBridge.exportShot(7, { kind: "saveAs", path: "/home/me/Ä b.png" });`,
    );
    expect(reply).toBe("/home/me/Pixmora.png");
    const call = calls.find((c) => c.name === "export_shot");
    expect(call?.contentType).toBe("application/json");
    expect(call?.rawParams).toBeUndefined();
    expect(jsonBody(call)).toEqual({ id: 7, target: { kind: "saveAs", path: "/home/me/Ä b.png" } });
  });

  it.each([
    [
      "recognizeText",
      `return bridge.NativeBridge.recognizeText(new Uint8Array([0, 255, 1, 128]));`,
      "recognize_text",
      "%7B%22scale%22%3A1%7D",
      { scale: 1 },
    ],
    [
      "exportImage",
      `return bridge.NativeBridge.exportImage(new Uint8Array([0, 255, 1, 128]), 2,
         { kind: "saveAs", path: "/home/jörg/Bild 1.png" });`,
      "export_image",
      "%7B%22scale%22%3A2%2C%22target%22%3A%7B%22kind%22%3A%22saveAs%22%2C%22path%22%3A%22%2Fhome%2Fj%C3%B6rg%2FBild%201.png%22%7D%7D",
      { scale: 2, target: { kind: "saveAs", path: "/home/jörg/Bild 1.png" } },
    ],
  ])("%s sends the raw bytes with the parameters in x-params", async (_, source, name, header, params) => {
    await withBridge(source);
    const call = calls.find((c) => c.name === name);
    expect(call?.contentType).toBe("application/octet-stream");
    expect([...(call?.body ?? [])]).toEqual([0, 255, 1, 128]);
    expect(call?.rawParams).toBe(header);
    expect(call?.params).toEqual(params);
  });

  const shotInfo = { id: 4, width: 64, height: 32, scale: 2 };
  const settings = { escCopies: true, colorFormat: "oklch" };
  // wrapper, its call, command, JSON body (or the x-params of a raw body), reply, resolved value
  const wrappers: [string, string, string, unknown, Reply, unknown][] = [
    ["currentShot", "currentShot()", "current_shot", {}, { json: shotInfo }, shotInfo],
    ["shotPng", "shotPng(3)", "shot_png", { id: 3 }, { bytes: Buffer.from([137, 80]) }, { type: "image/png", bytes: [137, 80] }],
    ["shotPreview", "shotPreview(3, 640, 480)", "shot_preview", { id: 3, width: 640, height: 480 }, { bytes: Buffer.from([137, 80]) }, { type: "image/png", bytes: [137, 80] }],
    ["runAction", `runAction("capture-area")`, "run_action", { id: "capture-area" }, { json: null }, undefined],
    ["getSettings", "getSettings()", "get_settings", {}, { json: settings }, settings],
    ["setSettings", `setSettings(${JSON.stringify(settings)})`, "set_settings", { settings }, { json: ["area"] }, ["area"]],
    ["suspendHotkeys", "suspendHotkeys()", "suspend_hotkeys", {}, { json: null }, undefined],
    ["resumeHotkeys", "resumeHotkeys()", "resume_hotkeys", {}, { json: ["ocr"] }, ["ocr"]],
    ["chooseSaveFolder", "chooseSaveFolder()", "choose_save_folder", {}, { json: "/home/jörg/Bilder" }, "/home/jörg/Bilder"],
    ["overlayInfo", "overlayInfo()", "overlay_info", {}, { json: null }, null],
    ["overlayReady", "overlayReady()", "overlay_ready", {}, { json: null }, undefined],
    ["overlayFinish", `overlayFinish({ kind: "window", id: 9 })`, "overlay_finish", { selection: { kind: "window", id: 9 } }, { json: null }, undefined],
    ["overlayLoupe", "overlayLoupe(12, 34)", "overlay_loupe", { x: 12, y: 34 }, { bytes: Buffer.from([1, 2, 3, 255]) }, { bytes: [1, 2, 3, 255] }],
    ["exportImage", `exportImage(bytes, 2, { kind: "copy" })`, "export_image", { raw: { scale: 2, target: { kind: "copy" } } }, { json: null }, null],
    ["exportShot", `exportShot(7, { kind: "save" })`, "export_shot", { id: 7, target: { kind: "save" } }, { json: "/tmp/a.png" }, "/tmp/a.png"],
    ["recognizeText", "recognizeText(bytes)", "recognize_text", { raw: { scale: 1 } }, { json: null }, undefined],
    ["pinImage", "pinImage(bytes, 2)", "pin_image", { raw: { scale: 2 } }, { json: null }, undefined],
    ["pinShot", "pinShot()", "pin_shot", {}, { json: shotInfo }, shotInfo],
    ["editCurrent", "editCurrent()", "edit_current", {}, { json: null }, undefined],
    ["openImages", `openImages(["/tmp/a b.png", "/tmp/c.jpg"])`, "open_images", { paths: ["/tmp/a b.png", "/tmp/c.jpg"] }, { json: null }, undefined],
    ["closeWindow", "closeWindow()", "close_window", {}, { json: null }, undefined],
    ["copyText", `copyText("#3A86FF Grüße")`, "copy_text", { text: "#3A86FF Grüße" }, { json: null }, undefined],
    ["screenAccess", "screenAccess()", "screen_access", {}, { json: "denied" }, "denied"],
    ["openScreenAccessSettings", "openScreenAccessSettings()", "open_screen_access_settings", {}, { json: null }, undefined],
    ["restartApp", "restartApp()", "restart_app", {}, { json: null }, undefined],
  ];

  it("has a row below for every wrapper", async () => {
    const names = await withBridge<string[]>("return Object.keys(bridge.NativeBridge);");
    expect(names.sort()).toEqual(wrappers.map(([name]) => name).sort());
  });

  it.each(wrappers)("%s: %s sends %s with exactly its body", async (_, source, command, body, reply, resolved) => {
    replies[command] = () => reply;
    const value = await withBridge<unknown>(`
      const bytes = new Uint8Array([1, 2, 3]);
      const value = await bridge.NativeBridge.${source};
      if (value instanceof Uint8Array) return { bytes: [...value] };
      if (!(value instanceof Blob)) return value;
      return { type: value.type, bytes: [...new Uint8Array(await value.arrayBuffer())] };`);
    expect(value).toEqual(resolved);
    expect(calls.map((c) => c.name)).toEqual([command]);
    const call = calls[0];
    if (body !== null && typeof body === "object" && "raw" in body) {
      expect(call?.contentType).toBe("application/octet-stream");
      expect([...(call?.body ?? [])]).toEqual([1, 2, 3]);
      expect(call?.params).toEqual(body.raw);
    } else {
      expect(call?.contentType).toBe("application/json");
      expect(call?.rawParams).toBeUndefined();
      expect(jsonBody(call)).toEqual(body);
    }
  });

  it("turns a raw reply into a PNG blob", async () => {
    replies["shot_png"] = () => ({ bytes: Buffer.from([137, 80, 78, 71]) });
    const blob = await withBridge<{ type: string; bytes: number[] }>(`
      const blob = await bridge.NativeBridge.shotPng(3);
      return { type: blob.type, bytes: [...new Uint8Array(await blob.arrayBuffer())] };`);
    expect(blob).toEqual({ type: "image/png", bytes: [137, 80, 78, 71] });
    expect(jsonBody(calls.find((c) => c.name === "shot_png"))).toEqual({ id: 3 });
  });

  it.each([
    [400, "Datei ist kein lesbares Bild"],
    [403, "Befehl nicht erlaubt"],
    [404, "unknown command: nope"],
  ])("a %d reply rejects with the bare error text", async (status, text) => {
    replies["get_settings"] = () => ({ status, json: text });
    const rejection = await withBridge<unknown>(`
      try { await bridge.NativeBridge.getSettings(); return "resolved"; }
      catch (error) { return error; }`);
    expect(rejection).toBe(text);
  });

  // A page shows a string rejection as it stands and its own text for anything else.
  it.each<[string, Reply]>([
    ["an empty body", { status: 500, text: "" }],
    ["a body that is no JSON", { status: 502, text: "<html>Bad Gateway</html>" }],
    ["a blank text", { status: 400, json: "" }],
    ["a JSON value that is no string", { status: 400, json: null }],
  ])("an error reply with %s rejects with an Error naming the command, not with a text", async (_, reply) => {
    replies["export_shot"] = () => reply;
    const rejection = await withBridge<unknown>(`
      try { await bridge.NativeBridge.exportShot(7, { kind: "save" }); return "resolved"; }
      catch (error) { return error instanceof Error ? { message: error.message } : { text: error }; }`);
    expect(rejection).toEqual({ message: expect.stringMatching(/^export_shot: status \d+ without an error text/) });
  });

  it("delivers a targeted event to untargeted and matching listeners until they stop", async () => {
    const seen = await withBridge<{ before: unknown[]; after: unknown[] }>(`
      const got = [];
      const stop = await bridge.listen("menu", (m) => got.push(["any", m]));
      await bridge.listen("menu", (m) => got.push(["editor", m.payload]), "editor");
      await bridge.listen("menu", (m) => got.push(["thumbnail", m.payload]), "thumbnail");
      await bridge.listen("shot-ready", (m) => got.push(["shot", m.payload]));
      window.__PIXMORA_DISPATCH__({ event: "menu", target: "editor", id: 9, payload: "save" });
      const before = got.splice(0);
      stop();
      window.__PIXMORA_DISPATCH__({ event: "menu", target: "editor", id: 10, payload: "undo" });
      return { before, after: got };`);
    expect(seen.before).toEqual([
      ["any", { event: "menu", id: 9, payload: "save" }],
      ["editor", "save"],
    ]);
    expect(seen.after).toEqual([["editor", "undo"]]);
    const listens = calls.filter((c) => c.name === "plugin:event|listen").map(jsonBody);
    expect(listens).toEqual([
      { event: "menu", target: null },
      { event: "menu", target: "editor" },
      { event: "menu", target: "thumbnail" },
      { event: "shot-ready", target: null },
    ]);
    await expect
      .poll(() => calls.filter((c) => c.name === "plugin:event|unlisten").map(jsonBody))
      .toEqual([{ event: "menu", id: 1 }]);
  });

  it("a refused listen rejects and keeps no handler", async () => {
    replies["plugin:event|listen"] = () => ({ status: 403, json: "nicht erlaubt" });
    const result = await withBridge<{ error: unknown; got: number }>(`
      let got = 0;
      let error = null;
      try { await bridge.listen("menu", () => got++); } catch (e) { error = e; }
      window.__PIXMORA_DISPATCH__({ event: "menu", target: null, id: 1, payload: "save" });
      return { error, got };`);
    expect(result).toEqual({ error: "nicht erlaubt", got: 0 });
  });

  it("moves the window from a drag region, not from a button inside it", async () => {
    await page.evaluate(() => {
      document.body.insertAdjacentHTML(
        "afterbegin",
        `<header data-drag-region style="height:60px;padding-left:200px"><button>x</button></header>`,
      );
    });
    await page.mouse.click(50, 20);
    await page.getByRole("button", { name: "x" }).click();
    await page.mouse.click(50, 20, { button: "right" });
    await page.mouse.dblclick(60, 20);
    await expect
      .poll(() => calls.map((c) => c.name))
      .toEqual(["plugin:window|start_dragging", "plugin:window|start_dragging", "plugin:window|toggle_maximize"]);
    expect(calls.map(jsonBody)).toEqual([{}, {}, {}]);
  });
});

describe("shared hooks", () => {
  const mount = (which: string) =>
    page.evaluate(
      `import("/tests/shell/probe.tsx").then((probe) => { window.unmountProbe = probe.mountProbe("${which}"); })`,
    );
  const values = () => page.evaluate(() => (window as { probeValues?: unknown[] }).probeValues ?? []);
  const focus = () => page.evaluate(() => window.dispatchEvent(new Event("focus")));
  const readCount = () => calls.filter((c) => c.name === "get_settings").length;

  it("useSettings reads at mount and on every focus, keeping the last good value", async () => {
    const answers = [{ json: { escCopies: true } }, { status: 400, json: "kaputt" }, { json: { escCopies: false } }];
    replies["get_settings"] = () => answers.shift() ?? { json: null };
    await mount("settings");
    await expect.poll(values).toEqual([null, { escCopies: true }]);
    await focus();
    await expect.poll(readCount).toBe(2);
    await focus();
    await expect.poll(values).toEqual([null, { escCopies: true }, { escCopies: false }]);

    await page.evaluate("window.unmountProbe()");
    await focus();
    await withBridge("return bridge.NativeBridge.closeWindow();");
    expect(readCount()).toBe(3);
  });

  it("useCurrentShot with a fetcher of its own loads that shot and does not follow shot-ready", async () => {
    replies["pin_shot"] = () => ({ json: { id: 4, width: 64, height: 64, scale: 2 } });
    replies["shot_png"] = () => ({ bytes: icon });
    await mount("pin");
    await expect.poll(values).toEqual([null, { id: 4, width: icon.readUInt32BE(16) }]);
    expect(calls.map((c) => c.name)).toEqual(["pin_shot", "shot_png"]);
    expect(jsonBody(calls[1])).toEqual({ id: 4 });
  });

  it("useCurrentShot asks for the current shot even when listening is refused", async () => {
    replies["plugin:event|listen"] = () => ({ status: 403, json: "nicht erlaubt" });
    replies["current_shot"] = () => ({ json: { id: 8, width: 64, height: 64, scale: 1 } });
    replies["shot_png"] = () => ({ bytes: icon });
    const error = page.waitForEvent("console", (message) => message.text() === "nicht erlaubt");
    await mount("current");
    await expect.poll(values).toEqual([null, { id: 8, width: icon.readUInt32BE(16) }]);
    expect((await error).type()).toBe("error");
    expect(calls.map((c) => c.name)).toEqual(["plugin:event|listen", "current_shot", "shot_png"]);
  });

  it("useCurrentShot unmounted while listening fetches and decodes nothing", async () => {
    let answer = () => {};
    const held = new Promise<void>((resolve) => (answer = resolve));
    replies["plugin:event|listen"] = async () => {
      await held;
      return { json: 1 };
    };
    replies["current_shot"] = () => ({ json: { id: 8, width: 64, height: 64, scale: 1 } });
    replies["shot_png"] = () => ({ bytes: icon });
    await mount("current");
    await expect.poll(() => calls.map((c) => c.name)).toEqual(["plugin:event|listen"]);
    await page.evaluate("window.unmountProbe()");
    answer();
    await expect.poll(() => calls.map((c) => c.name)).toEqual(["plugin:event|listen", "plugin:event|unlisten"]);
    // The page has had its chance to ask; a later reply would come long before this.
    await withBridge("return bridge.NativeBridge.closeWindow();");
    expect(calls.map((c) => c.name)).toEqual(["plugin:event|listen", "plugin:event|unlisten", "close_window"]);
  });

  it("a listener stopped before its listen answers hears nothing more; a live one hears events at once", async () => {
    let answer = () => {};
    const held = new Promise<void>((resolve) => (answer = resolve));
    replies["plugin:event|listen"] = async () => {
      await held;
      return { json: 1 };
    };
    await page.evaluate(`(async () => {
      const { listen } = await import("/src/bridge/index.ts");
      const { listenUntilStopped } = await import("/src/shell/hooks.ts");
      window.heard = { stopped: 0, live: 0 };
      const start = (which) => (live) => listen("menu", live(() => window.heard[which]++));
      listenUntilStopped(start("stopped")).stop();
      listenUntilStopped(start("live"));
      window.__PIXMORA_DISPATCH__({ event: "menu", target: "editor", id: 1, payload: "zoom-in" });
    })()`);
    expect(await page.evaluate("window.heard")).toEqual({ stopped: 0, live: 1 });
    answer();
    await expect.poll(() => calls.filter((c) => c.name === "plugin:event|unlisten").length).toBe(1);
  });

  it("useElementSize follows the element's content box", async () => {
    await mount("size");
    await expect.poll(values).toEqual([{ height: 0, width: 0 }, { height: 80, width: 280 }]);
    await page.evaluate(() => document.getElementById("measured")?.style.setProperty("width", "500px"));
    await expect.poll(() => values().then((all) => all.at(-1))).toEqual({ height: 80, width: 480 });
  });
});

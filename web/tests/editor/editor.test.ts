import type { Browser, BrowserContext, Page } from "playwright-core";
import type { ViteDevServer } from "vite";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, startDevServer } from "../support/chromium";
import { encodePng } from "../support/png";
import { giveLabel, jsonBody, mockNative, type Call, type Replies, type Reply } from "../shell/native";

let browser: Browser;
let closeBrowser: () => Promise<void>;
let server: ViteDevServer;
let url: string;
let context: BrowserContext | null = null;

beforeAll(async () => {
  ({ server, url } = await startDevServer());
  ({ browser, close: closeBrowser } = await launchChromium());
});

afterAll(async () => {
  await closeBrowser?.();
  await server?.close();
});

afterEach(async () => {
  await context?.close();
  context = null;
});

// The shot: white, with a block of #3A86FF at 160..199 × 110..149 so that the readout has a colour
// to find. Marks are drawn on the white; their colours are read where no handle covers them.
const blue: [number, number, number] = [0x3a, 0x86, 0xff];
const shotPixel = (x: number, y: number): [number, number, number] =>
  x >= 160 && x < 200 && y >= 110 && y < 150 ? blue : [255, 255, 255];

// The machine is shared: give the page time before a poll gives up.
const poll = <T>(value: () => T | Promise<T>) => expect.poll(value, { timeout: 15000 });

type Shot = { width: number; height: number; scale: number };

interface Editor {
  page: Page;
  calls: Call[];
  replies: Replies;
  names: () => string[];
  // The canvas's top left corner on the page and the page pixels per image pixel.
  canvas: () => Promise<{ x: number; y: number; k: number }>;
  pixel: (x: number, y: number) => Promise<number[]>;
  menu: (id: string) => Promise<void>;
  settle: () => Promise<void>;
}

async function openEditor(
  options: {
    shot?: Shot | null;
    replies?: Replies;
    viewport?: { width: number; height: number };
    // Run in the page before its own scripts.
    init?: () => void;
    // What shows that the page has started, when it is neither the canvas nor the empty page.
    started?: (page: Page) => Promise<void>;
  } = {},
): Promise<Editor> {
  const shot = options.shot === undefined ? { width: 200, height: 150, scale: 1 } : options.shot;
  context = await browser.newContext({ viewport: options.viewport ?? { width: 1000, height: 700 } });
  const page = await context.newPage();
  page.on("pageerror", (error) => console.error(error));
  await giveLabel(page, "editor");
  if (options.init) await page.addInitScript(options.init);
  const replies: Replies = {
    current_shot: () => ({ json: shot && { id: 1, ...shot } }),
    shot_png: () => ({ bytes: encodePng(shot?.width ?? 1, shot?.height ?? 1, shotPixel) }),
    get_settings: () => ({ json: { escCopies: true, escSaves: false, colorFormat: "hex" } }),
    ...options.replies,
  };
  const calls = await mockNative(page, replies);
  await page.goto(url + "/index.html");
  if (options.started) await options.started(page);
  else if (shot) await page.locator("canvas.canvas").waitFor();
  else await page.getByText("Noch keine Aufnahme.").waitFor();
  await poll(() => calls.some((c) => c.name === "get_settings")).toBe(true);
  const settle = () =>
    page.evaluate(() => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))));
  await settle();
  // From here on only what the test does is recorded.
  calls.splice(0);
  return {
    page,
    calls,
    replies,
    names: () => calls.filter((c) => !c.name.startsWith("plugin:event")).map((c) => c.name),
    canvas: async () => {
      const box = await page.locator("canvas.canvas").boundingBox();
      const width = await page.locator("canvas.canvas").evaluate((c: HTMLCanvasElement) => c.width);
      if (!box) throw new Error("no canvas");
      return { x: box.x, y: box.y, k: box.width / width };
    },
    pixel: (x, y) =>
      page.locator("canvas.canvas").evaluate(
        (c: HTMLCanvasElement, [px, py]) => [...(c.getContext("2d")?.getImageData(px!, py!, 1, 1).data ?? [])],
        [x, y],
      ),
    menu: (id) =>
      page.evaluate((payload) => {
        window.__PIXMORA_DISPATCH__?.({ event: "menu", target: "editor", id: 77, payload });
      }, id),
    settle,
  };
}

// Where the centre of an image pixel of the canvas lies on the page, as the canvas stands now.
async function pixelCentres(e: Editor): Promise<(x: number, y: number) => readonly [number, number]> {
  const c = await e.canvas();
  return (x, y) => [c.x + (x + 0.5) * c.k, c.y + (y + 0.5) * c.k] as const;
}

// Drags in image pixels of the canvas.
async function drag(e: Editor, from: [number, number], to: [number, number], shift = false): Promise<void> {
  const at = await pixelCentres(e);
  await e.page.mouse.move(...at(...from));
  if (shift) await e.page.keyboard.down("Shift");
  await e.page.mouse.down();
  await e.page.mouse.move(...at((from[0] + to[0]) / 2, (from[1] + to[1]) / 2), { steps: 3 });
  await e.page.mouse.move(...at(...to), { steps: 3 });
  await e.page.mouse.up();
  if (shift) await e.page.keyboard.up("Shift");
}

async function click(e: Editor, x: number, y: number): Promise<void> {
  const at = await pixelCentres(e);
  await e.page.mouse.click(...at(x, y));
}

const readout = (e: Editor, name: RegExp) => e.page.getByRole("button", { name }).getAttribute("aria-label");
const red = [0xe5, 0x38, 0x3b, 255];
const white = [255, 255, 255, 255];

describe("empty page", () => {
  it("offers the three actions, opens a dropped file and ignores keys and menu commands", async () => {
    const e = await openEditor({ shot: null });
    for (const name of ["Bereich aufnehmen", "Vollbild", "Bild öffnen …"]) {
      await e.page.getByRole("button", { name }).click();
    }
    await e.page.keyboard.press("Control+s");
    await e.page.keyboard.press("Tab");
    await e.page.keyboard.press("Escape");
    await e.menu("save");
    await e.page.evaluate(() => {
      window.__PIXMORA_DISPATCH__?.({ event: "pixmora://drop", target: "editor", id: 3, payload: { paths: [] } });
      window.__PIXMORA_DISPATCH__?.({
        event: "pixmora://drop",
        target: "editor",
        id: 4,
        payload: { paths: ["/tmp/Bild ä.png", "/tmp/b.png"] },
      });
    });
    await poll(e.names).toEqual(["run_action", "run_action", "run_action", "open_images"]);
    expect(e.calls.filter((c) => !c.name.startsWith("plugin:")).map(jsonBody)).toEqual([
      { id: "capture-area" },
      { id: "capture-fullscreen" },
      { id: "open-file" },
      { paths: ["/tmp/Bild ä.png", "/tmp/b.png"] },
    ]);
  });
});

describe("toolbar", () => {
  it("words its titles for Linux and marks the tool in use", async () => {
    const e = await openEditor();
    const titles = await e.page.locator(".toolbar button").evaluateAll((buttons) => buttons.map((b) => b.getAttribute("title")));
    expect(titles).toEqual([
      "Kopieren (Strg+Umschalt+C, Esc)",
      "Sichern (Strg+S)",
      "Anpinnen (Strg+P)",
      "Text erkennen (Strg+Umschalt+T)",
      "Auswahl (V)",
      "Pfeil (A)",
      "Text (T)",
      "Rechteck (R)",
      "Oval (O)",
      "Linie (L)",
      "Freihand (D)",
      "Textmarker (H)",
      "Unkenntlich machen (B)",
      "Spotlight (S)",
      "Zähler (C)",
      "Klicken wechselt das Format, Tab kopiert",
      "Klicken wechselt zwischen Punkten und Pixeln",
      "Klicken wechselt zwischen 100 % und Einpassen",
    ]);
    const padding = await e.page.locator(".toolbar").evaluate((t) => getComputedStyle(t).paddingLeft);
    expect(padding).toBe("16px");
    await e.page.keyboard.press("Shift+R");
    await poll(() => e.page.locator(".tools button.active").getAttribute("title")).toBe("Rechteck (R)");
    for (const chord of ["Control+a", "Alt+o"]) await e.page.keyboard.press(chord);
    expect(await e.page.locator(".tools button.active").getAttribute("title")).toBe("Rechteck (R)");
    expect(await e.page.getByTitle("Widerrufen (Strg+Z)").isDisabled()).toBe(true);
    expect(await e.page.getByTitle("Wiederholen (Strg+Umschalt+Z)").isDisabled()).toBe(true);
  });
});

describe("drawing on the canvas", () => {
  it("draws a rect that undo and redo take away and bring back", async () => {
    const e = await openEditor();
    await e.page.keyboard.press("r");
    await drag(e, [100, 20], [160, 120]);
    await e.settle();
    expect(await e.pixel(100, 45)).toEqual(red);
    expect(await e.pixel(130, 70)).toEqual(white);
    await e.page.keyboard.press("Control+z");
    await e.settle();
    expect(await e.pixel(100, 45)).toEqual(white);
    await e.page.keyboard.press("Control+y");
    await e.settle();
    expect(await e.pixel(100, 45)).toEqual(red);
  });

  it("draws a large shot at the size it is shown, and a drag draws where the pointer went", async () => {
    const e = await openEditor({ shot: { width: 2000, height: 1500, scale: 1 } });
    const box = await e.page.locator("canvas.canvas").boundingBox();
    if (!box) throw new Error("no canvas");
    const width = await e.page.locator("canvas.canvas").evaluate((c: HTMLCanvasElement) => c.width);
    expect(width).toBe(Math.round(box.width));
    expect(width).toBeLessThan(1000);
    // In image pixels: a rect from 400, 300 to 1200, 900.
    const k = box.width / 2000;
    await e.page.keyboard.press("r");
    await e.page.mouse.move(box.x + 400 * k, box.y + 300 * k);
    await e.page.mouse.down();
    await e.page.mouse.move(box.x + 800 * k, box.y + 600 * k, { steps: 3 });
    await e.page.mouse.move(box.x + 1200 * k, box.y + 900 * k, { steps: 3 });
    await e.page.mouse.up();
    await e.settle();
    const r = width / 2000;
    // On the top edge, between the handles of the selected rect.
    const [red_, green] = await e.pixel(Math.round(600 * r), Math.round(300 * r));
    expect(red_).toBeGreaterThan(180);
    expect(green).toBeLessThan(150);
    expect(await e.pixel(Math.round(800 * r), Math.round(600 * r))).toEqual(white);
  });

  it("leaves nothing for a click with the arrow and places an unselected counter at once", async () => {
    const e = await openEditor();
    await e.page.keyboard.press("a");
    await click(e, 150, 100);
    await e.settle();
    expect(await e.page.getByTitle("Widerrufen (Strg+Z)").isDisabled()).toBe(true);
    await e.page.keyboard.press("c");
    await click(e, 150, 100);
    await e.settle();
    // Below the white numeral.
    expect(await e.pixel(150, 115)).toEqual(red);
    expect(await e.page.getByTitle("Widerrufen (Strg+Z)").isDisabled()).toBe(false);
    // Not selected, so Delete removes nothing.
    await e.page.keyboard.press("Delete");
    await e.settle();
    expect(await e.pixel(150, 115)).toEqual(red);
  });

  it("selects with a press and moves by a drag, a marquee and Escape clear what is chosen", async () => {
    const e = await openEditor();
    await e.page.keyboard.press("r");
    await drag(e, [100, 20], [160, 120]);
    await e.page.keyboard.press("v");
    await drag(e, [100, 70], [110, 70]);
    await e.settle();
    expect(await e.pixel(110, 45)).toEqual(red);
    expect(await e.pixel(100, 100)).toEqual(white);
    // The move took one history step: one undo brings the rect back to x 100.
    await e.page.keyboard.press("Control+z");
    await e.settle();
    expect(await e.pixel(100, 100)).toEqual(red);

    await drag(e, [5, 5], [30, 30]);
    await poll(() => readout(e, /^Auswahl \d/)).toBe("Auswahl 25×25 pt");
    expect(await e.page.getByTitle("Zuschneiden (↩)").count()).toBe(1);
    await e.page.keyboard.press("Escape");
    await poll(() => readout(e, /^Bildgröße/)).toBe("Bildgröße 200×150 pt");
    expect(e.names()).toEqual([]);
    expect(await e.page.getByTitle("Zuschneiden (↩)").count()).toBe(0);
  });

  it("keeps a marquee of 3 × 3 and drops one of 2 × 50", async () => {
    const e = await openEditor();
    await drag(e, [10, 10], [12, 60]);
    await e.settle();
    expect(await e.page.getByRole("button", { name: /^Auswahl \d/ }).count()).toBe(0);
    await drag(e, [10, 10], [13, 13]);
    await poll(() => readout(e, /^Auswahl \d/)).toBe("Auswahl 3×3 pt");
  });

  it("types a text into the inline editor, umlauts included, and keeps it on Escape", async () => {
    const e = await openEditor();
    await e.page.keyboard.press("t");
    await click(e, 20, 100);
    const editor = e.page.locator("textarea.text-editor");
    await editor.waitFor();
    expect(await editor.evaluate((t: HTMLTextAreaElement) => [t.cols, t.rows, document.activeElement === t])).toEqual([
      2, 1, true,
    ]);
    await e.page.keyboard.type("Grüße");
    expect(await editor.evaluate((t: HTMLTextAreaElement) => [t.value, t.cols])).toEqual(["Grüße", 6]);
    await e.page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
    expect(e.names()).toEqual([]);
    // The text is drawn in red now, somewhere in its line.
    const row = await e.page.locator("canvas.canvas").evaluate((c: HTMLCanvasElement) => {
      const data = c.getContext("2d")?.getImageData(20, 100, 80, 25).data ?? new Uint8ClampedArray();
      let reds = 0;
      for (let i = 0; i < data.length; i += 4) if (data[i]! > 200 && data[i + 1]! < 90) reds++;
      return reds;
    });
    expect(row).toBeGreaterThan(20);
  });
});

describe("commands", () => {
  const shot = { width: 400, height: 300, scale: 2 };
  const png = (call: Call | undefined) => [...(call?.body.subarray(1, 4) ?? [])];

  // key press or menu id, the native calls it makes, their JSON bodies or x-params
  it.each<[string, string[], unknown[]]>([
    ["Control+s", ["export_image"], [{ scale: 2, target: { kind: "save" } }]],
    ["Control+Shift+S", ["plugin:dialog|save"], [{ defaultPath: "Pixmora.png", filters: [{ name: "Bild", extensions: ["png", "jpg"] }] }]],
    ["Control+Shift+C", ["export_image", "close_window"], [{ scale: 2, target: { kind: "copy" } }, {}]],
    ["Control+p", ["pin_image"], [{ scale: 2 }]],
    ["Control+Shift+T", ["recognize_text"], [{ scale: 1 }]],
    ["Control+o", ["run_action"], [{ id: "open-file" }]],
    ["Control+Shift+V", ["run_action"], [{ id: "load-clipboard" }]],
    ["Control+,", ["run_action"], [{ id: "settings" }]],
    ["Control+w", ["close_window"], [{}]],
    ["menu copy-image", ["export_image", "close_window"], [{ scale: 2, target: { kind: "copy" } }, {}]],
    ["menu save", ["export_image"], [{ scale: 2, target: { kind: "save" } }]],
    ["menu save-as", ["plugin:dialog|save"], [{ defaultPath: "Pixmora.png", filters: [{ name: "Bild", extensions: ["png", "jpg"] }] }]],
    ["menu pin", ["pin_image"], [{ scale: 2 }]],
    ["menu ocr", ["recognize_text"], [{ scale: 1 }]],
    ["menu rogue", [], []],
  ])("%s calls %j", async (how, names, bodies) => {
    const e = await openEditor({ shot });
    if (how.startsWith("menu ")) await e.menu(how.slice(5));
    else await e.page.keyboard.press(how);
    if (names.length === 0) await e.settle();
    await poll(e.names).toEqual(names);
    const sent = e.calls.filter((c) => !c.name.startsWith("plugin:event"));
    expect(sent.map((c) => c.params ?? jsonBody(c))).toEqual(bodies);
    for (const call of sent.filter((c) => c.contentType === "application/octet-stream")) {
      expect(png(call)).toEqual([80, 78, 71]);
    }
  });

  it.each<[string, string]>([
    ["Control+=", "Zoom 63 %"],
    ["Control+-", "Zoom 40 %"],
    ["Control+0", "Zoom 100 %"],
    ["Control+1", "Zoom 50 %"],
    ["menu zoom-in", "Zoom 63 %"],
    ["menu zoom-out", "Zoom 40 %"],
    ["menu zoom-actual", "Zoom 100 %"],
    ["menu zoom-fit", "Zoom 50 %"],
  ])("%s sets %s from the fit of 0.5", async (how, zoom) => {
    // 1600×1200 pixels at scale 2 are 800×600 points; a stage 364 high, less its margins, fits half.
    const e = await openEditor({ shot: { width: 1600, height: 1200, scale: 2 }, viewport: { width: 1000, height: 456 } });
    await poll(() => readout(e, /^Zoom/)).toBe("Zoom 50 %");
    if (how === "Control+1" || how === "menu zoom-fit") await e.page.keyboard.press("Control+0");
    if (how.startsWith("menu ")) await e.menu(how.slice(5));
    else await e.page.keyboard.press(how);
    await poll(() => readout(e, /^Zoom/)).toBe(zoom);
  });

  it("stops zooming in at 1600 % and out at 5 %, and the wheel with Ctrl zooms", async () => {
    const e = await openEditor();
    for (let i = 0; i < 20; i++) await e.menu("zoom-in");
    await poll(() => readout(e, /^Zoom/)).toBe("Zoom 1600 %");
    for (let i = 0; i < 40; i++) await e.menu("zoom-out");
    await poll(() => readout(e, /^Zoom/)).toBe("Zoom 5 %");
    await e.menu("zoom-actual");
    await e.page.mouse.move(500, 400);
    await e.page.keyboard.down("Control");
    await e.page.mouse.wheel(0, -100);
    await e.page.keyboard.up("Control");
    await poll(() => readout(e, /^Zoom/)).toBe("Zoom 272 %");
  });

  it("undoes, redoes, duplicates, crops and resets the crop from the menu", async () => {
    const e = await openEditor();
    await e.page.keyboard.press("r");
    await drag(e, [20, 20], [60, 60]);
    await e.menu("duplicate");
    await e.settle();
    // The copy lies 12 points further right and down.
    expect(await e.pixel(32, 40)).toEqual(red);
    await e.menu("undo");
    await e.settle();
    expect(await e.pixel(32, 40)).toEqual(white);
    await e.menu("redo");
    await e.settle();
    expect(await e.pixel(32, 40)).toEqual(red);
    await e.page.keyboard.press("v");
    await drag(e, [100, 50], [150, 100]);
    await e.menu("crop");
    // The pointer pressed and let go mid-pixel, so the crop takes the pixels it touched.
    await poll(() => readout(e, /^Bildgröße/)).toBe("Bildgröße 51×51 pt");
    await e.menu("reset-crop");
    await poll(() => readout(e, /^Bildgröße/)).toBe("Bildgröße 200×150 pt");
    expect(e.names()).toEqual([]);
  });

  it("Ctrl+Shift+Z and Ctrl+Y both redo, and an arrow key nudges the selected mark by a point", async () => {
    const e = await openEditor();
    await e.page.keyboard.press("r");
    await drag(e, [20, 20], [60, 60]);
    await e.page.keyboard.press("Control+z");
    await e.page.keyboard.press("Control+Shift+Z");
    await e.settle();
    expect(await e.pixel(20, 30)).toEqual(red);
    await e.page.keyboard.press("Control+z");
    await e.page.keyboard.press("Control+y");
    await e.settle();
    expect(await e.pixel(20, 30)).toEqual(red);
    await e.page.keyboard.press("ArrowRight");
    await e.page.keyboard.press("ArrowRight");
    await e.settle();
    // Redo leaves nothing selected, so the arrows did nothing; select and nudge ten points.
    expect(await e.pixel(20, 30)).toEqual(red);
    await click(e, 20, 30);
    await e.page.keyboard.press("Shift+ArrowRight");
    await e.settle();
    expect(await e.pixel(30, 30)).toEqual(red);
    expect(await e.pixel(20, 30)).toEqual(white);
  });
});

describe("exports", () => {
  // A reply without a text of its own shows the command's text, never an empty toast or the
  // engine's English words for the body it could not read.
  it.each<[string, Reply, string]>([
    ["a path", { json: "/home/jörg/Bilder/Pixmora 2026-12-15.png" }, "Gespeichert: Pixmora 2026-12-15.png"],
    ["null", { json: null }, "Gespeichert"],
    ["an error", { status: 500, json: "Ordner nicht beschreibbar" }, "Ordner nicht beschreibbar"],
    ["an error with an empty body", { status: 500, text: "" }, "Speichern fehlgeschlagen"],
    ["an error whose body is no JSON", { status: 500, text: "Internal Server Error" }, "Speichern fehlgeschlagen"],
    ["an error whose text is blank", { status: 400, json: " " }, "Speichern fehlgeschlagen"],
    ["an error that is no text", { status: 400, json: { error: "kaputt" } }, "Speichern fehlgeschlagen"],
    ["a success whose body is no JSON", { text: "{Gespeichert" }, "Speichern fehlgeschlagen"],
  ])("save answered with %s shows %j", async (_, reply, toast) => {
    const e = await openEditor({ replies: { export_image: () => reply } });
    await e.page.getByTitle("Sichern (Strg+S)").click();
    await poll(() => e.page.locator(".toast").textContent()).toBe(toast);
    await poll(() => e.page.locator(".toast").count()).toBe(0);
  });

  it("save-as sends the chosen path and a cancelled dialog sends nothing", async () => {
    const answers = [null, "/tmp/Bild.jpg"];
    const e = await openEditor({
      replies: { "plugin:dialog|save": () => ({ json: answers.shift() ?? null }), export_image: () => ({ json: "/tmp/Bild.jpg" }) },
    });
    await e.menu("save-as");
    await poll(e.names).toEqual(["plugin:dialog|save"]);
    await e.settle();
    await e.menu("save-as");
    await poll(e.names).toEqual(["plugin:dialog|save", "plugin:dialog|save", "export_image"]);
    expect(e.calls.at(-1)?.params).toEqual({ scale: 1, target: { kind: "saveAs", path: "/tmp/Bild.jpg" } });
    await poll(() => e.page.locator(".toast").textContent()).toBe("Gespeichert: Bild.jpg");
  });

  it("a failed copy keeps the window open", async () => {
    const e = await openEditor({ replies: { export_image: () => ({ status: 500, json: "Zwischenablage belegt" }) } });
    await e.page.getByTitle(/^Kopieren/).click();
    await poll(e.names).toEqual(["export_image"]);
    await e.settle();
    expect(e.names()).toEqual(["export_image"]);
    expect(await e.page.locator(".toast").count()).toBe(0);
  });

  it.each<[boolean, boolean, string[]]>([
    [false, false, ["close_window"]],
    [true, false, ["export_image", "close_window"]],
    [false, true, ["export_image", "close_window"]],
    [true, true, ["export_image", "export_image", "close_window"]],
  ])("Escape with escCopies %s and escSaves %s calls %j", async (escCopies, escSaves, names) => {
    const e = await openEditor({ replies: { get_settings: () => ({ json: { escCopies, escSaves, colorFormat: "hex" } }) } });
    await e.page.keyboard.press("Escape");
    await poll(e.names).toEqual(names);
    const targets = e.calls.filter((c) => c.name === "export_image").map((c) => (c.params as { target: unknown }).target);
    expect(targets).toEqual([...(escCopies ? [{ kind: "copy" }] : []), ...(escSaves ? [{ kind: "save" }] : [])]);
    expect(await e.page.locator(".toast").count()).toBe(0);
  });

  it("Escape closes only once nothing is selected", async () => {
    const e = await openEditor();
    await e.page.keyboard.press("r");
    await drag(e, [20, 20], [60, 60]);
    await e.page.keyboard.press("Escape");
    await e.settle();
    expect(e.names()).toEqual([]);
    await e.page.keyboard.press("Escape");
    await poll(e.names).toEqual(["export_image", "close_window"]);
  });

  it("the copy event copies and closes outside a text field, and keeps its default inside one", async () => {
    const e = await openEditor();
    await e.page.keyboard.press("Control+c");
    await poll(e.names).toEqual(["export_image", "close_window"]);
    e.calls.splice(0);
    await e.page.keyboard.press("t");
    await click(e, 20, 100);
    await e.page.keyboard.type("Hallo");
    await e.page.keyboard.press("Control+a");
    await e.page.keyboard.press("Control+c");
    await e.settle();
    expect(e.names()).toEqual([]);
  });

  it("Tab copies the shot's colour under the pointer in the chosen format, and nothing outside", async () => {
    const e = await openEditor();
    await e.page.mouse.move(5, 5);
    await e.page.keyboard.press("Tab");
    await e.settle();
    expect(e.names()).toEqual([]);
    // A conceal over the blue block: the readout still reads the shot's own pixel.
    await e.page.keyboard.press("b");
    await drag(e, [150, 100], [199, 149]);
    const c = await e.canvas();
    await e.page.mouse.move(c.x + 180 * c.k, c.y + 130 * c.k);
    await poll(() => readout(e, /^Farbe/)).toBe("Farbe #3A86FF");
    await e.page.keyboard.press("Tab");
    await poll(() => e.page.locator(".toast").textContent()).toBe("#3A86FF kopiert");
    expect(e.calls.filter((c) => c.name === "copy_text").map(jsonBody)).toEqual([{ text: "#3A86FF" }]);
    await e.page.getByRole("button", { name: /^Farbe/ }).click();
    await e.page.mouse.move(c.x + 181 * c.k, c.y + 130 * c.k);
    await poll(() => readout(e, /^Farbe/)).toBe("Farbe 58, 134, 255");
    await e.page.mouse.move(c.x - 20, c.y - 20);
    await poll(() => readout(e, /^Farbe/)).toBe("Farbe —");
  });
});

describe("readouts and the options bar", () => {
  it("reads 1440×900 pt for 2880 × 1800 pixels at scale 2 and 2880×1800 px after a click", async () => {
    const e = await openEditor({ shot: { width: 2880, height: 1800, scale: 2 } });
    expect(await readout(e, /^Bildgröße/)).toBe("Bildgröße 1440×900 pt");
    await e.page.getByRole("button", { name: /^Bildgröße/ }).click();
    expect(await readout(e, /^Bildgröße/)).toBe("Bildgröße 2880×1800 px");
  });

  it("shows the controls of the selected rect and applies Gefüllt to it in one undo step", async () => {
    const e = await openEditor();
    await e.page.keyboard.press("r");
    await drag(e, [20, 20], [60, 60]);
    await e.page.keyboard.press("v");
    await click(e, 20, 40);
    const controls = () => e.page.locator(".options button").evaluateAll((b) => b.map((x) => x.getAttribute("title") || x.getAttribute("aria-label")));
    expect(await controls()).toEqual([
      "#e5383b", "#f77f00", "#fcbf49", "#2a9d8f", "#3a86ff", "#8338ec", "#111111", "#ffffff",
      "Stärke 2 pt", "Stärke 4 pt", "Stärke 6 pt", "Stärke 10 pt", "Nur Umriss", "Gefüllte Fläche",
      "Widerrufen (Strg+Z)", "Wiederholen (Strg+Umschalt+Z)",
    ]);
    await e.page.getByTitle("Gefüllte Fläche").click();
    await e.settle();
    expect(await e.pixel(40, 40)).toEqual(red);
    expect(await e.page.getByTitle("Gefüllte Fläche").getAttribute("aria-pressed")).toBe("true");
    await e.page.keyboard.press("Control+z");
    await e.settle();
    expect(await e.pixel(40, 40)).toEqual(white);
    expect(await e.pixel(20, 40)).toEqual(red);
  });

  it.each<[string, string[]]>([
    ["s", ["Widerrufen (Strg+Z)", "Wiederholen (Strg+Umschalt+Z)"]],
    ["b", ["Grobe Pixel", "Unscharf", "Widerrufen (Strg+Z)", "Wiederholen (Strg+Umschalt+Z)"]],
    ["h", ["#ffe74c", "#a7f3a1", "#9ad7ff", "#ffb3d9", "Widerrufen (Strg+Z)", "Wiederholen (Strg+Umschalt+Z)"]],
    ["l", [...["#e5383b", "#f77f00", "#fcbf49", "#2a9d8f", "#3a86ff", "#8338ec", "#111111", "#ffffff"], "Stärke 2 pt", "Stärke 4 pt", "Stärke 6 pt", "Stärke 10 pt", "Durchgezogene Linie", "Gestrichelte Linie", "Widerrufen (Strg+Z)", "Wiederholen (Strg+Umschalt+Z)"]],
    ["t", [...["#e5383b", "#f77f00", "#fcbf49", "#2a9d8f", "#3a86ff", "#8338ec", "#111111", "#ffffff"], "Schrift 14 pt", "Schrift 20 pt", "Schrift 28 pt", "Schrift 40 pt", "Farbiger Text mit Kontur", "Text auf farbigem Grund", "Widerrufen (Strg+Z)", "Wiederholen (Strg+Umschalt+Z)"]],
  ])("the tool of key %s shows %j", async (key, expected) => {
    const e = await openEditor();
    await e.page.keyboard.press(key);
    const controls = await e.page.locator(".options button").evaluateAll((b) => b.map((x) => x.getAttribute("title") || x.getAttribute("aria-label")));
    expect(controls).toEqual(expected);
    expect(await e.page.locator(".options .hint").count()).toBe(0);
  });

  it("the custom colour sets the style colour and leaves no palette button pressed", async () => {
    const e = await openEditor();
    await e.page.keyboard.press("r");
    await e.page.locator(".swatch.custom input").fill("#123456");
    expect(await e.page.locator(".palette button.active").count()).toBe(0);
    await drag(e, [20, 20], [60, 60]);
    await e.settle();
    expect(await e.pixel(20, 30)).toEqual([0x12, 0x34, 0x56, 255]);
  });
});

describe("new shots", () => {
  it("a new shot-ready replaces the marks, the zoom and the readouts at once", async () => {
    const e = await openEditor();
    await e.page.keyboard.press("r");
    await drag(e, [20, 20], [60, 60]);
    await e.menu("zoom-in");
    await e.page.evaluate(() => {
      window.__PIXMORA_DISPATCH__?.({ event: "shot-ready", target: "thumbnail", id: 2, payload: { id: 2, width: 200, height: 150, scale: 1 } });
    });
    await poll(() => e.page.getByTitle("Widerrufen (Strg+Z)").isDisabled()).toBe(true);
    expect(await e.pixel(20, 40)).toEqual(white);
    expect(await readout(e, /^Zoom/)).toBe("Zoom 100 %");
    expect(await e.page.locator(".tools button.active").getAttribute("title")).toBe("Auswahl (V)");
  });
});

describe("what a user met", () => {
  // The renderer lets its layers go 1.5 s after the last drawing; these tests hold those timers
  // back and run them when they say so.
  const holdIdleReleases = (e: Editor) =>
    e.page.evaluate(() => {
      const held: (() => void)[] = [];
      const bitmaps: ImageBitmap[] = [];
      const original = window.setTimeout;
      window.setTimeout = ((handler: () => void, delay?: number, ...rest: unknown[]) => {
        if (delay !== 1500) return original(handler, delay, ...rest);
        held.push(handler);
        return -held.length;
      }) as typeof window.setTimeout;
      const transfer = OffscreenCanvas.prototype.transferToImageBitmap;
      OffscreenCanvas.prototype.transferToImageBitmap = function (this: OffscreenCanvas) {
        const bitmap = transfer.call(this);
        bitmaps.push(bitmap);
        return bitmap;
      };
      Object.assign(window, {
        __releaseLayers: () => held.splice(0).forEach((run) => run()),
        // A closed bitmap has no size any more.
        __openBitmaps: () => bitmaps.filter((b) => b.width > 0).length,
      });
    });
  const openBitmaps = (e: Editor) => e.page.evaluate(() => (window as unknown as { __openBitmaps: () => number }).__openBitmaps());

  it("a press just outside the text being typed ends the typing, and the editor's keys work again", async () => {
    const e = await openEditor();
    await e.page.keyboard.press("t");
    await click(e, 40, 100);
    const editor = e.page.locator("textarea.text-editor");
    await editor.waitFor();
    await e.page.keyboard.type("Hallo");
    // Outside the text field, within the reach of a press on the text.
    await click(e, 37, 97);
    await editor.waitFor({ state: "detached" });
    await e.page.keyboard.press("r");
    await poll(() => e.page.locator(".tools button.active").getAttribute("title")).toBe("Rechteck (R)");
    // A press on the text, selected now, types into it again.
    await e.page.keyboard.press("v");
    await click(e, 45, 105);
    await click(e, 45, 105);
    await editor.waitFor();
    expect(await editor.evaluate((t: HTMLTextAreaElement) => [t.value, document.activeElement === t])).toEqual(["Hallo", true]);
    await e.page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
  });

  // The page of a hidden window can be let go, and its web process can end; the page that comes
  // back ends the typing as losing the focus would have ended it.
  it.each<[string, string, boolean]>([
    ["keeps what was typed", "halb", true],
    ["drops a text typed blank", "  ", false],
  ])("a page reloaded while a text is typed %s", async (_name, typed, kept) => {
    const e = await openEditor();
    await e.page.keyboard.press("t");
    await click(e, 40, 100);
    const editor = e.page.locator("textarea.text-editor");
    await editor.waitFor();
    await e.page.keyboard.type(typed);
    await poll(() => editor.inputValue()).toBe(typed);
    await e.page.evaluate(() => {
      // The window is hidden while the text is typed, and its page is kept as it is then...
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
      // ...and then its web process ends: nothing the page would still do is kept.
      window.addEventListener("pagehide", (event) => event.stopImmediatePropagation(), true);
    });
    await e.page.reload();
    await e.page.locator("canvas.canvas").waitFor();
    await e.settle();
    // What is drawn around the text's place: its red letters, or only the blue frame of a selected
    // empty text.
    const marked = () =>
      e.page.locator("canvas.canvas").evaluate((c: HTMLCanvasElement) => {
        const d = c.getContext("2d")!.getImageData(20, 80, 120, 60).data;
        const found = { any: 0, red: 0 };
        for (let i = 0; i < d.length; i += 4) {
          if (d[i]! < 240 || d[i + 1]! < 240 || d[i + 2]! < 240) found.any++;
          if (d[i]! > 150 && d[i + 1]! < 120 && d[i + 2]! < 120) found.red++;
        }
        return found;
      });
    expect(await editor.count()).toBe(0);
    if (kept) expect((await marked()).red).toBeGreaterThan(20);
    else expect((await marked()).any).toBe(0);
    // The text came with one step, which undo takes back.
    await e.page.keyboard.press("Control+z");
    await e.settle();
    expect((await marked()).any).toBe(0);
    expect(await e.page.getByTitle("Widerrufen (Strg+Z)").isDisabled()).toBe(true);
  });

  it("Ctrl+Z in the middle of a move ends the move as one step and takes it back", async () => {
    const e = await openEditor();
    await e.page.keyboard.press("r");
    await drag(e, [20, 20], [60, 60]);
    await e.page.keyboard.press("v");
    const at = await pixelCentres(e);
    await e.page.mouse.move(...at(20, 40));
    await e.page.mouse.down();
    await e.page.mouse.move(...at(50, 40), { steps: 3 });
    await e.page.keyboard.press("Control+z");
    await e.page.mouse.move(...at(80, 40), { steps: 3 });
    await e.page.mouse.up();
    await e.settle();
    // Back where it was drawn, and nothing at either place the pointer took it.
    expect(await e.pixel(20, 40)).toEqual(red);
    expect(await e.pixel(50, 40)).toEqual(white);
    expect(await e.pixel(80, 40)).toEqual(white);
    await e.page.keyboard.press("Control+Shift+Z");
    await e.settle();
    expect(await e.pixel(50, 40)).toEqual(red);
    expect(await e.pixel(20, 40)).toEqual(white);
    await e.page.keyboard.press("Control+z");
    await e.page.keyboard.press("Control+z");
    await e.settle();
    expect(await e.pixel(20, 40)).toEqual(white);
    expect(await e.page.getByTitle("Widerrufen (Strg+Z)").isDisabled()).toBe(true);
  });

  // As when the system takes the pointer: the canvas loses its capture with the button still held,
  // the button goes up off the canvas, and the pointer comes back over it with no button held.
  it("a move whose pointer capture is lost ends where it was, and hovering moves nothing", async () => {
    const e = await openEditor();
    await e.page.keyboard.press("r");
    await drag(e, [20, 20], [60, 60]);
    await e.page.keyboard.press("v");
    const c = await e.canvas();
    const at = await pixelCentres(e);
    await e.page.evaluate(() => {
      const canvas = document.querySelector("canvas.canvas");
      canvas?.addEventListener("pointerdown", (event) => Object.assign(window, { __pressed: (event as PointerEvent).pointerId }));
    });
    await e.page.mouse.move(...at(20, 40));
    await e.page.mouse.down();
    await e.page.mouse.move(...at(60, 40), { steps: 4 });
    // Its right edge, 40 further on.
    await e.settle();
    expect(await e.pixel(99, 30)).toEqual(red);
    await e.page.evaluate(() => {
      const canvas = document.querySelector("canvas.canvas");
      const id = (window as unknown as { __pressed: number }).__pressed;
      if (!canvas?.hasPointerCapture(id)) throw new Error("the press did not capture the pointer");
      canvas.releasePointerCapture(id);
    });
    await e.page.mouse.move(c.x + 200 * c.k + 40, c.y + 40, { steps: 2 });
    await e.page.mouse.up();
    await e.page.mouse.move(...at(120, 70), { steps: 4 });
    // Where the hover would have carried that edge, 60 right and 30 down.
    await e.settle();
    expect(await e.pixel(99, 30)).toEqual(red);
    expect(await e.pixel(159, 70)).toEqual(white);
    // The move was one step of its own, and no drag is left open to take the next press.
    await e.page.keyboard.press("Control+z");
    await e.settle();
    expect(await e.pixel(20, 30)).toEqual(red);
    expect(await e.pixel(99, 30)).toEqual(white);
  });

  // The left edge of the rect at the drag's start, 40 further on, one point beyond that (pixels its
  // line covers in one place but not in the other), and that of a copy 12 further on both axes.
  const edges = { start: [20, 30], moved: [59, 30], nudged: [62, 30], copy: [72, 45] } as const;
  type Edge = keyof typeof edges;
  it.each<[string, Edge[]]>([
    ["ArrowRight", ["nudged"]],
    ["Delete", []],
    ["Control+d", ["moved", "copy"]],
  ])("%s in the middle of a move ends the move as one step before its own", async (key, released) => {
    const e = await openEditor();
    await e.page.keyboard.press("r");
    await drag(e, [20, 20], [50, 60]);
    await e.page.keyboard.press("v");
    const at = await pixelCentres(e);
    const shown = async () => {
      await e.settle();
      const found: Edge[] = [];
      for (const [name, [x, y]] of Object.entries(edges) as [Edge, readonly [number, number]][]) {
        if (JSON.stringify(await e.pixel(x, y)) === JSON.stringify(red)) found.push(name);
      }
      return found;
    };
    await e.page.mouse.move(...at(20, 40));
    await e.page.mouse.down();
    await e.page.mouse.move(...at(60, 40), { steps: 4 });
    await e.page.keyboard.press(key);
    await e.page.mouse.move(...at(100, 40), { steps: 4 });
    await e.page.mouse.up();
    expect(await shown()).toEqual(released);
    // Undo: back to where the key found the rect, then to where the move began, then nothing.
    for (const expected of [["moved"], ["start"], []]) {
      await e.page.keyboard.press("Control+z");
      expect(await shown()).toEqual(expected);
    }
    expect(await e.page.getByTitle("Widerrufen (Strg+Z)").isDisabled()).toBe(true);
  });

  it("zoom steps within one task each build on the one before", async () => {
    const e = await openEditor();
    await poll(() => readout(e, /^Zoom/)).toBe("Zoom 100 %");
    await e.page.evaluate(() => {
      for (let i = 0; i < 3; i++) window.__PIXMORA_DISPATCH__?.({ event: "menu", target: "editor", id: 80 + i, payload: "zoom-in" });
    });
    await poll(() => readout(e, /^Zoom/)).toBe("Zoom 195 %");
    await e.menu("zoom-actual");
    await poll(() => readout(e, /^Zoom/)).toBe("Zoom 100 %");
    await e.page.locator(".stage").evaluate((stage) => {
      for (let i = 0; i < 2; i++) stage.dispatchEvent(new WheelEvent("wheel", { deltaY: -50, ctrlKey: true, bubbles: true, cancelable: true }));
    });
    await poll(() => readout(e, /^Zoom/)).toBe("Zoom 272 %");
  });

  it("a canvas that goes away gives its layers back at once", async () => {
    const e = await openEditor();
    await holdIdleReleases(e);
    await e.page.keyboard.press("r");
    await drag(e, [20, 20], [60, 60]);
    await e.settle();
    expect(await openBitmaps(e)).toBeGreaterThan(0);
    await e.page.evaluate(() => {
      window.__PIXMORA_DISPATCH__?.({ event: "shot-ready", target: "editor", id: 2, payload: { id: 2, width: 200, height: 150, scale: 1 } });
    });
    await poll(() => e.page.getByTitle("Widerrufen (Strg+Z)").isDisabled()).toBe(true);
    expect(await openBitmaps(e)).toBe(0);
  });

  it("a move builds the layers around the moved mark once, at its press", async () => {
    const e = await openEditor();
    await holdIdleReleases(e);
    await e.page.keyboard.press("r");
    await drag(e, [20, 20], [60, 60]);
    await drag(e, [100, 20], [140, 60]);
    await e.page.keyboard.press("v");
    await e.settle();
    // A string, so that the test runner leaves the page's own import as it is: the page gets the
    // module instance the editor uses, and counts the builds of its renderer.
    await e.page.evaluate(`import("/src/editor/render/layers.ts").then(({ LayeredRenderer }) => {
      const build = LayeredRenderer.prototype.build;
      LayeredRenderer.prototype.build = function (...args) {
        window.__builds += 1;
        return build.apply(this, args);
      };
      window.__releaseLayers();
    })`);
    const at = await pixelCentres(e);
    await e.page.evaluate(() => Object.assign(window, { __builds: 0 }));
    await e.page.mouse.move(...at(20, 40));
    await e.page.mouse.down();
    await e.settle();
    await e.page.mouse.move(...at(30, 40), { steps: 4 });
    await e.page.mouse.up();
    await e.settle();
    // On the left edge, away from its handles.
    expect(await e.pixel(30, 30)).toEqual(red);
    expect(await e.page.evaluate(() => (window as unknown as { __builds: number }).__builds)).toBe(1);
  });

  it("a plain pointer move renders the editor only when the colour under it changes", async () => {
    const e = await openEditor({
      init: () => {
        // React reports each commit to a developer tools hook when one is there.
        const hook = { supportsFiber: true, renderers: new Map(), commits: 0, inject: () => 1, onCommitFiberRoot: () => (hook.commits += 1), onCommitFiberUnmount: () => {}, onPostCommitFiberRoot: () => {}, checkDCE: () => {} };
        Object.assign(window, { __REACT_DEVTOOLS_GLOBAL_HOOK__: hook });
      },
    });
    const commits = () => e.page.evaluate(() => (window as unknown as { __REACT_DEVTOOLS_GLOBAL_HOOK__: { commits: number } }).__REACT_DEVTOOLS_GLOBAL_HOOK__.commits);
    const c = await e.canvas();
    await e.page.mouse.move(c.x + 10 * c.k, c.y + 10 * c.k);
    await poll(() => readout(e, /^Farbe/)).toBe("Farbe #FFFFFF");
    await e.settle();
    const before = await commits();
    // Over the white only.
    await e.page.mouse.move(c.x + 100 * c.k, c.y + 90 * c.k, { steps: 12 });
    await e.settle();
    expect(await commits()).toBe(before);
    await e.page.mouse.move(c.x + 180 * c.k, c.y + 130 * c.k);
    await poll(() => readout(e, /^Farbe/)).toBe("Farbe #3A86FF");
    expect(await commits()).toBeGreaterThan(before);
  });

  it("colours passed in the chooser are shown, the one taken is one undo step", async () => {
    const e = await openEditor();
    await e.page.keyboard.press("r");
    await drag(e, [20, 20], [60, 60]);
    await e.page.locator(".swatch.custom input").evaluate((input: HTMLInputElement) => {
      const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      for (const color of ["#101010", "#202020", "#303030"]) {
        setValue.call(input, color);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      }
    });
    await e.settle();
    expect(await e.pixel(20, 30)).toEqual([0x30, 0x30, 0x30, 255]);
    await e.page.locator(".swatch.custom input").evaluate((input: HTMLInputElement) => {
      input.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await e.settle();
    await e.page.keyboard.press("Control+z");
    await e.settle();
    expect(await e.pixel(20, 30)).toEqual(red);
    await e.page.keyboard.press("Control+z");
    await e.settle();
    expect(await e.pixel(20, 30)).toEqual(white);
  });

  // As WebKitGTK reports the GTK chooser: the page loses the focus to it, each colour chosen there
  // comes as input and change, a cancel reports the first colour again, and the focus comes back.
  it.each<[string, string[], number[]]>([
    ["a cancelled visit leaves no step", ["#101010", "#202020", "#303030", "#e5383b"], red],
    ["a visit that takes a colour is one step", ["#101010", "#202020", "#303030"], [0x30, 0x30, 0x30, 255]],
  ])("in the chooser of WebKitGTK %s", async (_name, colors, shown) => {
    const e = await openEditor();
    await e.page.keyboard.press("r");
    await drag(e, [20, 20], [60, 60]);
    await e.page.locator(".swatch.custom input").evaluate((input: HTMLInputElement, colors: string[]) => {
      const hasFocus = Document.prototype.hasFocus;
      document.hasFocus = () => false;
      window.dispatchEvent(new FocusEvent("blur"));
      const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      for (const color of colors) {
        setValue.call(input, color);
        input.dispatchEvent(new Event("input", { bubbles: true }));
        input.dispatchEvent(new Event("change", { bubbles: true }));
      }
      document.hasFocus = hasFocus;
      window.dispatchEvent(new FocusEvent("focus"));
    }, colors);
    await e.settle();
    expect(await e.pixel(20, 30)).toEqual(shown);
    if (shown !== red) {
      await e.page.keyboard.press("Control+z");
      await e.settle();
      expect(await e.pixel(20, 30)).toEqual(red);
    }
    await e.page.keyboard.press("Control+z");
    await e.settle();
    expect(await e.pixel(20, 30)).toEqual(white);
  });

  it("a marquee of 400×300 pt crops to 400 × 300 pixels when the canvas sits on a half pixel", async () => {
    // The stage is 1001 pixels wide: the centred 500 + 64 leave 218.5 on each side.
    const e = await openEditor({ shot: { width: 500, height: 400, scale: 1 }, viewport: { width: 1001, height: 800 } });
    await poll(() => readout(e, /^Zoom/)).toBe("Zoom 100 %");
    const box = await e.page.locator("canvas.canvas").boundingBox();
    if (!box) throw new Error("no canvas");
    expect(box.x % 1).toBe(0.5);
    const x = Math.ceil(box.x) + 40;
    const y = Math.ceil(box.y) + 30;
    await e.page.mouse.move(x, y);
    await e.page.mouse.down();
    await e.page.mouse.move(x + 200, y + 150, { steps: 3 });
    await e.page.mouse.move(x + 400, y + 300, { steps: 3 });
    await e.page.mouse.up();
    await poll(() => readout(e, /^Auswahl \d/)).toBe("Auswahl 400×300 pt");
    await e.menu("crop");
    await poll(() => readout(e, /^Bildgröße/)).toBe("Bildgröße 400×300 pt");
  });
});

describe("a large shot arriving", () => {
  // The whole image: white left half, blue right half; the small copy the native side answers
  // first: green, so that the canvas shows which of the two it draws.
  const large = { width: 2000, height: 1500, scale: 1 };
  const green: [number, number, number] = [0, 200, 0];
  const fullPixel = (x: number): [number, number, number] => (x < large.width / 2 ? [255, 255, 255] : blue);

  // The small copy fitted into the asked box as the native side fits it; the whole image held
  // back until released.
  function heldShot() {
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const replies: Replies = {
      shot_preview: (call) => {
        const box = jsonBody(call) as { id: number; width: number; height: number };
        const k = Math.min(1, box.width / large.width, box.height / large.height);
        return { bytes: encodePng(Math.round(large.width * k), Math.round(large.height * k), () => green) };
      },
      shot_png: async () => {
        await held;
        return { bytes: encodePng(large.width, large.height, fullPixel) };
      },
    };
    return { replies, release };
  }

  // Pixels of the canvas that are not what the whole image shows there; a seam of two pixels
  // each side of the halves' border is left out, where filtering mixes them.
  const wrongPixels = (e: Editor) =>
    e.page.locator("canvas.canvas").evaluate((c: HTMLCanvasElement, right) => {
      const data = c.getContext("2d")?.getImageData(0, 0, c.width, c.height).data ?? new Uint8ClampedArray();
      let wrong = 0;
      const seam = c.width / 2;
      for (let y = 0; y < c.height; y++) {
        for (let x = 0; x < c.width; x++) {
          if (Math.abs(x + 0.5 - seam) < 2) continue;
          const expected = x < seam ? [255, 255, 255] : right;
          const i = (y * c.width + x) * 4;
          if (data[i] !== expected[0] || data[i + 1] !== expected[1] || data[i + 2] !== expected[2] || data[i + 3] !== 255) wrong++;
        }
      }
      return wrong;
    }, blue);

  const geometry = (e: Editor) =>
    e.page.locator("canvas.canvas").evaluate((c: HTMLCanvasElement) => {
      const r = c.getBoundingClientRect();
      return [c.width, c.height, r.x, r.y, r.width, r.height];
    });

  it("shows the small copy over the shot's rectangle first and then the whole image in the same place", async () => {
    const { replies, release } = heldShot();
    const e = await openEditor({ shot: large, replies });
    const before = await geometry(e);
    // The copy is drawn stretched over the whole canvas.
    expect(await e.pixel(5, 5)).toEqual([...green, 255]);
    expect(await e.pixel(before[0]! - 5, before[1]! - 5)).toEqual([...green, 255]);
    // The readout waits for the shot's own pixels rather than reading the copy, and the header
    // says they are on their way.
    await e.page.mouse.move(before[2]! + 20, before[3]! + 20);
    await poll(() => readout(e, /^Farbe/)).toBe("Farbe —");
    expect(await e.page.getByRole("status").textContent()).toContain("Wird geladen");
    release();
    await poll(() => wrongPixels(e)).toBe(0);
    expect(await e.page.getByRole("status").count()).toBe(0);
    expect(await geometry(e)).toEqual(before);
    await e.page.mouse.move(before[2]! + 22, before[3]! + 20);
    await poll(() => readout(e, /^Farbe/)).toBe("Farbe #FFFFFF");
  });

  it("says the shot is loading until its small copy is there, and not that there is none", async () => {
    const { replies, release } = heldShot();
    let give = () => {};
    const held = new Promise<void>((resolve) => (give = resolve));
    const preview = replies.shot_preview!;
    replies.shot_preview = async (call) => {
      await held;
      return preview(call);
    };
    const e = await openEditor({
      shot: large,
      replies,
      started: (page) => page.getByText("Aufnahme wird geladen …").waitFor(),
    });
    expect(await e.page.getByText("Noch keine Aufnahme.").count()).toBe(0);
    give();
    await e.page.locator("canvas.canvas").waitFor();
    expect(await e.pixel(5, 5)).toEqual([...green, 255]);
    release();
    await poll(() => wrongPixels(e)).toBe(0);
  });

  it("asks for the copy fitted to the window in device pixels", async () => {
    const { replies, release } = heldShot();
    const asked: unknown[] = [];
    const preview = replies.shot_preview!;
    replies.shot_preview = (call) => {
      asked.push(jsonBody(call));
      return preview(call);
    };
    const e = await openEditor({ shot: large, replies, viewport: { width: 900, height: 600 } });
    expect(asked).toEqual([{ id: 1, width: 900, height: 600 }]);
    release();
    await poll(() => wrongPixels(e)).toBe(0);
  });

  // A command given while the whole image is still on its way waits for it: what leaves the
  // editor is never made from the small copy.
  it.each<[string, string]>([
    ["Control+s", "export_image"],
    ["Control+p", "pin_image"],
  ])("%s before the whole image arrived sends the whole image", async (key, command) => {
    const { replies, release } = heldShot();
    const e = await openEditor({ shot: large, replies });
    await e.page.keyboard.press(key);
    await e.settle();
    expect(e.names()).not.toContain(command);
    release();
    await poll(e.names).toContain(command);
    const sent = e.calls.find((call) => call.name === command);
    const seen = await e.page.evaluate(async (base64) => {
      const bytes = Uint8Array.from(atob(base64), (ch) => ch.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
      const canvas = document.createElement("canvas");
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
      const ctx = canvas.getContext("2d");
      ctx?.drawImage(bitmap, 0, 0);
      const at = (x: number, y: number) => [...(ctx?.getImageData(x, y, 1, 1).data ?? [])];
      return { size: [bitmap.width, bitmap.height], left: at(10, 750), right: at(1990, 750), edge: at(999, 0), past: at(1000, 1499) };
    }, sent?.body.toString("base64") ?? "");
    expect(seen).toEqual({
      size: [2000, 1500],
      left: [255, 255, 255, 255],
      right: [...blue, 255],
      edge: [255, 255, 255, 255],
      past: [...blue, 255],
    });
  });
});

describe("resizing the window", () => {
  it("keeps the canvas's pixels through the steps of a resize, each frame right, and takes the shown size once it settles", async () => {
    const shot = { width: 2400, height: 1800, scale: 1 };
    const halves = (x: number): [number, number, number] => (x < shot.width / 2 ? [255, 255, 255] : blue);
    const e = await openEditor({
      shot,
      replies: { shot_png: () => ({ bytes: encodePng(shot.width, shot.height, halves) }) },
      // The settling of the canvas's size is held until the test lets it go.
      init: () => {
        const held: (() => void)[] = [];
        const original = window.setTimeout;
        window.setTimeout = ((handler: () => void, delay?: number, ...rest: unknown[]) => {
          if (delay !== 250) return original(handler, delay, ...rest);
          held.push(handler);
          return -held.length;
        }) as typeof window.setTimeout;
        Object.assign(window, { __settle: () => held.splice(0).forEach((run) => run()) });
      },
    });
    await e.page.evaluate(() => {
      const canvas = document.querySelector("canvas.canvas");
      let allocations = 0;
      new MutationObserver((records) => (allocations += records.length)).observe(canvas!, {
        attributes: true,
        attributeFilter: ["width", "height"],
      });
      Object.assign(window, { __allocations: () => allocations });
    });
    // The picture as shown: white on the left of the canvas, blue on the right, all of it drawn.
    const frame = () =>
      e.page.locator("canvas.canvas").evaluate((c: HTMLCanvasElement) => {
        const ctx = c.getContext("2d");
        const at = (fx: number, fy: number) => [...(ctx?.getImageData(Math.floor(fx * c.width), Math.floor(fy * c.height), 1, 1).data ?? [])];
        const r = c.getBoundingClientRect();
        return { aspect: Math.round((r.width / r.height) * 100) / 100, left: at(0.1, 0.5), right: at(0.9, 0.5), corner: at(0.99, 0.99) };
      });
    const right = { aspect: 1.33, left: [255, 255, 255, 255], right: [...blue, 255], corner: [...blue, 255] };
    const sizes: [number, number][] = [];
    for (let i = 1; i <= 8; i++) sizes.push([1000 - 25 * i, 700 - 15 * i]);
    for (let i = 1; i <= 12; i++) sizes.push([800 + 25 * i, 580 + 15 * i]);
    for (const [width, height] of sizes) {
      await e.page.setViewportSize({ width, height });
      await e.settle();
      expect(await frame(), `${width}×${height}`).toEqual(right);
    }
    // Shrinking kept the canvas; growing by 37 % took a new one about every quarter.
    expect(await e.page.evaluate(() => (window as unknown as { __allocations: () => number }).__allocations())).toBeLessThanOrEqual(2 * 2);
    await e.page.evaluate(() => (window as unknown as { __settle: () => void }).__settle());
    const exact = () =>
      e.page.locator("canvas.canvas").evaluate((c: HTMLCanvasElement) => [c.width, Math.round(c.getBoundingClientRect().width)]);
    await poll(async () => {
      const [backing, shown] = await exact();
      return backing === shown;
    }).toBe(true);
    expect(await frame()).toEqual(right);
  });
});

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { OverlayInfo, OverlayMode } from "../../src/bridge";
import { servedToChromium } from "../support/dist";
import { decodePng, encodePng, placeColour } from "../support/png";
import { giveLabel, jsonBody, mockNative, type Call, type Replies } from "../shell/native";
import { loupeCells } from "./loupeCells";

// A 640 × 400 point display at scale 2; every pixel of its frozen image has its own colour.
const frame = { x: 0, y: 0, width: 640, height: 400 };
const frozen = encodePng(1280, 800, placeColour);
const windows = [
  { id: 11, frame: { x: 40, y: 30, width: 200, height: 100 }, app: "Terminal", title: "bash" },
  { id: 12, frame: { x: 100, y: 60, width: 300, height: 200 }, app: "Files", title: "" },
];

function overlayInfo(mode: OverlayMode): OverlayInfo {
  return { mode, display: { displayId: 1, shotId: 7, frame, scale: 2 }, windows: mode === "window" ? windows : [] };
}

const chromium = servedToChromium();

interface Overlay {
  page: Page;
  calls: Call[];
  consoleErrors: string[];
  close: () => Promise<void>;
}

async function openOverlay(replies: Replies): Promise<Overlay> {
  const context = await chromium.browser.newContext({ viewport: { width: frame.width, height: frame.height } });
  const page = await context.newPage();
  const consoleErrors: string[] = [];
  page.on("console", (message) => {
    // The browser's own line for a failed request is not the page's.
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
      consoleErrors.push(message.text());
    }
  });
  await giveLabel(page, "overlay-1");
  const calls = await mockNative(page, replies);
  await page.goto(chromium.url + "/index.html");
  return { page, calls, consoleErrors, close: () => context.close() };
}

async function readyOverlay(mode: OverlayMode): Promise<Overlay> {
  const overlay = await openOverlay({
    overlay_info: () => ({ json: overlayInfo(mode) }),
    shot_png: () => ({ bytes: frozen }),
  });
  await eventually(() => names(overlay.calls)).toContain("overlay_ready");
  await overlay.page.locator(".overlay").waitFor();
  return overlay;
}

// Replies cross the test browser's protocol, which on a busy machine takes its time.
const eventually = <T>(value: () => T | Promise<T>) => expect.poll(value, { timeout: 20000 });

// The native commands in order; the page's event listening aside.
const names = (calls: Call[]) => calls.map((call) => call.name).filter((name) => !name.startsWith("plugin:event|"));
const finishes = (calls: Call[]) => calls.filter((call) => call.name === "overlay_finish").map(jsonBody);

// Lets pending input, renders and requests settle before asserting that nothing was sent.
async function settle(page: Page): Promise<void> {
  await page.evaluate(() => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))));
  await page.waitForTimeout(50);
}

async function drag(page: Page, from: [number, number], to: [number, number], release = true): Promise<void> {
  await page.mouse.move(...from);
  await page.mouse.down();
  await page.mouse.move((from[0] + to[0]) / 2, (from[1] + to[1]) / 2);
  await page.mouse.move(...to);
  if (release) await page.mouse.up();
}

describe("overlay start-up", () => {
  it("asks for its display, loads the frozen image, then says it is ready, once each", async () => {
    const overlay = await readyOverlay("area");
    try {
      await settle(overlay.page);
      expect(names(overlay.calls)).toEqual(["overlay_info", "shot_png", "overlay_ready"]);
      expect(jsonBody(overlay.calls.find((call) => call.name === "shot_png"))).toEqual({ id: 7 });
      const root = await overlay.page.locator(".overlay").evaluate((element) => ({
        className: element.className,
        width: element.getBoundingClientRect().width,
        height: element.getBoundingClientRect().height,
        background: getComputedStyle(element).backgroundImage,
        cursor: getComputedStyle(element).cursor,
      }));
      expect(root).toMatchObject({ className: "overlay mode-area", width: 640, height: 400, cursor: "crosshair" });
      expect(root.background).toMatch(/^url\("blob:/);
      // The frozen image under the shade: pixel (200, 200) of the image lies under point (100, 100).
      const shot = await overlay.page.screenshot({ clip: { x: 100, y: 100, width: 1, height: 1 } });
      const pixel = await overlay.page.evaluate(async (base64) => {
        const image = new Image();
        image.src = "data:image/png;base64," + base64;
        await image.decode();
        const canvas = new OffscreenCanvas(1, 1);
        const context = canvas.getContext("2d");
        context?.drawImage(image, 0, 0);
        return [...(context?.getImageData(0, 0, 1, 1).data ?? [])];
      }, shot.toString("base64"));
      const shaded = (value: number) => value * (1 - 0x47 / 255);
      expect(Math.abs((pixel[0] ?? 0) - shaded(200))).toBeLessThan(4);
      expect(Math.abs((pixel[1] ?? 0) - shaded(200))).toBeLessThan(4);
      expect(pixel[2]).toBeLessThan(4);
      expect(overlay.consoleErrors).toEqual([]);
    } finally {
      await overlay.close();
    }
  });

  // A page that cannot show its frozen display ends the overlay as a cancel, so that the next
  // capture can open one again.
  it.each([
    ["no overlay for this window", { overlay_info: () => ({ json: null }) }, ["overlay_info"], 0],
    [
      "a frozen image that is gone",
      { overlay_info: () => ({ json: overlayInfo("area") }), shot_png: () => ({ status: 500, json: "Aufnahme nicht gefunden" }) },
      ["overlay_info", "shot_png", "overlay_finish"],
      1,
    ],
    [
      "a frozen image that does not decode",
      { overlay_info: () => ({ json: overlayInfo("area") }), shot_png: () => ({ bytes: Buffer.from("kein Bild") }) },
      ["overlay_info", "shot_png", "overlay_finish"],
      1,
    ],
  ] as const)("with %s stays empty and never asks to be shown", async (_, replies, expected, errors) => {
    const overlay = await openOverlay(replies);
    try {
      await eventually(() => names(overlay.calls).length).toBe(expected.length);
      await settle(overlay.page);
      expect(names(overlay.calls)).toEqual(expected);
      expect(finishes(overlay.calls)).toEqual((expected as readonly string[]).includes("overlay_finish") ? [{ selection: { kind: "cancel" } }] : []);
      expect(await overlay.page.locator("#root").innerHTML()).toBe("");
      expect(overlay.consoleErrors).toHaveLength(errors);
    } finally {
      await overlay.close();
    }
  });
});

// An overlay window kept between overlays: native tells it when an overlay takes it and when that
// overlay has ended.
describe("overlay window kept between overlays", () => {
  const native = (mode: OverlayMode): OverlayInfo => ({ ...overlayInfo(mode), backdrop: "native" });

  async function announce(page: Page, event: string, id: number): Promise<void> {
    await page.evaluate(([name, serial]) => {
      window.__PIXMORA_DISPATCH__?.({ event: name as string, target: "overlay-1", id: serial as number, payload: null });
    }, [event, id] as const);
  }

  it("over a native backdrop asks for no image and leaves the frozen image to the window", async () => {
    const overlay = await openOverlay({ overlay_info: () => ({ json: native("area") }) });
    try {
      await eventually(() => names(overlay.calls)).toEqual(["overlay_info", "overlay_ready"]);
      const root = overlay.page.locator(".overlay.mode-area");
      expect(await root.evaluate((element) => getComputedStyle(element).backgroundImage)).toBe("none");
      expect(overlay.consoleErrors).toEqual([]);
    } finally {
      await overlay.close();
    }
  });

  it("after a reset waits with the plain shade, and the next overlay starts afresh and may finish again", async () => {
    let info: OverlayInfo | null = null;
    const overlay = await openOverlay({ overlay_info: () => ({ json: info }) });
    const { page, calls } = overlay;
    try {
      // Loaded before any overlay: nothing to show.
      await eventually(() => names(calls)).toEqual(["overlay_info"]);
      for (const [round, mode] of [[1, "area"], [2, "window"]] as const) {
        info = native(mode);
        await announce(page, "overlay-armed", round * 10);
        await eventually(() => names(calls).filter((name) => name === "overlay_ready")).toHaveLength(round);
        await page.locator(`.overlay.mode-${mode}`).waitFor();
        await page.keyboard.press("Escape");
        await eventually(() => finishes(calls)).toHaveLength(round);
        info = null;
        await announce(page, "overlay-reset", round * 10 + 1);
        // Out of sight now: the plain shade over the whole window, no surface of the last overlay.
        await eventually(() => page.locator(".overlay[class*=mode-]").count()).toBe(0);
        expect(await page.locator(".overlay .shade-band").first().evaluate((e) => [e.style.width, e.style.height])).toEqual(["640px", "400px"]);
      }
      expect(finishes(calls)).toEqual([{ selection: { kind: "cancel" } }, { selection: { kind: "cancel" } }]);
      expect(overlay.consoleErrors).toEqual([]);
    } finally {
      await overlay.close();
    }
  });
});

describe("overlay selection", () => {
  it.each(["area", "ocr"] as const)("mode %s: a drag up-left sends the normalised rectangle once", async (mode) => {
    const overlay = await readyOverlay(mode);
    const { page } = overlay;
    try {
      await drag(page, [420, 330], [120, 90], false);
      // While dragging: the hole, its dashed outline, the size label and the loupe; no guides.
      await eventually(() => page.locator(".selection-size").textContent()).toBe("300 × 240");
      expect(await page.locator(".selection-size").evaluate((e) => [e.style.left, e.style.top])).toEqual(["120px", "64px"]);
      expect(await page.locator(".shade path").getAttribute("d")).toBe("M0 0H640V400H0ZM120 90h300v240h-300Z");
      const outline = page.locator(".shade .outline");
      expect(await outline.getAttribute("stroke-dasharray")).toBe("4 3");
      expect(await outline.getAttribute("fill")).toBe("none");
      expect(await page.locator(".guide").count()).toBe(0);
      expect(await page.locator(".loupe").count()).toBe(1);
      await page.mouse.up();
      await eventually(() => finishes(overlay.calls)).toEqual([
        { selection: { kind: "area", rect: { height: 240, width: 300, x: 120, y: 90 } } },
      ]);
      // Escape and a second drag after the finish send nothing.
      await page.keyboard.press("Escape");
      await drag(page, [10, 10], [50, 50]);
      await settle(page);
      expect(finishes(overlay.calls)).toHaveLength(1);
    } finally {
      await overlay.close();
    }
  });

  it("keeps the key order the native reader is given", async () => {
    const overlay = await readyOverlay("area");
    try {
      await drag(overlay.page, [10.5, 20], [100, 80.5]);
      await eventually(() => finishes(overlay.calls)).toHaveLength(1);
      const body = overlay.calls.find((call) => call.name === "overlay_finish")?.body.toString();
      expect(body).toBe('{"selection":{"kind":"area","rect":{"height":60.5,"width":89.5,"x":10.5,"y":20}}}');
    } finally {
      await overlay.close();
    }
  });

  it.each([
    ["a plain click", async (page: Page) => {
      await page.mouse.click(200, 200);
    }],
    ["a drag of 1 point across", async (page: Page) => drag(page, [200, 200], [201, 300])],
    ["a drag of 1 point down", async (page: Page) => drag(page, [200, 200], [300, 201])],
    ["another key", async (page: Page) => {
      await page.keyboard.press("Enter");
      await page.keyboard.press("q");
    }],
  ])("mode area: %s sends nothing and the overlay stays open", async (_, act) => {
    const overlay = await readyOverlay("area");
    try {
      await act(overlay.page);
      await settle(overlay.page);
      expect(finishes(overlay.calls)).toEqual([]);
      // A new drag still works.
      await drag(overlay.page, [10, 10], [30, 30]);
      await eventually(() => finishes(overlay.calls)).toHaveLength(1);
    } finally {
      await overlay.close();
    }
  });

  it.each([
    ["a right click", async (page: Page) => page.mouse.click(300, 200, { button: "right" })],
    ["a middle click", async (page: Page) => page.mouse.click(300, 200, { button: "middle" })],
    ["Escape", async (page: Page) => page.keyboard.press("Escape")],
    ["Escape twice", async (page: Page) => {
      await page.keyboard.press("Escape");
      await page.keyboard.press("Escape");
    }],
  ])("%s cancels, once", async (_, act) => {
    const overlay = await readyOverlay("area");
    try {
      await act(overlay.page);
      await eventually(() => finishes(overlay.calls)).toEqual([{ selection: { kind: "cancel" } }]);
      await settle(overlay.page);
      expect(finishes(overlay.calls)).toHaveLength(1);
    } finally {
      await overlay.close();
    }
  });

  // A second button pressed while the left one is held reaches the page as a move with more
  // buttons, not as a press.
  it.each(["right", "middle"] as const)("a %s press in the middle of a drag cancels at once", async (button) => {
    const overlay = await readyOverlay("area");
    const { page } = overlay;
    try {
      await drag(page, [100, 100], [200, 180], false);
      await eventually(() => page.locator(".selection-size").textContent()).toBe("100 × 80");
      await page.mouse.down({ button });
      await eventually(() => finishes(overlay.calls)).toEqual([{ selection: { kind: "cancel" } }]);
      await page.mouse.up({ button });
      await page.mouse.move(260, 220);
      await page.mouse.up();
      await settle(page);
      expect(finishes(overlay.calls)).toEqual([{ selection: { kind: "cancel" } }]);
    } finally {
      await overlay.close();
    }
  });

  it("a failed finish is only written to the console and is not sent again", async () => {
    const overlay = await openOverlay({
      overlay_info: () => ({ json: overlayInfo("area") }),
      shot_png: () => ({ bytes: frozen }),
      overlay_finish: () => ({ status: 400, json: "ungültige Auswahl" }),
    });
    try {
      await overlay.page.locator(".overlay").waitFor();
      await overlay.page.keyboard.press("Escape");
      await eventually(() => overlay.consoleErrors).toEqual(["ungültige Auswahl"]);
      await overlay.page.keyboard.press("Escape");
      await settle(overlay.page);
      expect(finishes(overlay.calls)).toHaveLength(1);
      expect(await overlay.page.locator("text=ungültige").count()).toBe(0);
    } finally {
      await overlay.close();
    }
  });
});

describe("overlay presses the system takes away", () => {
  it("a cancelled press sends nothing at the next release, and the next drag sends its own area", async () => {
    const overlay = await readyOverlay("area");
    const { page } = overlay;
    try {
      await page.mouse.move(100, 100);
      await page.mouse.down();
      await page.mouse.move(200, 200);
      await page.locator(".overlay").evaluate((surface) => {
        surface.dispatchEvent(new PointerEvent("pointercancel", { pointerId: 1, bubbles: true }));
      });
      await page.mouse.up();
      await settle(page);
      expect(finishes(overlay.calls)).toEqual([]);
      await drag(page, [300, 300], [400, 350]);
      await eventually(() => finishes(overlay.calls)).toEqual([
        { selection: { kind: "area", rect: { height: 50, width: 100, x: 300, y: 300 } } },
      ]);
    } finally {
      await overlay.close();
    }
  });

  it("a press that loses its capture without a release ends its drag, and the next drag sends its own area", async () => {
    const overlay = await readyOverlay("area");
    const { page } = overlay;
    try {
      const surface = page.locator(".overlay");
      await surface.evaluate((element: HTMLElement) => {
        element.addEventListener("pointerdown", (event) => element.setAttribute("data-pressed", String(event.pointerId)), { once: true });
      });
      await drag(page, [100, 100], [200, 180], false);
      await eventually(() => page.locator(".selection-size").textContent()).toBe("100 × 80");
      await surface.evaluate((element) => element.releasePointerCapture(Number(element.getAttribute("data-pressed"))));
      // The pointer hovers on: no hole or size label follows it, the guides do.
      await page.mouse.move(300, 250);
      await eventually(() => page.locator(".loupe-position").textContent()).toBe("300, 250");
      expect(await page.locator(".selection-size, .shade .outline").count()).toBe(0);
      expect(await page.locator(".guide").count()).toBe(2);
      await page.mouse.up();
      await settle(page);
      expect(finishes(overlay.calls)).toEqual([]);
      await drag(page, [300, 300], [400, 350]);
      await eventually(() => finishes(overlay.calls)).toEqual([
        { selection: { kind: "area", rect: { height: 50, width: 100, x: 300, y: 300 } } },
      ]);
    } finally {
      await overlay.close();
    }
  });

  it("a press whose pointer cannot be captured still starts a drag", async () => {
    const overlay = await readyOverlay("area");
    try {
      // No such pointer is down, so capturing it fails.
      await overlay.page.locator(".overlay").evaluate((surface) => {
        const at = (type: string, x: number, y: number) =>
          surface.dispatchEvent(new PointerEvent(type, { pointerId: 42, button: 0, clientX: x, clientY: y, bubbles: true }));
        at("pointerdown", 50, 40);
        at("pointermove", 150, 110);
        at("pointerup", 150, 110);
      });
      await eventually(() => finishes(overlay.calls)).toEqual([
        { selection: { kind: "area", rect: { height: 70, width: 100, x: 50, y: 40 } } },
      ]);
      expect(overlay.consoleErrors).toEqual([]);
    } finally {
      await overlay.close();
    }
  });
});

// Pointer steps are drawn once per frame; none of that may lose the last step or the release.
describe("overlay pointer steps", () => {
  // Dispatched within one task, so all of them land before the next frame is drawn.
  async function dispatch(page: Page, steps: [string, number, number][]): Promise<void> {
    await page.locator(".overlay").evaluate((surface, list) => {
      for (const [type, x, y] of list) {
        surface.dispatchEvent(new PointerEvent(type, { pointerId: 1, button: 0, clientX: x, clientY: y, bubbles: true }));
      }
    }, steps);
  }

  it("a burst of moves within one frame ends drawn at the last one", async () => {
    const overlay = await readyOverlay("area");
    const { page } = overlay;
    try {
      const moves = Array.from({ length: 60 }, (_, i): [string, number, number] => ["pointermove", 100 + i * 5, 50 + i * 3]);
      await dispatch(page, [["pointermove", 40, 30], ["pointerdown", 40, 30], ...moves]);
      await eventually(() => page.locator(".selection-size").textContent()).toBe("355 × 197");
      expect(await page.locator(".shade .outline").evaluate((e) => ["x", "y", "width", "height"].map((n) => e.getAttribute(n)))).toEqual(
        ["40", "30", "355", "197"],
      );
      expect(await page.locator(".loupe-position").textContent()).toBe("395, 227");
      // And a real pointer's fast drag too.
      await page.mouse.move(500, 300, { steps: 40 });
      await eventually(() => page.locator(".selection-size").textContent()).toBe("460 × 270");
      expect(finishes(overlay.calls)).toEqual([]);
    } finally {
      await overlay.close();
    }
  });

  it.each([
    ["area", [["pointerdown", 50, 40], ["pointermove", 150, 110], ["pointerup", 200, 150]], { kind: "area", rect: { height: 110, width: 150, x: 50, y: 40 } }],
    ["area", [["pointermove", 10, 10], ["pointerdown", 10, 10], ["pointerup", 12, 12]], { kind: "area", rect: { height: 2, width: 2, x: 10, y: 10 } }],
    // The window under the newest move is picked, drawn or not.
    ["window", [["pointermove", 600, 350], ["pointermove", 150, 100], ["pointerdown", 150, 100], ["pointerup", 150, 100]], { id: 11, kind: "window" }],
    ["window", [["pointermove", 150, 100], ["pointermove", 240, 100], ["pointerdown", 240, 100], ["pointerup", 240, 100]], { id: 12, kind: "window" }],
    ["window", [["pointermove", 150, 100], ["pointermove", 600, 350], ["pointerdown", 600, 350], ["pointerup", 600, 350]], null],
  ] as const)("mode %s: a release right after %j sends the selection of the release", async (mode, steps, expected) => {
    const overlay = await readyOverlay(mode);
    try {
      await dispatch(overlay.page, steps.map((step) => [...step]));
      if (expected) {
        await eventually(() => finishes(overlay.calls)).toEqual([{ selection: expected }]);
      } else {
        await settle(overlay.page);
        expect(finishes(overlay.calls)).toEqual([]);
      }
    } finally {
      await overlay.close();
    }
  });

  it("a real release right after a move sends the release position", async () => {
    const overlay = await readyOverlay("ocr");
    const { page } = overlay;
    try {
      await page.mouse.move(300, 200);
      await page.mouse.down();
      await page.mouse.move(320, 230);
      await page.mouse.move(410, 280);
      await page.mouse.up();
      await eventually(() => finishes(overlay.calls)).toEqual([
        { selection: { kind: "area", rect: { height: 80, width: 110, x: 300, y: 200 } } },
      ]);
    } finally {
      await overlay.close();
    }
  });
});

describe("overlay guides and loupe", () => {
  it("guides follow the pointer in modes area and ocr", async () => {
    for (const mode of ["area", "ocr"] as const) {
      const overlay = await readyOverlay(mode);
      try {
        expect(await overlay.page.locator(".guide, .loupe").count()).toBe(0);
        await overlay.page.mouse.move(123, 45);
        const guides = () =>
          overlay.page.locator(".guide").evaluateAll((elements) => elements.map((e) => [e.className, e.getBoundingClientRect().toJSON()]));
        await eventually(guides).toEqual([
          ["guide horizontal", expect.objectContaining({ x: 0, y: 45, width: 640, height: 1 })],
          ["guide vertical", expect.objectContaining({ x: 123, y: 0, width: 1, height: 400 })],
        ]);
      } finally {
        await overlay.close();
      }
    }
  });

  it.each([
    ["in the middle", [100.75, 50.2], [201, 100]],
    ["on the top-left pixel", [0, 0], [0, 0]],
    ["on the bottom-right pixel", [639.9, 399.9], [1279, 799]],
  ] as const)("the loupe %s shows the 15 × 15 pixels around it, black outside the image", async (_, point, pixel) => {
    const overlay = await readyOverlay("area");
    try {
      await overlay.page.mouse.move(point[0], point[1]);
      await eventually(() => overlay.page.locator(".loupe-position").textContent()).toBe(
        `${Math.floor(point[0] + 0.5)}, ${Math.floor(point[1] + 0.5)}`,
      );
      const cells = await loupeCells(overlay.page);
      for (let row = 0; row < 15; row++) {
        for (let column = 0; column < 15; column++) {
          const x = pixel[0] - 7 + column;
          const y = pixel[1] - 7 + row;
          const inside = x >= 0 && y >= 0 && x < 1280 && y < 800;
          expect(cells[row]?.[column], `cell ${column}, ${row}`).toEqual(inside ? placeColour(x, y) : [0, 0, 0]);
        }
      }
      const frameLine = await overlay.page.locator(".loupe canvas").evaluate((canvas: HTMLCanvasElement) => [
        ...(canvas.getContext("2d")?.getImageData(60, 56, 1, 1).data ?? []),
      ]);
      expect(frameLine.slice(0, 3).every((value) => value > 200)).toBe(true);
    } finally {
      await overlay.close();
    }
  });

  it.each([
    [[100, 100], [124, 124]],
    [[496, 100], [520, 124]],
    [[497, 100], [353, 124]],
    [[100, 232], [124, 256]],
    [[100, 233], [124, 65]],
    [[630, 390], [486, 222]],
  ] as const)("with the pointer at %o the loupe stands at %o", async (pointer, at) => {
    const overlay = await readyOverlay("ocr");
    try {
      await overlay.page.mouse.move(pointer[0], pointer[1]);
      await eventually(() => overlay.page.locator(".loupe").evaluate((e: HTMLElement) => [e.offsetLeft, e.offsetTop])).toEqual(at);
    } finally {
      await overlay.close();
    }
  });
});

// The loupe's sizes are its outer box, ring included: next to a flip it still lies on the display.
describe("overlay loupe at the display's edges", () => {
  it.each([
    ["the last place on the right", [496, 100]],
    ["the first place on the left", [497, 100]],
    ["the last place below", [100, 232]],
    ["the first place above", [100, 233]],
    ["the bottom-right corner", [639, 399]],
  ] as const)("at %s it stays whole on the display with its ring", async (_, pointer) => {
    const overlay = await readyOverlay("area");
    const { page } = overlay;
    try {
      await page.mouse.move(pointer[0], pointer[1]);
      await eventually(() => page.locator(".loupe-position").textContent()).toBe(`${pointer[0]}, ${pointer[1]}`);
      const [loupe, lens] = await Promise.all(
        [".loupe", ".loupe canvas"].map((selector) => page.locator(selector).evaluate((e) => e.getBoundingClientRect().toJSON())),
      );
      expect(loupe.left).toBeGreaterThanOrEqual(0);
      expect(loupe.top).toBeGreaterThanOrEqual(0);
      expect(loupe.right).toBeLessThanOrEqual(frame.width);
      expect(loupe.bottom).toBeLessThanOrEqual(frame.height);
      expect([loupe.width, lens.width, lens.height]).toEqual([120, 120, 120]);
      expect(loupe.height).toBeLessThanOrEqual(144);
      // The ring is white at the top of the lens, and the image starts just within it.
      const shot = decodePng(await page.screenshot({ clip: { x: lens.left + 60, y: lens.top, width: 1, height: 8 } }));
      const column = Array.from({ length: 8 }, (_, y) => [...shot.data.subarray(y * 4, y * 4 + 3)]);
      const white = (colour: number[] | undefined) => !!colour && colour.every((value) => value >= 250);
      expect(white(column[1])).toBe(true);
      expect(white(column[4])).toBe(false);
    } finally {
      await overlay.close();
    }
  });
});

describe("overlay window pick", () => {
  it("frames the front-most window under the pointer, labels it and picks it with a click", async () => {
    const overlay = await readyOverlay("window");
    const { page } = overlay;
    try {
      expect(await page.locator(".overlay").evaluate((e) => [e.className, getComputedStyle(e).cursor])).toEqual([
        "overlay mode-window",
        "pointer",
      ]);
      // Where both lie, the first listed is in front.
      await page.mouse.move(150, 100);
      await eventually(() => page.locator(".selection-size").textContent()).toBe("Terminal – bash");
      expect(await page.locator(".selection-size").evaluate((e) => [e.style.left, e.style.top])).toEqual(["48px", "38px"]);
      const outline = page.locator(".shade .outline");
      expect(await outline.evaluate((e) => ["x", "y", "width", "height", "fill", "stroke", "stroke-width"].map((n) => e.getAttribute(n)))).toEqual(
        ["40", "30", "200", "100", "#3a86ff2e", "#3a86ff", "3"],
      );
      expect(await page.locator(".guide, .loupe").count()).toBe(0);
      // The right edge of the front window is outside it: the window behind is hovered there.
      await page.mouse.move(240, 100);
      await eventually(() => page.locator(".selection-size").textContent()).toBe("Files");
      await page.mouse.down();
      await page.mouse.up();
      await eventually(() => finishes(overlay.calls)).toEqual([{ selection: { id: 12, kind: "window" } }]);
      expect(overlay.calls.find((c) => c.name === "overlay_finish")?.body.toString()).toBe('{"selection":{"id":12,"kind":"window"}}');
    } finally {
      await overlay.close();
    }
  });

  it("a click where no window is sends nothing; a 2 × 2 drag sends an area in blue", async () => {
    const overlay = await readyOverlay("window");
    const { page } = overlay;
    try {
      await page.mouse.move(600, 350);
      expect(await page.locator(".selection-size, .shade .outline").count()).toBe(0);
      await page.mouse.down();
      await page.mouse.up();
      await settle(page);
      expect(finishes(overlay.calls)).toEqual([]);

      await drag(page, [150, 100], [160, 110], false);
      await eventually(() => page.locator(".selection-size").textContent()).toBe("10 × 10");
      expect(await page.locator(".shade .outline").getAttribute("stroke")).toBe("#3a86ff");
      await page.mouse.up();
      await eventually(() => finishes(overlay.calls)).toEqual([
        { selection: { kind: "area", rect: { height: 10, width: 10, x: 150, y: 100 } } },
      ]);
    } finally {
      await overlay.close();
    }
  });

  it("a drag of 1 point picks the window under the pointer", async () => {
    const overlay = await readyOverlay("window");
    try {
      await drag(overlay.page, [300, 200], [301, 250]);
      await eventually(() => finishes(overlay.calls)).toEqual([{ selection: { id: 12, kind: "window" } }]);
    } finally {
      await overlay.close();
    }
  });
});

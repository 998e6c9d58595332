// The overlay's drawing mounted on its own in Chromium: the layered shade against the page-sized SVG
// it replaces, and the loupe over a native backdrop against a mock of the native side.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { OverlayInfo, OverlayMode, Rect } from "../../src/bridge";
import { mockNative, jsonBody, type Call, type Replies } from "../shell/native";
import { launchChromium, startDevServer } from "../support/chromium";
import { decodePng } from "../support/png";
import { expectedCells, loupeCells, nativeBlock } from "./loupeCells";
import type { ShadeKind } from "./overlayHarness";

const size = { width: 640, height: 400 };

let browser: Browser;
let url: string;
let stop: () => Promise<void>;

beforeAll(async () => {
  const chromium = await launchChromium();
  const dev = await startDevServer();
  browser = chromium.browser;
  url = `${dev.url}/tests/views/overlayHarness.html`;
  stop = async () => {
    await chromium.close();
    await dev.server.close();
  };
});

afterAll(async () => {
  await stop?.();
});

// One page per pixel ratio, kept for all cases: making the frozen image is the slow part.
const pages = new Map<number, Promise<Page>>();

function harnessPage(pixelRatio: number): Promise<Page> {
  let page = pages.get(pixelRatio);
  if (!page) {
    page = (async () => {
      const context = await browser.newContext({ viewport: size, deviceScaleFactor: pixelRatio });
      const opened = await context.newPage();
      opened.on("pageerror", (error) => console.error(error));
      // A finish from a surface under test goes nowhere.
      await mockNative(opened);
      await opened.goto(url);
      await opened.waitForFunction(() => window.overlayHarness !== undefined);
      return opened;
    })();
    pages.set(pixelRatio, page);
  }
  return page;
}

async function drawn(page: Page, kind: ShadeKind, hole: Rect | null, mode: OverlayMode) {
  await page.evaluate(([k, s, h, m]) => window.overlayHarness.shade(k, s, h, m), [kind, size, hole, mode] as const);
  // The screenshot must show this drawing, not the one before it.
  await page.locator(kind === "layers" ? "div.shade" : "svg.shade").waitFor();
  return decodePng(await page.screenshot());
}

describe("the layered shade", () => {
  // Every case is drawn both ways over the same frozen image; no pixel may differ at all.
  it.each([
    ["no hole", null, "area", 1],
    ["an integral hole", { x: 120, y: 90, width: 300, height: 240 }, "area", 1],
    ["a fractional hole", { x: 120.5, y: 90.25, width: 300.3, height: 239.7 }, "area", 1],
    ["a hole whose perimeter is no whole number of dashes", { x: 33, y: 47, width: 101, height: 58 }, "ocr", 1],
    ["a hole touching the left edge", { x: 0, y: 100, width: 200, height: 100 }, "area", 1],
    ["a hole touching the top edge", { x: 100, y: 0, width: 200, height: 100 }, "area", 1],
    ["a hole touching the right edge", { x: 440, y: 100, width: 200, height: 100 }, "area", 1],
    ["a hole touching the bottom edge", { x: 100, y: 300, width: 200, height: 100 }, "area", 1],
    ["a hole running off the display", { x: -30.5, y: -20, width: 100, height: 80.5 }, "area", 1],
    ["a 1 × 1 hole", { x: 300, y: 200, width: 1, height: 1 }, "area", 1],
    ["a fractional hole under one pixel", { x: 300.2, y: 200.6, width: 0.5, height: 2.25 }, "area", 1],
    ["a hole of no width", { x: 300, y: 200, width: 0, height: 50 }, "area", 1],
    ["a hole over the whole display", { x: 0, y: 0, width: 640, height: 400 }, "area", 1],
    ["a window", { x: 40, y: 30, width: 200, height: 100 }, "window", 1],
    ["a window at fractional points", { x: 40.5, y: 30.75, width: 199.5, height: 100.1 }, "window", 1],
    ["a window partly off the display", { x: -10, y: -5, width: 300, height: 200 }, "window", 1],
    ["a small window", { x: 300, y: 200, width: 2, height: 3 }, "window", 1],
    ["no hole in window mode", null, "window", 1],
    ["an integral hole on a display at scale 2", { x: 120, y: 90, width: 300, height: 240 }, "area", 2],
    ["a fractional hole on a display at scale 2", { x: 120.25, y: 90.5, width: 300.3, height: 239.7 }, "area", 2],
    ["a window on a display at scale 2", { x: 40.5, y: 30, width: 200, height: 100.25 }, "window", 2],
  ] as const)("with %s matches the single SVG pixel for pixel", async (_, hole, mode, pixelRatio) => {
    const page = await harnessPage(pixelRatio);
    {
      const reference = await drawn(page, "reference", hole, mode);
      const layers = await drawn(page, "layers", hole, mode);
      expect([layers.width, layers.height]).toEqual([reference.width, reference.height]);
      const differing: string[] = [];
      for (let p = 0; p < reference.width * reference.height; p++) {
        for (let c = 0; c < 4; c++) {
          if (reference.data[p * 4 + c] !== layers.data[p * 4 + c]) {
            const [x, y] = [p % reference.width, Math.floor(p / reference.width)];
            differing.push(`${x},${y}: ${[...reference.data.subarray(p * 4, p * 4 + 4)]} != ${[...layers.data.subarray(p * 4, p * 4 + 4)]}`);
            break;
          }
        }
      }
      expect(differing.slice(0, 12), `${differing.length} pixels differ`).toEqual([]);
    }
  });
});

// The shade's bands are layers of their own, so what is drawn above them reaches the screen
// through the compositor. The shade, outline and guides must come out exactly as on one painted
// layer. The loupe and the size labels are left out: in a layer of their own the engine rounds their
// fractional place there and antialiases their text in grey, so they may differ within their boxes.
describe("the overlay surface in layers", () => {
  const windows = [
    { id: 11, frame: { x: 40, y: 30, width: 200, height: 100 }, app: "Terminal", title: "bash" },
    { id: 12, frame: { x: 100, y: 60, width: 300, height: 200 }, app: "Files", title: "" },
  ];
  it.each([
    ["hovering", "area", [[200.5, 150.25]]],
    ["dragging", "ocr", [[200, 150], "down", [400.5, 300]]],
    ["picking a window", "window", [[150, 100]]],
  ] as const)("while %s draws shade, outline and guides as one painted layer would", async (_, mode, steps) => {
    const page = await harnessPage(1);
    const info: OverlayInfo = {
      mode,
      display: { displayId: 1, shotId: 7, frame: { x: 0, y: 0, ...size }, scale: 2 },
      windows: mode === "window" ? windows : [],
    };
    await page.evaluate((i) => window.overlayHarness.surface(i, true), info);
    for (const step of steps) {
      if (step === "down") await page.mouse.down();
      else await page.mouse.move(step[0], step[1]);
    }
    await page.locator(mode === "window" ? ".selection-size" : ".loupe").waitFor();
    const layered = decodePng(await page.screenshot());
    // Their boxes, with the loupe's shadow (0 2px 10px).
    const boxes = await page.locator(".loupe, .selection-size").evaluateAll((elements) =>
      elements.map((e) => {
        const r = e.getBoundingClientRect();
        return [r.left - 12, r.top - 12, r.right + 12, r.bottom + 12];
      }),
    );
    const masked = (x: number, y: number) => boxes.some(([l, t, r, b]) => x >= l! && x < r! && y >= t! && y < b!);
    const flat = await page.addStyleTag({ content: ".overlay .shade-band { will-change: auto !important; }" });
    const single = decodePng(await page.screenshot());
    await flat.evaluate((element) => (element as Element).remove());
    if ((steps as readonly unknown[]).includes("down")) await page.mouse.up();
    const off: string[] = [];
    for (let i = 0; i < single.data.length; i++) {
      const [x, y] = [(i >> 2) % size.width, Math.floor((i >> 2) / size.width)];
      if (single.data[i] !== layered.data[i] && !masked(x, y)) off.push(`${x},${y}: ${single.data[i]} != ${layered.data[i]}`);
    }
    expect(off.slice(0, 12), `${off.length} channels differ`).toEqual([]);
  });
});

// The window paints the frozen image (1280 × 800 pixels under 640 × 400 points) beneath the page.
const nativeInfo: OverlayInfo = {
  mode: "area",
  display: { displayId: 1, shotId: 7, frame: { x: 0, y: 0, ...size }, scale: 2 },
  windows: [],
  backdrop: "native",
};

const eventually = <T>(value: () => T | Promise<T>) => expect.poll(value, { timeout: 20000 });

const loupeAsks = (calls: Call[]) => calls.filter((call) => call.name === "overlay_loupe").map(jsonBody);

async function nativeSurface(replies: Replies): Promise<{ page: Page; calls: Call[]; close: () => Promise<void> }> {
  const context = await browser.newContext({ viewport: size });
  const page = await context.newPage();
  page.on("pageerror", (error) => console.error(error));
  const calls = await mockNative(page, replies);
  await page.goto(url);
  await page.waitForFunction(() => window.overlayHarness !== undefined);
  await page.evaluate((info) => window.overlayHarness.surface(info, false), nativeInfo);
  return { page, calls, close: () => context.close() };
}

const served: Replies = {
  overlay_loupe: (call) => {
    const { x, y } = jsonBody(call) as { x: number; y: number };
    return { bytes: nativeBlock(x, y, 1280, 800) };
  },
};

// A reply that waits until the test lets it go.
function held(): { reply: Promise<void>; release: () => void } {
  let release = () => {};
  const reply = new Promise<void>((resolve) => {
    release = resolve;
  });
  return { reply, release };
}

const black = Array.from({ length: 15 }, () => Array.from({ length: 15 }, () => [0, 0, 0]));

describe("the overlay over a native backdrop", () => {
  it("leaves everything but its shade transparent", async () => {
    const { page, close } = await nativeSurface(served);
    try {
      expect(await page.locator(".overlay").evaluate((e) => getComputedStyle(e).backgroundImage)).toBe("none");
      await page.mouse.move(100, 80);
      await page.mouse.down();
      await page.mouse.move(300, 200);
      await eventually(() => page.locator(".selection-size").textContent()).toBe("200 × 120");
      const shot = decodePng(await page.screenshot({ omitBackground: true }));
      const at = (x: number, y: number) => [...shot.data.subarray((y * shot.width + x) * 4, (y * shot.width + x) * 4 + 4)];
      expect(at(20, 20)).toEqual([0, 0, 0, 0x47]);
      expect(at(600, 380)).toEqual([0, 0, 0, 0x47]);
      expect(at(200, 150)).toEqual([0, 0, 0, 0]);
    } finally {
      await close();
    }
  });

  it.each([
    ["in the middle", [100.75, 50.2], [201, 100]],
    ["on the top-left pixel", [0, 0], [0, 0]],
    ["on the bottom-right pixel", [639.9, 399.9], [1279, 799]],
  ] as const)("the loupe %s shows the block the native side sends for it", async (_, point, pixel) => {
    const { page, calls, close } = await nativeSurface(served);
    try {
      await page.mouse.move(point[0], point[1]);
      await eventually(() => loupeCells(page)).toEqual(expectedCells(pixel, 1280, 800));
      expect(loupeAsks(calls)).toEqual([{ x: pixel[0] - 7, y: pixel[1] - 7 }]);
      const frameLine = await page.locator(".loupe canvas").evaluate((canvas: HTMLCanvasElement) => [
        ...(canvas.getContext("2d")?.getImageData(60, 56, 1, 1).data ?? []),
      ]);
      expect(frameLine.slice(0, 3).every((value) => value > 200)).toBe(true);
    } finally {
      await close();
    }
  });

  it.each([
    ["no bytes", () => ({ bytes: Buffer.alloc(0) })],
    ["a short block", () => ({ bytes: Buffer.alloc(100, 255) })],
    ["a failure", () => ({ status: 500, json: "Aufnahme nicht gefunden" })],
    ["an answer that is no block", () => ({ json: null })],
  ] as const)("the loupe turns black for %s, and shows the next block that comes", async (_, bad) => {
    let answered = 0;
    const { page, calls, close } = await nativeSurface({
      overlay_loupe: (call) => (answered++ === 1 ? bad() : served.overlay_loupe!(call)),
    });
    try {
      await page.mouse.move(100, 100);
      await eventually(() => loupeCells(page)).toEqual(expectedCells([200, 200], 1280, 800));
      await page.mouse.move(110, 100);
      await eventually(() => loupeCells(page)).toEqual(black);
      await page.mouse.move(120, 90);
      await eventually(() => loupeCells(page)).toEqual(expectedCells([240, 180], 1280, 800));
      expect(loupeAsks(calls)).toEqual([{ x: 193, y: 193 }, { x: 213, y: 193 }, { x: 233, y: 173 }]);
    } finally {
      await close();
    }
  });

  it("asks one block at a time, always for the newest position, and ends on it", async () => {
    const first = held();
    let asked = 0;
    const { page, calls, close } = await nativeSurface({
      overlay_loupe: async (call) => {
        if (asked++ === 0) await first.reply;
        return served.overlay_loupe!(call);
      },
    });
    try {
      await page.mouse.move(50, 50);
      await eventually(() => asked).toBe(1);
      // Black while no block has come.
      await eventually(() => page.locator(".loupe-position").textContent()).toBe("50, 50");
      expect(await loupeCells(page)).toEqual(black);
      await page.mouse.move(60, 70);
      await page.mouse.move(200, 150);
      await eventually(() => page.locator(".loupe-position").textContent()).toBe("200, 150");
      expect(loupeAsks(calls)).toHaveLength(1);
      first.release();
      await eventually(() => loupeCells(page)).toEqual(expectedCells([400, 300], 1280, 800));
      // The position passed while the first block was on its way was never asked for.
      expect(loupeAsks(calls)).toEqual([{ x: 93, y: 93 }, { x: 393, y: 293 }]);
    } finally {
      await close();
    }
  });

  it("a block asked for before the loupe drew from elsewhere is not drawn over it", async () => {
    const first = held();
    const { page, calls, close } = await nativeSurface({
      overlay_loupe: async (call) => {
        await first.reply;
        return served.overlay_loupe!(call);
      },
    });
    try {
      // Counts the loupe's replies the page has read, so the test knows when a late one is in.
      await page.evaluate(() => {
        const counted = window as unknown as { loupeReplies: number };
        counted.loupeReplies = 0;
        const original = window.fetch.bind(window);
        window.fetch = (input, init) => {
          const reply = original(input, init);
          if (String(input).includes("overlay_loupe")) {
            void reply.then((response) => response.clone().arrayBuffer()).finally(() => counted.loupeReplies++);
          }
          return reply;
        };
      });
      await page.mouse.move(50, 50);
      await eventually(() => loupeAsks(calls)).toHaveLength(1);
      // The same surface, now with the image in the page: the loupe draws from it at once.
      await page.evaluate((info) => window.overlayHarness.surface({ ...info, backdrop: undefined }, true, true), nativeInfo);
      await page.mouse.move(51, 50);
      await eventually(() => page.locator(".loupe-position").textContent()).toBe("51, 50");
      const fromImage = await loupeCells(page);
      expect(fromImage).not.toEqual(black);
      first.release();
      await eventually(() => page.evaluate(() => (window as unknown as { loupeReplies: number }).loupeReplies)).toBe(1);
      await page.evaluate(() => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))));
      expect(await loupeCells(page)).toEqual(fromImage);
    } finally {
      await close();
    }
  });
});

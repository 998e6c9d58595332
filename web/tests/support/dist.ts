import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { build } from "vite";
import { afterAll, beforeAll } from "vitest";
import { launchChromium } from "./chromium";
import { serveDist } from "../shell/native";

// The page as the native side embeds it, built into a temporary folder and served the way the
// asset scheme serves it.
export async function servePage(): Promise<{ url: string; close: () => Promise<void> }> {
  const outDir = mkdtempSync(join(tmpdir(), "pixmora-page-"));
  // Vitest runs with NODE_ENV "test", which would make Vite bundle React's development build.
  const mode = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  try {
    await build({ root: new URL("../..", import.meta.url).pathname, logLevel: "error", build: { outDir, emptyOutDir: true } });
  } finally {
    process.env.NODE_ENV = mode;
  }
  const served = await serveDist(outDir);
  return {
    url: served.url,
    close: async () => {
      await served.close();
      rmSync(outDir, { recursive: true, force: true });
    },
  };
}

// The built page served and a Chromium to open it in, both for all the tests of one file.
export function servedToChromium(): { readonly browser: Browser; readonly url: string } {
  let chromium: Awaited<ReturnType<typeof launchChromium>> | undefined;
  let served: Awaited<ReturnType<typeof servePage>> | undefined;
  beforeAll(async () => {
    served = await servePage();
    chromium = await launchChromium();
  });
  afterAll(async () => {
    await chromium?.close();
    await served?.close();
  });
  return {
    get browser() {
      if (!chromium) throw new Error("Chromium is not running");
      return chromium.browser;
    },
    get url() {
      if (!served) throw new Error("the page is not served");
      return served.url;
    },
  };
}

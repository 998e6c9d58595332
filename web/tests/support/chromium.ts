import { chromium, type Browser } from "playwright-core";
import { createServer, type ViteDevServer } from "vite";

// A test file's first page waits for the dev server to transform the sources it imports, which on
// a loaded machine takes far longer than Playwright's 30 s: the tests' own limit bounds it instead.
const pageLoadLimitMs = 110_000;

// Debian's Chromium, headless, with nothing that reaches out to the network. Playwright gives it a
// fresh temporary profile of its own (it refuses a --user-data-dir argument).
export async function launchChromium(): Promise<{ browser: Browser; close: () => Promise<void> }> {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultNavigationTimeout(pageLoadLimitMs);
    return context;
  };
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (options) => {
    const page = await newPage(options);
    page.setDefaultNavigationTimeout(pageLoadLimitMs);
    return page;
  };
  return {
    browser,
    close: async () => {
      await browser.close();
    },
  };
}

// A Vite dev server over web/ on a free loopback port, so a test page can import the sources.
export async function startDevServer(): Promise<{ server: ViteDevServer; url: string }> {
  const server = await createServer({
    root: new URL("../..", import.meta.url).pathname,
    logLevel: "error",
    server: { host: "127.0.0.1", port: 0, strictPort: false, hmr: false },
  });
  await server.listen();
  const address = server.httpServer?.address();
  if (!address || typeof address === "string") throw new Error("dev server has no port");
  return { server, url: `http://127.0.0.1:${address.port}` };
}

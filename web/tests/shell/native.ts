import type { BrowserContext, Page } from "playwright-core";
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import { extname, join, normalize } from "node:path";

// One command as the native side would receive it.
export interface Call {
  name: string;
  contentType: string;
  rawParams: string | undefined;
  params: unknown;
  body: Buffer;
}

export interface Reply {
  status?: number;
  json?: unknown;
  bytes?: Buffer;
  // A body as it stands, for replies that are not what the native side means to send.
  text?: string;
}

// A reply may be held back, to stand for a native side that is slow to answer.
export type Replies = Record<string, (call: Call) => Reply | Promise<Reply>>;

// Stands in for the native side: answers /ipc/* as the framework does and records every call.
export async function mockNative(target: Page | BrowserContext, replies: Replies = {}): Promise<Call[]> {
  const calls: Call[] = [];
  let nextListener = 1;
  await target.route("**/ipc/**", async (route) => {
    const request = route.request();
    const headers = request.headers();
    const rawParams = headers["x-params"];
    const call: Call = {
      name: decodeURIComponent(new URL(request.url()).pathname.slice("/ipc/".length)),
      contentType: headers["content-type"] ?? "",
      rawParams,
      params: rawParams === undefined ? undefined : JSON.parse(decodeURIComponent(rawParams)),
      body: request.postDataBuffer() ?? Buffer.alloc(0),
    };
    calls.push(call);
    const reply =
      (await replies[call.name]?.(call)) ??
      (call.name === "plugin:event|listen" ? { json: nextListener++ } : { json: null });
    if (reply.text !== undefined) {
      await route.fulfill({ status: reply.status ?? 200, contentType: "application/json", body: reply.text });
    } else if (reply.bytes) {
      await route.fulfill({ status: reply.status ?? 200, contentType: "application/octet-stream", body: reply.bytes });
    } else {
      await route.fulfill({
        status: reply.status ?? 200,
        contentType: "application/json",
        body: JSON.stringify(reply.json ?? null),
      });
    }
  });
  return calls;
}

export function jsonBody(call: Call | undefined): unknown {
  return call ? JSON.parse(call.body.toString("utf8")) : undefined;
}

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
};

// Serves a built dist/ the way the native asset scheme does: the page's policy and nosniff on
// every answer, 404 for anything not in the folder.
export async function serveDist(root: string): Promise<{ url: string; close: () => Promise<void> }> {
  let origin = "";
  const server: Server = createServer((request, response) => {
    const path = normalize(new URL(request.url ?? "/", "http://localhost").pathname);
    readFile(join(root, path === "/" ? "index.html" : path)).then(
      (bytes) => {
        response.writeHead(200, {
          "Content-Type": types[extname(path)] ?? "application/octet-stream",
          "Content-Security-Policy":
            "default-src 'self'; img-src 'self' blob: data:; style-src 'self' 'unsafe-inline'; " +
            `connect-src ipc: ${origin}`,
          "X-Content-Type-Options": "nosniff",
        });
        response.end(bytes);
      },
      () => {
        response.writeHead(404);
        response.end();
      },
    );
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("dist server has no port");
  origin = `http://127.0.0.1:${address.port}`;
  return {
    url: origin,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

// The label the native side would give the window, before any page script runs.
export async function giveLabel(target: Page | BrowserContext, label: string): Promise<void> {
  await target.addInitScript((value) => {
    (window as { __PIXMORA__?: unknown }).__PIXMORA__ = Object.freeze({ label: value });
  }, label);
}

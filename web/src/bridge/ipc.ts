// Commands travel as POST requests to /ipc/<name> on the page's own origin; the native side answers
// with JSON, raw bytes, or a non-2xx status whose body is the error text as a JSON string.

export type RawBody = Blob | ArrayBuffer | Uint8Array<ArrayBuffer>;

async function send(name: string, init: RequestInit): Promise<unknown> {
  const response = await fetch("/ipc/" + encodeURIComponent(name), { method: "POST", ...init });
  if (!response.ok) throw rejection(name, response.status, await response.text());
  const type = response.headers.get("Content-Type") ?? "";
  if (type.startsWith("application/octet-stream")) return response.arrayBuffer();
  const text = await response.text();
  return text === "" ? null : JSON.parse(text);
}

// Callers show a rejection that is a string as it stands, so it must be the bare text. A reply
// without one (an empty body, a body that is no JSON string) rejects with an Error saying what came,
// for the console; the page shows its own text for the command instead.
function rejection(name: string, status: number, body: string): string | Error {
  try {
    const parsed: unknown = JSON.parse(body);
    if (typeof parsed === "string" && parsed.trim() !== "") return parsed;
  } catch {
    // Not JSON: nothing in it is a text for the user.
  }
  return new Error(`${name}: status ${status} without an error text, body ${JSON.stringify(body.slice(0, 200))}`);
}

export function invoke<T>(name: string, args: object = {}): Promise<T> {
  return send(name, {
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  }) as Promise<T>;
}

export async function invokeRaw<T>(name: string, bytes: RawBody, params: object): Promise<T> {
  // WebKitGTK's custom-scheme handler crashes the native process on a Blob request body, so the
  // bytes themselves are sent.
  const body = bytes instanceof Blob ? await bytes.arrayBuffer() : bytes;
  return send(name, {
    headers: {
      "Content-Type": "application/octet-stream",
      "x-params": encodeURIComponent(JSON.stringify(params)),
    },
    body,
  }) as Promise<T>;
}

export async function invokeForBytes(name: string, args: object = {}): Promise<ArrayBuffer> {
  const reply = await invoke<unknown>(name, args);
  if (!(reply instanceof ArrayBuffer)) throw new TypeError(`${name}: reply is not raw bytes`);
  return reply;
}

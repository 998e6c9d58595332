import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tests/**/*.test.ts"],
    // Page tests drive a real Chromium; give them room, more than a first page's load may take
    // (tests/support/chromium.ts).
    testTimeout: 120000,
    hookTimeout: 120000,
    // A page on a loaded machine can take seconds to follow an event; polls wait for it.
    expect: { poll: { timeout: 30000 } },
  },
});

import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tests/**/*.test.ts"],
    // Page tests drive a real Chromium; give them room.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});

import { renameSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

// The renderer harness as a page the native framework can embed (dist-harness/: index.html and one
// script under assets/), so the renderer's pixels can be checked in WebKitGTK as well.
const outDir = fileURLToPath(new URL("./dist-harness", import.meta.url));

export default defineConfig({
  root: fileURLToPath(new URL("./tests/editor", import.meta.url)),
  base: "/",
  publicDir: false,
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rolldownOptions: { input: "harness.html", output: { codeSplitting: false } },
  },
  plugins: [
    {
      name: "harness-as-index",
      apply: "build",
      closeBundle() {
        renameSync(`${outDir}/harness.html`, `${outDir}/index.html`);
      },
    },
  ],
});

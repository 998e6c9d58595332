import { renameSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

// The command wrappers as a page the native framework can embed (dist-bridge/: index.html and one
// script under assets/), so the native commands are tested through the calls the views make.
const outDir = fileURLToPath(new URL("./dist-bridge", import.meta.url));

export default defineConfig({
  root: fileURLToPath(new URL("./tests/bridge", import.meta.url)),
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

import { renameSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type UserConfig } from "vite";

// A test page that the native framework can embed: `harness.html` of the tests folder built into
// the output folder as index.html with one script under assets/.
export function testPageConfig(testsFolder: string, outFolder: string): UserConfig {
  const outDir = fileURLToPath(new URL(outFolder, import.meta.url));
  return defineConfig({
    root: fileURLToPath(new URL(testsFolder, import.meta.url)),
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
}

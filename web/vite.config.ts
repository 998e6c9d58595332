import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The native program embeds dist/: index.html, one script and one stylesheet under assets/, icon.png.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: { codeSplitting: false, assetFileNames: "assets/index-[hash][extname]" },
    },
  },
});

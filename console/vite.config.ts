import { defineConfig } from "vite";
import { fileURLToPath } from "node:url";

// The desktop program embeds ../dist as it stands: index.html, favicon.ico and
// assets/ with the hashed bundle, the split event module, the terminal widget's
// own script (loaded when a terminal opens) and one stylesheet.
export default defineConfig({
  root: fileURLToPath(new URL(".", import.meta.url)),
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: fileURLToPath(new URL("../dist", import.meta.url)),
    emptyOutDir: true,
    assetsDir: "assets",
    target: "es2022",
    sourcemap: false,
    // Inlined assets would become data: URLs in scripts; keep files instead.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        // The one stylesheet carries the bundle's name, as the shell's asset table expects.
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  server: { port: 1420, strictPort: true },
});

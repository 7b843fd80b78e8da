import { defineConfig } from "vitest/config";

// Browser flows against the built ../dist, one Chromium per file.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});

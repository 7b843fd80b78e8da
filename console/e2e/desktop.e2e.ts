// Desktop mode: a stand-in for the shell's injected host object answers the
// commands, so the real bridge, the split event module and the page policy
// are exercised together in Chromium.
import { describe, expect, it } from "vitest";
import { browserSuite, openConsole, screenshot } from "./harness";
import { installFakeHost } from "./fakeHost";

const suite = browserSuite();

describe("desktop mode", () => {
  it("talks through the host bridge and receives image progress through the split event module", async () => {
    const scripts: string[] = [];
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, { query: "" });
    try {
      page.on("request", (r) => {
        if (r.url().endsWith(".js")) scripts.push(new URL(r.url()).pathname);
      });
      await page.addInitScript(installFakeHost, {});
      await page.reload();
      await page.locator(".silo-card", { hasText: "alpha" }).waitFor();

      const log = () => page.evaluate(() => (window as unknown as { __fakeHostLog: Array<{ cmd: string; args: unknown }> }).__fakeHostLog);
      await expect.poll(async () => (await log()).some((c) => c.cmd === "event|listen")).toBe(true);
      const listen = (await log()).find((c) => c.cmd === "event|listen")!;
      expect(listen.args).toMatchObject({ event: "silo-image-progress", handler: expect.any(Number) });
      expect(scripts.some((s) => /\/assets\/event-[\w-]{8}\.js$/.test(s))).toBe(true);

      await page.evaluate(() =>
        (window as unknown as { __fakeHostEmit(e: string, p: unknown): void }).__fakeHostEmit("silo-image-progress", {
          name: "pi",
          phase: "download",
          received: 1073741824,
          total: 2147483648,
          done: false,
          error: null,
        }),
      );
      await page.getByText("Downloading 1.0 GB / 2.0 GB").first().waitFor();
      await screenshot(page, "10-desktop-progress");

      await page.locator(".silo-card", { hasText: "alpha" }).click();
      await page.getByRole("button", { name: "Start", exact: true }).click();
      await page.locator(".banner.ok", { hasText: "Started alpha." }).waitFor();
      const start = (await log()).find((c) => c.cmd === "start_silo")!;
      expect(start.args).toEqual({ id: "alpha" });
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });

  it("mock mode never fetches the event module", async () => {
    const scripts: string[] = [];
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin);
    try {
      page.on("request", (r) => scripts.push(new URL(r.url()).pathname));
      await page.reload();
      await page.locator(".silo-card").first().waitFor();
      await page.waitForTimeout(500);
      expect(scripts.filter((s) => s.includes("/assets/event-"))).toEqual([]);
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });
});

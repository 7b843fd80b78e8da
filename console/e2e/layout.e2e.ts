// The page at the window's default width and at both sides of the narrow-window
// rule, with the longest silo id there is: nothing may scroll sideways.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { browserSuite, openConsole, screenshot } from "./harness";
import { installFakeHost } from "./fakeHost";
import { startTtyServer, type TtyServer } from "./ttyServer";

const suite = browserSuite();
let tty: TtyServer;

beforeAll(async () => {
  tty = await startTtyServer();
});

afterAll(async () => {
  await tty?.close();
});

// 64 characters, the most a silo id may have, and no hyphen to break at.
const LONG_ID = "q".repeat(64);

function longWorld(ttyPort: number) {
  const silo = {
    id: LONG_ID,
    status: "running",
    egress_policy: "deny",
    image_id: "pi-agent",
    variables: { QUARNVALE_START_URL: `https://example.com/${"x".repeat(90)}` },
    secret_names: [],
    viewer_port: 6081,
    terminal_port: 6113,
    container: `quarnvale-${LONG_ID}`,
    work_dir: `/var/lib/quarnvale/${LONG_ID}/workdir`,
    profile_dir: `/var/lib/quarnvale/${LONG_ID}/browser-profile`,
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
    agent_status: "working",
    agent_status_at: null,
  };
  return {
    list_silos: [silo],
    list_network_requests: [
      {
        request_id: "r1",
        status: "pending",
        created_at: "2026-01-01T00:00:00Z",
        request: { workspace_id: LONG_ID, destination: `${"z".repeat(70)}.example.com`, port: 443, protocol: "https" },
      },
    ],
    runtime_facts: {
      wslPresent: true,
      wslState: "running",
      bridgeReachable: true,
      policyReachable: true,
      runtimeConnected: true,
      tokenConfigured: true,
      setupState: "installed",
      jobs: [
        {
          id: "job-1",
          kind: "siloStart",
          subject: LONG_ID,
          state: "failed",
          error: `silo ${LONG_ID} is not known to the runtime`,
          startedAt: "2026-01-01T00:00:00Z",
        },
      ],
    },
    terminal_ws_url: `ws://127.0.0.1:${ttyPort}/`,
  };
}

/** How far the document reaches past the window's width; 0 when nothing scrolls sideways. */
const sideways = (page: Page) =>
  page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);

describe("layout with a 64-character silo id", () => {
  it.each([900, 721, 720])("at %d px nothing scrolls sideways and the terminal title ends in an ellipsis", async (width) => {
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, {
      query: "",
      viewport: { width, height: 620 },
    });
    try {
      await page.addInitScript(installFakeHost, longWorld(tty.port));
      await page.reload();
      const card = page.locator(".silo-card");
      await card.waitFor();
      await page.locator(".banner.jobs").waitFor();
      expect(await sideways(page)).toBe(0);
      // The narrow-window rule: one column at 720 px and below, three stat tiles side by side above.
      const tops = await page.locator(".stat").evaluateAll((tiles) => tiles.map((t) => t.getBoundingClientRect().top));
      expect(new Set(tops).size).toBe(width <= 720 ? 3 : 1);
      await screenshot(page, `20-long-id-list-${width}`);

      await card.click();
      await page.locator(".detail-head h2").waitFor();
      await page.locator(".approval").waitFor();
      expect(await sideways(page)).toBe(0);
      await screenshot(page, `21-long-id-detail-${width}`);

      await page.getByRole("button", { name: "Destroy", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Destroy silo" });
      await dialog.waitFor();
      expect(await sideways(page)).toBe(0);
      await dialog.getByRole("button", { name: "Cancel" }).click();

      await page.getByRole("tab", { name: "⌨ Terminal" }).click();
      const state = page.locator(".terminal-state");
      await expect.poll(() => state.innerText()).toBe("connected");
      expect(await sideways(page)).toBe(0);
      const title = await page.locator(".terminal-head h3").evaluate((h) => {
        const style = getComputedStyle(h);
        return { cut: h.scrollWidth > h.clientWidth, ellipsis: style.textOverflow, right: h.getBoundingClientRect().right };
      });
      expect(title).toMatchObject({ cut: true, ellipsis: "ellipsis" });
      const stateBox = await state.evaluate((s) => s.getBoundingClientRect());
      expect(stateBox.left).toBeGreaterThanOrEqual(title.right);
      expect(stateBox.right).toBeLessThanOrEqual(width);
      const tabs = await page.locator(".detail-top .tabs").evaluate((t) => t.getBoundingClientRect().right);
      expect(tabs).toBeLessThanOrEqual(width);
      await screenshot(page, `22-long-id-terminal-${width}`);
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });
});

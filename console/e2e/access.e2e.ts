// The page at the window's default width and at both sides of the narrow-window
// rule, with the longest silo id there is: nothing may scroll sideways. And the
// dialogs from the keyboard alone: they take the focus, keep Tab inside, close
// on Escape, give the focus back, and submit with Enter.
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

/** The focused element, told by its text, its placeholder or its label. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return "body";
    const named = el.getAttribute("aria-label") || (el as HTMLInputElement).placeholder || el.textContent?.trim() || el.tagName;
    return `${el.tagName.toLowerCase()}:${named}`;
  });
const insideDialog = (page: Page) => page.evaluate(() => document.activeElement?.closest('[role="dialog"]') !== null);

describe("dialogs from the keyboard", () => {
  it("new silo and secrets: focus, Tab kept inside, Escape, focus back, Enter submits", async () => {
    const image = {
      id: "pi-agent",
      name: "Pi coding agent",
      description: "",
      agent: "pi",
      variables: [
        { name: "QUARNVALE_START_URL", label: "Start URL", kind: "text", placeholder: null },
        { name: "ALPHA_API_KEY", label: "Alpha API key", kind: "secret", placeholder: null },
      ],
    };
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, {
      query: "",
      viewport: { width: 900, height: 620 },
    });
    try {
      await page.addInitScript(installFakeHost, {
        list_images: [image],
        silo_images_status: [{ name: "pi", image: "", size_bytes: 2147483648, state: "present", variables: image.variables }],
        create_silo: "job-7",
        replace_silo_secret: null,
      });
      await page.reload();
      await page.locator(".silo-card").waitFor();

      const newSilo = page.getByRole("button", { name: "+ New silo", exact: true });
      await newSilo.focus();
      await page.keyboard.press("Enter");
      const dialog = page.getByRole("dialog", { name: "New silo" });
      await dialog.waitFor();
      await expect.poll(() => focused(page)).toBe("input:e.g. research-agent");
      for (let i = 0; i < 14; i++) {
        await page.keyboard.press("Tab");
        expect(await insideDialog(page)).toBe(true);
      }
      for (let i = 0; i < 14; i++) {
        await page.keyboard.press("Shift+Tab");
        expect(await insideDialog(page)).toBe(true);
      }
      await screenshot(page, "23-new-silo-keyboard", { fullPage: false });
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await expect.poll(() => focused(page)).toBe("button:+ New silo");

      await page.keyboard.press("Enter");
      await dialog.waitFor();
      // The dialog moves the focus once it is shown; keys typed before that go elsewhere.
      await expect.poll(() => focused(page)).toBe("input:e.g. research-agent");
      await page.keyboard.type("beta");
      // The create job ends at once; the dialog closes when a facts read reports it.
      await page.evaluate(() =>
        (window as unknown as { __fakeHostJobs(jobs: unknown[]): void }).__fakeHostJobs([
          { id: "job-7", kind: "siloCreate", subject: "beta", state: "succeeded", summary: "silo beta created", startedAt: "2026-01-01T00:00:00Z" },
        ]),
      );
      await page.keyboard.press("Enter");
      await page.locator(".banner.ok", { hasText: "Silo beta created." }).waitFor({ timeout: 15_000 });
      expect(await dialog.count()).toBe(0);

      // A silo card is a button: Enter opens it.
      await page.locator(".silo-card").focus();
      await page.keyboard.press("Enter");
      await page.locator(".detail-head h2", { hasText: "alpha" }).waitFor();
      await page.getByRole("button", { name: "Set", exact: true }).click();
      await expect.poll(() => focused(page)).toBe("input:Enter new value — it will not be shown again");
      await page.keyboard.type("s3cret");
      await page.keyboard.press("Enter");
      await page.locator(".banner.ok", { hasText: "Secret ALPHA_API_KEY updated for alpha." }).waitFor();
      const log = await page.evaluate(() => (window as unknown as { __fakeHostLog: Array<{ cmd: string; args: unknown }> }).__fakeHostLog);
      expect(log.find((c) => c.cmd === "replace_silo_secret")?.args).toEqual({ id: "alpha", name: "ALPHA_API_KEY", value: "s3cret" });

      // Destroy: the field takes the focus; Escape gives it back to Destroy.
      const destroy = page.getByRole("button", { name: "Destroy", exact: true });
      await destroy.focus();
      await page.keyboard.press("Enter");
      await page.getByRole("dialog", { name: "Destroy silo" }).waitFor();
      await expect.poll(() => focused(page)).toBe("input:INPUT");
      await page.keyboard.press("Escape");
      await page.getByRole("dialog", { name: "Destroy silo" }).waitFor({ state: "detached" });
      await expect.poll(() => focused(page)).toBe("button:Destroy");
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });

  it("pairing and removal: focus, caret kept in the code, Enter checks, Escape closes", async () => {
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, {
      viewport: { width: 900, height: 620 },
    });
    try {
      const row = page.locator(".runtime-row", { hasText: "build-server" });
      await row.waitFor();
      await row.getByRole("button", { name: "Remove" }).focus();
      await page.keyboard.press("Enter");
      const remove = page.getByRole("dialog", { name: "Remove remote runtime" });
      await remove.waitFor();
      await expect.poll(() => focused(page)).toBe("button:Cancel");
      await page.keyboard.press("Escape");
      await remove.waitFor({ state: "detached" });
      await expect.poll(() => focused(page)).toBe("button:Remove");

      await page.getByRole("button", { name: "Remove" }).click();
      await page.getByRole("button", { name: "Remove runtime" }).click();
      await page.locator(".banner.ok", { hasText: "Removed remote runtime build-server." }).waitFor();
      const pairButton = page.getByRole("button", { name: "Pair…", exact: true });
      await pairButton.focus();
      await page.keyboard.press("Enter");
      const pairing = page.getByRole("dialog", { name: "Pair a remote runtime" });
      await pairing.waitFor();
      await expect.poll(() => focused(page)).toBe("input:10.0.0.5:18090");

      const code = pairing.getByPlaceholder("e.g. H4TV8RN6C");
      await code.focus();
      await page.keyboard.type("h4tv8rn6");
      for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowLeft");
      await page.keyboard.type("c");
      expect(await code.evaluate((el: HTMLInputElement) => [el.value, el.selectionStart])).toEqual(["H4TV8CRN6", 6]);

      // Enter submits the form: the address check answers first.
      await page.keyboard.press("Enter");
      await pairing.locator(".dialog-error", { hasText: "Address must be host:port (e.g. 10.0.0.5:18090)." }).waitFor();
      for (let i = 0; i < 8; i++) {
        await page.keyboard.press("Tab");
        expect(await insideDialog(page)).toBe(true);
      }
      await page.keyboard.press("Escape");
      await pairing.waitFor({ state: "detached" });
      await expect.poll(() => focused(page)).toBe("button:Pair…");
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });

  it("errors and notices stay in view deep down the page, and offline actions are disabled", async () => {
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, {
      viewport: { width: 900, height: 620 },
    });
    try {
      await page.locator(".silo-card", { hasText: "research-pi" }).click();
      const groups = page.locator(".approval:not(.history)");
      await expect.poll(() => groups.count()).toBe(2);
      await groups.last().getByRole("button", { name: "Deny" }).scrollIntoViewIfNeeded();
      await groups.last().getByRole("button", { name: "Deny" }).click();
      const notice = page.locator('[role="status"] .banner.ok', { hasText: "Request denied." });
      await notice.waitFor();
      const box = await notice.boundingBox();
      expect(box!.y).toBeGreaterThanOrEqual(0);
      expect(box!.y + box!.height).toBeLessThanOrEqual(620);
      expect(await page.evaluate(() => window.scrollY)).toBeGreaterThan(0);
      await screenshot(page, "24-notice-in-view", { fullPage: false });
      // What the page scrolls into view, as focus and clicks do, stays clear of the notice.
      const deny = groups.last().getByRole("button", { name: "Deny" });
      await deny.evaluate((el) => el.scrollIntoView({ block: "end" }));
      const denyBox = await deny.boundingBox();
      expect(denyBox!.y + denyBox!.height).toBeLessThanOrEqual(box!.y);
      // Nor does it cover the silo's heading or status chips, where an action there leaves the page.
      await page.evaluate(() => window.scrollBy(0, document.querySelector(".detail-head")!.getBoundingClientRect().top));
      const overlaps = (a: { x: number; y: number; width: number; height: number }) =>
        a.x < box!.x + box!.width && box!.x < a.x + a.width && a.y < box!.y + box!.height && box!.y < a.y + a.height;
      for (const part of [".detail-head h2", ".detail-head .detail-states"]) {
        expect(overlaps((await page.locator(part).boundingBox())!), part).toBe(false);
      }
      await notice.getByRole("button", { name: "Dismiss" }).click();
      await notice.waitFor({ state: "detached" });

      await page.getByRole("checkbox", { name: "Mock mode — simulate offline backend" }).check();
      await page.locator(".banner.offline").waitFor({ timeout: 15_000 });
      for (const name of ["+ New silo", "Stop", "Restart", "Destroy", "▣ Open browser", "Allow once"]) {
        expect(await page.getByRole("button", { name, exact: true }).first().isDisabled()).toBe(true);
      }
      await screenshot(page, "25-offline-disabled");
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  }, 40_000);
});

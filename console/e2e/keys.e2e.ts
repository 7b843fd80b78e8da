// Keys as Chromium's input pipeline makes them, where a native button acts on every Enter keydown
// and the engine runs the page's queued work between one event listener and the next: a held key
// (its keydown repeated) acts once, on the control it was pressed on, and one close after another
// lands on the next close button that remains.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { browserSuite, openConsole } from "./harness";
import { installFakeHost } from "./fakeHost";

const suite = browserSuite();

/** The focused element, told by its label or text, and the group it sits in, if any. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return "body";
    const named = el.getAttribute("aria-label") || (el as HTMLInputElement).placeholder || el.textContent?.trim() || el.tagName;
    const group = el.closest(".approval, .job")?.querySelector("strong, .job-label")?.textContent?.trim();
    return `${el.tagName.toLowerCase()}:${named}${group ? ` in ${group}` : ""}`;
  });

const fakeLog = (page: Page) =>
  page.evaluate(() => (window as unknown as { __fakeHostLog: Array<{ cmd: string }> }).__fakeHostLog.map((c) => c.cmd));

/** Holds `key` down: its first keydown, then `repeats` auto-repeated ones, then lets it go. */
async function hold(page: Page, key: string, repeats: number, between: () => Promise<void> = async () => undefined) {
  await page.keyboard.down(key);
  await between();
  for (let i = 0; i < repeats; i++) await page.keyboard.down(key);
  await page.keyboard.up(key);
}

describe("a held key acts once", () => {
  it("Enter held on + New silo opens the dialog and submits nothing", async () => {
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, { query: "" });
    try {
      await page.addInitScript(installFakeHost, {
        list_images: [{ id: "pi-agent", name: "Pi coding agent", description: "", agent: "pi", variables: [] }],
        silo_images_status: [{ name: "pi", image: "", size_bytes: 1, state: "present", variables: [] }],
        create_silo: "job-7",
      });
      await page.reload();
      await page.locator(".silo-card").waitFor();
      await page.getByRole("button", { name: "+ New silo", exact: true }).focus();
      // The repeats come once the dialog has put the focus in its Silo ID field, as a held key's do.
      await hold(page, "Enter", 10, () => expect.poll(() => focused(page)).toBe("input:e.g. research-agent"));
      expect(await fakeLog(page)).not.toContain("create_silo");
      expect(await focused(page)).toBe("input:e.g. research-agent");
      // A new press in the field submits.
      await page.keyboard.press("Enter");
      await expect.poll(() => fakeLog(page)).toContain("create_silo");
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });

  it("Enter held on Deny decides one group; the next Enter decides the next", async () => {
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin);
    try {
      await page.locator(".silo-card", { hasText: "research-pi" }).click();
      const groups = page.locator(".approval:not(.history)");
      await expect.poll(() => groups.count()).toBe(2);
      const second = (await groups.last().locator("strong").innerText()).split("×")[0].trim();
      await groups.first().getByRole("button", { name: "Deny" }).focus();
      // The repeats come once the decided group has handed the focus to the next group's Deny.
      await hold(page, "Enter", 10, () => expect.poll(() => focused(page), { timeout: 10_000 }).toBe(`button:Deny in ${second}`));
      await expect.poll(() => groups.count()).toBe(1);
      expect(await focused(page)).toBe(`button:Deny in ${second}`);
      await page.keyboard.press("Enter");
      await expect.poll(() => groups.count()).toBe(0);
      await expect.poll(() => focused(page)).toBe("h2:Network activity");
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });

  it("Space pressed in a field and let go on a button whose focus came meanwhile opens nothing", async () => {
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin);
    try {
      const filter = page.getByRole("searchbox", { name: "Filter silos" });
      await filter.focus();
      await hold(page, " ", 5, () => page.getByRole("button", { name: "+ New silo", exact: true }).focus());
      expect(await page.getByRole("dialog").count()).toBe(0);
      expect(await filter.inputValue()).toBe(" ");
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });
});

describe("one close after another", () => {
  const failed = (id: string, kind: string, subject: string) => ({
    id,
    kind,
    subject,
    state: "failed",
    error: `${kind} of ${subject} failed`,
    startedAt: "2026-01-01T00:00:00Z",
  });
  const jobs = [failed("job-1", "siloStart", "alpha"), failed("job-2", "siloStop", "beta"), failed("job-3", "siloRestart", "gamma")];
  const cases: Array<{ by: "Enter" | " " | "click" }> = [{ by: "Enter" }, { by: " " }, { by: "click" }];
  it.each(cases)("the failed job rows closed by $by: the focus goes to each next row, then to the page's heading", async ({ by }) => {
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, { query: "" });
    try {
      await page.addInitScript(installFakeHost, { jobs });
      await page.reload();
      const rows = page.locator(".banner.jobs .job");
      await expect.poll(() => rows.count()).toBe(3);
      await rows.first().getByRole("button", { name: "Dismiss" }).focus();
      for (const next of ["Stopping silo beta", "Restarting silo gamma", null]) {
        if (by === "click") await page.locator(":focus").click();
        else await page.keyboard.press(by);
        await expect.poll(() => focused(page)).toBe(next === null ? "h1:Quarnvale" : `button:Dismiss in ${next}`);
      }
      await expect.poll(() => rows.count()).toBe(0);
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });
});

// Operator flows against the mock backend. Each test gets a fresh page, so a
// fresh sample world. Waits are for conditions; the mock's own delays set the pace.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { browserSuite, openConsole, screenshot, type ConsolePage } from "./harness";

const suite = browserSuite();
let current: ConsolePage;
let page: Page;

beforeEach(async () => {
  current = await openConsole(suite.browser, suite.server.origin);
  page = current.page;
  await page.locator(".silo-card").first().waitFor();
});

afterEach(async () => {
  const problems = [...current.problems];
  await current.close();
  expect(problems).toEqual([]);
});

const button = (name: string) => page.getByRole("button", { name, exact: true });
const notice = () => page.locator(".banner.ok");
const card = (id: string) => page.locator(".silo-card", { has: page.locator(`text="${id}"`) });

async function openSilo(id: string) {
  await card(id).click();
  await page.locator(".detail-head h2", { hasText: id }).waitFor();
}

describe("silo list and detail", () => {
  it("lists the sample silos and opens one", async () => {
    await expect.poll(() => page.locator(".silo-card").count()).toBe(3);
    await openSilo("research-pi");
    await expect.poll(() => page.locator(".detail-meta").innerText()).toContain("127.0.0.1:6113");
    await screenshot(page, "02-silo-detail");
    await button("← All silos").click();
    await expect.poll(() => page.locator(".silo-card").count()).toBe(3);
  });

  it("filters the list", async () => {
    await page.getByLabel("Filter silos").fill("work");
    await expect.poll(() => page.locator(".silo-card").count()).toBe(1);
    await card("pi-work").waitFor();
  });

  it("the terminal tab says it is not available in mock mode", async () => {
    await openSilo("research-pi");
    await page.getByRole("tab", { name: "⌨ Terminal" }).click();
    await page.getByText("Terminal is not available in mock mode.").waitFor();
  });
});

describe("life cycle", () => {
  it("start and stop show busy labels, notices and the new status", async () => {
    await openSilo("pi-work");
    await button("Start").click();
    await button("Starting").first().waitFor();
    await notice().filter({ hasText: "Started pi-work." }).waitFor();
    await page.locator(".detail-head").getByText("running", { exact: true }).waitFor();

    await button("Stop").click();
    await button("Stopping").first().waitFor();
    await notice().filter({ hasText: "Stopped pi-work." }).waitFor();
    await page.locator(".detail-head").getByText("stopped", { exact: true }).waitFor();
    await screenshot(page, "03-after-stop");
  });

  it("destroy asks for the exact id to be typed", async () => {
    await openSilo("pi-work");
    await button("Destroy").click();
    const dialog = page.getByRole("dialog", { name: "Destroy silo" });
    const confirm = dialog.getByRole("button", { name: "Permanently destroy" });
    expect(await confirm.isDisabled()).toBe(true);
    await dialog.locator("input").fill("pi-wor");
    expect(await confirm.isDisabled()).toBe(true);
    await dialog.locator("input").fill("PI-WORK");
    expect(await confirm.isDisabled()).toBe(true);
    await dialog.locator("input").fill("pi-work");
    await screenshot(page, "04-destroy-dialog", { fullPage: false });
    await confirm.click();
    await notice().filter({ hasText: "Silo pi-work destroyed." }).waitFor();
    await expect.poll(() => page.locator(".silo-card").count()).toBe(2);
    expect(await card("pi-work").count()).toBe(0);
  });
});

describe("network requests", () => {
  it("deciding a grouped request clears the group and records the decision", async () => {
    await openSilo("research-pi");
    const groups = page.locator(".approval:not(.history)");
    await expect.poll(() => groups.count()).toBe(2);
    await expect.poll(() => groups.first().innerText()).toContain("×2 grouped");
    await screenshot(page, "05-pending-requests");
    await groups.first().getByRole("button", { name: "Allow once" }).click();
    await notice().filter({ hasText: "Approved once." }).waitFor();
    await expect.poll(() => groups.count()).toBe(1);

    await groups.first().getByRole("button", { name: "Deny" }).click();
    await notice().filter({ hasText: "Request denied." }).waitFor();
    await page.getByText("No pending connection requests for research-pi.").waitFor();
  });
});

describe("new silo", () => {
  it("downloads the image with progress, waits for the security gate, validates the id and creates", async () => {
    await button("+ New silo").click();
    const dialog = page.getByRole("dialog", { name: "New silo" });
    await dialog.getByText("No agent images are downloaded on this host yet.").waitFor();
    await dialog.getByRole("button", { name: "Download image" }).click();

    await dialog.getByText(/^Downloading .* \/ 1\.9 GB$/).waitFor();
    await screenshot(page, "06-new-silo-downloading", { fullPage: false });

    // The first loaded image starts the red-team run, which blocks creation.
    await dialog.getByText(/Security gate running/).waitFor({ timeout: 20_000 });
    const create = dialog.getByRole("button", { name: "Create silo" });
    expect(await create.isDisabled()).toBe(true);

    const idField = dialog.getByRole("textbox").first();
    await idField.fill("Bad_ID");
    await dialog.getByText("Silo IDs use lowercase letters, digits, and hyphens (max 64 characters).").waitFor();
    await idField.fill("fresh-silo");
    await expect.poll(() => dialog.locator(".field-error").count()).toBe(0);

    // The gate is re-read on the red-team polling interval.
    await dialog.getByText(/Security gate running/).waitFor({ state: "detached", timeout: 30_000 });
    await screenshot(page, "07-new-silo-ready", { fullPage: false });
    await create.click();
    await notice().filter({ hasText: "Silo fresh-silo created." }).waitFor();
    await page.locator(".detail-head h2", { hasText: "fresh-silo" }).waitFor();
  }, 90_000);
});

describe("runtimes", () => {
  it("pairing validates address, then fingerprint, then code", async () => {
    const runtimeRow = page.locator(".runtime-row", { hasText: "build-server" });
    await runtimeRow.getByRole("button", { name: "Remove" }).click();
    await page.getByRole("button", { name: "Remove runtime" }).click();
    await notice().filter({ hasText: "Removed remote runtime build-server." }).waitFor();

    await button("Pair…").click();
    const form = page.locator("form.dialog");
    const error = form.locator(".dialog-error");
    const submit = form.getByRole("button", { name: "Pair runtime" });
    const [address, fingerprint, code] = [0, 1, 2].map((i) => form.locator("input").nth(i));

    const cases: Array<[string, string, string, string]> = [
      ["", "", "", "Address must be host:port (e.g. 10.0.0.5:18090)."],
      ["gw.example", "zz", "x", "Address must be host:port (e.g. 10.0.0.5:18090)."],
      ["gw.example:18090", "abc", "x", "Fingerprint must be 32 hex characters (8 groups of 4)."],
      [
        "gw.example:18090",
        "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6",
        "ILOU12345",
        "Pairing code must be 9 Crockford base32 characters (0–9, A–Z without I, L, O, U).",
      ],
    ];
    for (const [a, f, c, message] of cases) {
      await address.fill(a);
      await fingerprint.fill(f);
      await code.fill(c);
      await submit.click();
      await expect.poll(() => error.innerText()).toBe(message);
    }
    await code.fill("H4TV8RN6C");
    await screenshot(page, "08-pairing-dialog", { fullPage: false });
    await submit.click();
    await notice().filter({ hasText: "Paired remote-gw.example (gw.example:18090)." }).waitFor();
    await page.locator(".runtime-row", { hasText: "remote-gw.example" }).waitFor();
  });
});

describe("offline switch", () => {
  it("shows the offline banner while the mock is offline and clears it after", async () => {
    const box = page.getByRole("checkbox", { name: "Mock mode — simulate offline backend" });
    await box.check();
    const banner = page.locator(".banner.offline");
    await banner.waitFor({ timeout: 15_000 });
    await expect.poll(() => banner.innerText()).toContain("Workspace service unavailable (mock offline mode)");
    await screenshot(page, "09-offline");
    await box.uncheck();
    await banner.waitFor({ state: "detached", timeout: 15_000 });
  }, 40_000);
});
